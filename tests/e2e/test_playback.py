#!/usr/bin/env python3
"""qovaes-play as a person at a terminal uses it: keys (pause, seeks, q),
several files in a row, damaged and truncated files, a stream that never
brings data.  Each run must end by itself; what the player got is read from
the host model's journal, one session per file from
QOVAPlayer_System_Initialize() to QOVAPlayer_Finalize().
"""

import os
import re
import subprocess
import termios
import threading
import time

import e2e
from e2e import (LEFT, QUIT, RIGHT, SPACE, Terminal, derived, read_journal,
                 sessions, ts_packets, video_pids, video_zeroed, wait_for)

END = re.compile(r"^qovaes-play: end of stream at (\d+):(\d\d):(\d\d\.\d) of "
                 r"(?:(\d+):(\d\d):(\d\d\.\d)|-:--:--\.-)")

# 25 s with a key frame every second, so that a seek lands near its target.
e2e.MEDIA["keys.mp4"] = e2e.seekable_mp4(25)
# The index first, so that a truncated copy still knows its duration.
e2e.MEDIA["faststart.mp4"] = e2e.MEDIA["h264_aac.mp4"].replace(
    "mp4mux name=m", "mp4mux faststart=true name=m")
# 15 s of MPEG-TS, for a stream that brings no data.
e2e.MEDIA["long.ts"] = (
    "videotestsrc num-buffers=375 ! "
    "video/x-raw,format=I420,width=160,height=120,framerate=25/1 ! "
    "x264enc speed-preset=ultrafast ! h264parse ! mpegtsmux name=m ! "
    "filesink location={out} "
    "audiotestsrc num-buffers=646 samplesperbuffer=1024 wave=ticks ! "
    "audio/x-raw,rate=44100,channels=2 ! avenc_aac ! aacparse ! m.")


def seconds(h, m, s):
    return int(h) * 3600 + int(m) * 60 + float(s)


def truncated(fraction):
    return lambda data: data[:int(len(data) * fraction)]


def garbled(data):
    """The bytes from 30 % to 50 % of the file overwritten with noise."""
    state = 12345
    for i in range(len(data) * 3 // 10, len(data) // 2):
        state = (state * 1103515245 + 12345) & 0x7fffffff
        data[i] = state >> 16 & 0xff
    return data


def video_removed(data):
    """The video packets made null packets: the program still lists the
    video stream, which never brings any data."""
    pids = video_pids(data)
    for i, pid, control, start in list(ts_packets(data)):
        if pid in pids:
            data[i + 1], data[i + 2] = 0x1f, 0xff
    return data


class Keys(e2e.TestCase):
    """One run on a terminal: space pauses and resumes, → seeks 10 s on,
    ← twice goes back to the start, q quits.  The tests look at the run
    from several sides."""

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.join(e2e.WORK, "keys")
        os.makedirs(cls.work, exist_ok=True)
        cls.journal = os.path.join(cls.work, "journal.txt")
        if os.path.exists(cls.journal):
            os.unlink(cls.journal)
        term = Terminal([e2e.PLAY, e2e.media("keys.mp4")],
                        e2e.clean_env(QOVASIM_JOURNAL=cls.journal),
                        controlling=True)
        cls.marks = {}
        try:
            cls.drive(term)
        finally:
            cls.code = term.finish()
            cls.mode = term.final_mode
            cls.term = term
        cls.calls = read_journal(cls.journal)
        cls.video = sessions(cls.calls)[-1].video

    @classmethod
    def drive(cls, term):
        def video():
            played = sessions(read_journal(cls.journal))
            return played[-1].video if played else []

        def calls():
            return read_journal(cls.journal)

        def after(mark):
            return video()[cls.marks[mark]:]

        wait_for("a second of video", lambda: any(t >= 1000 for t in video()))
        term.key(SPACE)
        wait_for("the pause", lambda: "QOVAPlayer_Pause()" in calls())
        cls.marks["paused"] = len(video())
        time.sleep(1)
        cls.marks["paused_later"] = len(video())
        term.key(SPACE)
        wait_for("the resume", lambda: calls().count("QOVAPlayer_Play()") == 2)
        cls.marks["forward"] = len(video())
        term.key(RIGHT)
        wait_for("video after the seek forwards",
                 lambda: any(t >= video()[cls.marks["forward"] - 1] + 5000
                             for t in after("forward")))
        wait_for("video a second on", lambda: len(after("forward")) > 25)
        cls.marks["back"] = len(video())
        term.key(LEFT)
        wait_for("video after the seek back",
                 lambda: any(t < 5000 for t in after("back")))
        cls.marks["start"] = len(video())
        term.key(LEFT)
        wait_for("video from the start", lambda: 0 in after("start"))
        wait_for("a second from the start",
                 lambda: any(t >= 1000 for t in after("start")))
        term.key(QUIT)

    def test_q_ends_the_run_and_the_terminal_is_restored(self):
        self.assertEqual(self.code, 0, "\n".join(self.term.lines()[-30:]))
        lines = self.term.lines()
        self.assertTrue(any(line.startswith("qovaes-play: stopped at ")
                            for line in lines), lines[-30:])
        self.assertEqual(self.calls[-1], "QOVAPlayer_Finalize()")
        self.assertNotIn("notify(2) = 1", self.calls, "a decoding error")
        lflag = 3
        self.assertEqual(self.mode[lflag] & (termios.ECHO | termios.ICANON),
                         termios.ECHO | termios.ICANON)

    def test_pause_and_resume(self):
        """The player is paused and nothing more reaches it (a payload
        each at most, ahead of its sink); the progress line says so."""
        lifecycle = [c for c in self.calls
                     if c in ("QOVAPlayer_Play()", "QOVAPlayer_Pause()")]
        self.assertEqual(lifecycle[:3], ["QOVAPlayer_Play()",
                                         "QOVAPlayer_Pause()",
                                         "QOVAPlayer_Play()"])
        self.assertLessEqual(
            self.marks["paused_later"] - self.marks["paused"], 2)
        self.assertTrue(any("(paused)" in line for line in self.term.lines()))

    def test_seeks(self):
        """→ goes 10 s on (to a key frame at most a second before), ← back
        10 s, and ← again to the start; the payloads follow, and none of
        the old position comes after a seek."""
        video = self.video

        def landing(mark, jumped):
            # Payloads already on their way when the key was pressed may
            # still come in after the mark: the seek lands at the first
            # jump from there.
            for i in range(self.marks[mark], len(video)):
                if jumped(video[i - 1], video[i]):
                    return i
            self.fail("no seek after the %s mark: %s" % (mark, video))

        forward = landing("forward", lambda a, b: b > a + 5000)
        back = landing("back", lambda a, b: b < a - 8000)
        start = landing("start", lambda a, b: b == 0)
        before, landed = video[forward - 1], video[forward]
        self.assertGreaterEqual(landed, before + 10000 - 1000 - 1000)
        self.assertLessEqual(landed, before + 10000 + 1000)
        for first, end in ((forward, back), (back, start),
                           (start, len(video))):
            self.assertEqual(video[first:end], sorted(video[first:end]),
                             "old payloads after the seek")
        lines = self.term.lines()
        seeks = [line for line in lines if "seeking to" in line]
        self.assertEqual(len(seeks), 3, seeks)
        self.assertTrue(seeks[-1].endswith("seeking to 0:00:00.0"), seeks)


class SeveralFiles(e2e.TestCase):

    def test_one_after_another(self):
        """Each file is a session of its own that gets its whole stream;
        the exit code is the first file's that did not end well."""
        journal = self.scratch("journal.txt")
        mp4, ts = e2e.media("h264_aac.mp4"), e2e.media("h264_aac.ts")
        missing = self.scratch("missing.mp4")
        run = e2e.play(["--no-sync", mp4, missing, ts],
                       env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        self.assertExit(run, 2)
        self.assertIn("qovaes-play: playing %s (2 of 3)" % missing,
                      run.lines())
        self.assertIn("qovaes-play: cannot open %s: No such file or "
                      "directory" % missing, run.lines())
        self.assertEqual(len([line for line in run.lines()
                              if line.startswith("qovaes-play: end of "
                                                 "stream")]), 2)
        played = sessions(read_journal(journal))
        self.assertEqual(len(played), 2)
        for (calls, video, audio), path in zip(played, (mp4, ts)):
            with self.subTest(medium=path):
                self.assertEqual(calls[-1], "QOVAPlayer_Finalize()")
                self.assertEqual(len(video),
                                 e2e.probe_stream(path, "video")["packets"])
                self.assertEqual(len(audio),
                                 e2e.probe_stream(path, "audio")["packets"])


    def test_every_format_in_real_time(self):
        """One run over a file of each container, in real time: each file
        gets the codecs and all its payloads, and an A/V file's audio
        codec is there when qvds first asks (no four-second wait)."""
        journal = self.scratch("journal.txt")
        rows = [("h264_aac.ts", 7, 6), ("h264_aac.mp4", 7, 6),
                ("mpeg2_mp2.mpg", 1, 3), ("mpeg4_mp3_timed.mkv", 2, 3),
                ("mpeg4_mp3.avi", 2, 3), ("h263.3gp", 3, None)]
        paths = [e2e.media(name) for name, _, _ in rows]
        run = e2e.play(paths, env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        self.assertExit(run, 0)
        played = sessions(read_journal(journal))
        self.assertEqual(len(played), len(rows))
        for (calls, video, audio), (name, vcodec, acodec), path in zip(
                played, rows, paths):
            with self.subTest(medium=name):
                self.assertIn("QOVAESPlayer_SetVideoCodec(%d)" % vcodec, calls)
                self.assertEqual(len(video),
                                 e2e.probe_stream(path, "video")["packets"])
                if acodec is None:
                    continue
                self.assertIn("QOVAESPlayer_SetAudioCodec(%d)" % acodec,
                              calls)
                self.assertNotIn("QOVAESPlayer_GetIsSetAudioCodec() = 0",
                                 calls)
                # mpegpsdemux starts at the first SCR, about 0.47 s in.
                times = e2e.packet_times(path, "audio")
                lead = sum(1 for t in times if t < 0.5) if "mpg" in name \
                    else 0
                self.assertGreaterEqual(len(audio), len(times) - lead)
                self.assertLessEqual(len(audio), len(times))


class DamagedFiles(e2e.TestCase):

    # (copy, medium, change, exit codes allowed, the streams end early)
    CASES = [
        ("faststart_cut.mp4", "faststart.mp4", truncated(0.6), (0,), True),
        ("cut.mp4", "h264_aac.mp4", truncated(0.6), (2,), False),
        ("cut.ts", "h264_aac.ts", truncated(0.5), (0,), False),
        ("cut.mkv", "mpeg4_mp3_timed.mkv", truncated(0.5), (0,), True),
        ("cut.avi", "mpeg4_mp3.avi", truncated(0.5), (0,), True),
        ("cut.mpg", "mpeg2_mp2.mpg", truncated(0.5), (0,), False),
        ("garbled.mp4", "h264_aac.mp4", garbled, (0, 1, 2), False),
        ("garbled.ts", "h264_aac.ts", garbled, (0, 1, 2), False),
        ("garbled.mkv", "mpeg4_mp3_timed.mkv", garbled, (0, 1, 2), False),
        ("garbled.avi", "mpeg4_mp3.avi", garbled, (0, 1, 2), False),
        ("garbled.mpg", "mpeg2_mp2.mpg", garbled, (0, 1, 2), False),
        ("video_zeroed.ts", "h264_aac.ts", video_zeroed, (0,), False),
    ]

    def test_each_ends_by_itself(self):
        """In real time, each run ends by itself with 0, 1 or 2 (the
        runner's time-out is the only bound: a hang fails the case).
        A copy cut short ends where its streams end, before the duration
        its index gives, and says so."""
        for name, medium, change, codes, early in self.CASES:
            with self.subTest(copy=name):
                path = derived(name, medium, change)
                run = e2e.play([path])
                self.assertIn(run.code, codes, run.describe())
                end = [m for m in map(END.match, run.lines()) if m]
                if run.code == 0:
                    self.assertEqual(len(end), 1, run.describe())
                if early:
                    at = seconds(*end[0].groups()[:3])
                    of = seconds(*end[0].groups()[3:])
                    self.assertLess(at, of - 0.5, run.describe())
                    self.assertIn("(the streams end before the duration the "
                                  "file gives)", end[0].string)


class StreamWithoutData(e2e.TestCase):

    def test_left_out_after_ten_seconds(self):
        """A transport stream coming in real time (fd://0) whose video
        stream brings nothing: after 10 s it is left out with one line, the
        sound plays to the end, and the run ends by itself."""
        path = derived("video_removed.ts", "long.ts", video_removed)
        journal = self.scratch("journal.txt")
        with open(path, "rb") as f:
            data = f.read()
        proc = subprocess.Popen(e2e.target([e2e.PLAY, "fd://0"]),
                                stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE,
                                env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        errors = []
        reader = threading.Thread(
            target=lambda: errors.append(proc.stderr.read()), daemon=True)
        reader.start()
        try:
            # As fast as it plays: 15 s for the file.
            start, chunk = time.monotonic(), 188 * 50
            for i in range(0, len(data), chunk):
                delay = start + 15.0 * i / len(data) - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                proc.stdin.write(data[i:i + chunk])
                proc.stdin.flush()
            proc.stdin.close()
            proc.wait(timeout=e2e.RUN_TIMEOUT)
        except BrokenPipeError:
            proc.wait(timeout=e2e.RUN_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            reader.join(5)
            proc.stderr.close()
        lines = errors[0].decode(errors="replace").splitlines()
        self.assertEqual(proc.returncode, 0, "\n".join(lines[-20:]))
        self.assertIn("qovaes-play: leaving out stream 0 (video/x-h264): it "
                      "brought no data within 10 s of the others", lines)
        self.assertTrue(any(END.match(line) for line in lines), lines)
        (calls, video, audio), = sessions(read_journal(journal))
        self.assertEqual(video, [])
        self.assertEqual(len(audio),
                         e2e.probe_stream(e2e.media("long.ts"),
                                          "audio")["packets"])


def two_languages():
    """6 s of H.264 with two AAC tracks, English at 44.1 kHz and German at
    48 kHz, made by FFmpeg once."""
    path = os.path.join(e2e.WORK, "media", "two_languages.mkv")
    if not os.path.exists(path):
        tmp = path + ".part.mkv"
        e2e.host_run(
            ["ffmpeg", "-v", "error", "-y",
             "-f", "lavfi", "-i", "testsrc=duration=6:size=320x240:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:duration=6:"
             "sample_rate=44100",
             "-f", "lavfi", "-i", "sine=frequency=880:duration=6:"
             "sample_rate=48000",
             "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264",
             "-g", "25", "-c:a", "aac", "-metadata:s:a:0", "language=eng",
             "-metadata:s:a:1", "language=deu", tmp],
            stdin=subprocess.DEVNULL)
        os.replace(tmp, path)
    return path


class TrackKeys(e2e.TestCase):

    def test_a_and_v_switch_tracks(self):
        """a plays the next audio track (the German one at 48 kHz reaches
        the player), v says there is no other video track; the line that
        leaves the German track out at the start names its language."""
        journal = self.scratch("journal.txt")
        term = Terminal([e2e.PLAY, two_languages()],
                        e2e.clean_env(QOVASIM_JOURNAL=journal),
                        controlling=True)
        try:
            wait_for("a second of video", lambda: any(
                t >= 1000 for t in (sessions(read_journal(journal)) or
                                    [e2e.Session([], [], [])])[-1].video))
            term.key(b"a")
            wait_for("the German track", lambda:
                     "QOVAESPlayer_SetAudioSampleRate(48000)"
                     in read_journal(journal))
            term.key(b"v")
            wait_for("the line on v", lambda:
                     "no other video track" in term.text())
            term.key(QUIT)
        finally:
            code = term.finish()
        lines = term.lines()
        self.assertEqual(code, 0, lines[-20:])
        self.assertIn("qovaes-play: leaving out stream 2 (audio/mpeg, "
                      "German): only the first audio stream is played",
                      lines)
        self.assertIn("qovaes-play: playing audio stream 2 (audio/mpeg, "
                      "German)", lines)
        self.assertIn("qovaes-play: no other video track the player takes",
                      lines)
        calls = read_journal(journal)
        self.assertLess(calls.index("QOVAESPlayer_SetAudioSampleRate(44100)"),
                        calls.index("QOVAESPlayer_SetAudioSampleRate(48000)"))


if __name__ == "__main__":
    e2e.main()

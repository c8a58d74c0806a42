#!/usr/bin/env python3
"""playbin and gst-play-1.0 with qovaesvideosink and qovaesaudiosink.

gst-play-1.0 runs under a pseudo-terminal, so that it takes keys as it does
from a person at a terminal; playbin runs under gst-launch-1.0.  Both play in
real time (the bins keep to the pipeline's clock).  What the bins delivered
is read from the host model's journal, one session per file from
QOVAPlayer_System_Initialize() to QOVAPlayer_Finalize(): the codecs and the
sample rate it was given, and every payload with its time stamp.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
from collections import namedtuple

import e2e
from e2e import (LEFT, QUIT, RIGHT, SPACE, ZERO, derived, read_journal,
                 sessions,
                 video_zeroed, wait_for)

GST_PLAY = "gst-play-1.0"
PLUGIN_PATH = os.environ.get("QOVAES_PLUGIN_PATH", "")
SINKS = ["--videosink=qovaesvideosink", "--audiosink=qovaesaudiosink"]

# gst-play-1.0's status line: position / duration, "Paused" while paused.
STATUS = re.compile(r"(\d+):(\d\d):(\d\d)\.(\d+) / \d+:\d\d:\d\d\.\d+"
                    r"( Paused)?")
# Media of this file's own, made like e2e.py's.  The seek medium is 30 s.
e2e.MEDIA["seek.mp4"] = e2e.seekable_mp4(30)

e2e.MEDIA["h264_pcm.mkv"] = (
    "videotestsrc num-buffers=50 ! "
    "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
    "x264enc ! h264parse ! queue ! matroskamux name=m ! "
    "filesink location={out} "
    "audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=2 ! "
    "queue ! m.")


def medium(name):
    if name == "video_damaged.ts":
        return derived("video_damaged.ts", "h264_aac.ts", video_zeroed)
    return e2e.media(name)


def uri(path):
    return "file://" + os.path.abspath(path)


def env(journal, **settings):
    return e2e.clean_env(GST_PLUGIN_PATH_1_0=PLUGIN_PATH,
                         QOVASIM_JOURNAL=journal, **settings)


class GstPlayTerminal(e2e.Terminal):
    """gst-play-1.0 with the bins on a pseudo-terminal."""

    def __init__(self, args, environment):
        super().__init__([GST_PLAY] + SINKS + args, environment)

    def statuses(self):
        """(position in seconds, paused) of each status line."""
        out = []
        for m in STATUS.finditer(self.text()):
            h, mi, s, frac = (int(g) for g in m.groups()[:4])
            out.append((h * 3600 + mi * 60 + s + frac / 10 ** len(
                m.group(4)), bool(m.group(5))))
        return out


# medium, the player's video codec, audio codec and sample rate (None: no
# audio), and the seconds at the start whose audio may be missing
# (mpegpsdemux starts at the first SCR, about 0.47 s in).
Row = namedtuple("Row", "medium video audio rate lead_in")
ROWS = [
    Row("h264_aac.ts", 7, 6, 44100, 0),
    Row("h264_aac.mp4", 7, 6, 48000, 0),
    Row("mpeg2_mp2.mpg", 1, 3, 48000, 0.5),
    Row("mpeg4_mp3_timed.mkv", 2, 3, 32000, 0),
    Row("mpeg4_mp3.avi", 2, 3, 32000, 0),
    Row("h263.3gp", 3, None, None, 0),
]


class Checks(e2e.TestCase):

    def setUp(self):
        # (e2e.TestCase's own set-up asks for qovaes-play, not used here.)
        self.tmp = tempfile.mkdtemp(dir=e2e.WORK or None, prefix="run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def check_session(self, session, row):
        """The session played the whole of row's medium."""
        path = medium(row.medium)
        calls = session.calls
        self.assertCall("QOVAESPlayer_SetVideoCodec(%d)" % row.video, calls)
        self.assertCall("QOVAPlayer_Play()", calls)
        self.assertEqual(calls[-1], "QOVAPlayer_Finalize()")
        self.assertNotIn("notify(2) = 1", calls, "a decoding error")
        self.assertEqual(len(session.video),
                         e2e.probe_stream(path, "video")["packets"])
        if row.audio is None:
            self.assertEqual(session.audio, [])
            return
        self.assertCall("QOVAESPlayer_SetAudioCodec(%d)" % row.audio, calls)
        # The audio codec was there when qvds asked: no four-second wait.
        self.assertNotIn("QOVAESPlayer_GetIsSetAudioCodec() = 0", calls)
        self.assertCall("QOVAESPlayer_SetAudioSampleRate(%d)" % row.rate,
                        calls)
        times = e2e.packet_times(path, "audio")
        lead = sum(1 for t in times if t < row.lead_in)
        self.assertLessEqual(len(session.audio), len(times))
        self.assertGreaterEqual(len(session.audio), len(times) - lead)


class GstPlay(Checks):

    def test_every_format_one_file_after_another(self):
        """All the formats in one playlist: each file a session of its own
        that gets the whole stream."""
        journal = self.scratch("journal.txt")
        paths = [medium(row.medium) for row in ROWS]
        term = GstPlayTerminal(paths, env(journal))
        code = term.finish()
        self.assertEqual(code, 0, term.text()[-3000:])
        self.assertIn("Reached end of play list.", term.text())
        self.assertNotIn("ERROR", term.text())
        played = sessions(read_journal(journal))
        self.assertEqual(len(played), len(ROWS))
        for session, row in zip(played, ROWS):
            with self.subTest(medium=row.medium):
                self.check_session(session, row)

    def test_streams_the_player_does_not_take(self):
        """playbin decodes them; the bins leave them out with a warning and
        play the rest: VP8 video (no qvds, so the player, never
        initialised, takes the sound and drops it), PCM sound beside
        H.264."""
        journal = self.scratch("journal.txt")
        vp8, pcm = medium("vp8_mp3.mkv"), medium("h264_pcm.mkv")
        term = GstPlayTerminal([vp8, pcm], env(journal))
        code = term.finish()
        text = term.text()
        self.assertEqual(code, 0, text[-3000:])
        self.assertIn("Reached end of play list.", text)
        self.assertNotIn("ERROR", text)
        for sink in ("qovaesvideosink", "qovaesaudiosink"):
            self.assertRegex(text, r"WARNING The player takes no such "
                             r"stream; %s\d+ leaves it out: " % sink)
        without_video, with_video = sessions(read_journal(journal))
        self.assertNotIn("QOVAPlayer_Initialize()", without_video.calls)
        self.assertEqual(len(without_video.audio),
                         e2e.probe_stream(vp8, "audio")["packets"])
        self.assertEqual(without_video.video, [])
        self.assertEqual(len(with_video.video),
                         e2e.probe_stream(pcm, "video")["packets"])
        self.assertEqual(with_video.audio, [])
        self.assertNotIn("QOVAESPlayer_SetAudioCodec", " ".join(
            with_video.calls))

    def test_player_that_never_initialises(self):
        """qvds gives up its start after 10 s and says why; gst-play-1.0
        goes on to the end of its list."""
        journal = self.scratch("journal.txt")
        term = GstPlayTerminal([medium("h264_aac.mp4")],
                        env(journal, QOVASIM_INIT="never"))
        code = term.finish()
        text = term.text()
        self.assertEqual(code, 0, text[-3000:])
        self.assertRegex(text, r"ERROR The player did not finish "
                         r"initialising within 10 seconds")
        self.assertIn("Reached end of play list.", text)
        calls = read_journal(journal)
        self.assertNotIn("QOVAPlayer_Play()", calls)
        self.assertEqual(calls[-1], "QOVAPlayer_Finalize()")

    def test_video_that_never_starts(self):
        """A transport stream whose video packets are damaged: the sound
        is played out and the file ends by itself; qvds is never asked to
        play (it would wait for the player's initialisation)."""
        journal = self.scratch("journal.txt")
        path = medium("video_damaged.ts")
        term = GstPlayTerminal([path], env(journal))
        code = term.finish()
        self.assertEqual(code, 0, term.text()[-3000:])
        self.assertIn("Reached end of play list.", term.text())
        calls = read_journal(journal)
        self.assertNotIn("QOVAESPlayer_CreateMediaItem()", calls)
        self.assertNotIn("QOVAPlayer_Play()", calls)
        (session,) = sessions(calls)
        self.assertEqual(session.video, [])
        self.assertEqual(len(session.audio),
                         e2e.probe_stream(path, "audio")["packets"])


class GstPlayKeys(Checks):
    """One run of the seek medium: pause and resume, a seek forwards (→),
    one back to the start (0), then q.  The tests look at the run from
    several sides."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(dir=e2e.WORK or None, prefix="keys-")
        cls.journal = os.path.join(cls.work, "journal.txt")
        cls.screen = os.path.join(cls.work, "screen")
        cls.path = medium("seek.mp4")
        term = GstPlayTerminal([cls.path], env(cls.journal,
                                        QOVASIM_SCREEN=cls.screen))
        cls.marks = {}
        try:
            cls.drive(term)
        finally:
            cls.code = term.finish()
            cls.term = term
        cls.calls = read_journal(cls.journal)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    @classmethod
    def drive(cls, term):
        def video():
            played = sessions(read_journal(cls.journal))
            return played[-1].video if played else []

        def calls():
            return read_journal(cls.journal)

        wait_for("the first second of video",
                 lambda: any(t >= 1000 for t in video()))
        term.key(SPACE)
        wait_for("the pause", lambda: "QOVAPlayer_Pause()" in calls())
        wait_for("a few paused status lines",
                 lambda: sum(p for _, p in term.statuses()) >= 5)
        cls.marks["paused"] = len(calls())
        term.key(SPACE)
        wait_for("the resume", lambda: calls().count("QOVAPlayer_Play()") == 2)
        cls.marks["before_seek"] = len(video())
        term.key(RIGHT)
        # The position was at least one second; → seeks 8 % (2.4 s) on.
        wait_for("video after the seek forwards",
                 lambda: any(b - a > 1000 for a, b in zip(
                     video()[cls.marks["before_seek"] - 1:],
                     video()[cls.marks["before_seek"]:])))
        cls.marks["before_start"] = len(video())
        term.key(ZERO)
        wait_for("video from the start again",
                 lambda: 0 in video()[cls.marks["before_start"]:])
        wait_for("a second of video after the start",
                 lambda: any(t >= 1000 for t in
                             video()[cls.marks["before_start"]:]))
        # Payloads reach the player in real time; on a slow machine its
        # decoding lags behind them.  The run goes on until the screen has
        # caught up with the seek (or the wait gives up, and
        # test_screen_shows_the_start_again says so).
        try:
            wait_for("the start on the screen again",
                     lambda: cls.start_shown_again())
        except AssertionError:
            pass
        term.key(QUIT)

    @classmethod
    def start_shown_again(cls):
        """Whether a snapshot after the first shows the first picture."""
        names = sorted(os.listdir(cls.screen))
        if len(names) < 3:
            return False
        snapshots = []
        for name in names:
            with open(os.path.join(cls.screen, name), "rb") as f:
                snapshots.append(f.read())
        return snapshots[0] in snapshots[1:]

    def test_run_ends_with_q(self):
        self.assertEqual(self.code, 0, self.term.text()[-3000:])
        self.assertNotIn("ERROR", self.term.text())
        self.assertEqual(self.calls[-1], "QOVAPlayer_Finalize()")
        self.assertNotIn("notify(2) = 1", self.calls, "a decoding error")

    def test_pause_and_resume(self):
        """Space pauses the player and the position stands still; space
        again plays on."""
        lifecycle = [c for c in self.calls
                     if c in ("QOVAPlayer_Play()", "QOVAPlayer_Pause()")]
        self.assertEqual(lifecycle[:3], ["QOVAPlayer_Play()",
                                         "QOVAPlayer_Pause()",
                                         "QOVAPlayer_Play()"])
        paused = [pos for pos, p in self.term.statuses() if p]
        self.assertGreaterEqual(len(paused), 5)
        # (The first line may come while the sinks are still pausing.)
        self.assertEqual(len(set(paused[1:])), 1, paused)
        # Paused a second in (the player gets each payload a frame ahead).
        self.assertGreaterEqual(paused[0], 0.5)

    def test_seek_forwards_then_to_the_start(self):
        """The payloads the player gets: on from where the seek forwards
        landed (a key frame at most a second before its target), then from
        0 again."""
        video = sessions(self.calls)[-1].video
        before = video[:self.marks["before_seek"]]
        jumps = [(a, b) for a, b in zip(video, video[1:])
                 if b - a > 1000 or a - b > 1000]
        self.assertEqual(len(jumps), 2, jumps)
        (left, landed), (high, start) = jumps
        # Asked for the position + 2.4 s, landed on the key frame before:
        # at least 1.4 s on from the position when → was pressed, which the
        # payloads lead by a frame or two, and at most 2.4 s on from the
        # last payload before the seek (a slow machine may push more after
        # the key press).
        self.assertGreaterEqual(landed, max(before) + 1200)
        self.assertLessEqual(landed, left + 2400 + 200)
        self.assertEqual(start, 0)
        # The status line follows: back under a second after "0".
        positions = [pos for pos, _ in self.term.statuses()]
        peak = positions.index(max(positions))
        self.assertLess(min(positions[peak:]), 1.0)

    def test_screen_shows_the_start_again(self):
        """After the seek back to the start the model's screen shows the
        first picture again (its first snapshot): the model follows the
        time-stamp jump."""
        self.assertTrue(self.start_shown_again(),
                        sorted(os.listdir(self.screen)))


class GstPlaySeekBack(Checks):
    """gst-play-1.0's ← is an accurate seek: the pictures come from the key
    frame before the target, the sound from the target.  The model starts
    its clock with the sound, on the first picture due there, and shows
    none of the pictures before it."""

    SIZE = (320, 240)  # the screen at the medium's own size: 1:1

    def frame(self, path, index):
        """The medium's picture number index as RGB24 bytes."""
        return e2e.host_run(
            ["ffmpeg", "-v", "error", "-i", path, "-vf",
             "select=eq(n\\,%d)" % index, "-frames:v", "1", "-f",
             "rawvideo", "-pix_fmt", "rgb24", "-"],
            capture_output=True).stdout

    def snapshot(self, path):
        return e2e.host_run(
            ["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo",
             "-pix_fmt", "rgb24", "-"], capture_output=True).stdout

    @staticmethod
    def difference(a, b):
        if not a or len(a) != len(b):
            return float("inf")
        return sum(abs(x - y) for x, y in zip(a, b)) / len(a)

    def test_accurate_seek_back_starts_on_the_picture_at_the_sound(self):
        journal = self.scratch("journal.txt")
        report = self.scratch("report.json")
        screen = self.scratch("screen")
        path = medium("seek.mp4")
        term = GstPlayTerminal([path], env(
            journal, QOVASIM_REPORT=report, QOVASIM_SCREEN=screen,
            QOVASIM_SCREEN_SIZE="%dx%d" % self.SIZE))

        def video():
            played = sessions(read_journal(journal))
            return played[-1].video if played else []

        def mid_second():
            # ← goes a second back: pressed in the middle of a second of
            # the position, it lands between two key frames of the medium
            # (one a second), not on one.
            statuses = term.statuses()
            if not statuses:
                return False
            position = statuses[-1][0]
            return position >= 5 and 0.3 <= position % 1 <= 0.55

        try:
            wait_for("five seconds of video",
                     lambda: any(t >= 5000 for t in video()))
            wait_for("a position in the middle of a second", mid_second)
            mark = len(video())
            term.key(LEFT)
            wait_for("video after the seek back",
                     lambda: any(a - b > 1000 for a, b in zip(
                         video()[mark - 1:], video()[mark:])))
            wait_for("a second of video after the seek",
                     lambda: max(video()[mark:]) - min(video()[mark:]) > 1500)
        finally:
            term.key(QUIT)
            code = term.finish()
        self.assertEqual(code, 0, term.text()[-3000:])
        with open(report) as f:
            r = json.load(f)
        (v_jump,) = r["video"]["jumps"]
        (a_jump,) = r["audio"]["jumps"]
        key, sound = v_jump["to"], a_jump["to"]
        # An accurate seek: the sound from the target, after the key frame.
        self.assertGreater(sound, key)
        self.assertLess(sound - key, 1000 + 40)
        # The seek's stretch of the clock started on a picture, the one due
        # at the sound (less than a frame before it) or the first after
        # it: not after a wait that ran out.
        starts = r["clock_starts"]
        (start,) = [s for s in starts
                    if s["base"] is not None and key <= s["base"] <= sound]
        self.assertTrue(start["by_picture"], starts)
        self.assertLess(start["waited_ms"], 2000, starts)
        self.assertGreater(start["base"], sound - 40, starts)
        # The pictures from the key frame to the sound were decoded, not
        # shown.
        self.assertGreaterEqual(r["video"]["frames_dropped"],
                                (sound - key) // 40 - 1)
        self.assertEqual(r["video"]["decode_errors"], 0)
        # The screen: the first picture of the new stretch is in a snapshot,
        # and it is the medium's picture at the clock's start (25 a second
        # from 0), not the key frame's.
        first = (start["base"] + 39) // 40
        shown = self.frame(path, first)
        at_key = self.frame(path, key // 40)
        snaps = [self.snapshot(os.path.join(screen, n))
                 for n in sorted(os.listdir(screen))]
        best = min(snaps, key=lambda s: self.difference(s, shown))
        self.assertLess(self.difference(best, shown), 8)
        self.assertGreater(self.difference(best, at_key),
                           self.difference(best, shown))


class Playbin(Checks):

    def test_every_format(self):
        """playbin video-sink=qovaesvideosink audio-sink=qovaesaudiosink,
        one gst-launch-1.0 per file, all at once."""
        runs = []
        for row in ROWS:
            journal = self.scratch("journal-%s.txt" % row.medium)
            path = medium(row.medium)
            proc = subprocess.Popen(
                e2e.target(["gst-launch-1.0", "playbin", "uri=" + uri(path),
                            "video-sink=qovaesvideosink",
                            "audio-sink=qovaesaudiosink"]),
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                env=env(journal))
            runs.append((row, journal, proc))
        for row, journal, proc in runs:
            out, _ = proc.communicate(timeout=e2e.RUN_TIMEOUT)
            text = out.decode(errors="replace")
            with self.subTest(medium=row.medium):
                self.assertEqual(proc.returncode, 0, text[-3000:])
                self.assertIn("Got EOS from element", text)
                # The README's launch line is clean: gst-launch-1.0 once
                # ghosted a child's unlinked pad as a second "sink" pad.
                self.assertNotIn("CRITICAL", text)
                (session,) = sessions(read_journal(journal))
                self.check_session(session, row)


if __name__ == "__main__":
    e2e.main()

#!/usr/bin/env python3
"""How a qovaes-play run goes: which streams it plays, the display window,
the player's faults, real time and progress, Ctrl-C."""

import os
import re
import signal
import subprocess
import time

import e2e

PROGRESS = re.compile(r"^qovaes-play: \d+:\d\d:\d\d\.\d / \d+:\d\d:\d\d\.\d$")


class Streams(e2e.TestCase):

    def run_with_journal(self, args):
        """A run, the player's counters from the tool's report, and the
        model's journal.  (The model writes no --report JSON when it was
        never initialised, as in a run without video.)"""
        journal = self.scratch("journal-%d.txt" % len(os.listdir(self.tmp)))
        run = e2e.play(["--no-sync"] + args,
                       env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        calls = (self.read_journal(journal)
                 if os.path.exists(journal) else [])
        return run, run.player_counts(), calls

    def test_only_first_audio_stream(self):
        medium = e2e.media("two_audio.mkv")
        run, counters, calls = self.run_with_journal([medium])
        self.assertExit(run, 0)
        self.assertIn("qovaes-play: leaving out stream 2 (audio/mpeg): only "
                      "the first audio stream is played", run.lines())
        self.assertCall("QOVAESPlayer_SetAudioCodec(6)", calls)
        self.assertFalse(any(c.startswith("QOVAESPlayer_SetAudioCodec(3)")
                             for c in calls))
        aac = [s for s in e2e.probe_streams(medium) if s["codec"] == "aac"]
        self.assertEqual(counters["audio"]["frames_decoded"],
                         aac[0]["frames"])

    def test_unsupported_video_beside_audio(self):
        """The sound still goes to qads; without qvds the player is never
        initialised, and takes and drops what it gets."""
        medium = e2e.media("vp8_mp3.mkv")
        run, counters, calls = self.run_with_journal([medium])
        self.assertExit(run, 0)
        self.assertIn("qovaes-play: leaving out stream 0 (video/x-vp8): the "
                      "player takes no such video", run.lines())
        frames = e2e.probe_stream(medium, "audio")["frames"]
        self.assertEqual(counters["audio"]["payloads"], frames)
        self.assertEqual(counters["audio"]["discarded"], frames)
        self.assertIn("qovaes-play: no video stream played: qvds, which "
                      "initialises the player, is not in the pipeline, so "
                      "the player drops the audio payloads", run.lines())
        self.assertNotIn("QOVAPlayer_Initialize()", calls)

    def test_one_kind_only(self):
        medium = e2e.media("h264_aac.mp4")
        for option, played, dropped, index in [
                ("--audio-only", "audio", "video", 0),
                ("--video-only", "video", "audio", 1)]:
            with self.subTest(option=option):
                run, counters, calls = self.run_with_journal([option, medium])
                self.assertExit(run, 0)
                self.assertIn("qovaes-play: leaving out stream %d (%s): %s"
                              % (index, dropped + "/x-h264" if dropped ==
                                 "video" else "audio/mpeg", option),
                              run.lines())
                self.assertGreater(counters[played]["payloads"], 0)
                self.assertNotIn(dropped, counters)
                self.assertFalse(any(c.startswith(
                    "QOVAESPlayer_Set%sCodec" % dropped.capitalize())
                    for c in calls))

    def test_playbin3(self):
        """GstPlay runs playbin3 when GST_PLAY_USE_PLAYBIN3 is set; its
        decoder then stops at the compressed streams the bins take, so that
        the player still gets every payload."""
        medium = e2e.media("h264_aac.mp4")
        journal = self.scratch("journal-playbin3.txt")
        run = e2e.play(["--no-sync", medium],
                       env=e2e.clean_env(QOVASIM_JOURNAL=journal,
                                         GST_PLAY_USE_PLAYBIN3="1"))
        self.assertExit(run, 0)
        counters = run.player_counts()
        for kind in ("video", "audio"):
            with self.subTest(kind=kind):
                frames = e2e.probe_stream(medium, kind)["frames"]
                self.assertGreaterEqual(counters[kind]["payloads"], frames)
                self.assertEqual(counters[kind]["frames_decoded"], frames)
        calls = self.read_journal(journal)
        self.assertTrue(any(c.startswith("QOVAESPlayer_SetVideoCodec")
                            for c in calls))
        self.assertCall("QOVAESPlayer_SetAudioCodec(6)", calls)

    def test_display_window(self):
        screen = self.scratch("screen")
        journal = self.scratch("journal.txt")
        run = e2e.play(["--no-sync", "--rect", "100,50,640,360", "--screen",
                        screen, e2e.media("h264_aac.mp4")],
                       env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        self.assertExit(run, 0)
        self.assertCall("QOVAPlayer_SetDisplayRectangle(100, 50, 640, 360)",
                        self.read_journal(journal))
        # The plugin's own lines for the four values, then "SET!!".
        out = run.stdout.splitlines()
        window = [line for line in out
                  if line in ("X: 100", "Y: 50", "WIDTH: 640", "Height: 360",
                              "SET!!")]
        self.assertEqual(window, ["X: 100", "Y: 50", "WIDTH: 640",
                                  "Height: 360", "SET!!"])
        snapshots = sorted(os.listdir(screen))
        self.assertTrue(snapshots)
        for name in snapshots:
            with open(os.path.join(screen, name), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertIn("  screen snapshots: %d in %s" % (len(snapshots),
                                                        screen), run.lines())


class PlayerFaults(e2e.TestCase):

    def test_decoding_errors_are_counted_and_playback_goes_on(self):
        report = self.scratch("report.json")
        start = time.monotonic()
        run = e2e.play(["--no-sync", "--report", report,
                        e2e.media("h264_aac.ts")],
                       env=e2e.clean_env(QOVASIM_DECODE_FAIL="30"))
        elapsed = time.monotonic() - start
        self.assertExit(run, 0)
        self.assertIn("qovaes-play: end of stream", run.stderr)
        shown = [line for line in run.lines()
                 if "the player reported a decoding error" in line]
        self.assertTrue(shown, run.describe())
        # At most one line a second (and the first at once).
        self.assertLessEqual(len(shown), int(elapsed) + 1)
        # Both counts, each once: the player's own, and the part of it
        # that reached the bus (which the shown lines sample).
        counts = re.search(r"^  decoding errors: (\d+) counted by the "
                           r"player, (\d+) of them reported on the bus$",
                           run.stderr, re.M)
        self.assertTrue(counts, run.describe())
        counted, on_bus = int(counts.group(1)), int(counts.group(2))
        self.assertGreaterEqual(on_bus, len(shown))
        self.assertGreaterEqual(counted, on_bus)
        counters = self.read_report(report)
        self.assertEqual(counters["video"]["decode_errors"]
                         + counters["audio"]["decode_errors"], counted)

    def test_ts_whole_decoding_errors_play_on(self):
        """qvds alone (--ts-whole) reports decoding errors as errors; the
        tool's own bin hands them on as warnings, as the sink bins do, so
        that the run plays to the end."""
        run = e2e.play(["--ts-whole", "--no-sync", e2e.media("h264_aac.ts")],
                       env=e2e.clean_env(QOVASIM_DECODE_FAIL="10"))
        self.assertExit(run, 0)
        self.assertIn("qovaes-play: the player reported a decoding error (1 "
                      "so far); playing on", run.lines())
        self.assertTrue(any(line.startswith("qovaes-play: end of stream at ")
                            for line in run.lines()), run.describe())
        self.assertNotIn("No error messages for domain", run.stderr)

    def test_other_player_errors_end_the_run(self):
        run = e2e.play(["--no-sync", e2e.media("h264_aac.mp4")],
                       env=e2e.clean_env(QOVASIM_INIT="fail"))
        self.assertExit(run, 1)
        self.assertIn("qovaes-play: error from qvds: Init-fail", run.lines())

    def test_failed_start_posts_an_error_and_ends_the_run(self):
        """qvds gives up PAUSED to PLAYING after 10 s and says why with an
        error: the run ends instead of waiting for ever, through the video
        bin and, with --ts-whole, through qvds alone."""
        for args in ([e2e.media("h264_aac.mp4")],
                     ["--ts-whole", e2e.media("h264_aac.ts")]):
            with self.subTest(args=args):
                journal = self.scratch("journal-%d.txt" % len(args))
                run = e2e.play(["--no-sync"] + args,
                               env=e2e.clean_env(QOVASIM_INIT="never",
                                                 QOVASIM_JOURNAL=journal))
                self.assertExit(run, 1)
                self.assertIn("qovaes-play: error from qvds: The player did "
                              "not finish initialising within 10 seconds",
                              run.lines())
                calls = self.read_journal(journal)
                self.assertNotIn("QOVAPlayer_Play()", calls)
                self.assertEqual(calls[-1], "QOVAPlayer_Finalize()")


class RealTime(e2e.TestCase):

    def test_keeps_to_real_time_with_progress(self):
        medium = e2e.media("h264_aac_long.mp4")
        start = time.monotonic()
        run = e2e.play([medium])
        elapsed = time.monotonic() - start
        self.assertExit(run, 0)
        # A ten-second clip; only a lower bound, which no slow machine can
        # miss.
        self.assertGreaterEqual(elapsed, 8.0)
        progress = [line for line in run.lines() if PROGRESS.match(line)]
        self.assertTrue(progress, run.describe())
        self.assertRegex(progress[-1], r" / 0:00:(09|10)\.\d$")

    def test_quiet(self):
        run = e2e.play(["--quiet", "--no-sync", e2e.media("h264_aac.mp4")])
        self.assertExit(run, 0)
        self.assertFalse([line for line in run.lines()
                          if line.startswith(("qovaes-play:", "  "))],
                         run.describe())
        # The plugin's console is not the tool's to silence.
        self.assertIn("[../source/gstqovaesvds - gst_qvds_set_caps]",
                      run.stdout)

    def test_ctrl_c_stops_cleanly(self):
        journal = self.scratch("journal.txt")
        proc = subprocess.Popen(e2e.target([e2e.PLAY,
                                            e2e.media("h264_aac_long.mp4")]),
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True,
                                env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if (os.path.exists(journal)
                        and "QOVAPlayer_Play()" in self.read_journal(journal)):
                    break
                time.sleep(0.1)
            else:
                self.fail("the player never started playing")
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 130, err)
        self.assertRegex(err, r"qovaes-play: interrupted at ")
        self.assertIn("    player: ", err)
        calls = [c for c in self.read_journal(journal)
                 if "PushPayload" not in c and not c.startswith("notify")]
        self.assertEqual(calls[-4:], ["QOVAPlayer_Pause()", "QOVAPlayer_Stop()",
                                      "QOVAPlayer_SetVideoMute(1)",
                                      "QOVAPlayer_Finalize()"])


if __name__ == "__main__":
    e2e.main()

#!/usr/bin/env python3
"""What qovaes-play refuses: bad command lines and inputs it cannot play.

Each gets exit code 2 and one clear line, and nothing is played.
"""

import os

import e2e


class BadCommandLine(e2e.TestCase):

    # (arguments, a piece of the line the tool must give)
    CASES = [
        ([], "no FILE or URI given"),
        (["--bogus", "a.mp4"], "unknown option --bogus"),
        (["-x", "a.mp4"], "unknown option -x"),
        (["a.mp4", "--rect"], "--rect needs a value"),
        (["--rect", "1,2,3", "a.mp4"], "--rect wants X,Y,W,H"),
        (["--rect", "1,2,3,4,5", "a.mp4"], "--rect wants X,Y,W,H"),
        (["--rect", "a,b,c,d", "a.mp4"], "--rect wants X,Y,W,H"),
        (["--rect", "-1,0,10,10", "a.mp4"], "--rect wants X,Y,W,H"),
        (["--rect", " 1,2,3,4", "a.mp4"], "--rect wants X,Y,W,H"),
        (["--rect=0,0,4294967296,1", "a.mp4"], "--rect wants X,Y,W,H"),
        (["--screen=", "a.mp4"], "--screen needs a value that is not empty"),
        (["--no-sync=yes", "a.mp4"], "--no-sync takes no value"),
        (["--audio-only", "--video-only", "a.mp4"], "cannot be used together"),
        (["--ts-whole", "--audio-only", "a.ts"], "--ts-whole"),
    ]

    def test_refused_with_one_line(self):
        for args, text in self.CASES:
            with self.subTest(args=args):
                run = e2e.play(args)
                self.assertExit(run, 2)
                self.assertEqual(len(run.lines()), 1, run.describe())
                self.assertTrue(run.lines()[0].startswith("qovaes-play: "))
                self.assertIn(text, run.lines()[0])
                self.assertEqual(run.stdout, "")

    def test_help(self):
        run = e2e.play(["--help"])
        self.assertExit(run, 0)
        for option in ["--rect X,Y,W,H", "--screen DIR", "--dump DIR",
                       "--report FILE", "--no-sync", "--audio-only",
                       "--video-only", "--ts-whole", "--quiet", "--help"]:
            self.assertIn(option, run.stdout)

    def test_rect_extremes_accepted(self):
        """The whole unsigned 32-bit range reaches the player."""
        journal = self.scratch("journal.txt")
        run = e2e.play(["--rect", "0,0,4294967295,4294967295", "--no-sync",
                        "--audio-only", e2e.media("h264_aac.mp4")],
                       env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        self.assertExit(run, 0)
        # --audio-only: no qvds, so no window either.
        self.assertFalse(any("SetDisplayRectangle" in c
                             for c in self.read_journal(journal)))


class Unplayable(e2e.TestCase):

    def check(self, args, line, left_out=()):
        """Exit 2, and the last line is line (or starts with it, when it
        ends in "...")."""
        journal = self.scratch("journal.txt")
        run = e2e.play(args, env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        self.assertExit(run, 2)
        lines = run.lines()
        if line.endswith("..."):
            self.assertTrue(lines[-1].startswith(line[:-3]), run.describe())
        else:
            self.assertEqual(lines[-1], line, run.describe())
        for note in left_out:
            self.assertIn(note, lines)
        if os.path.exists(journal):
            self.assertFalse(any("PushPayload" in c
                                 for c in self.read_journal(journal)))

    def test_missing_file(self):
        path = self.scratch("no-such-clip.mp4")
        self.check([path], "qovaes-play: cannot open %s: No such file or "
                   "directory" % path)

    def test_missing_file_uri(self):
        path = self.scratch("no-such-clip.mp4")
        self.check(["file://" + path], "qovaes-play: cannot open file://%s: "
                   "No such file or directory" % path)

    def test_directory(self):
        self.check([self.tmp], "qovaes-play: cannot play %s: it is a "
                   "directory" % self.tmp)

    def test_text_file(self):
        path = e2e.media("notes.txt")
        self.check([path], "qovaes-play: cannot play %s: it is not a media "
                   "file (..." % path)

    def test_empty_file(self):
        path = self.scratch("empty.mp4")
        open(path, "w").close()
        self.check([path], "qovaes-play: cannot play %s: it is not a media "
                   "file (GStreamer could not tell its type)" % path)

    def test_only_unsupported_streams(self):
        for name, note in [
            ("pcm.wav", "qovaes-play: leaving out stream 0 (audio/x-raw): "
             "the player takes no such audio"),
            ("vp8.webm", "qovaes-play: leaving out stream 0 (video/x-vp8): "
             "the player takes no such video"),
        ]:
            with self.subTest(medium=name):
                path = e2e.media(name)
                self.check([path], "qovaes-play: cannot play %s: it has no "
                           "stream the player takes" % path, [note])

    def test_ts_whole_needs_a_transport_stream(self):
        path = e2e.media("h264_aac.mp4")
        run = e2e.play(["--ts-whole", path])
        self.assertExit(run, 2)
        self.assertEqual(len(run.lines()), 1, run.describe())
        self.assertIn("cannot play %s with --ts-whole: it is not an MPEG "
                      "transport stream of 188-byte packets" % path,
                      run.lines()[0])

    def test_ts_whole_not_with_playbin3(self):
        """playbin3 takes a transport stream apart before any sink: refused
        at once, rather than a run in which nothing reaches the player."""
        path = e2e.media("h264_aac.ts")
        journal = self.scratch("journal.txt")
        run = e2e.play(["--ts-whole", path],
                       env=e2e.clean_env(QOVASIM_JOURNAL=journal,
                                         GST_PLAY_USE_PLAYBIN3="1"))
        self.assertExit(run, 2)
        self.assertEqual(run.lines(), [
            "qovaes-play: cannot play %s with --ts-whole: GstPlay runs "
            "playbin3 (GST_PLAY_USE_PLAYBIN3), which takes the stream apart"
            % path], run.describe())
        if os.path.exists(journal):
            self.assertFalse(any("PushPayload" in c
                                 for c in self.read_journal(journal)))

    def test_file_name_is_not_interpreted(self):
        """Shell and pipeline syntax in a name is just part of the name."""
        path = self.scratch("x.mp4 ! fakesink ; touch pwned $(id)")
        self.check([path], "qovaes-play: cannot open %s: No such file or "
                   "directory" % path)
        self.assertEqual(os.listdir(self.tmp), ["journal.txt"]
                         if os.path.exists(self.scratch("journal.txt"))
                         else [])


if __name__ == "__main__":
    e2e.main()

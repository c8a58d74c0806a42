#!/usr/bin/env python3
"""Real streams played through qovaes-play onto the host player model.

Each medium is played as fast as the player takes it (--no-sync).  The
model's counts (--report) must match what ffprobe finds in the same file,
the payloads it received (--dump) must decode to the same frames with
FFmpeg's own tools, and the player must have been given the codec and
sample rate of each stream.
"""

import filecmp
import os
from collections import namedtuple

import e2e

# codec: the player's codec value; fmt: ffprobe's name for the elementary
# stream the model receives; lead_in: seconds at the start that may be
# missing (see the MPEG-PS row).
Video = namedtuple("Video", "codec fmt")
Audio = namedtuple("Audio", "codec rate fmt lead_in")
Row = namedtuple("Row", "name medium video audio")

ROWS = [
    Row("ts_h264_aac", "h264_aac.ts", Video(7, "h264"),
        Audio(6, 44100, "aac", 0)),
    Row("mp4_h264_aac", "h264_aac.mp4", Video(7, "h264"),
        Audio(6, 48000, "aac", 0)),
    # GStreamer's mpegpsdemux starts its segment at the first SCR that
    # mpegpsmux writes (about 0.47 s in), and the audio parsers drop the
    # frames before it; all later ones must arrive.
    Row("ps_mpeg2_mp2", "mpeg2_mp2.mpg", Video(1, "mpegvideo"),
        Audio(3, 48000, "mp3", 0.5)),
    Row("mkv_mpeg4_mp3", "mpeg4_mp3_timed.mkv", Video(2, "m4v"),
        Audio(3, 32000, "mp3", 0)),
    # avidemux calls this MPEG-4 video "video/x-divx".
    Row("avi_mpeg4_mp3", "mpeg4_mp3.avi", Video(2, "m4v"),
        Audio(3, 32000, "mp3", 0)),
    Row("3gp_h263", "h263.3gp", Video(3, "h263"), None),
]


class PlayFormats(e2e.TestCase):

    def check_row(self, row):
        medium = e2e.media(row.medium)
        report = self.scratch("report.json")
        dump = self.scratch("dump")
        journal = self.scratch("journal.txt")
        run = e2e.play(["--no-sync", "--report", report, "--dump", dump,
                        medium],
                       env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        self.assertExit(run, 0)
        self.assertIn("qovaes-play: end of stream", run.stderr)
        counters = self.read_report(report)
        calls = self.read_journal(journal)

        # The plugin's console stays on stdout, the tool's lines on stderr.
        self.assertIn("[../source/gstqovaesvds - gst_qvds_set_caps]",
                      run.stdout)
        self.assertNotIn("######", run.stderr)

        kinds = [("video", row.video), ("audio", row.audio)]
        for kind, want in kinds:
            got = counters[kind]
            with self.subTest(stream=kind):
                if want is None:
                    self.assertEqual(got["payloads"], 0)
                    continue
                source = e2e.probe_stream(medium, kind)
                self.assertEqual(got["codec"], want.codec)
                self.assertCall("QOVAESPlayer_Set%sCodec(%d)" %
                                (kind.capitalize(), want.codec), calls)
                self.assertEqual(got["decode_errors"], 0, got)
                self.assertEqual(got["discarded"], 0, got)
                self.assertEqual(got["undecoded"], 0, got)
                lead = 0
                if kind == "audio" and want.lead_in:
                    lead = sum(1 for t in e2e.packet_times(medium, kind)
                               if t < want.lead_in)
                self.assertLessEqual(got["frames_decoded"], source["frames"])
                self.assertGreaterEqual(got["frames_decoded"],
                                        source["frames"] - lead,
                                        "source %s" % source)
                self.assertEqual(got["frames_presented"],
                                 got["frames_decoded"])
                es = os.path.join(dump, kind + ".es")
                self.assertEqual(
                    e2e.probe_stream(es, kind, want.fmt)["frames"],
                    got["frames_decoded"],
                    "the payloads do not decode to the frames the model "
                    "counted")
                if kind == "audio":
                    self.assertCall(
                        "QOVAESPlayer_SetAudioSampleRate(%d)" % want.rate,
                        calls)
                    self.assertIn("[../source/gstqovaesads - "
                                  "gst_qads_set_caps]", run.stdout)

    def test_ts_whole(self):
        """A transport stream handed over whole reaches the player byte
        for byte, and the model finds both its streams in it."""
        medium = e2e.media("h264_aac.ts")
        report = self.scratch("report.json")
        dump = self.scratch("dump")
        run = e2e.play(["--ts-whole", "--no-sync", "--report", report,
                        "--dump", dump, medium])
        self.assertExit(run, 0)
        counters = self.read_report(report)
        video, audio = counters["video"], counters["audio"]
        self.assertEqual(video["codec"], 16)
        self.assertEqual(video["bytes"], os.path.getsize(medium))
        self.assertTrue(filecmp.cmp(os.path.join(dump, "video.es"), medium,
                                    shallow=False))
        self.assertEqual(audio["payloads"], 0)
        self.assertEqual(video["decode_errors"], 0)
        self.assertEqual(video["frames_decoded"],
                         e2e.probe_stream(medium, "video")["frames"])
        self.assertEqual(audio["frames_decoded"],
                         e2e.probe_stream(medium, "audio")["frames"])


for _row in ROWS:
    setattr(PlayFormats, "test_" + _row.name,
            lambda self, row=_row: self.check_row(row))

if __name__ == "__main__":
    e2e.main()

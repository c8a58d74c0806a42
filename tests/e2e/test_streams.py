"""Damaged, live and switching streams through the sink bins.  A damaged
file under gst-play-1.0 and gst-launch-1.0 playbin: the player's decoding
errors reach them as warnings, so both play the file to its end, and every
payload after the damage reaches the player.  A live stream over UDP on
loopback under gst-play-1.0, with 5 s of it lost in the middle: playback
goes on after the loss.  HLS from a server on loopback whose resolution
changes half-way: the player's session goes on, and no picture is lost."""
import functools
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import e2e
from e2e import QUIT, derived, read_journal, ts_packets, video_pids, wait_for

PLUGIN_PATH = os.environ.get("QOVAES_PLUGIN_PATH", "")

# 10 s of H.264 (a key frame a second) and AAC.
e2e.MEDIA["h264_aac_10s.ts"] = (
    "videotestsrc num-buffers=250 pattern=ball ! "
    "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
    "x264enc key-int-max=25 ! h264parse ! mpegtsmux name=m ! "
    "filesink location={out} "
    "audiotestsrc num-buffers=430 samplesperbuffer=1024 ! "
    "audio/x-raw,rate=44100 ! avenc_aac ! aacparse ! m.")

# 15 s of the same, for the live stream.
e2e.MEDIA["h264_aac_15s.ts"] = (
    "videotestsrc num-buffers=375 pattern=ball ! "
    "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
    "x264enc key-int-max=25 ! h264parse ! mpegtsmux name=m ! "
    "filesink location={out} "
    "audiotestsrc num-buffers=645 samplesperbuffer=1024 ! "
    "audio/x-raw,rate=44100 ! avenc_aac ! aacparse ! m.")

PAYLOAD = re.compile(r"^QOVAESPlayer_PushPayload\(kind=1, size=\d+, "
                     r"pts=(\d+)\) = 1$")


def damaged(data):
    """Every byte of a few video packets' payloads flipped, a third of the
    way in: the packets stay, their data is wrong."""
    pids = video_pids(data)
    video = [(i, start) for i, pid, control, start in ts_packets(data)
             if pid in pids and control & 1 and start < i + 188]
    first = len(video) // 3
    for i, start in video[first:first + 40:8]:
        data[start:i + 188] = bytes(b ^ 0xFF for b in data[start:i + 188])
    return data


class Streams(e2e.TestCase):

    def setUp(self):
        # (e2e.TestCase's own set-up asks for qovaes-play, not used here.)
        self.tmp = tempfile.mkdtemp(dir=e2e.WORK or None, prefix="run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_through(self, args, journal, report):
        env = e2e.clean_env(GST_PLUGIN_PATH_1_0=PLUGIN_PATH,
                            QOVASIM_JOURNAL=journal, QOVASIM_REPORT=report)
        proc = subprocess.run(e2e.target(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=env,
                              timeout=e2e.RUN_TIMEOUT)
        return proc.returncode, proc.stdout.decode(errors="replace")

    def test_plays_to_the_end(self):
        intact = e2e.media("h264_aac_10s.ts")
        path = derived("h264_aac_10s_damaged.ts", "h264_aac_10s.ts", damaged)
        frames = len(e2e.packet_times(intact, "video"))
        uri = "file://" + os.path.abspath(path)
        launches = {
            "gst-play-1.0": (["gst-play-1.0", "--videosink=qovaesvideosink",
                              "--audiosink=qovaesaudiosink", path],
                             "Reached end of play list."),
            "playbin": (["gst-launch-1.0", "playbin", "uri=" + uri,
                         "video-sink=qovaesvideosink",
                         "audio-sink=qovaesaudiosink"],
                        "Got EOS from element"),
        }
        for name, (args, ended) in launches.items():
            with self.subTest(name):
                journal = self.scratch("journal-%s.txt" % name)
                report = self.scratch("report-%s.json" % name)
                code, text = self.run_through(args, journal, report)
                self.assertEqual(code, 0, text[-3000:])
                self.assertIn(ended, text)
                self.assertNotIn("ERROR", text)
                self.assertNotIn("CRITICAL", text)
                pts = [int(m.group(1)) for m in
                       map(PAYLOAD.match, read_journal(journal)) if m]
                # The damaged packets cost at most the pictures they hold;
                # everything after them reaches the player, to the last.
                self.assertGreaterEqual(len(pts), frames - 5)
                self.assertGreaterEqual(max(pts) - min(pts), 9800)


    def test_live_stream_goes_on_after_a_loss(self):
        """The file's packets go out over UDP at the stream's own pace, the
        stretch from 5 s to 10 s is lost (5 s of silence on the network),
        then the rest; gst-play-1.0 plays on after the loss, with what
        comes after it, until it is told to quit."""
        with open(e2e.media("h264_aac_15s.ts"), "rb") as f:
            data = f.read()
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        receiver.bind(("127.0.0.1", 0))
        port = receiver.getsockname()[1]
        receiver.close()
        journal = self.scratch("journal.txt")
        report = self.scratch("report.json")
        env = e2e.clean_env(GST_PLUGIN_PATH_1_0=PLUGIN_PATH,
                            QOVASIM_JOURNAL=journal, QOVASIM_REPORT=report)
        term = e2e.Terminal(["gst-play-1.0", "--videosink=qovaesvideosink",
                             "--audiosink=qovaesaudiosink",
                             "udp://127.0.0.1:%d" % port], env)
        self.addCleanup(lambda: term.proc.poll() is None and term.proc.kill())
        time.sleep(1)

        def send():
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            chunk = 7 * 188
            rate = len(data) / 15.0  # bytes a second
            start = time.monotonic()
            for offset in range(0, len(data), chunk):
                due = offset / rate
                if 5 <= due < 10:
                    continue  # lost
                delay = start + due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                out.sendto(data[offset:offset + chunk], ("127.0.0.1", port))
            out.close()

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        sender.join(60)
        self.assertFalse(sender.is_alive())

        def payloads():
            return [int(m.group(1)) for m in
                    map(PAYLOAD.match, read_journal(journal)) if m]
        # After the loss, video from the last third of the stream reaches
        # the player: more than 3 s of it beyond what came before the loss.
        wait_for("video after the loss", lambda: payloads() and
                 max(payloads()) - min(payloads()) > 13000, timeout=30)
        term.key(QUIT)
        self.assertEqual(term.finish(), 0, term.text()[-3000:])
        text = term.text()
        self.assertNotIn("ERROR", text)
        self.assertNotIn("CRITICAL", text)
        with open(report) as f:
            video = json.load(f)["video"]
        # 250 of the 375 pictures were sent; the parser may drop those
        # that lost their references at the cut.
        self.assertGreaterEqual(video["payloads"], 200)


    def test_hls_resolution_change_keeps_the_session(self):
        """Three seconds at 640x360, then three at 1280x720, cut into HLS
        segments by hlssink2 and served over HTTP on loopback."""
        site = self.scratch("hls")
        os.makedirs(site)
        make = [
            "gst-launch-1.0", "-q", "concat", "name=c", "!", "h264parse", "!",
            "hlssink2", "location=" + os.path.join(site, "seg%05d.ts"),
            "playlist-location=" + os.path.join(site, "playlist.m3u8"),
            "target-duration=1", "playlist-length=0", "max-files=0"] + [
            arg for size in ("640,height=360", "1280,height=720")
            for arg in ("videotestsrc", "num-buffers=75", "pattern=ball", "!",
                        "video/x-raw,width=%s,framerate=25/1" % size, "!",
                        "x264enc", "key-int-max=25", "!", "h264parse", "!",
                        "queue", "!", "c.")]
        # This host pipeline (concat into hlssink2) now and then never
        # ends; it only makes the medium, so it is given a few tries.
        for attempt in range(3):
            try:
                subprocess.run(make, check=True, timeout=60,
                               env=e2e.host_env())
                break
            except subprocess.TimeoutExpired:
                if attempt == 2:
                    raise
        handler = functools.partial(
            http.server.SimpleHTTPRequestHandler, directory=site)
        handler.log_message = lambda *args: None
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        uri = "http://127.0.0.1:%d/playlist.m3u8" % server.server_port
        # gst-play-1.0 with the bins, and qovaes-play, which must not take
        # the change for a stream of its own to leave out.
        for app in (["gst-play-1.0", "--videosink=qovaesvideosink",
                     "--audiosink=qovaesaudiosink", uri],
                    [e2e.PLAY, "--no-sync", uri]):
            with self.subTest(app=os.path.basename(app[0])):
                journal = self.scratch(os.path.basename(app[0]) + ".txt")
                report = self.scratch(os.path.basename(app[0]) + ".json")
                code, text = self.run_through(app, journal, report)
                self.assertEqual(code, 0, text[-3000:])
                self.assertNotIn("CRITICAL", text)
                self.assertNotIn("Close the old session", text)
                self.assertNotIn("leaving out", text)
                calls = read_journal(journal)
                self.assertEqual(
                    calls.count("QOVAESPlayer_CreateMediaItem()"), 1)
                self.assertEqual(
                    len([c for c in calls if PAYLOAD.match(c)]), 150)
                with open(report) as f:
                    video = json.load(f)["video"]
                self.assertEqual(video["decode_errors"], 0)
                self.assertEqual(video["frames_decoded"], 150)
                if app[0] == "gst-play-1.0":
                    self.assertIn("Reached end of play list.", text)


if __name__ == "__main__":
    e2e.main()

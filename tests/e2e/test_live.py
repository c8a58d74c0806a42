#!/usr/bin/env python3
"""qovaes-play on a live source: MPEG-TS over UDP on the loopback, sent in
real time by FFmpeg or GStreamer while the tool listens.  A live run shows
"live" for the duration, plays on over a sender's pause shorter than
--live-timeout and ends with exit 0 once the sender has stopped; with
--ts-whole the player gets every byte that was sent, from the first
packet on.
"""

import filecmp
import os
import re
import signal
import socket
import subprocess
import threading
import time

import e2e
from e2e import read_journal, sessions, wait_for

# 8 s of H.264 + AAC in MPEG-TS, a key frame a second.
e2e.MEDIA["live.ts"] = (
    "videotestsrc num-buffers=200 pattern=ball ! "
    "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
    "x264enc key-int-max=25 speed-preset=ultrafast ! h264parse ! "
    "mpegtsmux name=m ! filesink location={out} "
    "audiotestsrc num-buffers=345 samplesperbuffer=1024 wave=ticks ! "
    "audio/x-raw,rate=44100,channels=2 ! avenc_aac ! aacparse ! m.")

LIVE_TIMEOUT = 4


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_bound(port):
    """Whether a socket of this machine is bound to the UDP port (the
    kernel's table: local addresses as hex address:port)."""
    with open("/proc/net/udp") as table:
        next(table)
        return any(line.split()[1].endswith(":%04X" % port)
                   for line in table)


class Listener:
    """qovaes-play listening on a UDP port, its stderr read as it comes."""

    def __init__(self, args, journal):
        self.proc = subprocess.Popen(
            e2e.target([e2e.PLAY] + args), stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, env=e2e.clean_env(QOVASIM_JOURNAL=journal))
        self.err = []
        self.reader = threading.Thread(
            target=lambda: self.err.append(self.proc.stderr.read()),
            daemon=True)
        self.reader.start()

    def finish(self):
        try:
            self.proc.wait(timeout=e2e.RUN_TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(5)
        return self.proc.returncode, self.err[0].decode(
            errors="replace").splitlines()


class LiveUdp(e2e.TestCase):

    def test_pause_resume_and_stop(self):
        port = free_udp_port()
        journal = self.scratch("journal.txt")
        tool = Listener(["--live-timeout", str(LIVE_TIMEOUT),
                         "udp://127.0.0.1:%d" % port], journal)
        medium = e2e.media("live.ts")
        # Sent from the first packet on only once the tool listens (its
        # start takes a while under emulation).
        wait_for("the tool to listen", lambda: udp_bound(port))
        sender = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-re", "-i", medium, "-c", "copy",
             "-f", "mpegts", "udp://127.0.0.1:%d?pkt_size=1316" % port],
            env=e2e.host_env(), stdin=subprocess.DEVNULL)

        def video():
            # Every session's: a loss on the way (a slow receiver under
            # emulation) may make the bin start the video element afresh.
            return [t for played in sessions(read_journal(journal))
                    for t in played.video]

        try:
            wait_for("two seconds of video", lambda: len(video()) > 50)
            # A pause of the sender shorter than the live timeout.
            sender.send_signal(signal.SIGSTOP)
            time.sleep(LIVE_TIMEOUT / 2)
            at_pause = len(video())
            sender.send_signal(signal.SIGCONT)
            sender.wait(timeout=e2e.RUN_TIMEOUT)
        finally:
            if sender.poll() is None:
                sender.send_signal(signal.SIGCONT)
                sender.kill()
                sender.wait()
        code, lines = tool.finish()
        self.assertEqual(code, 0, "\n".join(lines[-20:]))
        self.assertGreater(len(video()), at_pause + 25,
                           "no video after the sender's pause")
        self.assertTrue(any(re.match(r"^qovaes-play: \d+:\d\d:\d\d\.\d / "
                                     r"live$", line) for line in lines),
                        lines)
        self.assertTrue(any(re.match(r"^qovaes-play: the live stream "
                                     r"stopped at \d+:\d\d:\d\d\.\d$", line)
                            for line in lines), lines)
        self.assertFalse([line for line in lines if "leaving out" in line])

    def test_ts_whole_starts_at_the_first_packet(self):
        """The caps are the source's own, so qvds's wait for an audio codec
        is over before the first packet; then every byte sent reaches the
        player, in order, with no decoding error."""
        port = free_udp_port()
        journal = self.scratch("journal.txt")
        dump, report = self.scratch("dump"), self.scratch("report.json")
        sent = self.scratch("sent.ts")
        tool = Listener(["--ts-whole", "--live-timeout", str(LIVE_TIMEOUT),
                         "--dump", dump, "--report", report,
                         "udp://127.0.0.1:%d" % port], journal)
        wait_for("the player's media item before any packet", lambda:
                 "QOVAESPlayer_CreateMediaItem()" in read_journal(journal))
        sender = subprocess.Popen(
            ["gst-launch-1.0", "-q", "filesrc",
             "location=" + e2e.media("live.ts"), "!", "tsparse",
             "set-timestamps=true", "alignment=7", "!", "tee", "name=t",
             "t.", "!", "queue", "!", "udpsink", "host=127.0.0.1",
             "port=%d" % port, "sync=true", "t.", "!", "queue", "!",
             "filesink", "location=" + sent],
            env=e2e.host_env(), stdout=subprocess.DEVNULL)
        start = time.monotonic()
        try:
            wait_for("the first payload", lambda: any(
                "PushPayload" in c for c in read_journal(journal)))
            first = time.monotonic() - start
            sender.wait(timeout=e2e.RUN_TIMEOUT)
        finally:
            if sender.poll() is None:
                sender.kill()
                sender.wait()
        code, lines = tool.finish()
        self.assertEqual(code, 0, "\n".join(lines[-20:]))
        # Generous: the machine may be loaded; the report has the figure.
        self.assertLess(first, 5.0)
        self.assertTrue(filecmp.cmp(os.path.join(dump, "video.es"), sent,
                                    shallow=False),
                        "the player did not get the bytes sent")
        video = self.read_report(report)["video"]
        self.assertEqual(video["decode_errors"], 0)
        self.assertEqual(video["bytes"], os.path.getsize(sent))


if __name__ == "__main__":
    e2e.main()

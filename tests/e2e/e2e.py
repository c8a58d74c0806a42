"""qovaes end-to-end tests: what every test file shares.

Media are made at test time with GStreamer's own encoders and muxers, into
a cache in the build directory (QOVAES_E2E_WORK), and counted with ffprobe.
qovaes-play (QOVAES_PLAY) runs as a child process with arguments as a list,
never through a shell.

Two kinds of program run here.  The build's own (qovaes-play, and whatever
runs the plugin) are the target's: target() puts QOVAES_RUNNER in front of
them, the emulator wrapper of a cross build (empty natively), and they see
the GStreamer settings of the test's environment.  The tools that only make
and check media (gst-launch-1.0, ffprobe) are the host's: host_run() runs
them without the target's plugin paths, on a registry of their own.
"""

import fcntl
import json
import os
import re
import select
import shlex
import shutil
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from collections import namedtuple

PLAY = os.environ.get("QOVAES_PLAY", "")
WORK = os.environ.get("QOVAES_E2E_WORK", "")
RUNNER = shlex.split(os.environ.get("QOVAES_RUNNER", ""))
HOST_REGISTRY = os.environ.get("QOVAES_HOST_REGISTRY") or os.path.join(
    WORK, "host-registry.bin")

# Every run of the tool gets at most this long; a hang fails the test
# rather than the suite.
RUN_TIMEOUT = 120

_VIDEO = ("videotestsrc num-buffers={frames} ! "
          "video/x-raw,format=I420,width={w},height={h},framerate=25/1")
_AUDIO = ("audiotestsrc num-buffers={blocks} samplesperbuffer={spb} "
          "wave=ticks ! audio/x-raw,rate={rate},channels=2")


def _video(frames=50, w=320, h=240):
    return _VIDEO.format(frames=frames, w=w, h=h)


def _audio(blocks=90, spb=1152, rate=44100):
    return _AUDIO.format(blocks=blocks, spb=spb, rate=rate)


# Keys as a terminal sends them, and the journal line of a payload taken.
RIGHT, LEFT, SPACE, ZERO, QUIT = b"\x1b[C", b"\x1b[D", b" ", b"0", b"q"
PAYLOAD = re.compile(r"^QOVAESPlayer_PushPayload\(kind=(\d), size=\d+, "
                     r"pts=(\d+)\) = 1$")


def seekable_mp4(seconds):
    """An H.264 + AAC MP4 of that many seconds with a key frame every
    second, so that a seek lands near its target."""
    return ("videotestsrc num-buffers=%d pattern=ball ! "
            "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
            "x264enc key-int-max=25 speed-preset=ultrafast ! h264parse ! "
            "mp4mux name=m ! filesink location={out} "
            "audiotestsrc num-buffers=%d samplesperbuffer=1024 wave=ticks ! "
            "audio/x-raw,rate=44100,channels=2 ! avenc_aac ! aacparse ! m."
            % (seconds * 25, seconds * 44100 // 1024 + 4))


# name -> gst-launch-1.0 description writing to {out}.  About two seconds
# each; every stream is made by a stock encoder.
MEDIA = {
    "h264_aac.ts":
        _video() + " ! x264enc ! h264parse ! mpegtsmux name=m ! "
        "filesink location={out} "
        + _audio(blocks=86, spb=1024, rate=44100) + " ! avenc_aac ! "
        "aacparse ! m.",
    "h264_aac.mp4":
        _video() + " ! x264enc ! h264parse ! mp4mux name=m ! "
        "filesink location={out} "
        + _audio(blocks=94, spb=1024, rate=48000) + " ! avenc_aac ! "
        "aacparse ! m.",
    "mpeg2_mp2.mpg":
        _video(w=352, h=288) + " ! mpeg2enc format=3 ! mpegvideoparse ! "
        "mpegpsmux name=m ! filesink location={out} "
        + _audio(blocks=80, rate=48000) + " ! avenc_mp2 ! mpegaudioparse ! m.",
    "mpeg4_mp3.mkv":
        _video() + " ! avenc_mpeg4 ! matroskamux name=m ! "
        "filesink location={out} "
        + _audio(blocks=78, rate=44100) + " ! lamemp3enc ! mpegaudioparse ! "
        "m.",
    # avenc_mpeg4 writes time stamps near 2^63 ns, which Matroska keeps
    # (avimux does not): this is the AVI remuxed.  {NAME} is another
    # medium's path.
    "mpeg4_mp3_timed.mkv":
        "filesrc location={mpeg4_mp3.avi} ! avidemux name=d d.video_0 ! "
        "queue ! mpeg4videoparse ! matroskamux name=m ! "
        "filesink location={out} d.audio_0 ! queue ! mpegaudioparse ! m.",
    "mpeg4_mp3.avi":
        _video() + " ! avenc_mpeg4 ! mpeg4videoparse ! avimux name=m ! "
        "filesink location={out} "
        + _audio(blocks=78, rate=32000) + " ! lamemp3enc ! mpegaudioparse ! "
        "m.",
    "h263.3gp":
        _video(w=176, h=144) + " ! avenc_h263 ! h263parse ! 3gppmux ! "
        "filesink location={out}",
    "vp8_mp3.mkv":
        _video() + " ! vp8enc ! queue ! matroskamux name=m ! "
        "filesink location={out} "
        + _audio(blocks=78) + " ! lamemp3enc ! mpegaudioparse ! queue ! m.",
    "two_audio.mkv":
        _video() + " ! x264enc ! h264parse ! queue ! matroskamux name=m ! "
        "filesink location={out} "
        + _audio(blocks=86, spb=1024) + " ! avenc_aac ! aacparse ! queue ! m. "
        + _audio(blocks=78) + " ! lamemp3enc ! mpegaudioparse ! queue ! m.",
    "vp8.webm":
        _video() + " ! vp8enc ! webmmux ! filesink location={out}",
    "pcm.wav":
        _audio(blocks=40) + " ! wavenc ! filesink location={out}",
    "h264_aac_long.mp4":
        _video(frames=250) + " ! x264enc ! h264parse ! mp4mux name=m ! "
        "filesink location={out} "
        + _audio(blocks=470, spb=1024, rate=48000) + " ! avenc_aac ! "
        "aacparse ! m.",
}


def target(args):
    """The command line that runs a program of the build under test."""
    return RUNNER + list(args)


def host_env():
    """The environment of a host tool: none of the target's GStreamer plugin
    or registry settings (nor the emulator's), the host's own registry.
    Nor the test runner's MALLOC_PERTURB_: the host tools are not under test,
    and FFmpeg's AAC encoder (avenc_aac) loops forever on a long stream
    under some of its values (49 to 51 and 176 to 178 here)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GST_PLUGIN", "GST_REGISTRY", "QEMU_",
                                "MALLOC_PERTURB_"))}
    env["GST_REGISTRY_1_0"] = HOST_REGISTRY
    return env


def host_run(args, **kwargs):
    """Runs a host tool to its end (check=True, RUN_TIMEOUT)."""
    return subprocess.run(list(args), check=True, timeout=RUN_TIMEOUT,
                          env=host_env(), **kwargs)


def media(name):
    """The path of a test medium, made on first use.  Made under a
    temporary name and moved into place, so that tests running at the same
    time never see half a file."""
    directory = os.path.join(WORK, "media")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    if os.path.exists(path):
        return path
    if name == "notes.txt":
        text = "These are notes, not a media file.\n" * 40
        _write_atomically(path, text.encode())
        return path
    fd, tmp = tempfile.mkstemp(dir=directory, suffix="." + name)
    os.close(fd)
    try:
        description = MEDIA[name]
        for other in MEDIA:
            if "{%s}" % other in description:
                description = description.replace("{%s}" % other,
                                                  media(other))
        description = description.format(out=tmp)
        host_run(["gst-launch-1.0", "-q"] + description.split(),
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return path


def _write_atomically(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def derived(name, source, change):
    """A copy of a medium, changed by change(bytearray), made once."""
    path = os.path.join(WORK, "media", name)
    if not os.path.exists(path):
        with open(media(source), "rb") as f:
            data = bytearray(f.read())
        _write_atomically(path, bytes(change(data)))
    return path


def ts_packets(data):
    """(offset, PID, adaptation field control, payload offset) of each
    188-byte MPEG-TS packet."""
    for i in range(0, len(data) - 187, 188):
        pid = ((data[i + 1] & 0x1f) << 8) | data[i + 2]
        control = (data[i + 3] >> 4) & 3
        start = i + 4 + (1 + data[i + 4] if control & 2 else 0)
        yield i, pid, control, start


def video_pids(data):
    """The PIDs whose packets start a PES of a video stream id."""
    return {pid for i, pid, control, start in ts_packets(data)
            if data[i + 1] & 0x40 and control & 1
            and data[start:start + 3] == b"\0\0\1"
            and 0xE0 <= data[start + 3] <= 0xEF}


def video_zeroed(data):
    """Every byte of the video packets' payloads zeroed: the video stream
    is there, but its parser never finds a header."""
    pids = video_pids(data)
    assert pids, "no video packets"
    for i, pid, control, start in list(ts_packets(data)):
        if pid in pids and start < i + 188:
            data[start:i + 188] = bytes(i + 188 - start)
    return data


def probe_streams(path, fmt=None):
    """ffprobe's view of each stream: codec_type, codec_name, frames (as
    decoded) and packets."""
    args = ["ffprobe", "-v", "error", "-count_frames", "-count_packets",
            "-show_entries",
            "stream=index,codec_type,codec_name,nb_read_frames,"
            "nb_read_packets", "-of", "json"]
    if fmt:
        args += ["-f", fmt]
    out = host_run(args + [path], capture_output=True, text=True).stdout
    streams = []
    for s in json.loads(out).get("streams", []):
        streams.append({
            "type": s.get("codec_type"),
            "codec": s.get("codec_name"),
            "frames": int(s.get("nb_read_frames", 0) or 0),
            "packets": int(s.get("nb_read_packets", 0) or 0),
        })
    return streams


def probe_stream(path, codec_type, fmt=None):
    """The first stream of a kind, as probe_streams gives it."""
    for s in probe_streams(path, fmt):
        if s["type"] == codec_type:
            return s
    raise AssertionError("ffprobe finds no %s stream in %s" %
                         (codec_type, path))


def packet_times(path, codec_type):
    """The time stamps (s, from the stream's start) of a stream's packets."""
    out = host_run(
        ["ffprobe", "-v", "error", "-select_streams", codec_type[0],
         "-show_entries", "stream=start_time:packet=pts_time", "-of", "json",
         path], capture_output=True, text=True).stdout
    data = json.loads(out)
    start = float(data["streams"][0].get("start_time") or 0)
    return [float(p["pts_time"]) - start for p in data.get("packets", [])
            if p.get("pts_time") not in (None, "N/A")]


class Run:
    """One finished run of qovaes-play."""

    def __init__(self, args, proc):
        self.args = args
        self.code = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def lines(self):
        return self.stderr.splitlines()

    def player_counts(self):
        """The player's counters as the tool's report shows them, by
        stream kind (host player model)."""
        counts, kind = {}, None
        for line in self.lines():
            m = re.match(r"^  (video|audio): ", line)
            if m:
                kind = m.group(1)
                continue
            m = re.match(r"^    player: (\d+) payloads, (\d+) bytes, (\d+) "
                         r"frames decoded, (\d+) (?:presented|played), (\d+) "
                         r"decode errors, (\d+) refusals"
                         r"(?:, (\d+) discarded .*)?$", line)
            if m and kind:
                values = [int(v or 0) for v in m.groups()]
                counts[kind] = dict(zip(
                    ["payloads", "bytes", "frames_decoded",
                     "frames_presented", "decode_errors", "refusals",
                     "discarded"], values))
        return counts

    def describe(self):
        return ("qovaes-play %s\nexit %s\n--- stderr ---\n%s" %
                (" ".join(self.args), self.code, self.stderr[-4000:]))


def clean_env(**settings):
    """The environment for a run: no QOVASIM_* from outside, plus settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QOVASIM_")}
    env.update(settings)
    return env


def play(args, env=None, timeout=RUN_TIMEOUT):
    proc = subprocess.run(target([PLAY] + list(args)), capture_output=True,
                          text=True, errors="replace",
                          env=env if env is not None else clean_env(),
                          timeout=timeout)
    return Run(list(args), proc)


def read_journal(path):
    """The host model's journal so far (nothing before it is written)."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Session(namedtuple("Session", "calls video audio")):
    """One file's calls, from System_Initialize to Finalize, and the time
    stamps of the video and audio payloads taken."""


def sessions(calls):
    """The journal cut at each System_Initialize; what comes before the
    first one (a run without video) is a session of its own."""
    out = []
    for c in calls:
        if c == "QOVAPlayer_System_Initialize()" or not out:
            out.append(Session([], [], []))
        out[-1].calls.append(c)
        m = PAYLOAD.match(c)
        if m:
            (out[-1].video if m.group(1) == "1"
             else out[-1].audio).append(int(m.group(2)))
    return out


def wait_for(what, condition, timeout=60):
    """Polls condition until it holds; fails after a generous bound."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


class Terminal:
    """A target program on a pseudo-terminal: keys in, its output out.
    With controlling set, the terminal is its controlling terminal, in a
    session of its own, in the foreground, as from a shell."""

    def __init__(self, args, environment, controlling=False):
        self.master, slave = os.openpty()
        self.final_mode = None
        self.proc = subprocess.Popen(
            target(args), stdin=slave, stdout=slave, stderr=slave,
            env=environment, close_fds=True,
            preexec_fn=(lambda: (os.setsid(), fcntl.ioctl(
                0, termios.TIOCSCTTY, 0))) if controlling else None)
        os.close(slave)
        self.output = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        # Read all the time: the plugin's console lines would fill the
        # terminal's buffer and stop the program.
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if not ready:
                if self.proc.poll() is not None:
                    return
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.output.extend(data)

    def key(self, key):
        os.write(self.master, key)

    def finish(self, timeout=RUN_TIMEOUT):
        """Waits for the end and returns the exit code; final_mode is the
        terminal's mode as the program left it."""
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(5)
            self.final_mode = termios.tcgetattr(self.master)
            os.close(self.master)
        return self.proc.returncode

    def text(self):
        return self.output.decode(errors="replace").replace("\r", "\n")

    def lines(self):
        return self.text().splitlines()


class TestCase(unittest.TestCase):
    """A test with a scratch directory of its own."""

    maxDiff = None

    def setUp(self):
        if not PLAY or not os.access(PLAY, os.X_OK):
            self.fail("QOVAES_PLAY does not name the qovaes-play program")
        self.tmp = tempfile.mkdtemp(dir=WORK or None, prefix="run-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def scratch(self, name):
        return os.path.join(self.tmp, name)

    def assertExit(self, run, code):
        self.assertEqual(run.code, code, run.describe())

    def assertCall(self, call, calls):
        """call is among the journal's lines (shown without the payloads
        when it is not)."""
        if call not in calls:
            shown = [c for c in calls if "PushPayload" not in c]
            self.fail("%s not in the journal:\n  %s" %
                      (call, "\n  ".join(shown)))

    def read_report(self, path):
        with open(path) as f:
            return json.load(f)

    def read_journal(self, path):
        with open(path) as f:
            return f.read().splitlines()


def main():
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The host model on a desktop: the live window and the sound device.

A clip with one colour per second (and a 440 Hz tone for ten seconds, then
880 Hz) plays through qovaes-play onto the host model with
QOVASIM_SCREEN=window on an X server of the test's own (Xvfb), and
QOVASIM_AUDIO=device on SDL's disk audio driver, which writes what the
device plays, in real time, to a file.  Screenshots of the X server
(xwd) show what the window shows.
"""

import array
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import e2e

# The clip's colour in each second: the levels 0, 128 and 255 of each
# primary, black left out (black is what surrounds the picture); far
# enough apart to tell after H.264's 4:2:0 and the window's conversion.
COLOURS = [c for c in ((r, g, b) for r in (255, 0, 128) for g in (0, 255, 128)
                       for b in (0, 255, 128)) if c != (0, 0, 0)][:20]
SECONDS = len(COLOURS)
TONE_SWITCH = 10  # 440 Hz before this second, 880 Hz from it

# The virtual screen (1280x720) on an X screen of 640x480: the window is
# the canvas at half size, centred: (0, 60) to (640, 420).  The display
# window on the canvas and where it lands on the X screen.
CANVAS = (1280, 720)
X_SCREEN = (640, 480)
RECT = (320, 180, 640, 360)
WINDOW = (0, 60, 640, 360)
SHOWN = (160, 150, 320, 180)

RATE, CHANNELS = 48000, 2  # the sound device as the model opens it

# An X server without a GPU: SDL's own software renderer on the window's
# X framebuffer, never OpenGL through Mesa's llvmpipe (SDL also tries an
# OpenGL context to choose how to draw a window's surface), whose JIT
# registering its code deadlocks the unwinder that AddressSanitizer uses
# (the reliability stage).
SOFTWARE = {"SDL_RENDER_DRIVER": "software",
            "SDL_FRAMEBUFFER_ACCELERATION": "0"}


def colour_clip():
    path = os.path.join(e2e.WORK, "media", "colours.mp4")
    if os.path.exists(path):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
    graph = ""
    for i, (r, g, b) in enumerate(COLOURS):
        args += ["-f", "lavfi", "-i",
                 "color=c=0x%02x%02x%02x:s=320x180:r=25:d=1" % (r, g, b)]
        graph += "[%d:v]" % i
    args += ["-f", "lavfi", "-i", "sine=f=440:r=48000:d=%d" % TONE_SWITCH,
             "-f", "lavfi", "-i",
             "sine=f=880:r=48000:d=%d" % (SECONDS - TONE_SWITCH)]
    graph += "concat=n=%d:v=1:a=0[v];[%d:a][%d:a]concat=n=2:v=0:a=1[a]" % (
        SECONDS, SECONDS, SECONDS + 1)
    tmp = path + ".part.mp4"
    e2e.host_run(args + ["-filter_complex", graph, "-map", "[v]", "-map",
                         "[a]", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                         "-g", "25", "-c:a", "aac", "-ac", "2", tmp],
                 stdout=subprocess.DEVNULL)
    os.replace(tmp, path)
    return path


class XServer:
    """Xvfb on a display number of its own choosing."""

    def __init__(self):
        self.proc = None
        self.display = None
        self.why_not = None
        if not shutil.which("Xvfb"):
            self.why_not = "Xvfb is not installed (package xvfb)"
            return
        if not shutil.which("xwd"):
            self.why_not = "xwd is not installed (package x11-apps)"
            return
        if e2e.RUNNER:
            self.why_not = ("the desktop window is the host's: not under "
                            "the emulator")
            return
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
             "-screen", "0", "%dx%dx24" % X_SCREEN],
            pass_fds=[write], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip().isdigit():
            self.stop()
            self.why_not = "Xvfb did not start"
            return
        self.display = ":" + number.strip().decode()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)

    def screenshot(self):
        """The screen as a function (x, y) -> (r, g, b)."""
        # xwd fails now and then while a window is being mapped or
        # resized (an X error on a window that just changed): again.
        for attempt in range(5):
            run = subprocess.run(
                ["xwd", "-root", "-silent", "-display", self.display],
                capture_output=True, timeout=60)
            if run.returncode == 0:
                break
            time.sleep(0.2)
        else:
            raise AssertionError("xwd failed: %s" %
                                 run.stderr.decode(errors="replace"))
        data = run.stdout
        fields = [int.from_bytes(data[i:i + 4], "big")
                  for i in range(0, 100, 4)]
        header, width, height = fields[0], fields[4], fields[5]
        byte_order, bits, stride = fields[7], fields[11], fields[12]
        masks, colours = fields[14:17], fields[19]
        start = header + colours * 12
        size = bits // 8
        order = "little" if byte_order == 0 else "big"
        shifts = [(m & -m).bit_length() - 1 for m in masks]

        def pixel(x, y):
            i = start + y * stride + x * size
            v = int.from_bytes(data[i:i + size], order)
            return tuple((v & m) >> s for m, s in zip(masks, shifts))
        pixel.size = (width, height)
        return pixel


def nearest(rgb):
    """The second whose colour rgb is, or None when it is none of them."""
    best = min(range(SECONDS),
               key=lambda i: sum((a - b) ** 2
                                 for a, b in zip(rgb, COLOURS[i])))
    far = max(abs(a - b) for a, b in zip(rgb, COLOURS[best]))
    return best if far <= 40 else None


def is_black(rgb):
    return max(rgb) <= 16


def read_sound(path):
    """The device's sound: the left channel, as numbers."""
    with open(path, "rb") as f:
        samples = array.array("h", f.read())
    if sys.byteorder != "little":
        samples.byteswap()
    return samples[0::CHANNELS]


def stretches(samples, loud=1000, block=480):
    """(start, end) sample indexes of the sounding stretches, in blocks of
    10 ms; a stretch ends at 50 ms of quiet."""
    out, start, quiet = [], None, 0
    for b in range(0, len(samples) - block, block):
        peak = max(abs(v) for v in samples[b:b + block])
        if peak >= loud:
            if start is None:
                start = b
            quiet = 0
        elif start is not None:
            quiet += 1
            if quiet >= 5:
                out.append((start, b - (quiet - 1) * block))
                start, quiet = None, 0
    if start is not None:
        out.append((start, len(samples)))
    return out


def frequency(samples):
    crossings = sum(1 for a, b in zip(samples, samples[1:])
                    if (a < 0) != (b < 0))
    return crossings / 2 / (len(samples) / RATE)


class Window(e2e.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.x = XServer()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def setUp(self):
        super().setUp()
        if self.x.why_not:
            self.skipTest(self.x.why_not)

    def shown_second(self, shot):
        """The second whose colour fills the display window (None: not one
        colour of the clip)."""
        x0, y0, w, h = SHOWN
        seconds = {nearest(shot(x, y))
                   for x in range(x0 + 4, x0 + w - 4, 16)
                   for y in range(y0 + 4, y0 + h - 4, 16)}
        return seconds.pop() if len(seconds) == 1 else None

    def assert_black_around(self, shot):
        """The window is black outside the display window."""
        wx, wy, ww, wh = WINDOW
        x0, y0, w, h = SHOWN
        points = [(x, y) for x in range(wx + 2, wx + ww - 2, 20)
                  for y in range(wy + 2, wy + wh - 2, 20)
                  if not (x0 - 4 <= x < x0 + w + 4 and
                          y0 - 4 <= y < y0 + h + 4)]
        lit = [(p, shot(*p)) for p in points if not is_black(shot(*p))]
        self.assertEqual(lit, [], "lit outside the display window")

    def test_window_and_sound_follow_play_pause_and_seek(self):
        clip = colour_clip()
        sound = self.scratch("sound.raw")
        env = e2e.clean_env(
            DISPLAY=self.x.display, QOVASIM_SCREEN="window",
            QOVASIM_SCREEN_SIZE="%dx%d" % CANVAS, QOVASIM_AUDIO="device",
            SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=sound, **SOFTWARE)
        env.pop("WAYLAND_DISPLAY", None)
        term = e2e.Terminal([e2e.PLAY, "--rect", ",".join(map(str, RECT)),
                             clip], env, controlling=True)
        try:
            state = {}

            def showing(pred):
                def look():
                    state["shot"] = self.x.screenshot()
                    state["second"] = self.shown_second(state["shot"])
                    return state["second"] is not None and pred(
                        state["second"])
                return look

            # Playing: the seconds follow each other in the window.
            e2e.wait_for("the clip in the window", showing(lambda s: True))
            e2e.wait_for("the third second in the window",
                         showing(lambda s: s >= 2))
            self.assert_black_around(state["shot"])

            # Paused: the window keeps the picture of the position paused
            # at (the tool's progress line shows it in tenths).
            term.key(e2e.SPACE)
            e2e.wait_for("the pause", lambda: "(paused)" in term.text())
            time.sleep(1.5)
            found = re.findall(r"qovaes-play: (\d+):(\d\d):(\d\d\.\d) / "
                               r"[^\n]*\(paused\)", term.text())
            self.assertTrue(found, term.text()[-2000:])
            h, m, s = found[-1]
            position = int(h) * 3600 + int(m) * 60 + float(s)
            shot = self.x.screenshot()
            paused_at = self.shown_second(shot)
            self.assertIsNotNone(paused_at)
            self.assertLessEqual(abs(paused_at + 0.5 - position), 0.5 + 0.3,
                                 "paused at %.1f s" % position)
            self.assert_black_around(shot)
            time.sleep(1.0)
            self.assertEqual(self.shown_second(self.x.screenshot()),
                             paused_at, "the picture changed while paused")

            # Playing again, then a seek 10 s forward: the window shows the
            # new position (the seek lands on a key frame, one a second).
            term.key(e2e.SPACE)
            e2e.wait_for("play to go on",
                         showing(lambda s: s > paused_at))
            asked = time.monotonic()
            term.key(e2e.RIGHT)
            e2e.wait_for("the new position in the window",
                         showing(lambda s: s >= TONE_SWITCH))
            print("seek: the new position in the window %.0f ms after the "
                  "key" % ((time.monotonic() - asked) * 1000))
            self.assert_black_around(state["shot"])
            code = term.finish()
        finally:
            if term.proc.poll() is None:
                term.proc.kill()
                term.finish()
        self.assertEqual(code, 0, term.text()[-3000:])
        self.assertNotIn("no window", term.text())
        self.assertNotIn("no sound device", term.text())

        # The sound: the tone until the pause, silence while paused (the
        # 2.5 s the test waited at least; SDL's disk driver writes a little
        # slower than real time), the tone again, then after the seek the
        # second tone.
        samples = read_sound(sound)
        parts = stretches(samples)
        self.assertGreaterEqual(len(parts), 2, parts)
        first, last = parts[0], parts[-1]
        gaps = [(b[0] - a[1]) / RATE for a, b in zip(parts, parts[1:])]
        self.assertGreaterEqual(max(gaps), 1.5, gaps)
        mid = (first[0] + first[1]) // 2
        self.assertAlmostEqual(frequency(samples[mid:mid + RATE // 4]), 440,
                               delta=10)
        end = last[1] - RATE // 2
        self.assertAlmostEqual(frequency(samples[end - RATE // 4:end]), 880,
                               delta=10)
    def test_resized_then_closed_by_its_button(self):
        try:
            from Xlib import X, display, protocol
        except ImportError:
            self.skipTest("python3-xlib is not installed (the window "
                          "manager's close message is sent with it)")
        clip = colour_clip()
        sound = self.scratch("sound.raw")
        env = e2e.clean_env(
            DISPLAY=self.x.display, QOVASIM_SCREEN="window",
            QOVASIM_SCREEN_SIZE="%dx%d" % CANVAS, QOVASIM_AUDIO="device",
            SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=sound, **SOFTWARE)
        term = e2e.Terminal([e2e.PLAY, "--quiet", "--rect",
                             ",".join(map(str, RECT)), clip], env)
        x = display.Display(self.x.display)
        try:
            e2e.wait_for("the clip in the window", lambda: self.shown_second(
                self.x.screenshot()) is not None)
            windows = [w for w in x.screen().root.query_tree().children
                       if w.get_wm_name() == "qovaes host player model"]
            self.assertEqual(len(windows), 1)

            # A window of another shape: the canvas letterboxed in it.  At
            # 480x360 the canvas is 480x270, 45 rows down; the display
            # window lands at (120, 60 + 45 + 67) to (360, 60 + 45 + 202).
            windows[0].configure(width=480, height=360)
            x.flush()
            inside = [(x0, y0) for x0 in range(126, 356, 20)
                      for y0 in range(178, 302, 20)]
            was_inside = [(400, 200), (460, 300), (130, 160), (200, 320)]

            def letterboxed():
                shot = self.x.screenshot()
                seconds = {nearest(shot(*p)) for p in inside}
                return (len(seconds) == 1 and None not in seconds
                        and all(is_black(shot(*p)) for p in was_inside))
            e2e.wait_for("the display window in the resized window",
                         letterboxed)

            # What a window manager sends for the close button.
            protocols = x.intern_atom("WM_PROTOCOLS")
            delete = x.intern_atom("WM_DELETE_WINDOW")
            windows[0].send_event(protocol.event.ClientMessage(
                window=windows[0], client_type=protocols,
                data=(32, [delete, X.CurrentTime, 0, 0, 0])),
                event_mask=X.NoEventMask)
            x.flush()
            e2e.wait_for("the window to close", lambda: windows[0]
                         .get_attributes().map_state != X.IsViewable)
            code = term.finish()
        finally:
            x.close()
            if term.proc.poll() is None:
                term.proc.kill()
                term.finish()
        # The run played to its end, with all of its sound.
        self.assertEqual(code, 0, term.text()[-3000:])
        heard = sum(b - a for a, b in stretches(read_sound(sound))) / RATE
        self.assertGreater(heard, SECONDS - 1.5)

    def test_signals_stay_the_applications(self):
        # An application that leaves SIGTERM as it is dies of it, window or
        # not: SDL would otherwise catch it as a quit event of its own.
        # gst-launch-1.0 (which handles only SIGINT) with the built plugin.
        if os.environ.get("QOVAES_SANITIZE", "none") != "none":
            self.skipTest("a sanitizer build's plugin does not load into "
                          "gst-launch-1.0")
        plugin_dir = os.path.join(os.path.dirname(os.path.dirname(
            os.path.abspath(e2e.PLAY))), "source")
        pipeline = (
            "filesrc location=%s ! qtdemux name=d "
            "d.video_0 ! queue ! h264parse ! "
            "video/x-h264,stream-format=byte-stream,alignment=au ! "
            "capssetter join=false caps=video/x-h264-es ! qvds ! "
            "fakesink sync=true "
            "d.audio_0 ! queue ! aacparse ! audio/mpeg,stream-format=adts ! "
            "capssetter join=false caps=audio/mpeg-es,mpegversion=(int)4,"
            "clock-rate=(int)48000 ! qads ! fakesink sync=true"
            % colour_clip())
        env = e2e.clean_env(
            DISPLAY=self.x.display, QOVASIM_SCREEN="window",
            QOVASIM_SCREEN_SIZE="%dx%d" % CANVAS, GST_PLUGIN_PATH_1_0=plugin_dir,
            GST_REGISTRY_1_0=self.scratch("registry.bin"), **SOFTWARE)
        proc = subprocess.Popen(["gst-launch-1.0", "-q"] + pipeline.split(),
                                env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            e2e.wait_for("the clip in the window", lambda: self.shown_second(
                self.x.screenshot()) is not None)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(60), -signal.SIGTERM)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


class NoDesktop(e2e.TestCase):

    def test_without_display_or_sound_device(self):
        # One line each on stderr, and the run goes on without them.
        env = e2e.clean_env(QOVASIM_SCREEN="window", QOVASIM_AUDIO="device",
                            SDL_AUDIODRIVER="no-such-driver")
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"):
            env.pop(name, None)
        run = e2e.play(["--no-sync", e2e.media("h264_aac.mp4")], env=env)
        self.assertExit(run, 0)
        for what in ("qovaplayer: no window for the screen (",
                     "qovaplayer: no sound device ("):
            said = [l for l in run.lines() if l.startswith(what)]
            self.assertEqual(len(said), 1, run.describe())
            self.assertTrue(said[0].endswith("; playing on without it")
                            or said[0].endswith("; playing on without sound"),
                            said[0])
        self.assertIn("qovaes-play: end of stream", run.stderr)
        self.assertEqual(run.player_counts()["video"]["frames_presented"],
                         run.player_counts()["video"]["frames_decoded"])



if __name__ == "__main__":
    e2e.main()

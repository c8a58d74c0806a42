/* qovaes benchmarks: the host model on a desktop, live window and sound.
 *
 * The 1080p25 H.264 + AAC file of the seek benchmark through qtdemux, the
 * parsers, qvds and qads into the host model in real time, twice: once
 * with QOVASIM_SCREEN=window and QOVASIM_AUDIO=device (the settings as the
 * environment gives them), once with neither.  Measured against the
 * model's own presentation (the presenter's call to Screen::present and
 * Wav::write), from the outputs' own accounts (desktop.h):
 *  - how long after its presentation each picture is on the window (the
 *    renderer's buffer swapped): target at most one frame (40 ms);
 *  - pictures and sound: the model's A/V offset (the presenters'
 *    lateness) plus what each output adds (the window's lag, the sound
 *    the device holds before a block and its own buffer): within 40 ms;
 *  - the first sound heard against the first picture shown: within
 *    100 ms;
 *  - a flushing seek: from the seek call to the new position's first
 *    picture on the window: within 300 ms;
 *  - the process's CPU time (getrusage) over the same 4.5 s of play, with
 *    and without the window and sound: the difference at most one core.
 *
 *   bench_window --file=FILE [--rows=FILE]
 *   (needs a display: run.sh runs it under xvfb-run when there is none,
 *   with SDL's disk audio driver when there is no sound server)
 */
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "desktop.h"
#include "probe.h"

namespace {

using qovasim::detail::DesktopTiming;

double
cpu_s ()
{
  struct rusage ru;
  getrusage (RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec
         + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double
wall_s ()
{
  return probe::now_ns () / 1e9;
}

struct Run
{
  double cores = 0; /* CPU seconds per second of play, 1.5 s to 6 s */
  /* The presenters' mean lateness and first lateness, ms. */
  double video_late = 0, audio_late = 0;
  int64_t video_first = 0, audio_first = 0;
  DesktopTiming start;  /* the outputs' account of the first 1.5 s */
  DesktopTiming steady; /* 1.5 s to 6 s */
  double seek_ms = -1;  /* seek call to the first new picture on the window */
};

void
wait_clock (uint64_t ms)
{
  if (!bench::wait_until (
          [&] { return qovasim::status ().clock_ms >= ms; }, 60000))
    bench::fail (bench::format (
        "the player's clock did not reach %llu ms", (unsigned long long) ms));
}

Run
play (const char *file, bool desktop)
{
  Run r;
  qovasim::reset (false);
  qovasim::Settings s = qovasim::settings ();
  s.screen_dir = desktop ? "window" : "";
  s.audio_device = desktop;
  qovasim::set_settings (s);
  qovasim::detail::desktop_timing_reset ();

  GstElement *pipeline = bench::av_mp4_pipeline (file);
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE)
    bench::fail ("set_state (PLAYING) failed");
  wait_clock (1500);
  r.start = qovasim::detail::desktop_timing ();
  qovasim::detail::desktop_timing_reset ();
  double cpu0 = cpu_s (), wall0 = wall_s ();
  wait_clock (6000);
  r.cores = (cpu_s () - cpu0) / (wall_s () - wall0);
  r.steady = qovasim::detail::desktop_timing ();
  qovasim::StreamCounters v = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO);
  qovasim::StreamCounters a = qovasim::counters (QOVAESPLAYER_STREAM_AUDIO);
  if (v.stretch_frames_timed)
    r.video_late = double (v.stretch_late_sum_ms) / v.stretch_frames_timed;
  if (a.stretch_frames_timed)
    r.audio_late = double (a.stretch_late_sum_ms) / a.stretch_frames_timed;
  r.video_first = v.stretch_first_late_ms;
  r.audio_first = a.stretch_first_late_ms;

  if (desktop) {
    uint64_t jumps = v.discontinuities;
    double t0 = wall_s ();
    if (!gst_element_seek_simple (pipeline, GST_FORMAT_TIME,
            GstSeekFlags (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
            gint64 (GST_SECOND)))
      bench::fail ("the seek failed");
    uint64_t shown = 0;
    bool presented = bench::wait_until (
        [&] {
          qovasim::StreamCounters c
              = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO);
          shown = qovasim::detail::desktop_timing ().pictures_shown;
          return c.discontinuities > jumps && c.stretch_frames_presented > 0;
        },
        30000);
    /* The window counts the picture once it is on it. */
    if (!presented
        || !bench::wait_until (
            [&] {
              return qovasim::detail::desktop_timing ().pictures_shown > shown;
            },
            30000))
      bench::fail ("no picture of the new position on the window in 30 s");
    r.seek_ms = (wall_s () - t0) * 1000;
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return r;
}

double
mean_ms (uint64_t sum_us, uint64_t n)
{
  return n ? sum_us / 1000.0 / n : 0;
}

} // namespace

int
main (int argc, char **argv)
{
  bench::init (&argc, &argv);
  const char *file = nullptr;
  for (int i = 1; i < argc; i++)
    if (strncmp (argv[i], "--file=", 7) == 0)
      file = argv[i] + 7;
  if (file == nullptr)
    bench::fail ("usage: bench_window --file=FILE [--rows=FILE]");

  Run off = play (file, false);
  Run on = play (file, true);
  const DesktopTiming &t = on.steady;
  if (t.pictures_shown == 0 || t.blocks_played == 0)
    bench::fail ("no window or no sound device (see the lines above)");

  const std::string name = "10 desktop window and sound, 1080p25";
  const double frame_ms = 40;
  const double lag_mean = mean_ms (t.picture_lag_us_sum, t.pictures_shown);
  const double lag_max = t.picture_lag_us_max / 1000.0;
  bench::row (name,
      bench::format (
          "window (SDL renderer \"%s\"), 1.5 s to 6 s of play", t.renderer),
      bench::format ("each picture on the window %.1f ms after its "
                     "presentation on average, at most %.1f ms, over %llu",
          lag_mean, lag_max, (unsigned long long) t.pictures_shown),
      "at most one frame (40 ms)", lag_max <= frame_ms ? "met" : "missed");

  const double sound_mean = mean_ms (t.sound_lag_us_sum, t.blocks_played);
  const double offset
      = (on.video_late + lag_mean) - (on.audio_late + sound_mean);
  bench::row (name, "pictures against sound, 1.5 s to 6 s",
      bench::format (
          "A/V offset %.1f ms (model %.1f ms; window adds %.1f ms; the "
          "sound device %.1f ms on average, %.1f to %.1f ms, %llu samples "
          "dropped to keep it)",
          offset, on.video_late - on.audio_late, lag_mean, sound_mean,
          t.sound_lag_us_min / 1000.0, t.sound_lag_us_max / 1000.0,
          (unsigned long long) t.samples_dropped),
      "within +-40 ms", std::fabs (offset) <= 40 ? "met" : "missed");

  const DesktopTiming &s = on.start;
  const double first = (on.audio_first + s.first_sound_lag_us / 1000.0)
                       - (on.video_first + s.first_picture_lag_us / 1000.0);
  bench::row (name, "the first sound against the first picture",
      bench::format ("first sound heard %+.1f ms from the first picture on "
                     "the window (presented %lld and %lld ms late; the device "
                     "adds %.1f ms, the window %.1f ms)",
          first, (long long) on.audio_first, (long long) on.video_first,
          s.first_sound_lag_us / 1000.0, s.first_picture_lag_us / 1000.0),
      "within +-100 ms", std::fabs (first) <= 100 ? "met" : "missed");

  bench::row (name, "a flushing seek from 6 s to 1 s (key unit)",
      bench::format ("the new position's first picture on the window %.0f "
                     "ms after the seek call",
          on.seek_ms),
      "within 300 ms", on.seek_ms >= 0 && on.seek_ms <= 300 ? "met" : "missed");

  bench::row (name, "CPU of the process, 1.5 s to 6 s of play",
      bench::format ("%.2f cores with the window and sound, %.2f without: "
                     "%.2f cores for them (the X server's own work not "
                     "counted)",
          on.cores, off.cores, on.cores - off.cores),
      "at most one core", on.cores - off.cores <= 1.0 ? "met" : "missed");
  return 0;
}

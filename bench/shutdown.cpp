/* qovaes benchmarks: shutdown and flush while the player refuses.
 *
 * appsrc (seekable) into qvds and qads, each into a fakesink; the host model
 * refuses every payload (Settings.refuse = -1, as QOVASIM_REFUSE=all), so
 * each chain sits in its retry: one offer a second.  Timed: how long
 * set_state (NULL) and a flushing seek take to return
 *  - with both chains retrying a refused payload, and
 *  - with qvds alone, inside the audio-codec wait of its caps (no qads, so
 *    the wait would run its full four seconds).
 * A fresh pipeline for every measurement, 200 ms into the pause and, from
 * run to run, at phases spread over one 10 ms slice of the plugin's sleep.
 *
 *   bench_shutdown [--rows=FILE] [--runs=N]   (N: runs per case, 10)
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gst/app/gstappsrc.h>

#include "common.h"
#include "probe.h"

namespace {

constexpr double kTargetMs = 50;

const char *const kVideo
    = "appsrc name=vsrc format=time stream-type=seekable "
      "caps=\"video/x-h264-es,width=(int)1920,height=(int)1080,"
      "framerate=(fraction)25/1\" ! qvds ! fakesink sync=false";
const char *const kAudio
    = "appsrc name=asrc format=time stream-type=seekable "
      "caps=\"audio/mpeg-es,mpegversion=(int)1,clock-rate=(int)44100\" "
      "! qads ! fakesink sync=false";

gboolean
seek_data (GstAppSrc *, guint64, gpointer)
{
  return TRUE;
}

void
feed (GstElement *pipeline, const char *name)
{
  GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), name);
  if (src == nullptr)
    return;
  for (int i = 0; i < 2; i++)
    gst_app_src_push_buffer (
        GST_APP_SRC (src), bench::make_buffer (4096, i * 40 * GST_MSECOND));
  gst_object_unref (src);
}

enum class Action
{
  Null,
  Seek
};

/* One measurement: milliseconds for the action to return, phase_us into
 * a 10 ms slice of the pause (the plugin's waits sleep in 10 ms slices,
 * counted from the moment they begin). */
double
measure (bool with_audio, Action action, unsigned phase_us)
{
  qovasim::reset (false);
  qovasim::Settings s;
  s.decode = false;
  s.refuse = -1;
  qovasim::set_settings (s);
  probe::reset ();

  std::string description = kVideo;
  if (with_audio)
    description += std::string ("  ") + kAudio;
  GstElement *pipeline = bench::launch (description);
  for (const char *name : { "vsrc", "asrc" }) {
    GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), name);
    if (src != nullptr) {
      g_signal_connect (src, "seek-data", G_CALLBACK (seek_data), NULL);
      gst_object_unref (src);
    }
  }

  if (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE)
    bench::fail ("set_state (PLAYING) failed");
  feed (pipeline, "vsrc");
  if (with_audio)
    feed (pipeline, "asrc");

  /* Into the pause: both chains refused, or qvds inside its wait; then
   * 200 ms and the phase on from the moment the (last) pause began. */
  bool ready = bench::wait_until (
      [&] {
        if (!with_audio)
          return probe::times ().first_query_ns != 0;
        return probe::kind (QOVAESPLAYER_STREAM_VIDEO).refused > 0
               && probe::kind (QOVAESPLAYER_STREAM_AUDIO).refused > 0;
      },
      10000);
  if (!ready)
    bench::fail ("the chains never reached the player's refusal");
  int64_t began = with_audio ? std::max (
                      probe::kind (QOVAESPLAYER_STREAM_VIDEO).last_refused_ns,
                      probe::kind (QOVAESPLAYER_STREAM_AUDIO).last_refused_ns)
                             : probe::times ().first_query_ns;
  int64_t until = began + 200000000 + int64_t (phase_us) * 1000;
  while (probe::now_ns () < until)
    g_usleep (100);

  int64_t start = probe::now_ns ();
  if (action == Action::Null) {
    gst_element_set_state (pipeline, GST_STATE_NULL);
  } else if (!gst_element_seek_simple (
                 pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0)) {
    bench::fail ("the flushing seek failed");
  }
  double ms = double (probe::now_ns () - start) / 1e6;

  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return ms;
}

void
report (const char *name, bool with_audio, Action action, int runs)
{
  std::vector<double> v;
  /* Phases spread evenly over one 10 ms slice. */
  for (int i = 0; i < runs; i++)
    v.push_back (measure (with_audio, action, unsigned (i * 10000 / runs)));
  bench::Stats s = bench::stats (v);
  bench::row ("4 shutdown and flush", bench::format ("%s, %d runs", name, runs),
      bench::format ("%.1f ms median, %.1f ms at most (%.1f "
                     "least)",
          s.median, s.max, s.min),
      bench::format ("<= %.0f ms", kTargetMs),
      s.max <= kTargetMs ? "met" : "missed");
}

} // namespace

int
main (int argc, char **argv)
{
  bench::init (&argc, &argv);
  int runs = 10;
  for (int i = 1; i < argc; i++)
    if (strncmp (argv[i], "--runs=", 7) == 0)
      runs = std::max (1, atoi (argv[i] + 7));
  report ("set_state (NULL), qvds and qads retrying refused payloads", true,
      Action::Null, runs);
  report ("flushing seek, qvds and qads retrying refused payloads", true,
      Action::Seek, runs);
  report ("set_state (NULL), qvds inside the audio-codec wait", false,
      Action::Null, runs);
  report ("flushing seek, qvds inside the audio-codec wait", false,
      Action::Seek, runs);
  return 0;
}

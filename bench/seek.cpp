/* qovaes benchmarks: flushing seeks into the host model, played in real
 * time.
 *
 * An MP4 file with 1080p H.264 and AAC (made by run.sh) through qtdemux,
 * the parsers, qvds and qads into the host model (real clock, decoding
 * on), with synchronised sinks as a player has them.  After two seconds a
 * flushing key-unit seek forwards, a little later one back to the start.
 * For each: the wall time from the seek call to the first picture of the
 * new position on the screen, and that picture's time stamp.  At the end:
 * the pictures presented since the last seek against the pictures of the
 * stream (all of them, after a seek to the start), and whether any picture
 * was shown before the clock reached it.
 *
 *   bench_seek --file=FILE --frames=N [--rows=FILE] [--to=SECONDS]
 *   (N: the file's pictures, 25 a second; to: 5)
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "probe.h"

namespace {

constexpr double kTargetMs = 1000;

struct SeekResult
{
  double first_picture_ms = -1; /* wall time from the seek call */
  uint32_t first_pts = 0;
};

GstMessage *
wait_message (GstElement *pipeline, GstMessageType types, GstClockTime t)
{
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered (
      bus, t, GstMessageType (types | GST_MESSAGE_ERROR));
  gst_object_unref (bus);
  return m;
}

SeekResult
seek (GstElement *pipeline, gint64 to, uint64_t discontinuities_before)
{
  SeekResult r;
  int64_t start = probe::now_ns ();
  if (!gst_element_seek_simple (pipeline, GST_FORMAT_TIME,
          GstSeekFlags (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), to))
    bench::fail ("the seek failed");
  bool shown = bench::wait_until (
      [&] {
        qovasim::StreamCounters c
            = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO);
        return c.discontinuities > discontinuities_before
               && c.stretch_frames_presented > 0;
      },
      30000);
  if (!shown)
    bench::fail ("no picture of the new position within 30 s");
  r.first_picture_ms = double (probe::now_ns () - start) / 1e6;
  r.first_pts = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO).stretch_first_pts;
  return r;
}

} // namespace

int
main (int argc, char **argv)
{
  bench::init (&argc, &argv);
  const char *file = nullptr;
  double to_s = 5;
  uint64_t frames = 0;
  for (int i = 1; i < argc; i++) {
    if (strncmp (argv[i], "--frames=", 9) == 0)
      frames = strtoull (argv[i] + 9, nullptr, 10);
    else if (strncmp (argv[i], "--file=", 7) == 0)
      file = argv[i] + 7;
    else if (strncmp (argv[i], "--to=", 5) == 0)
      to_s = atof (argv[i] + 5);
  }
  if (file == nullptr || frames == 0)
    bench::fail ("usage: bench_seek --file=FILE --frames=N [--rows=FILE] "
                 "[--to=S]");

  qovasim::reset (false);
  gchar *desc = g_strdup_printf (
      "filesrc location=\"%s\" ! qtdemux name=d "
      "d.video_0 ! queue ! h264parse ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! "
      "capssetter join=false caps=video/x-h264-es ! qvds ! fakesink sync=true "
      "d.audio_0 ! queue ! aacparse ! audio/mpeg,stream-format=adts ! "
      "capssetter join=false "
      "caps=\"audio/mpeg-es,mpegversion=(int)4,clock-rate=(int)48000\" ! "
      "qads ! fakesink sync=true",
      file);
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch (desc, &error);
  g_free (desc);
  if (pipeline == nullptr)
    bench::fail (error ? error->message : "no pipeline");
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE)
    bench::fail ("set_state (PLAYING) failed");
  if (!bench::wait_until (
          [] { return qovasim::status ().clock_ms >= 2000; }, 30000))
    bench::fail ("the player's clock did not reach 2 s");

  SeekResult fwd = seek (pipeline, gint64 (to_s * GST_SECOND), 0);
  g_usleep (1500 * 1000);
  SeekResult back = seek (pipeline, 0, 1);

  /* The replay keeps to the clock: no picture before its time. */
  uint64_t early = 0;
  GstMessage *m = nullptr;
  for (;;) {
    m = wait_message (pipeline, GST_MESSAGE_EOS, 20 * GST_MSECOND);
    if (m != nullptr)
      break;
    qovasim::StreamCounters c = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO);
    uint64_t clock = qovasim::status ().clock_ms;
    /* 25 pictures a second from stream time 0: picture n is due at 40 n. */
    if (c.stretch_frames_presented > 0
        && (c.stretch_frames_presented - 1) * 40 > clock + 40)
      early++;
  }
  if (GST_MESSAGE_TYPE (m) != GST_MESSAGE_EOS)
    bench::fail ("the pipeline failed");
  gst_message_unref (m);
  qovasim::drain_decoders (30000);
  qovasim::wait_drained (30000);
  qovasim::StreamCounters v = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO);
  qovasim::StreamCounters a = qovasim::counters (QOVAESPLAYER_STREAM_AUDIO);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);

  const std::string name = "7 seeks, real time";
  auto seek_row = [&] (const char *what, const SeekResult &r, double to) {
    double off = double (r.first_pts) / 1000.0 - to;
    bool met = r.first_picture_ms < kTargetMs && off > -0.5 && off < 0.5;
    bench::row (name, what,
        bench::format ("first picture of the new position %.0f ms after the "
                       "seek call, time stamp %.3f s",
            r.first_picture_ms, r.first_pts / 1000.0),
        "< 1000 ms, within 0.5 s of the position", met ? "met" : "missed");
  };
  seek_row (
      bench::format ("1080p25 H.264 + AAC, 2 s to %.0f s (key unit)", to_s)
          .c_str (),
      fwd, to_s);
  seek_row ("then back to the start", back, 0);
  bench::row (name, "after the seek to the start, to the end",
      bench::format ("%llu pictures presented since the seek (stream from "
                     "%.3f s), %llu decoded in all, %llu dropped at the "
                     "seeks; %llu looks saw a picture ahead of the clock; "
                     "%llu video and %llu audio discontinuities",
          (unsigned long long) v.stretch_frames_presented,
          v.stretch_first_pts / 1000.0, (unsigned long long) v.frames_decoded,
          (unsigned long long) v.frames_dropped, (unsigned long long) early,
          (unsigned long long) v.discontinuities,
          (unsigned long long) a.discontinuities),
      bench::format ("all %llu pictures of the stream, none early",
          (unsigned long long) frames),
      v.stretch_frames_presented == frames && early == 0 ? "met" : "missed");
  return 0;
}

/* qovaes benchmarks: flushing seeks into the host model, played in real
 * time.
 *
 * An MP4 file with 1080p H.264 and AAC (made by run.sh) through qtdemux,
 * the parsers, qvds and qads into the host model (real clock, decoding
 * on), with synchronised sinks as a player has them.  After two seconds a
 * flushing key-unit seek forwards, then accurate seeks back and forwards
 * (between key frames: the pictures start at the key frame before the
 * target, the sound at the target), then a key-unit seek back to the
 * start.  For each: the wall time from the seek call to the first picture
 * of the new position on the screen, and that picture's time stamp; then, a
 * second of pictures later, how far behind their time stamps pictures and
 * sound were presented against the model's clock (the A/V offset: the
 * pictures' mean lateness less the sound's).  At the end: the pictures
 * presented since the last seek against the pictures of the stream (all
 * of them, after a seek to the start), whether any picture was shown
 * before the clock reached it, the offset over the whole replay, and how
 * long each stretch of the clock waited for its first picture.
 *
 *   bench_seek --file=FILE --frames=N [--rows=FILE] [--to=SECONDS]
 *   (N: the file's pictures, 25 a second; to: 5)
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "probe.h"

namespace {

constexpr double kTargetMs = 300;

struct SeekResult
{
  double first_picture_ms = -1; /* wall time from the seek call */
  uint32_t first_pts = 0;       /* the stretch's first payload */
  uint32_t shown_pts = 0;       /* where the clock's stretch started */
};

/* How late pictures and sound of the current stretches were presented. */
struct Lateness
{
  double video_mean = 0, audio_mean = 0;
  int64_t video_first = 0, audio_first = 0, video_max = 0, audio_max = 0;
  uint64_t video_frames = 0, audio_frames = 0;
  double offset () const { return video_mean - audio_mean; }
};

Lateness
lateness ()
{
  qovasim::StreamCounters v = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO);
  qovasim::StreamCounters a = qovasim::counters (QOVAESPLAYER_STREAM_AUDIO);
  Lateness l;
  l.video_frames = v.stretch_frames_timed;
  l.audio_frames = a.stretch_frames_timed;
  if (v.stretch_frames_timed)
    l.video_mean = double (v.stretch_late_sum_ms) / v.stretch_frames_timed;
  if (a.stretch_frames_timed)
    l.audio_mean = double (a.stretch_late_sum_ms) / a.stretch_frames_timed;
  l.video_first = v.stretch_first_late_ms;
  l.audio_first = a.stretch_first_late_ms;
  l.video_max = v.stretch_late_max_ms;
  l.audio_max = a.stretch_late_max_ms;
  return l;
}

std::string
lateness_text (const Lateness &l)
{
  return bench::format (
      "A/V offset %.1f ms (pictures %.1f ms late on average, first %lld, "
      "most %lld, over %llu; sound %.1f ms, first %lld, most %lld, over %llu)",
      l.offset (), l.video_mean, (long long) l.video_first,
      (long long) l.video_max, (unsigned long long) l.video_frames,
      l.audio_mean, (long long) l.audio_first, (long long) l.audio_max,
      (unsigned long long) l.audio_frames);
}

/* Pictures and sound within a frame of each other. */
constexpr double kOffsetTargetMs = 40;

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
seek (GstElement *pipeline, gint64 to, uint64_t discontinuities_before,
    GstSeekFlags how = GST_SEEK_FLAG_KEY_UNIT)
{
  SeekResult r;
  int64_t start = probe::now_ns ();
  if (!gst_element_seek_simple (pipeline, GST_FORMAT_TIME,
          GstSeekFlags (GST_SEEK_FLAG_FLUSH | how), to))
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
  /* The picture that started the clock's stretch (or the sound's start,
   * when the pictures began before it) is the first shown. */
  std::vector<qovasim::ClockStart> starts = qovasim::status ().clock_starts;
  r.shown_pts = starts.empty () ? r.first_pts : starts.back ().base_pts;
  return r;
}

/* A second of pictures into the new stretch. */
Lateness
lateness_after_a_second ()
{
  if (!bench::wait_until (
          [] {
            return qovasim::counters (QOVAESPLAYER_STREAM_VIDEO)
                       .stretch_frames_presented
                   >= 25;
          },
          30000))
    bench::fail ("not a second of pictures after the seek within 30 s");
  return lateness ();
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
  GstElement *pipeline = bench::av_mp4_pipeline (file);
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE)
    bench::fail ("set_state (PLAYING) failed");
  if (!bench::wait_until (
          [] { return qovasim::status ().clock_ms >= 2000; }, 30000))
    bench::fail ("the player's clock did not reach 2 s");

  Lateness start = lateness ();
  SeekResult fwd = seek (pipeline, gint64 (to_s * GST_SECOND), 0);
  Lateness fwd_late = lateness_after_a_second ();
  g_usleep (500 * 1000);
  /* Accurate seeks between key frames, back and forwards. */
  const double acc_back_s = 3.45, acc_fwd_s = to_s + 2.45;
  SeekResult acc_back = seek (
      pipeline, gint64 (acc_back_s * GST_SECOND), 1, GST_SEEK_FLAG_ACCURATE);
  Lateness acc_back_late = lateness_after_a_second ();
  SeekResult acc_fwd = seek (
      pipeline, gint64 (acc_fwd_s * GST_SECOND), 2, GST_SEEK_FLAG_ACCURATE);
  Lateness acc_fwd_late = lateness_after_a_second ();
  g_usleep (500 * 1000);
  SeekResult back = seek (pipeline, 0, 3);
  Lateness back_late = lateness_after_a_second ();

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
  Lateness replay = lateness ();
  std::vector<qovasim::ClockStart> starts = qovasim::status ().clock_starts;
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);

  const std::string name = "7 seeks, real time";
  /* A key-unit seek lands within half a second (a key frame) of the
   * position; an accurate one shows its first picture within a frame or
   * two of the target (its payloads start at the key frame before). */
  auto seek_row = [&] (const char *what, const SeekResult &r, double to,
                      double within) {
    double off = double (r.shown_pts) / 1000.0 - to;
    bool met = r.first_picture_ms <= kTargetMs && off > -within && off < within;
    bench::row (name, what,
        bench::format ("first picture of the new position %.0f ms after the "
                       "seek call, shown from %.3f s (payloads from %.3f s)",
            r.first_picture_ms, r.shown_pts / 1000.0, r.first_pts / 1000.0),
        bench::format (
            "<= %.0f ms, within %.2f s of the position", kTargetMs, within),
        met ? "met" : "missed");
  };
  auto offset_row = [&] (const char *what, const Lateness &l) {
    bench::row (name, what, lateness_text (l),
        bench::format ("A/V offset within +-%.0f ms", kOffsetTargetMs),
        l.video_frames > 0 && l.audio_frames > 0
                && std::abs (l.offset ()) <= kOffsetTargetMs
            ? "met"
            : "missed");
  };
  offset_row ("1080p25 H.264 + AAC, the first 2 s of play", start);
  seek_row (bench::format ("then a seek from 2 s to %.0f s (key unit)", to_s)
                .c_str (),
      fwd, to_s, 0.5);
  offset_row ("the first second after the seek forward", fwd_late);
  seek_row (
      bench::format ("then back to %.2f s (accurate)", acc_back_s).c_str (),
      acc_back, acc_back_s, 0.1);
  offset_row ("the first second after the accurate seek back", acc_back_late);
  seek_row (
      bench::format ("then forwards to %.2f s (accurate)", acc_fwd_s).c_str (),
      acc_fwd, acc_fwd_s, 0.1);
  offset_row (
      "the first second after the accurate seek forwards", acc_fwd_late);
  seek_row ("then back to the start (key unit)", back, 0, 0.5);
  offset_row ("the first second after the seek back", back_late);
  offset_row ("the whole replay after the seek back", replay);
  std::string waits;
  size_t by_picture = 0;
  for (const qovasim::ClockStart &c : starts) {
    waits += bench::format (
        "%s%llu", waits.empty () ? "" : ", ", (unsigned long long) c.waited_ms);
    by_picture += c.by_picture;
  }
  bench::row (name, "the clock's starts (play, then each seek)",
      bench::format ("%zu starts; waited %s ms of play for their first "
                     "pictures; %zu started by the picture",
          starts.size (), waits.empty () ? "no" : waits.c_str (), by_picture),
      "5 starts, each by its first picture",
      starts.size () == 5 && by_picture == 5 ? "met" : "missed");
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

/* qovaes: the host player model in whole pipelines through qvds and qads.
 *
 * An MP4 file with pictures and sound played through both elements onto
 * the model: where every payload went (the byte sum of the report) after
 * runs stopped in different ways, and seeks forwards and backwards.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixture.h"

using namespace qovaes_test;

namespace {

constexpr uint32_t kVideo = QOVAESPLAYER_STREAM_VIDEO;
constexpr uint32_t kAudio = QOVAESPLAYER_STREAM_AUDIO;

std::string
clip_path ()
{
  return ::testing::TempDir () + "qovaes-runs-" + std::to_string (getpid ())
         + ".mp4";
}

std::string
capture (const std::string &cmd)
{
  std::string out;
  FILE *p = popen ((cmd + " 2>/dev/null </dev/null").c_str (), "r");
  if (!p)
    return out;
  char buf[256];
  while (fgets (buf, sizeof buf, p))
    out += buf;
  pclose (p);
  return out;
}

/* An 8 s clip, 25 pictures a second with a key frame each second and
 * B-frames, and AAC sound.  Made once for the binary. */
const std::string &
clip ()
{
  static std::string path;
  if (path.empty ()) {
    std::string p = clip_path ();
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi "
                      "-i testsrc=size=320x240:rate=25:duration=8 -f lavfi "
                      "-i sine=frequency=440:duration=8 -c:v libx264 -g 25 "
                      "-bf 2 -x264-params scenecut=0 -c:a aac -ar 44100 "
                      "-ac 2 "
                      + p + " >/dev/null 2>&1 </dev/null";
    if (std::system (cmd.c_str ()) == 0)
      path = p;
  }
  return path;
}

/* The clip's picture time stamps in ms, as ffprobe reads them. */
std::vector<long>
picture_times ()
{
  std::vector<long> out;
  std::string text = capture ("ffprobe -v error -select_streams v:0 "
                              "-show_entries packet=pts_time -of csv=p=0 "
                              + clip ());
  size_t at = 0;
  while (at < text.size ()) {
    size_t end = text.find ('\n', at);
    if (end == std::string::npos)
      end = text.size ();
    std::string line = text.substr (at, end - at);
    if (!line.empty ())
      out.push_back (std::lround (std::atof (line.c_str ()) * 1000));
    at = end + 1;
  }
  return out;
}

/* A number of the report's object for a stream ("video" or "audio"). */
long long
report_number (const std::string &json, const char *stream, const char *key)
{
  size_t obj = json.find (std::string ("\"") + stream + "\": {");
  if (obj == std::string::npos)
    return -1;
  size_t at = json.find (std::string ("\"") + key + "\": ", obj);
  size_t close = json.find ('}', obj);
  if (at == std::string::npos || at > close)
    return -1;
  return std::atoll (json.c_str () + at + std::strlen (key) + 4);
}

/* Every payload taken is decoded, undecoded, discarded, dropped or still
 * queued, in the counters and in the report, payloads and bytes alike. */
void
expect_every_payload_accounted (const char *stream)
{
  SCOPED_TRACE (stream);
  qovasim::StreamCounters c
      = qovasim::counters (std::string (stream) == "video" ? kVideo : kAudio);
  EXPECT_EQ (
      c.payloads, c.decoded + c.undecoded + c.discarded + c.dropped + c.queued);
  EXPECT_EQ (c.bytes, c.decoded_bytes + c.undecoded_bytes + c.discarded_bytes
                          + c.dropped_bytes + c.queued_bytes);
  std::string json = qovasim::report_json ();
  long long sum = 0;
  for (const char *key : { "decoded_bytes", "undecoded_bytes",
           "discarded_bytes", "dropped_bytes", "queued_bytes" })
    sum += report_number (json, stream, key);
  EXPECT_EQ (report_number (json, stream, "bytes"), sum) << json;
  EXPECT_EQ (report_number (json, stream, "bytes"), (long long) c.bytes);
}

/* The elements' console lines (g_print) are not what these tests look at;
 * gtest's own output stays. */
void
no_print (const gchar *)
{
}

class ModelRuns : public ModelTest
{
protected:
  void SetUp () override
  {
    ModelTest::SetUp ();
    saved_print_ = g_set_print_handler (no_print);
  }

  void TearDown () override
  {
    if (pipeline) {
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
    g_set_print_handler (saved_print_);
    ModelTest::TearDown ();
  }

  void use (const std::function<void (qovasim::Settings &)> &change)
  {
    qovasim::Settings s = qovasim::settings ();
    change (s);
    qovasim::set_settings (s);
  }

  void build (bool sync)
  {
    ASSERT_FALSE (clip ().empty ()) << "ffmpeg could not make the clip";
    gchar *desc = g_strdup_printf (
        "filesrc location=%s ! qtdemux name=d "
        "d.video_0 ! queue ! h264parse ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! "
        "capssetter join=false caps=video/x-h264-es ! qvds ! "
        "fakesink sync=%d "
        "d.audio_0 ! queue ! aacparse ! audio/mpeg,stream-format=adts ! "
        "capssetter join=false "
        "caps=\"audio/mpeg-es,mpegversion=(int)4,clock-rate=(int)44100\" ! "
        "qads ! fakesink sync=%d",
        clip ().c_str (), sync, sync);
    GError *error = NULL;
    pipeline = gst_parse_launch (desc, &error);
    g_free (desc);
    ASSERT_EQ (error, nullptr) << error->message;
  }

  GstMessage *wait_message (GstMessageType types, GstClockTime timeout)
  {
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered (
        bus, timeout, (GstMessageType) (types | GST_MESSAGE_ERROR));
    gst_object_unref (bus);
    return msg;
  }

  void expect_message (GstMessageType type, GstClockTime timeout)
  {
    GstMessage *msg = wait_message (type, timeout);
    ASSERT_NE (msg, nullptr);
    EXPECT_EQ (GST_MESSAGE_TYPE (msg), type);
    gst_message_unref (msg);
  }

  void stop () { gst_element_set_state (pipeline, GST_STATE_NULL); }

  GstElement *pipeline = nullptr;
  GPrintFunc saved_print_ = nullptr;
};

/* Runs that end with payloads still in the player: every one is counted
 * as dropped by Stop, none vanishes. */
TEST_F (ModelRuns, RunsStoppedEarlyAccountForEveryPayload)
{
  struct Row
  {
    const char *what;
    qovasim::ClockMode clock;
    unsigned queue_kb;
    bool until_eos;   /* stop at EOS, or while the player refuses */
    bool left_queued; /* payloads are sure to be queued when stopped */
  };
  const Row rows[] = {
    { "EOS as fast as the player takes it", qovasim::ClockMode::Free, 32768,
        true, false },
    { "EOS with seconds of stream queued, real clock", qovasim::ClockMode::Real,
        32768, true, true },
    { "stopped while the player refuses", qovasim::ClockMode::Real, 8, false,
        false },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (row.what);
    qovasim::reset (false);
    use ([&] (qovasim::Settings &s) {
      s.clock = row.clock;
      s.queue_kb = row.queue_kb;
    });
    build (false);
    ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);
    if (row.until_eos) {
      expect_message (GST_MESSAGE_EOS, 60 * GST_SECOND);
    } else {
      ASSERT_TRUE (wait_for (
          [] { return qovasim::counters (kVideo).refusals > 0; }, 30000));
    }
    for (const char *s : { "video", "audio" })
      expect_every_payload_accounted (s);
    stop ();
    for (const char *s : { "video", "audio" })
      expect_every_payload_accounted (s);
    qovasim::StreamCounters v = qovasim::counters (kVideo);
    EXPECT_GT (v.payloads, 0u);
    EXPECT_EQ (v.queued, 0u);
    if (row.left_queued) {
      EXPECT_GT (v.dropped, 0u);
    }
    gst_object_unref (pipeline);
    pipeline = nullptr;
  }
}

/* Played in real time: a seek forwards, then back to the start.  Each seek
 * starts a new stretch on both streams; the last stretch is the whole clip
 * again, every picture of it presented, none before its time. */
TEST_F (ModelRuns, SeeksForwardsAndBackStartNewStretches)
{
  std::vector<long> times = picture_times ();
  ASSERT_EQ (times.size (), 200u);
  build (true);
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (wait_for (
      [] { return qovasim::counters (kVideo).frames_presented >= 10; }, 30000));

  auto seek = [&] (gint64 to) {
    ASSERT_TRUE (gst_element_seek_simple (pipeline, GST_FORMAT_TIME,
        (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), to));
    expect_message (GST_MESSAGE_ASYNC_DONE, 30 * GST_SECOND);
  };
  seek (5 * GST_SECOND);
  ASSERT_TRUE (wait_for (
      [] {
        qovasim::StreamCounters c = qovasim::counters (kVideo);
        return c.discontinuities >= 1 && c.stretch_frames_presented >= 10;
      },
      30000));
  qovasim::StreamCounters after = qovasim::counters (kVideo);
  EXPECT_EQ (after.discontinuities, 1u);
  /* A key-unit seek starts at the key frame before the position. */
  EXPECT_GE (after.stretch_first_pts, 4000u);
  EXPECT_LE (after.stretch_first_pts, 5100u);

  seek (0);
  /* The replay keeps to the clock: no picture is shown before its time. */
  bool burst = false;
  ASSERT_TRUE (wait_for (
      [&] {
        qovasim::StreamCounters c = qovasim::counters (kVideo);
        uint64_t clock = qovasim::status ().clock_ms;
        if (c.discontinuities == 2 && c.stretch_frames_presented > 0
            && (c.stretch_frames_presented - 1) * 40 > clock + 40)
          burst = true;
        return c.discontinuities == 2 && c.stretch_frames_presented >= 50;
      },
      30000));
  EXPECT_FALSE (burst);
  expect_message (GST_MESSAGE_EOS, 60 * GST_SECOND);
  ASSERT_TRUE (qovasim::drain_decoders (30000));
  ASSERT_TRUE (qovasim::wait_drained (30000));

  for (uint32_t kind : { kVideo, kAudio }) {
    qovasim::StreamCounters c = qovasim::counters (kind);
    SCOPED_TRACE (kind == kVideo ? "video" : "audio");
    ASSERT_EQ (c.discontinuities, 2u);
    ASSERT_EQ (c.jumps.size (), 2u);
    EXPECT_LT (c.jumps[0].from, 3000u);
    EXPECT_GE (c.jumps[0].to, 4000u);
    EXPECT_LE (c.jumps[0].to, 5100u);
    EXPECT_GE (c.jumps[1].from, 4000u);
    EXPECT_LE (c.jumps[1].to, 100u);
    EXPECT_EQ (c.decode_errors, 0u);
  }
  qovasim::StreamCounters v = qovasim::counters (kVideo);
  EXPECT_LE (v.stretch_first_pts, 100u);
  EXPECT_EQ (v.stretch_frames_presented, times.size ());
  /* The payloads came just in time: the start and each seek's stretch
   * waited for their first picture (the sound with them) before the clock
   * ran. */
  std::vector<qovasim::ClockStart> starts = qovasim::status ().clock_starts;
  ASSERT_EQ (starts.size (), 3u);
  for (const qovasim::ClockStart &s : starts) {
    EXPECT_TRUE (s.by_picture);
    EXPECT_GT (s.waited_ms, 0u);
  }
  for (const char *s : { "video", "audio" })
    expect_every_payload_accounted (s);
  stop ();
  for (const char *s : { "video", "audio" })
    expect_every_payload_accounted (s);
}

} // namespace

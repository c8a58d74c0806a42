/* qovaesvideosink and qovaesaudiosink in real pipelines: what they make
 * inside for each stream, as the host model's journal shows it. */
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "qovasim.h"

extern "C" {
GST_PLUGIN_STATIC_DECLARE (qovaesbin);
}

using namespace qovaes_test;

namespace {

/* The bin plugin is registered beside qovaes, once GStreamer is up. */
class BinPlugin : public ::testing::Environment
{
public:
  void SetUp () override { GST_PLUGIN_STATIC_REGISTER (qovaesbin); }
};
const auto *const bin_plugin
    = ::testing::AddGlobalTestEnvironment (new BinPlugin);

int
count_of (const std::vector<std::string> &calls, const std::string &call)
{
  int n = 0;
  for (const std::string &c : calls)
    n += c == call;
  return n;
}

int
payloads_of_kind (const std::vector<std::string> &calls, int kind)
{
  std::string prefix
      = "QOVAESPlayer_PushPayload(kind=" + std::to_string (kind) + ",";
  int n = 0;
  for (const std::string &c : calls)
    n += c.compare (0, prefix.size (), prefix) == 0;
  return n;
}

class Bins : public ModelTest
{
protected:
  void SetUp () override
  {
    ModelTest::SetUp ();
    qovasim::Settings s = qovasim::settings ();
    s.clock = qovasim::ClockMode::Free;
    qovasim::set_settings (s);
  }

  void TearDown () override
  {
    if (pipeline) {
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
    if (dir) {
      g_unlink (file.c_str ());
      g_rmdir (dir);
      g_free (dir);
    }
    ModelTest::TearDown ();
  }

  void launch (const std::string &desc)
  {
    GError *error = nullptr;
    pipeline = gst_parse_launch (desc.c_str (), &error);
    ASSERT_EQ (error, nullptr) << error->message;
  }

  /* Plays to the end; FALSE on an error or after a generous bound. */
  bool play_to_end ()
  {
    if (gst_element_set_state (pipeline, GST_STATE_PLAYING)
        == GST_STATE_CHANGE_FAILURE)
      return false;
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered (bus, 60 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref (bus);
    bool eos = msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS;
    if (msg && !eos) {
      GError *err;
      gst_message_parse_error (msg, &err, nullptr);
      ADD_FAILURE () << "error from " << GST_MESSAGE_SRC_NAME (msg) << ": "
                     << err->message;
      g_error_free (err);
    }
    if (msg)
      gst_message_unref (msg);
    return eos;
  }

  /* A one-second H.264 + AAC MP4 in a directory of its own. */
  std::string make_clip ()
  {
    dir = g_dir_make_tmp ("qovaes-bins-XXXXXX", nullptr);
    EXPECT_NE (dir, nullptr);
    file = std::string (dir) + "/clip.mp4";
    launch ("videotestsrc num-buffers=25 ! "
            "video/x-raw,width=320,height=240,framerate=25/1 ! x264enc ! "
            "h264parse ! mp4mux name=m ! filesink location="
            + file
            + " audiotestsrc num-buffers=43 ! audio/x-raw,rate=44100 ! "
              "avenc_aac ! aacparse ! m.");
    EXPECT_TRUE (play_to_end ());
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pipeline);
    pipeline = nullptr;
    qovasim::clear_journal ();
    return file;
  }

  /* playbin on the clip into both bins (sync=FALSE); the video bin is
   * returned with a reference of its own. */
  GstElement *playbin_on_clip ()
  {
    gchar *uri = gst_filename_to_uri (make_clip ().c_str (), nullptr);
    launch (std::string ("playbin uri=") + uri);
    g_free (uri);
    GstElement *video = gst_element_factory_make ("qovaesvideosink", nullptr);
    GstElement *audio = gst_element_factory_make ("qovaesaudiosink", nullptr);
    EXPECT_NE (video, nullptr);
    EXPECT_NE (audio, nullptr);
    g_object_set (video, "sync", FALSE, NULL);
    g_object_set (audio, "sync", FALSE, NULL);
    g_object_set (pipeline, "video-sink", video, "audio-sink", audio, NULL);
    /* Without soft-volume: playsink makes a volume element for a sink
     * without a volume of its own, and never frees it when the stream is
     * not raw. */
    gst_util_set_object_arg (G_OBJECT (pipeline), "flags", "video+audio");
    return GST_ELEMENT (gst_object_ref (video));
  }

  GstElement *pipeline = nullptr;
  gchar *dir = nullptr;
  std::string file;
};

/* The bin's "stats" as read now. */
struct Stats
{
  guint64 payloads = 0, bytes = 0, last_end = 0, decode_errors = 0;
  gint64 first_payload_time = 0;
  gint clock_rate = -1;
};

Stats
stats_of (GstElement *bin)
{
  GstStructure *s = nullptr;
  g_object_get (bin, "stats", &s, NULL);
  Stats st;
  EXPECT_NE (s, nullptr);
  if (!s)
    return st;
  EXPECT_TRUE (gst_structure_has_name (s, "qovaes-sink-stats"));
  EXPECT_TRUE (gst_structure_get_uint64 (s, "payloads", &st.payloads));
  EXPECT_TRUE (gst_structure_get_uint64 (s, "bytes", &st.bytes));
  EXPECT_TRUE (gst_structure_get_uint64 (s, "last-end", &st.last_end));
  EXPECT_TRUE (gst_structure_get_int64 (
      s, "first-payload-time", &st.first_payload_time));
  EXPECT_TRUE (gst_structure_get_int (s, "clock-rate", &st.clock_rate));
  EXPECT_TRUE (
      gst_structure_get_uint64 (s, "decode-errors", &st.decode_errors));
  gst_structure_free (s);
  return st;
}

/* The payloads of one kind the player accepted, and their bytes, from the
 * journal. */
std::pair<guint64, guint64>
accepted_of_kind (const std::vector<std::string> &calls, int kind)
{
  std::string prefix
      = "QOVAESPlayer_PushPayload(kind=" + std::to_string (kind) + ", size=";
  guint64 n = 0, bytes = 0;
  for (const std::string &c : calls) {
    if (c.compare (0, prefix.size (), prefix) != 0
        || !g_str_has_suffix (c.c_str (), ") = 1"))
      continue;
    n++;
    bytes += g_ascii_strtoull (c.c_str () + prefix.size (), nullptr, 10);
  }
  return { n, bytes };
}

/* Encoded H.264 frames (byte-stream access units, no B-frames, a key frame
 * every key_int), each with its own time: 40 ms a frame from 0. */
struct Frames
{
  GstCaps *caps = nullptr;
  std::vector<GstBuffer *> buffers;
  ~Frames ()
  {
    for (GstBuffer *b : buffers)
      gst_buffer_unref (b);
    if (caps)
      gst_caps_unref (caps);
  }
};

void
encode_h264 (Frames &f, int n, int key_int)
{
  std::string desc = "videotestsrc num-buffers=" + std::to_string (n)
                     + " ! video/x-raw,width=160,height=120,framerate=25/1 ! "
                       "x264enc tune=zerolatency key-int-max="
                     + std::to_string (key_int)
                     + " ! video/x-h264,stream-format=byte-stream,alignment=au"
                       " ! appsink name=out sync=false";
  GstElement *p = gst_parse_launch (desc.c_str (), nullptr);
  ASSERT_NE (p, nullptr);
  GstElement *out = gst_bin_get_by_name (GST_BIN (p), "out");
  gst_element_set_state (p, GST_STATE_PLAYING);
  for (;;) {
    GstSample *sample = nullptr;
    g_signal_emit_by_name (out, "pull-sample", &sample);
    if (!sample)
      break;
    if (!f.caps)
      f.caps = gst_caps_copy (gst_sample_get_caps (sample));
    GstBuffer *b = gst_buffer_copy (gst_sample_get_buffer (sample));
    GST_BUFFER_PTS (b) = GST_BUFFER_DTS (b)
        = f.buffers.size () * 40 * GST_MSECOND;
    GST_BUFFER_DURATION (b) = 40 * GST_MSECOND;
    f.buffers.push_back (b);
    gst_sample_unref (sample);
  }
  gst_object_unref (out);
  gst_element_set_state (p, GST_STATE_NULL);
  gst_object_unref (p);
  ASSERT_EQ (int (f.buffers.size ()), n);
}

/* A second codec on the same pad (concat: H.264, then MPEG-4 video) remakes
 * the chain in front of the same qvds, which opens a new session.  The
 * audio bin selects its codec after qvds has initialised the player, though
 * its caps come first (x264enc takes a while for its first frame). */
TEST_F (Bins, AnotherCodecRemakesTheChain)
{
  launch ("concat name=c ! qovaesvideosink sync=false "
          "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240 ! "
          "x264enc ! c. "
          "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240 ! "
          "avenc_mpeg4 ! c. "
          "audiotestsrc num-buffers=20 ! avenc_aac ! "
          "qovaesaudiosink sync=false");
  ASSERT_TRUE (play_to_end ());
  EXPECT_TRUE (qovasim::drain_decoders (30000));

  std::vector<std::string> calls = qovasim::journal ();
  auto at = [&calls] (const std::string &call) {
    for (size_t i = 0; i < calls.size (); i++)
      if (calls[i] == call)
        return int (i);
    return -1;
  };
  EXPECT_EQ (count_of (calls, "QOVAPlayer_Initialize()"), 1);
  EXPECT_GT (
      at ("QOVAESPlayer_SetAudioCodec(6)"), at ("QOVAPlayer_Initialize()"));
  ASSERT_GE (at ("QOVAESPlayer_SetVideoCodec(7)"), 0);
  EXPECT_GT (at ("QOVAESPlayer_SetVideoCodec(2)"),
      at ("QOVAESPlayer_SetVideoCodec(7)"));
  EXPECT_EQ (count_of (calls, "QOVAESPlayer_CreateMediaItem()"), 2);
  EXPECT_EQ (payloads_of_kind (calls, QOVAESPLAYER_STREAM_VIDEO), 20);
  /* Raw AAC from the encoder went over as ADTS at its own rate. */
  EXPECT_GE (at ("QOVAESPlayer_SetAudioSampleRate(44100)"), 0);
  for (auto kind : { QOVAESPLAYER_STREAM_VIDEO, QOVAESPLAYER_STREAM_AUDIO }) {
    qovasim::StreamCounters c = qovasim::counters (kind);
    EXPECT_EQ (c.decode_errors, 0u) << kind;
    EXPECT_GT (c.frames_decoded, 0u) << kind;
  }
}

/* A stream that ends before any caps makes nothing inside: the bin
 * prerolls on the EOS and posts it, and the player is never initialised. */
TEST_F (Bins, EndBeforeAnyCapsMakesNothing)
{
  launch ("appsrc name=src ! qovaesvideosink");
  GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  GstFlowReturn ret;
  g_signal_emit_by_name (src, "end-of-stream", &ret);
  gst_object_unref (src);
  ASSERT_TRUE (play_to_end ());
  EXPECT_EQ (qovasim::journal (), std::vector<std::string>{});
}

/* playbin with both bins, the display window set on the video bin: played
 * to the end, taken to NULL, and played again, each time a whole session
 * with every payload. */
TEST_F (Bins, PlaybinPlaysAgainAfterNull)
{
  GstElement *video = playbin_on_clip ();
  ASSERT_FALSE (HasFailure ());
  g_object_set (video, "rect_x", 100u, "rect_y", 50u, "rect_width", 640u,
      "rect_height", 360u, "rect_set", TRUE, NULL);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE ("round " + std::to_string (round));
    ASSERT_TRUE (play_to_end ());
    gst_element_set_state (pipeline, GST_STATE_NULL);
    std::vector<std::string> calls = qovasim::journal ();
    qovasim::clear_journal ();
    ASSERT_FALSE (calls.empty ());
    EXPECT_EQ (calls.front (), "QOVAPlayer_System_Initialize()");
    EXPECT_EQ (calls.back (), "QOVAPlayer_Finalize()");
    EXPECT_EQ (count_of (calls, "QOVAPlayer_Play()"), 1);
    EXPECT_EQ (count_of (calls, "QOVAESPlayer_GetIsSetAudioCodec() = 0"), 0);
    EXPECT_EQ (
        count_of (calls, "QOVAPlayer_SetDisplayRectangle(100, 50, 640, 360)"),
        1);
    EXPECT_EQ (payloads_of_kind (calls, QOVAESPLAYER_STREAM_VIDEO), 25);
    EXPECT_GE (payloads_of_kind (calls, QOVAESPLAYER_STREAM_AUDIO), 43);
  }
  guint x = 0;
  g_object_get (video, "rect_x", &x, NULL);
  EXPECT_EQ (x, 100u);
  gst_object_unref (video);
}

/* The player's reports (here a decoding error) are ERROR messages from qvds
 * that come at any time, also while playbin prerolls: they reach the
 * application, and playbin's state change goes on.  The player refuses
 * every payload until the error is in, so that the preroll is still under
 * way when it comes. */
TEST_F (Bins, PlayerErrorDuringPrerollLeavesTheStateChangeGoing)
{
  GstElement *video = playbin_on_clip ();
  ASSERT_FALSE (HasFailure ());
  qovasim::Settings s = qovasim::settings ();
  s.refuse = -1;
  qovasim::set_settings (s);

  /* Every decoding error an ERROR, which takes the report's own way. */
  g_object_set (video, "max-errors", 0, NULL);
  gst_object_unref (video);

  ASSERT_EQ (gst_element_set_state (pipeline, GST_STATE_PAUSED),
      GST_STATE_CHANGE_ASYNC);
  bool refused = false;
  for (int i = 0; i < 3000 && !refused; i++) {
    for (const std::string &call : qovasim::journal ())
      refused = refused || call.rfind ("QOVAESPlayer_PushPayload(", 0) == 0;
    if (!refused)
      g_usleep (10000);
  }
  ASSERT_TRUE (refused);

  ASSERT_TRUE (qovasim::notify (E_NOTIFY_INFO_DECODE_ERROR));
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg
      = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND, GST_MESSAGE_ERROR);
  gst_object_unref (bus);
  ASSERT_NE (msg, nullptr);
  GError *err = nullptr;
  gst_message_parse_error (msg, &err, nullptr);
  EXPECT_STREQ (err->message, "Decode-error");
  EXPECT_TRUE (g_str_has_prefix (GST_MESSAGE_SRC_NAME (msg), "qvds"));
  g_error_free (err);
  gst_message_unref (msg);

  GstState state, pending;
  EXPECT_EQ (gst_element_get_state (pipeline, &state, &pending, 0),
      GST_STATE_CHANGE_ASYNC);

  s.refuse = 0;
  qovasim::set_settings (s);
  EXPECT_EQ (
      gst_element_get_state (pipeline, &state, &pending, 30 * GST_SECOND),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (state, GST_STATE_PAUSED);
  EXPECT_TRUE (play_to_end ());
}

/* What each bin's "stats" says after a whole clip is what the player took
 * of its kind, as the journal has it; going to READY starts it afresh. */
TEST_F (Bins, StatsCountWhatThePlayerTook)
{
  GstElement *video = playbin_on_clip ();
  ASSERT_FALSE (HasFailure ());
  GstElement *audio = nullptr;
  g_object_get (pipeline, "audio-sink", &audio, NULL);
  ASSERT_NE (audio, nullptr);
  const gint64 before = g_get_monotonic_time ();
  ASSERT_TRUE (play_to_end ());
  const std::vector<std::string> calls = qovasim::journal ();

  struct Case
  {
    GstElement *bin;
    int kind;
    gint clock_rate;
    guint64 min_end_ms; /* the latest payload ends there or later (in decode
                          order, so B-frames end it before the last) */
  };
  const Case cases[] = {
    { video, QOVAESPLAYER_STREAM_VIDEO, 0, 900 },
    { audio, QOVAESPLAYER_STREAM_AUDIO, 44100, 990 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (GST_ELEMENT_NAME (c.bin));
    Stats st = stats_of (c.bin);
    auto [n, bytes] = accepted_of_kind (calls, c.kind);
    EXPECT_GT (n, 0u);
    EXPECT_EQ (st.payloads, n);
    EXPECT_EQ (st.bytes, bytes);
    EXPECT_GE (st.last_end, c.min_end_ms * GST_MSECOND);
    EXPECT_LT (st.last_end, 1100 * GST_MSECOND);
    EXPECT_GE (st.first_payload_time, before);
    EXPECT_LE (st.first_payload_time, g_get_monotonic_time ());
    EXPECT_EQ (st.clock_rate, c.clock_rate);
    EXPECT_EQ (st.decode_errors, 0u);
  }

  ASSERT_EQ (gst_element_set_state (pipeline, GST_STATE_READY),
      GST_STATE_CHANGE_SUCCESS);
  for (const Case &c : cases) {
    Stats st = stats_of (c.bin);
    EXPECT_EQ (st.payloads, 0u);
    EXPECT_EQ (st.bytes, 0u);
    EXPECT_EQ (st.last_end, guint64 (GST_CLOCK_TIME_NONE));
    EXPECT_EQ (st.first_payload_time, 0);
    EXPECT_EQ (st.clock_rate, 0);
  }
  gst_object_unref (audio);
  gst_object_unref (video);
}

/* The player's decoding errors reach the application from qvds as WARNING
 * messages, until max-errors consecutive ones have gone: the next is an
 * ERROR.  Errors are consecutive while no key frame goes to the player
 * between them.  A script per case: 'k' feeds the frames up to and with the
 * next key frame, 'd' the next frame (a delta frame), 'e' has the player
 * report a decoding error; expected: one letter per report, W or E. */
TEST_F (Bins, DecodingErrorsAreWarningsUpToMaxErrors)
{
  struct Case
  {
    gint max_errors;
    const char *script;
    const char *expected;
  };
  const Case cases[] = {
    { -1, "keeee", "WWWW" },
    { 0, "kede", "EE" },
    { 2, "keee", "WWE" },
    { 2, "keedeke", "WWEW" },
    { 1, "kedddkekeke", "WWWW" },
  };
  Frames frames;
  encode_h264 (frames, 40, 4);
  ASSERT_FALSE (HasFailure ());

  for (const Case &c : cases) {
    SCOPED_TRACE (std::string ("max-errors ") + std::to_string (c.max_errors)
                  + ", " + c.script);
    qovasim::reset ();
    qovasim::Settings s = qovasim::settings ();
    s.clock = qovasim::ClockMode::Free;
    qovasim::set_settings (s);
    launch ("appsrc name=src format=time ! qovaesvideosink name=v sync=false "
            "max-errors="
            + std::to_string (c.max_errors)
            + " audiotestsrc num-buffers=5 ! avenc_aac ! "
              "qovaesaudiosink sync=false");
    GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
    GstElement *bin = gst_bin_get_by_name (GST_BIN (pipeline), "v");
    g_object_set (src, "caps", frames.caps, NULL);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus (pipeline);

    size_t next = 0;
    auto feed = [&] () {
      GstFlowReturn ret;
      g_signal_emit_by_name (src, "push-buffer", frames.buffers[next], &ret);
      next++;
      for (int i = 0; i < 3000 && stats_of (bin).payloads < next; i++)
        g_usleep (10000);
      ASSERT_EQ (stats_of (bin).payloads, next);
    };
    std::string got;
    guint64 errors = 0;
    for (const char *op = c.script; *op && !HasFailure (); op++) {
      if (*op == 'd') {
        ASSERT_TRUE (GST_BUFFER_FLAG_IS_SET (
            frames.buffers[next], GST_BUFFER_FLAG_DELTA_UNIT));
        feed ();
      } else if (*op == 'k') {
        bool key = false;
        while (!key && !HasFailure ()) {
          key = !GST_BUFFER_FLAG_IS_SET (
              frames.buffers[next], GST_BUFFER_FLAG_DELTA_UNIT);
          feed ();
        }
      } else {
        ASSERT_TRUE (qovasim::notify (E_NOTIFY_INFO_DECODE_ERROR));
        errors++;
        GstMessage *msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
            (GstMessageType) (GST_MESSAGE_WARNING | GST_MESSAGE_ERROR));
        ASSERT_NE (msg, nullptr);
        GError *err = nullptr;
        gchar *debug = nullptr;
        if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
          gst_message_parse_error (msg, &err, &debug);
          got += 'E';
        } else {
          gst_message_parse_warning (msg, &err, &debug);
          got += 'W';
        }
        EXPECT_EQ (err->domain, g_quark_from_static_string ("qova"));
        EXPECT_EQ (err->code, 10);
        EXPECT_STREQ (err->message, "Decode-error");
        EXPECT_STREQ (debug, "Decode-error");
        EXPECT_TRUE (g_str_has_prefix (GST_MESSAGE_SRC_NAME (msg), "qvds"));
        g_error_free (err);
        g_free (debug);
        gst_message_unref (msg);
      }
    }
    EXPECT_EQ (got, c.expected);
    EXPECT_EQ (stats_of (bin).decode_errors, errors);
    gst_object_unref (bus);
    gst_object_unref (bin);
    gst_object_unref (src);
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pipeline);
    pipeline = nullptr;
  }
}

} // namespace

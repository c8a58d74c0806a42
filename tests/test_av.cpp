/* qads and qvds together: the video's wait for the audio codec, both
 * streaming threads feeding the player at once, and whole pipelines with
 * sound and picture, with a flushing seek. */
#include <atomic>
#include <thread>

#include "fixture.h"

using namespace qovaes_test;

static const char *const PUSH = "QOVAESPlayer_PushPayload";

/* The journal's index of the first line equal to text, -1 if none. */
static int
journal_index (const std::vector<std::string> &journal, const std::string &text)
{
  for (size_t i = 0; i < journal.size (); i++)
    if (journal[i] == text)
      return (int) i;
  return -1;
}

/* The stream kind of a PushPayload line, -1 for any other line. */
static int
payload_kind (const std::string &line)
{
  std::string prefix = std::string (PUSH) + "(kind=";
  if (line.compare (0, prefix.size (), prefix) != 0)
    return -1;
  return line[prefix.size ()] - '0';
}

/* The pts of a PushPayload line (a 32-bit unsigned value, wider than a long
 * on a 32-bit target). */
static long long
payload_pts (const std::string &line)
{
  size_t at = line.find ("pts=");
  return at == std::string::npos ? -1 : std::stoll (line.substr (at + 4));
}

class AudioVideo : public ModelTest
{
};

/* The video's caps wait for the audio codec and end soon after the audio
 * caps arrive on the other thread; then both threads push at once. */
TEST_F (AudioVideo, AudioCapsEndTheVideoWaitAndBothStreamsFeedAtOnce)
{
  reset_model_for_harness ();
  GstHarness *video = gst_harness_new ("qvds");
  GstHarness *audio = gst_harness_new ("qads");
  ASSERT_TRUE (qovasim::wait_notifications (5000));

  std::atomic<bool> video_caps_done{ false };
  std::thread video_thread ([&] {
    gst_harness_set_src_caps (
        video, caps_from (gst_structure_new ("video/x-h264-es", "width",
                   G_TYPE_INT, 1280, "height", G_TYPE_INT, 720, NULL)));
    video_caps_done = true;
  });
  /* The video thread is in its wait once it has asked in vain. */
  EXPECT_TRUE (wait_for (
      [] {
        return !journal_with ("QOVAESPlayer_GetIsSetAudioCodec() = 0").empty ();
      },
      5000));
  std::thread audio_thread ([&] {
    gst_harness_set_src_caps (
        audio, caps_from (gst_structure_new ("audio/mpeg-es", "mpegversion",
                   G_TYPE_INT, 1, "clock-rate", G_TYPE_INT, 48000, NULL)));
  });
  audio_thread.join ();
  /* The full wait would take about four seconds more. */
  bool ended = wait_for ([&] { return video_caps_done.load (); }, 10000);
  video_thread.join ();
  EXPECT_TRUE (ended);

  std::vector<std::string> journal = qovasim::journal ();
  size_t in_vain
      = journal_with ("QOVAESPlayer_GetIsSetAudioCodec() = 0").size ();
  EXPECT_GE (in_vain, 1u);
  EXPECT_LT (in_vain, 5u);
  EXPECT_EQ (
      journal_with ("QOVAESPlayer_GetIsSetAudioCodec() = 1").size (), 1u);
  EXPECT_EQ (journal_with ("QOVAESPlayer_CreateMediaItem()").size (), 1u);
  int set_codec = journal_index (journal, "QOVAESPlayer_SetAudioCodec(3)");
  int create = journal_index (journal, "QOVAESPlayer_CreateMediaItem()");
  ASSERT_GE (set_codec, 0);
  EXPECT_GT (create, set_codec);

  /* Both streaming threads now push; each waits after its first buffer
   * until the other's first payload was taken, and after half its buffers
   * until the other has pushed half of its own, so the two runs overlap
   * however the threads are scheduled (an emulator may run one thread's
   * pushes in a single time slice). */
  const int n = 50;
  qovasim::clear_journal ();
  auto feed = [n] (GstHarness *h, gsize size, guint32 other_kind,
                  std::atomic<int> *bad) {
    for (int i = 0; i < n; i++) {
      if (gst_harness_push (h, make_buffer (size, i * 20 * GST_MSECOND))
          != GST_FLOW_OK)
        (*bad)++;
      const guint64 other_done = i == 0 ? 1 : i == n / 2 ? n / 2 : 0;
      if (other_done
          && !wait_for (
              [other_kind, other_done] {
                return qovasim::counters (other_kind).payloads >= other_done;
              },
              5000))
        (*bad)++;
    }
  };
  std::atomic<int> bad{ 0 };
  std::thread v (feed, video, 2000, (guint32) QOVAESPLAYER_STREAM_AUDIO, &bad);
  std::thread a (feed, audio, 400, (guint32) QOVAESPLAYER_STREAM_VIDEO, &bad);
  v.join ();
  a.join ();
  EXPECT_EQ (bad.load (), 0);

  qovasim::StreamCounters ac = qovasim::counters (QOVAESPLAYER_STREAM_AUDIO);
  qovasim::StreamCounters vc = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO);
  EXPECT_EQ (ac.payloads, (guint64) n);
  EXPECT_EQ (ac.bytes, (guint64) n * 400);
  EXPECT_EQ (vc.payloads, (guint64) n);
  EXPECT_EQ (vc.bytes, (guint64) n * 2000);
  EXPECT_EQ (gst_harness_buffers_received (audio), (guint) n);
  EXPECT_EQ (gst_harness_buffers_received (video), (guint) n);

  /* Interleaved: the kinds change at least twice along the journal. */
  int last = -1, changes = 0;
  for (const std::string &line : journal_with (PUSH)) {
    int kind = payload_kind (line);
    if (last >= 0 && kind != last)
      changes++;
    last = kind;
  }
  EXPECT_GE (changes, 2);

  gst_harness_teardown (audio);
  gst_harness_teardown (video);
}

/* Counts the buffers reaching a pad. */
static GstPadProbeReturn
count_buffer (GstPad *, GstPadProbeInfo *, gpointer data)
{
  (*static_cast<std::atomic<int> *> (data))++;
  return GST_PAD_PROBE_OK;
}

class Pipeline : public ModelTest
{
protected:
  void TearDown () override
  {
    if (pipeline != nullptr) {
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
    ModelTest::TearDown ();
  }

  /* H.264 video and MP3 sound, renamed to the elements' caps by
   * capssetter. */
  void build (int video_buffers, int audio_buffers, bool sync)
  {
    gchar *desc = g_strdup_printf (
        "videotestsrc num-buffers=%d ! "
        "video/x-raw,width=320,height=240,framerate=30/1 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! "
        "h264parse ! capssetter join=false caps=video/x-h264-es ! "
        "qvds name=v ! fakesink name=vsink sync=%d "
        "audiotestsrc num-buffers=%d samplesperbuffer=1152 ! "
        "audio/x-raw,rate=48000,channels=2 ! lamemp3enc ! mpegaudioparse ! "
        "capssetter join=false "
        "caps=\"audio/mpeg-es,mpegversion=(int)1,clock-rate=(int)48000\" ! "
        "qads name=a ! fakesink name=asink sync=%d",
        video_buffers, sync, audio_buffers, sync);
    GError *error = NULL;
    pipeline = gst_parse_launch (desc, &error);
    g_free (desc);
    ASSERT_EQ (error, nullptr) << error->message;
    count ("vsink", &video_buffers_seen);
    count ("asink", &audio_buffers_seen);
  }

  void count (const char *sink, std::atomic<int> *counter)
  {
    GstElement *e = gst_bin_get_by_name (GST_BIN (pipeline), sink);
    GstPad *pad = gst_element_get_static_pad (e, "sink");
    gst_pad_add_probe (
        pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, counter, NULL);
    gst_object_unref (pad);
    gst_object_unref (e);
  }

  /* The next EOS, ERROR or other chosen message, within timeout. */
  GstMessage *wait_message (GstMessageType types, GstClockTime timeout)
  {
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered (
        bus, timeout, (GstMessageType) (types | GST_MESSAGE_ERROR));
    gst_object_unref (bus);
    return msg;
  }

  GstElement *pipeline = nullptr;
  std::atomic<int> video_buffers_seen{ 0 };
  std::atomic<int> audio_buffers_seen{ 0 };
};

TEST_F (Pipeline, SoundAndPicturePlayToTheEnd)
{
  build (60, 40, false);
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  GstMessage *msg = wait_message (GST_MESSAGE_EOS, 60 * GST_SECOND);
  ASSERT_NE (msg, nullptr);
  EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
  gst_message_unref (msg);

  std::vector<std::string> journal = qovasim::journal ();
  int codec = journal_index (journal, "QOVAESPlayer_SetAudioCodec(3)");
  int rate = journal_index (journal, "QOVAESPlayer_SetAudioSampleRate(48000)");
  int create = journal_index (journal, "QOVAESPlayer_CreateMediaItem()");
  EXPECT_GE (codec, 0);
  EXPECT_GT (rate, codec);
  EXPECT_GT (create, rate);
  EXPECT_GE (journal_index (journal, "QOVAESPlayer_SetVideoCodec(7)"), 0);

  EXPECT_EQ (video_buffers_seen.load (), 60);
  EXPECT_GT (audio_buffers_seen.load (), 0);
  EXPECT_EQ (qovasim::counters (QOVAESPLAYER_STREAM_VIDEO).payloads,
      (guint64) video_buffers_seen.load ());
  EXPECT_EQ (qovasim::counters (QOVAESPLAYER_STREAM_AUDIO).payloads,
      (guint64) audio_buffers_seen.load ());
}

/* A flushing seek while playing goes through both elements: the flush and
 * the new segment are traced, and payloads from the new position follow. */
TEST_F (Pipeline, FlushingSeekWhilePlaying)
{
  build (150, 200, true);
  ASSERT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (wait_for (
      [] {
        return qovasim::counters (QOVAESPLAYER_STREAM_VIDEO).payloads >= 5
               && qovasim::counters (QOVAESPLAYER_STREAM_AUDIO).payloads >= 5;
      },
      30000));

  std::string printed;
  size_t mark;
  {
    ConsoleCapture console;
    bool seeked = gst_element_seek_simple (pipeline, GST_FORMAT_TIME,
        (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
        3 * GST_SECOND);
    GstMessage *msg
        = seeked ? wait_message (GST_MESSAGE_ASYNC_DONE, 30 * GST_SECOND)
                 : NULL;
    mark = qovasim::journal ().size ();
    /* Payloads from the new position. */
    bool going_on = wait_for (
        [mark] {
          bool video = false, audio = false;
          std::vector<std::string> journal = qovasim::journal ();
          for (size_t i = mark; i < journal.size (); i++) {
            int kind = payload_kind (journal[i]);
            video |= kind == QOVAESPLAYER_STREAM_VIDEO;
            audio |= kind == QOVAESPLAYER_STREAM_AUDIO;
          }
          return video && audio;
        },
        30000);
    printed = console.stop ();
    EXPECT_TRUE (seeked);
    ASSERT_NE (msg, nullptr);
    EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_ASYNC_DONE);
    gst_message_unref (msg);
    EXPECT_TRUE (going_on);
  }

  /* Each element traced the flush, and a segment at the new position after
   * it (the video encoder moves start and stop by an offset of its own, so
   * the stream time tells the position). */
  const std::string flush_stop = "======GST_EVENT_FLUSH_STOP======\n";
  size_t first_flush = printed.find (flush_stop);
  ASSERT_NE (first_flush, std::string::npos) << printed;
  size_t flushes = 0;
  for (size_t at = first_flush; at != std::string::npos;
       at = printed.find (flush_stop, at + 1))
    flushes++;
  EXPECT_EQ (flushes, 2u);
  size_t segments = 0;
  const std::string seg = "======NEWSEG======\nNS update=0, fmt=3(time), "
                          "start=";
  for (size_t at = printed.find (seg, first_flush); at != std::string::npos;
       at = printed.find (seg, at + 1)) {
    std::string line = printed.substr (at + seg.size (),
        printed.find ('\n', at + seg.size ()) - at - seg.size ());
    if (g_str_has_suffix (line.c_str (), ", stop=-1, time=3000000000"))
      segments++;
  }
  EXPECT_EQ (segments, 2u) << printed;

  std::vector<std::string> journal = qovasim::journal ();
  for (size_t i = mark; i < journal.size (); i++) {
    if (payload_kind (journal[i]) == QOVAESPLAYER_STREAM_VIDEO) {
      EXPECT_GE (payload_pts (journal[i]), 3000) << journal[i];
      break;
    }
  }

  GstMessage *msg = wait_message (GST_MESSAGE_EOS, 60 * GST_SECOND);
  ASSERT_NE (msg, nullptr);
  EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
  gst_message_unref (msg);
}

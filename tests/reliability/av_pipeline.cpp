/* qovaes reliability tests: the sound-and-picture pipeline and its helpers. */
#include "av_pipeline.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gst/app/gstappsink.h>

namespace qovaes_reliability {

// Ends the whole process with status 3. A blocked thread cannot be cancelled and may hold locks
// that a normal exit would wait for, so _exit skips destructors and exit handlers.
static void
hang (const std::string &what, unsigned timeout_ms)
{
  fprintf (stderr, "\nHANG: %s did not return within %u ms\n", what.c_str (),
      timeout_ms);
  fflush (stderr);
  _exit (3);
}

GstStateChangeReturn
set_state_within (GstElement *element, GstState state, unsigned timeout_ms)
{
  /* The thread's reference goes before the result is handed back, so the
   * caller may drop the last one as soon as this returns. */
  gst_object_ref (element);
  // The state change runs on a thread of its own, so a deadlock in it leaves this thread free to
  // notice the timeout. The thread is detached: joining it, as the future of std::async does on
  // destruction, would block on the same deadlock.
  std::packaged_task<GstStateChangeReturn ()> task ([element, state] {
    GstStateChangeReturn ret = gst_element_set_state (element, state);
    gst_object_unref (element);
    return ret;
  });
  std::future<GstStateChangeReturn> done = task.get_future ();
  std::thread (std::move (task)).detach ();
  if (done.wait_for (std::chrono::milliseconds (timeout_ms))
      != std::future_status::ready)
    hang (std::string ("set_state to ") + gst_element_state_get_name (state),
        timeout_ms);
  // Reached only once the result is ready, since hang does not return.
  return done.get ();
}

// Waits for an asynchronous state change to finish. On a timeout the result is
// GST_STATE_CHANGE_ASYNC, and current holds the state reached so far.
GstStateChangeReturn
settle (GstElement *element, GstState *current, unsigned timeout_ms)
{
  return gst_element_get_state (
      element, current, NULL, (GstClockTime) timeout_ms * GST_MSECOND);
}

/* ---- the encoded streams ---- */

static EncodedStream *streams[2];

// Runs the description to its end and keeps each encoded buffer. It needs an appsink named "out"
// and finite sources, as the loop ends only when the appsink has no more samples. The result
// belongs to the caller, here a slot of streams.
static EncodedStream *
encode (const char *description, GstClockTime frame_duration)
{
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch (description, &error);
  if (pipeline == NULL) {
    ADD_FAILURE () << description << ": " << error->message;
    g_error_free (error);
    return new EncodedStream ();
  }
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  EncodedStream *out = new EncodedStream ();
  out->frame_duration = frame_duration;
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstSample *sample;
  while ((sample = gst_app_sink_pull_sample (GST_APP_SINK (sink))) != NULL) {
    // The first sample's caps stand for the whole stream. They are copied, and each buffer is
    // referenced, because the sample that holds them is released at the end of the pass.
    if (out->caps == NULL)
      out->caps = gst_caps_copy (gst_sample_get_caps (sample));
    out->frames.push_back (gst_buffer_ref (gst_sample_get_buffer (sample)));
    gst_sample_unref (sample);
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (sink);
  gst_object_unref (pipeline);
  EXPECT_GT (out->frames.size (), 4u) << description;
  return out;
}

// Encoded on the first call and shared by later ones. Every frame is a key frame with its
// parameter sets in front, so the frames can be repeated in a loop and decoding can start at any
// of them. One buffer is one frame, 1/25 s or 40 ms.
const EncodedStream &
h264_stream ()
{
  if (streams[0] == nullptr)
    streams[0] = encode (
        "videotestsrc num-buffers=25 pattern=ball ! "
        "video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! "
        "x264enc key-int-max=1 speed-preset=ultrafast tune=zerolatency "
        "threads=1 ! h264parse config-interval=-1 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! "
        "appsink name=out sync=false",
        40 * GST_MSECOND);
  return *streams[0];
}

// Each buffer is one frame of 1152 samples, which at 48000 Hz lasts 1152 / 48000 s = 24 ms.
const EncodedStream &
mp3_stream ()
{
  if (streams[1] == nullptr)
    streams[1] = encode (
        "audiotestsrc num-buffers=20 samplesperbuffer=1152 ! "
        "audio/x-raw,rate=48000,channels=2 ! lamemp3enc ! mpegaudioparse ! "
        "appsink name=out sync=false",
        24 * GST_MSECOND);
  return *streams[1];
}

/* Releases the streams before the test main deinitialises GStreamer, so
 * that they do not count as leaked objects. */
class StreamsEnvironment : public ::testing::Environment
{
public:
  void TearDown () override
  {
    // By reference, so that the slot itself is cleared and a later call encodes afresh instead of
    // returning freed memory.
    for (EncodedStream *&s : streams) {
      if (s == nullptr)
        continue;
      for (GstBuffer *b : s->frames)
        gst_buffer_unref (b);
      if (s->caps)
        gst_caps_unref (s->caps);
      delete s;
      s = nullptr;
    }
  }
};

// Registered before main runs; Google Test owns the object and calls its TearDown inside
// RUN_ALL_TESTS, thus ahead of gst_deinit.
static ::testing::Environment *const streams_environment
    = ::testing::AddGlobalTestEnvironment (new StreamsEnvironment);

/* ---- console ---- */

QuietConsole::QuietConsole ()
{
  // Text printed earlier still goes to the real stdout.
  fflush (stdout);
  saved_fd_ = dup (STDOUT_FILENO);
  int null = open ("/dev/null", O_WRONLY);
  dup2 (null, STDOUT_FILENO);
  close (null);
}

QuietConsole::~QuietConsole ()
{
  // Text printed while quiet has to leave the buffer while stdout is still /dev/null, or it would
  // appear after the restore.
  fflush (stdout);
  dup2 (saved_fd_, STDOUT_FILENO);
  close (saved_fd_);
}

/* ---- the pipeline ---- */

static gboolean
pad_flushing (GstPad *pad)
{
  // The flushing flag is changed under the object lock by the thread that flushes or deactivates
  // the pad, so it is read under the same lock.
  GST_OBJECT_LOCK (pad);
  gboolean flushing = GST_PAD_IS_FLUSHING (pad);
  GST_OBJECT_UNLOCK (pad);
  return flushing;
}

/* qvds's caps wait for the audio codec in one-second steps: holding its
 * caps until qads's caps have set the codec keeps every start short.  The
 * hold ends when the pad flushes or deactivates. */
static GstPadProbeReturn
hold_video_caps (GstPad *pad, GstPadProbeInfo *info, gpointer)
{
  // The probe sees every downstream event; only caps are held, on the streaming thread that brings
  // them.
  if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) != GST_EVENT_CAPS)
    return GST_PAD_PROBE_OK;
  // After five seconds the caps go on even without an audio codec, so a pipeline whose audio never
  // starts is delayed but not blocked.
  gint64 end = g_get_monotonic_time () + 5 * G_USEC_PER_SEC;
  while (!qovasim::status ().audio_codec_set && !pad_flushing (pad)
         && g_get_monotonic_time () < end)
    g_usleep (1000);
  return GST_PAD_PROBE_OK;
}

// Pushes up to two buffers each time the appsrc runs low, looping over the encoded frames while
// the time stamps keep rising. With 25 frames of 40 ms, n = 27 sends frame 2 again with PTS 27 *
// 40 = 1080 ms.
void
AvPipeline::need_data (GstAppSrc *src, guint, gpointer data)
{
  Feed *feed = static_cast<Feed *> (data);
  const EncodedStream &s = *feed->stream;
  for (int i = 0; i < 2; i++) {
    guint64 n = feed->fed.fetch_add (1);
    // The copy has its own time stamps, so the shared frame stays unchanged for the next round and
    // for other pipelines. The push below takes ownership of it, even when it fails.
    GstBuffer *b = gst_buffer_copy (s.frames[n % s.frames.size ()]);
    GST_BUFFER_PTS (b) = n * s.frame_duration;
    GST_BUFFER_DTS (b) = GST_BUFFER_PTS (b);
    GST_BUFFER_DURATION (b) = s.frame_duration;
    // A flushing or ended appsrc refuses buffers, and a second one would be refused too.
    if (gst_app_src_push_buffer (src, b) != GST_FLOW_OK)
      break;
  }
}

void
AvPipeline::attach (Feed &feed, const char *name, const EncodedStream &stream)
{
  feed.stream = &stream;
  feed.appsrc = gst_bin_get_by_name (GST_BIN (pipeline), name);
  gst_object_unref (feed.appsrc); /* the pipeline holds it */
  g_object_set (
      feed.appsrc, "caps", stream.caps, "format", GST_FORMAT_TIME, NULL);
  GstAppSrcCallbacks callbacks = {};
  callbacks.need_data = need_data;
  // The appsrc copies the callback table but keeps the pointer to feed, so the Feed has to outlive
  // the streaming. It is a member of AvPipeline, whose destructor stops the pipeline first.
  gst_app_src_set_callbacks (
      GST_APP_SRC (feed.appsrc), &callbacks, &feed, NULL);
}

AvPipeline::AvPipeline (const PipelineOptions &options)
{
  // With join=false capssetter applies its caps whatever the incoming media type: it renames the
  // type and keeps the other fields. Each queue gives its element a streaming thread of its own,
  // so video waiting on the player does not stop audio. With async on, the sinks need a first
  // buffer before the pipeline reaches PAUSED.
  gchar *description = g_strdup_printf (
      "appsrc name=vsrc ! capssetter join=false caps=video/x-h264-es ! "
      "queue ! qvds name=v ! fakesink sync=false async=%d "
      "appsrc name=asrc ! capssetter join=false "
      "caps=\"audio/mpeg-es,clock-rate=(int)48000\" ! "
      "queue ! qads name=a ! fakesink sync=false async=%d",
      options.sinks_async, options.sinks_async);
  GError *error = NULL;
  pipeline = gst_parse_launch (description, &error);
  g_free (description);
  if (pipeline == NULL) {
    ADD_FAILURE () << error->message;
    g_error_free (error);
    return;
  }
  // As in attach, the extra references are dropped at once; qvds and qads stay valid as long as
  // the pipeline does.
  qvds = gst_bin_get_by_name (GST_BIN (pipeline), "v");
  qads = gst_bin_get_by_name (GST_BIN (pipeline), "a");
  gst_object_unref (qvds);
  gst_object_unref (qads);
  attach (video_, "vsrc", h264_stream ());
  attach (audio_, "asrc", mp3_stream ());
  GstPad *sink = gst_element_get_static_pad (qvds, "sink");
  gst_pad_add_probe (
      sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, hold_video_caps, NULL, NULL);
  gst_object_unref (sink);
}

AvPipeline::~AvPipeline ()
{
  // The pipeline is null when the description could not be parsed; there is nothing to stop then.
  if (pipeline == nullptr)
    return;
  // Stops the streaming threads before the last reference goes, as an element must be in the NULL
  // state when it is disposed of. A shutdown that blocks ends the process through hang.
  set_state_within (pipeline, GST_STATE_NULL);
  for (GstMessage *m : pop_errors ())
    gst_message_unref (m);
  gst_object_unref (pipeline);
}

// Takes what is on the bus now, without waiting. Messages of other types are discarded, so a later
// wait cannot find them. The caller owns the returned messages.
std::vector<GstMessage *>
AvPipeline::pop_errors ()
{
  std::vector<GstMessage *> out;
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg;
  while ((msg = gst_bus_pop (bus)) != NULL) {
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR)
      out.push_back (msg);
    else
      gst_message_unref (msg);
  }
  gst_object_unref (bus);
  return out;
}

// Returns the first error, owned by the caller, or NULL after the timeout. Messages of other types
// that come before it are dropped from the bus.
GstMessage *
AvPipeline::wait_error (unsigned timeout_ms)
{
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered (
      bus, (GstClockTime) timeout_ms * GST_MSECOND, GST_MESSAGE_ERROR);
  gst_object_unref (bus);
  return msg;
}

// Returns the report's text when the error is one of the player's, otherwise an empty string with
// a description in what, if given. The domain, the code, the posting element and a debug text
// equal to the message must all match. msg has to be an error message and stays the caller's.
std::string
player_error_text (GstMessage *msg, std::string *what)
{
  GError *error = NULL;
  gchar *debug = NULL;
  gst_message_parse_error (msg, &error, &debug);
  std::string text = error->message;
  bool ours = error->domain == g_quark_from_string ("qova") && error->code == 10
              && GST_IS_QVDS (GST_MESSAGE_SRC (msg))
              && g_strcmp0 (debug, error->message) == 0;
  if (!ours && what)
    *what = std::string (GST_MESSAGE_SRC_NAME (msg)) + ": "
            + g_quark_to_string (error->domain) + "/"
            + std::to_string (error->code) + " " + text + " ("
            + (debug ? debug : "") + ")";
  g_error_free (error);
  g_free (debug);
  return ours ? text : "";
}

Flow
Flow::now ()
{
  return Flow{ qovasim::counters (QOVAESPLAYER_STREAM_VIDEO),
    qovasim::counters (QOVAESPLAYER_STREAM_AUDIO) };
}

// Both streams have to move on: from 10 video and 20 audio payloads, 11 and 20 is not enough, 11
// and 21 is. Take since before the action under test, or payloads that arrive in between are not
// counted.
bool
wait_payloads_after (const Flow &since, unsigned timeout_ms)
{
  return qovaes_test::wait_for (
      [&since] {
        Flow f = Flow::now ();
        return f.video.payloads > since.video.payloads
               && f.audio.payloads > since.audio.payloads;
      },
      timeout_ms);
}

// Holds once both streams have had a further payload refused, which shows that each chain function
// has reached the player and met a full one or a stopped one.
bool
wait_refusals_after (const Flow &since, unsigned timeout_ms)
{
  return qovaes_test::wait_for (
      [&since] {
        Flow f = Flow::now ();
        return f.video.refusals > since.video.refusals
               && f.audio.refusals > since.audio.refusals;
      },
      timeout_ms);
}

void
reset_model (const std::function<void (qovasim::Settings &)> &adjust)
{
  qovaes_test::reset_model_for_harness ();
  qovasim::Settings s = qovasim::settings ();
  // The harness reset turns decoding off for made-up bytes; these streams are real, so it is
  // turned on again. This comes before adjust, which can therefore still override it.
  s.decode = true;
  if (adjust)
    adjust (s);
  qovasim::set_settings (s);
}

} // namespace qovaes_reliability

/* qovaes reliability tests: a pipeline with sound and picture through both
 * elements, fed from short encoded streams held in memory, and the bounded
 * waits that turn a hang into a failure.
 *
 *   appsrc (H.264) ! capssetter ! queue ! qvds ! fakesink
 *   appsrc (MP3)   ! capssetter ! queue ! qads ! fakesink
 *
 * Each appsrc loops over its stream for as long as the pipeline runs, with
 * time stamps that keep rising.  Every picture is an IDR picture carrying its
 * parameter sets, so the player can start decoding at any buffer.
 */
#ifndef QOVAES_TESTS_AV_PIPELINE_H
#define QOVAES_TESTS_AV_PIPELINE_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "fixture.h"

namespace qovaes_reliability {

/* Generous bound for anything that only a hang would exceed, and for a
 * state change that includes qvds's designed ten-second wait for the
 * player's initialisation. */
constexpr unsigned kBoundMs = 30000;

/* Runs what () on a thread of its own and returns its result.  When it has
 * not returned within timeout_ms the process ends with a message naming
 * it: a thread stuck inside GStreamer cannot be taken back, and the test
 * must not hang in its place. */
GstStateChangeReturn set_state_within (
    GstElement *element, GstState state, unsigned timeout_ms = kBoundMs);

/* The current state after waiting up to timeout_ms for a pending change:
 * the result of gst_element_get_state. */
GstStateChangeReturn settle (
    GstElement *element, GstState *current, unsigned timeout_ms = kBoundMs);

/* A short encoded stream, made once per test binary. */
struct EncodedStream
{
  std::vector<GstBuffer *> frames;
  GstCaps *caps = nullptr;
  GstClockTime frame_duration = 0;
};
const EncodedStream &h264_stream ();
const EncodedStream &mp3_stream ();

/* stdout (the elements' console lines) goes to a file that is thrown away,
 * until the object goes.  Test results are reported after it is gone. */
class QuietConsole
{
public:
  QuietConsole ();
  ~QuietConsole ();

private:
  int saved_fd_ = -1;
};

struct PipelineOptions
{
  /* fakesink async: with false the sinks do not wait for a buffer to reach
   * PAUSED, so state changes go through while the player refuses every
   * payload. */
  bool sinks_async = true;
};

class AvPipeline
{
public:
  explicit AvPipeline (const PipelineOptions &options = PipelineOptions ());
  ~AvPipeline ();
  AvPipeline (const AvPipeline &) = delete;
  AvPipeline &operator= (const AvPipeline &) = delete;

  GstElement *pipeline = nullptr;
  GstElement *qvds = nullptr; /* pointers into pipeline, no reference */
  GstElement *qads = nullptr;

  /* The ERROR messages waiting on the bus, popped; other messages are
   * dropped. */
  std::vector<GstMessage *> pop_errors ();
  /* The next ERROR from the bus within timeout_ms, or NULL. */
  GstMessage *wait_error (unsigned timeout_ms);

  /* Buffers handed to the two appsrcs so far. */
  guint64 video_fed () const { return video_.fed.load (); }
  guint64 audio_fed () const { return audio_.fed.load (); }

private:
  struct Feed
  {
    const EncodedStream *stream = nullptr;
    GstElement *appsrc = nullptr;
    std::atomic<guint64> fed{ 0 };
  };
  static void need_data (GstAppSrc *src, guint length, gpointer data);
  void attach (Feed &feed, const char *name, const EncodedStream &stream);

  Feed video_;
  Feed audio_;
};

/* The text of an ERROR message, with its domain and code checked against
 * the player's errors: "qova"/10 from qvds.  Returns "" when the message
 * is something else, and says what in *what. */
std::string player_error_text (GstMessage *msg, std::string *what);

/* Counters of both stream kinds at one moment. */
struct Flow
{
  qovasim::StreamCounters video;
  qovasim::StreamCounters audio;
  static Flow now ();
};

/* Waits until both kinds have had more payloads taken (or, with refusals,
 * more refused) than in since. */
bool wait_payloads_after (const Flow &since, unsigned timeout_ms);
bool wait_refusals_after (const Flow &since, unsigned timeout_ms);

/* Settings for the model in these tests: initialisation done as soon as the
 * callback is registered, the free clock, decoding on; then adjust. */
void reset_model (
    const std::function<void (qovasim::Settings &)> &adjust = nullptr);

} // namespace qovaes_reliability

#endif /* QOVAES_TESTS_AV_PIPELINE_H */

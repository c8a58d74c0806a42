/* qovaes benchmarks: the push rig.
 *
 * A source pad of the benchmark's own pushes buffers, on the calling thread,
 * into one of four paths that end in the same fakesink (sync=false,
 * async=false, no last sample):
 *
 *   direct    src pad -> fakesink
 *   identity  src pad -> identity -> fakesink
 *   qvds      src pad -> qvds -> fakesink
 *   qads      src pad -> qads -> fakesink
 *
 * The host model runs with its clock free, decoding off and 4 GiB queues,
 * so it takes every payload at once.  For qvds the model announces
 * initialisation when the callback is registered (PLAYING is reached before
 * caps) and the audio codec is selected before the caps arrive, as when
 * qads got its caps first; for qads the rig initialises the player itself,
 * as qvds would in a pipeline with both.
 */
#ifndef QOVAES_BENCH_RIG_H
#define QOVAES_BENCH_RIG_H

#include <gst/gst.h>

namespace bench {

enum class Variant
{
  Direct,
  Identity,
  Qvds,
  Qads
};

const char *variant_name (Variant v);

class Rig
{
public:
  /* Builds the path, takes it to PLAYING and sends stream-start, caps
   * (the element's ES caps; video caps for direct and identity) and a
   * segment.  With caps non-null those are sent instead. */
  explicit Rig (Variant variant, GstCaps *caps = nullptr);
  ~Rig ();
  Rig (const Rig &) = delete;
  Rig &operator= (const Rig &) = delete;

  /* Pushes one more reference to buffer. */
  GstFlowReturn push (GstBuffer *buffer)
  {
    return gst_pad_push (src_, gst_buffer_ref (buffer));
  }

  /* Sends caps again (a new stream), e.g. with codec data. */
  bool send_caps (GstCaps *caps);

  GstElement *element () const { return element_; }

private:
  Variant variant_;
  GstElement *pipeline_ = nullptr;
  GstElement *element_ = nullptr; /* null for direct */
  GstPad *src_ = nullptr;
  bool player_initialised_ = false;
};

/* The ES caps the rig sends by default. */
GstCaps *video_caps ();
GstCaps *audio_caps ();

} // namespace bench

#endif /* QOVAES_BENCH_RIG_H */

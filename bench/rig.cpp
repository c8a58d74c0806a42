/* qovaes benchmarks: the push rig (rig.h). */
#include "rig.h"

#include "common.h"
#include "qovaplayer.h"
#include "qovasim.h"

namespace bench {

// The switch has no default, so a compiler that checks enum switches can report a new Variant left
// out here; "?" covers a value outside the enumerators.
const char *
variant_name (Variant v)
{
  switch (v) {
    case Variant::Direct:
      return "direct";
    case Variant::Identity:
      return "identity";
    case Variant::Qvds:
      return "qvds";
    case Variant::Qads:
      return "qads";
  }
  return "?";
}

// Returns a new reference that the caller must unref.
GstCaps *
video_caps ()
{
  return gst_caps_from_string ("video/x-h264-es, width=(int)1920, "
                               "height=(int)1080, framerate=(fraction)25/1");
}

GstCaps *
audio_caps ()
{
  return gst_caps_from_string ("audio/mpeg-es, mpegversion=(int)1, "
                               "clock-rate=(int)44100");
}

static GstElement *
make (const char *factory)
{
  GstElement *e = gst_element_factory_make (factory, NULL);
  if (e == nullptr)
    fail (format ("no element %s", factory));
  return e;
}

// A caps argument stays the caller's: the constructor takes its own reference and drops it after
// sending.
Rig::Rig (Variant variant, GstCaps *caps) : variant_ (variant)
{
  qovasim::reset (false);
  qovasim::Settings s;
  s.clock = qovasim::ClockMode::Free;
  s.decode = false;
  s.queue_kb = kLargeQueueKb;
  s.init = qovasim::InitMode::OnRegister;
  qovasim::set_settings (s);

  if (variant == Variant::Qads) {
    QOVAPlayer_System_Initialize ();
    QOVAPlayer_Initialize ();
    player_initialised_ = true;
  }

  pipeline_ = gst_pipeline_new ("rig");
  GstElement *sink = make ("fakesink");
  // With async off, fakesink reaches PLAYING without a preroll buffer; otherwise the state wait
  // below would time out, as nothing is pushed until the constructor has finished.
  g_object_set (
      sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, NULL);
  gst_bin_add (GST_BIN (pipeline_), sink);
  GstElement *first = sink;
  if (variant != Variant::Direct) {
    element_ = make (variant == Variant::Identity ? "identity"
                     : variant == Variant::Qvds   ? "qvds"
                                                  : "qads");
    // The bin takes over the floating reference, so element_ is a borrowed pointer, good only
    // while pipeline_ lives. Both elements must share the bin before they can be linked.
    gst_bin_add (GST_BIN (pipeline_), element_);
    if (!gst_element_link (element_, sink))
      fail ("cannot link the element to fakesink");
    first = element_;
  }

  // This pad belongs to no element, so pipeline state changes never reach it: it is activated,
  // deactivated and released by hand.
  src_ = gst_pad_new ("src", GST_PAD_SRC);
  GstPad *sinkpad = gst_element_get_static_pad (first, "sink");
  if (gst_pad_link (src_, sinkpad) != GST_PAD_LINK_OK)
    fail ("cannot link the rig's source pad");
  gst_object_unref (sinkpad);

  if (gst_element_set_state (pipeline_, GST_STATE_PLAYING)
          == GST_STATE_CHANGE_FAILURE
      || gst_element_get_state (pipeline_, NULL, NULL, 15 * GST_SECOND)
             != GST_STATE_CHANGE_SUCCESS)
    fail (format (
        "%s: the pipeline does not reach PLAYING", variant_name (variant)));

  // The caps event runs on this thread, so without a codec already set qvds would hold the
  // constructor in its audio-codec wait.
  if (variant == Variant::Qvds)
    QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);

  // A new pad is inactive and refuses events and buffers. Stream-start, caps and segment must then
  // go out in that order, before the first buffer.
  gst_pad_set_active (src_, TRUE);
  gst_pad_push_event (src_, gst_event_new_stream_start ("bench"));
  if (caps == nullptr)
    caps = variant == Variant::Qads ? audio_caps () : video_caps ();
  else
    gst_caps_ref (caps);
  bool ok = send_caps (caps);
  gst_caps_unref (caps);
  if (!ok)
    fail (format ("%s: caps refused", variant_name (variant)));
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_pad_push_event (src_, gst_event_new_segment (&segment));
}

bool
Rig::send_caps (GstCaps *caps)
{
  return gst_pad_push_event (src_, gst_event_new_caps (caps));
}

// The pipeline goes to NULL before its last reference is dropped, as GStreamer requires, and the
// player is finalised only once no element is running.
Rig::~Rig ()
{
  gst_pad_set_active (src_, FALSE);
  gst_element_set_state (pipeline_, GST_STATE_NULL);
  gst_object_unref (pipeline_);
  gst_object_unref (src_);
  if (player_initialised_)
    QOVAPlayer_Finalize ();
  qovasim::reset (false);
}

} // namespace bench

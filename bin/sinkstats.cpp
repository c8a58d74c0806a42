/* qovaesbin: what a sink bin's element passed on, and the player's
 * decoding errors. */
#include "sinkstats.h"

#include "playerorder.h"
#include "qovaesreport.h"

void
QovaesSinkStats::reset ()
{
  gst_segment_init (&segment, GST_FORMAT_TIME);
  payloads = bytes = 0;
  last_end = GST_CLOCK_TIME_NONE;
  first_payload_time = 0;
  clock_rate = 0;
  decode_errors = 0;
  consecutive_errors = 0;
  key_since_error = false;
  sink_end = GST_CLOCK_TIME_NONE;
}

void
QovaesSinkStats::passed_on (GstBuffer *b)
{
  payloads++;
  bytes += gst_buffer_get_size (b);
  if (!first_payload_time)
    first_payload_time = g_get_monotonic_time ();
  if (!GST_BUFFER_FLAG_IS_SET (b, GST_BUFFER_FLAG_DELTA_UNIT))
    key_since_error = true;
  /* Where playback got to: the end of the latest payload. */
  GstClockTime t = GST_BUFFER_PTS (b);
  if (!GST_CLOCK_TIME_IS_VALID (t))
    t = GST_BUFFER_DTS (b);
  if (GST_CLOCK_TIME_IS_VALID (t) && GST_BUFFER_DURATION_IS_VALID (b))
    t += GST_BUFFER_DURATION (b);
  t = gst_segment_to_stream_time (&segment, GST_FORMAT_TIME, t);
  if (GST_CLOCK_TIME_IS_VALID (t))
    last_end = t;
}

void
QovaesSinkStats::event (GstEvent *event)
{
  GstCaps *caps;
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:
      gst_event_copy_segment (event, &segment);
      break;
    case GST_EVENT_CAPS:
      gst_event_parse_caps (event, &caps);
      gst_structure_get_int (
          gst_caps_get_structure (caps, 0), "clock-rate", &clock_rate);
      break;
    case GST_EVENT_FLUSH_STOP:
      /* A seek: the stream starts afresh. */
      consecutive_errors = 0;
      break;
    default:
      break;
  }
}

/* Errors are consecutive while the element passes on no key frame between
 * them: the player reports failures only, and its decoder starts afresh at
 * a key frame, so what fails before the next one follows from the same
 * loss. */
bool
QovaesSinkStats::decode_error_is_warning (gint max_errors)
{
  decode_errors++;
  if (key_since_error)
    consecutive_errors = 0;
  key_since_error = false;
  consecutive_errors++;
  return max_errors < 0 || consecutive_errors <= guint (max_errors);
}

GstStructure *
QovaesSinkStats::structure () const
{
  return gst_structure_new ("qovaes-sink-stats", "payloads", G_TYPE_UINT64,
      payloads, "bytes", G_TYPE_UINT64, bytes, "last-end", G_TYPE_UINT64,
      guint64 (last_end), "first-payload-time", G_TYPE_INT64,
      first_payload_time, "clock-rate", G_TYPE_INT, clock_rate, "decode-errors",
      G_TYPE_UINT64, decode_errors, NULL);
}

static GstPadProbeReturn
count_passed_on (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  QovaesSinkStats *stats = static_cast<QovaesSinkStats *> (data);
  g_mutex_lock (stats->lock);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER)
    stats->passed_on (GST_PAD_PROBE_INFO_BUFFER (info));
  else
    stats->event (GST_PAD_PROBE_INFO_EVENT (info));
  g_mutex_unlock (stats->lock);
  return GST_PAD_PROBE_OK;
}

/* A probe on an element's pad that sees its buffers, its downstream
 * events and the flushes. */
static void
probe_stream (GstElement *element, const char *pad_name,
    GstPadProbeCallback callback, gpointer data)
{
  GstPad *pad = gst_element_get_static_pad (element, pad_name);
  gst_pad_add_probe (pad,
      GstPadProbeType (GST_PAD_PROBE_TYPE_BUFFER
                       | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                       | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      callback, data, nullptr);
  gst_object_unref (pad);
}

/* The elements push a buffer on once PushPayload has accepted it. */
void
QovaesSinkStats::watch (GstElement *element)
{
  probe_stream (element, "src", count_passed_on, this);
}

/* The player's own reports (qvds's ERROR messages in its domain:
 * Decode-error, Init-fail, Re-start) come from the player's thread at any
 * time and say nothing about a state change.  A decoding error reaches the
 * application as a WARNING with the same error and texts, as GStreamer's
 * decoders report theirs, unless max-errors says it is one too many.  The
 * others, and that one, go straight to the application's bus, past the
 * bins above: every bin an ERROR passes ends the state change under way in
 * it, so one report during preroll would leave playbin failed half-way to
 * PLAYING. */
GstMessage *
QovaesSinkStats::route (GstBin *bin, GstMessage *msg)
{
  GError *err = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error (msg, &err, &debug);
  const bool from_player = qovaes_report_is (err, nullptr);
  GstMessage *warning = nullptr;
  if (qovaes_report_is (err, QOVAES_REPORT_DECODE_ERROR)) {
    g_mutex_lock (lock);
    if (decode_error_is_warning (max_errors))
      warning = gst_message_new_warning (GST_MESSAGE_SRC (msg), err, debug);
    g_mutex_unlock (lock);
  }
  g_clear_error (&err);
  g_free (debug);
  if (warning) {
    gst_message_unref (msg);
    return warning;
  }
  if (!from_player)
    return msg;
  GstObject *top = player_order_top_of (GST_OBJECT (bin));
  GstBus *bus = gst_element_get_bus (GST_ELEMENT (top));
  gst_object_unref (top);
  if (!bus)
    return msg;
  gst_bus_post (bus, msg);
  gst_object_unref (bus);
  return nullptr;
}

void
QovaesSinkStats::install_properties (GObjectClass *klass, guint first)
{
  g_object_class_install_property (klass, first,
      g_param_spec_int ("max-errors", "Max errors",
          "Consecutive decoding errors of the player passed on as warnings "
          "before the next one is an error (-1: never an error, 0: each one "
          "is)",
          -1, G_MAXINT, -1,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (klass, first + 1,
      g_param_spec_boxed ("stats", "Statistics",
          "What the player took: payloads, bytes, last-end, "
          "first-payload-time, clock-rate, decode-errors",
          GST_TYPE_STRUCTURE,
          (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (klass, first + 2,
      g_param_spec_uint64 ("presentation-delay", "Presentation delay",
          "How long the player takes to present what it was given (ns): the "
          "bin posts EOS that much after the end of the stream",
          0, G_MAXUINT64, QOVAES_DEFAULT_PRESENTATION_DELAY,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

bool
QovaesSinkStats::set_property (guint id, guint first, const GValue *value)
{
  if (id != first && id != first + 2)
    return false;
  g_mutex_lock (lock);
  if (id == first)
    max_errors = g_value_get_int (value);
  else
    presentation_delay = g_value_get_uint64 (value);
  g_mutex_unlock (lock);
  return true;
}

bool
QovaesSinkStats::get_property (guint id, guint first, GValue *value)
{
  if (id < first || id > first + 2)
    return false;
  g_mutex_lock (lock);
  if (id == first)
    g_value_set_int (value, max_errors);
  else if (id == first + 1)
    g_value_take_boxed (value, structure ());
  else
    g_value_set_uint64 (value, presentation_delay);
  g_mutex_unlock (lock);
  return true;
}

/* The player presents what it takes later than the pipeline's clock says
 * (the hardware's own delay, which the player interface does not tell), so
 * that an EOS at the end of the last payload would let an application
 * move on (gst-play-1.0 to the next file) before the last pictures are on
 * the screen.  At an EOS after data, the fakesink's "ts-offset" becomes
 * the delay, so that it keeps to the clock that much longer before it
 * posts the EOS (with "sync" off it waits for nothing); a new segment or a
 * flush sets it back. */
static GstPadProbeReturn
delay_eos (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  QovaesSinkStats *stats = static_cast<QovaesSinkStats *> (data);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
    GstClockTime t
        = GST_BUFFER_PTS_IS_VALID (b) ? GST_BUFFER_PTS (b) : GST_BUFFER_DTS (b);
    g_mutex_lock (stats->lock);
    if (GST_CLOCK_TIME_IS_VALID (t))
      stats->sink_end = t;
    g_mutex_unlock (stats->lock);
    return GST_PAD_PROBE_OK;
  }
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  const GstEventType type = GST_EVENT_TYPE (event);
  if (type != GST_EVENT_EOS && type != GST_EVENT_SEGMENT
      && type != GST_EVENT_FLUSH_STOP)
    return GST_PAD_PROBE_OK;
  g_mutex_lock (stats->lock);
  const bool had_data = GST_CLOCK_TIME_IS_VALID (stats->sink_end);
  const GstClockTime delay = stats->presentation_delay;
  stats->sink_end = GST_CLOCK_TIME_NONE;
  g_mutex_unlock (stats->lock);
  const gint64 offset = type == GST_EVENT_EOS && had_data ? gint64 (delay) : 0;
  g_object_set (GST_PAD_PARENT (pad), "ts-offset", offset, NULL);
  return GST_PAD_PROBE_OK;
}

void
QovaesSinkStats::hold_eos (GstElement *fakesink)
{
  probe_stream (fakesink, "sink", delay_eos, this);
}

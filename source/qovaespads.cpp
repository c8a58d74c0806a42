/* qovaes
 * Pad handling shared by qvds and qads.
 */
#include "qovaespads.h"

#include <stdio.h>
#include <unistd.h>

/* How often a wait on the player looks at the pad's flushing state. */
static const gulong POLL_SLICE_USEC = 10000;

void
qovaes_banner_with (
    const char *source, const char *function, int line, const std::string &text)
{
  g_printf ("\033[0;33m###### [%s - %s][%06d]%s ######\033[0m\n \n", source,
      function, line, text.c_str ());
}

void
qovaes_warn_invalid_property (
    const char *location, GObject *object, guint prop_id, GParamSpec *pspec)
{
  g_log (NULL, G_LOG_LEVEL_WARNING,
      "%s: invalid %s id %u for \"%s\" of type `%s' in `%s'", location,
      "property", prop_id, pspec->name, G_PARAM_SPEC_TYPE_NAME (pspec),
      G_OBJECT_TYPE_NAME (object));
}

static gboolean
sink_event (const QovaesPadInfo &info, const QovaesElementView &view,
    GstPad *pad, GstEvent *event)
{
  if (view.element == NULL) {
    gst_event_unref (event);
    return FALSE;
  }

  QOVAES_LOG (*info.category, GST_LEVEL_DEBUG, info.source,
      info.sink_event_function, info.sink_event_line, view.element,
      "Handling %s event", GST_EVENT_TYPE_NAME (event));

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS: {
      /* Caps are consumed here: the src pad gets its own nominal caps. */
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      gboolean res = TRUE;
      if (!(*view.session_open && *view.accepted_caps != NULL
              && gst_caps_is_equal (caps, *view.accepted_caps))) {
        res = info.set_caps (pad, caps);
        gst_caps_replace (view.accepted_caps, res ? caps : NULL);
      }
      gst_event_unref (event);
      return res;
    }
    case GST_EVENT_SEGMENT: {
      const GstSegment *segment;
      g_print ("======NEWSEG======\n");
      gst_event_parse_segment (event, &segment);
      /* 1.x segments carry no update flag. */
      g_print ("NS update=%d, fmt=%d(%s), start=%lld, stop=%lld, time=%lld\n",
          0, (int) segment->format, gst_format_get_name (segment->format),
          (long long) segment->start, (long long) segment->stop,
          (long long) segment->time);
      break;
    }
    case GST_EVENT_FLUSH_START:
      /* Wakes a chain or caps wait that is retrying the player. */
      view.flush_starts->fetch_add (1);
      break;
    case GST_EVENT_FLUSH_STOP:
      g_print ("======GST_EVENT_FLUSH_STOP======\n");
      break;
    default:
      break;
  }

  return gst_pad_push_event (view.srcpad, event);
}

static gboolean pad_is_flushing (GstPad *pad);

GstFlowReturn
qovaes_sink_event (const QovaesPadInfo &info, const QovaesElementView &view,
    GstPad *pad, GstEvent *event)
{
  const GstEventType type = GST_EVENT_TYPE (event);
  if (sink_event (info, view, pad, event))
    return GST_FLOW_OK;
  /* A serialized event that fails makes upstream stop with an error.  When
   * the push failed because the pipeline is going down (GStreamer
   * deactivates the sink downstream first, and this element's src pad
   * before its sink pad), upstream is told it is flushing instead. */
  if (view.srcpad != NULL) {
    GstPad *peer = gst_pad_get_peer (view.srcpad);
    bool flushing = pad_is_flushing (view.srcpad)
                    || (peer != NULL && pad_is_flushing (peer));
    if (peer != NULL)
      gst_object_unref (peer);
    if (flushing)
      return GST_FLOW_FLUSHING;
  }
  return type == GST_EVENT_CAPS ? GST_FLOW_NOT_NEGOTIATED : GST_FLOW_ERROR;
}

gboolean
qovaes_src_query (const QovaesPadInfo &info, const QovaesElementView &view,
    GstPad *pad, GstQuery *query)
{
  if (view.element == NULL)
    return FALSE;

  QOVAES_LOG (*info.category, GST_LEVEL_DEBUG, info.source,
      info.src_query_function, info.src_query_line, view.element,
      "Handling %s query", GST_QUERY_TYPE_NAME (query));

  if (GST_QUERY_TYPE (query) != GST_QUERY_LATENCY)
    return gst_pad_query_default (pad, GST_OBJECT (view.element), query);

  /* The player presents in real time: report live, with upstream's
   * figures. */
  GstPad *peer = gst_pad_get_peer (view.sinkpad);
  if (peer != NULL) {
    if (gst_pad_query (peer, query)) {
      gboolean live;
      GstClockTime min, max;
      gst_query_parse_latency (query, &live, &min, &max);
      gst_query_set_latency (query, TRUE, min, max);
    }
    gst_object_unref (peer);
  }
  return TRUE;
}

gboolean
qovaes_src_event (const QovaesElementView &view, GstEvent *event)
{
  if (view.element == NULL) {
    gst_event_unref (event);
    return FALSE;
  }
  return gst_pad_push_event (view.sinkpad, event);
}

static gboolean
pad_is_flushing (GstPad *pad)
{
  GST_OBJECT_LOCK (pad);
  gboolean flushing = GST_PAD_IS_FLUSHING (pad);
  GST_OBJECT_UNLOCK (pad);
  return flushing;
}

gboolean
qovaes_pause_unless_flushing (
    const QovaesElementView &view, guint flush_mark, gulong usec)
{
  /* Both a FLUSH_START and a deactivation set the sink pad's flushing flag
   * before they wait for the streaming thread; the FLUSH_START count also
   * catches a flush that has already stopped again. */
  for (gulong slept = 0; slept < usec; slept += POLL_SLICE_USEC) {
    if (pad_is_flushing (view.sinkpad)
        || view.flush_starts->load () != flush_mark)
      return FALSE;
    usleep (MIN (POLL_SLICE_USEC, usec - slept));
  }
  return !(pad_is_flushing (view.sinkpad)
           || view.flush_starts->load () != flush_mark);
}

GstFlowReturn
qovaes_map_payload_failed (GstElement *element, GstBuffer *buffer,
    guint64 extra, const char *noun, QovaesPayloadMap *map, gboolean mapped)
{
  if (!mapped) {
    GST_ELEMENT_ERROR (element, STREAM, FAILED, ("Could not read a buffer"),
        ("gst_buffer_map failed on a buffer of %" G_GSIZE_FORMAT " bytes",
            gst_buffer_get_size (buffer)));
    gst_buffer_unref (buffer);
    return GST_FLOW_ERROR;
  }
  guint64 size = map->info.size + extra;
  GST_ELEMENT_ERROR (element, STREAM, FAILED,
      ("%s of %" G_GUINT64_FORMAT " bytes is too large for the player, "
       "which takes at most %u bytes",
          noun, size, G_MAXUINT32),
      ("buffer of %" G_GSIZE_FORMAT " bytes, %" G_GUINT64_FORMAT
       " bytes in front of it",
          map->info.size, extra));
  qovaes_unmap_payload (buffer, map);
  gst_buffer_unref (buffer);
  return GST_FLOW_ERROR;
}

GstFlowReturn
qovaes_offer_payload_again (const QovaesElementView &view, guint flush_mark,
    const QOVAESPLAYER_DATA_INFO *info)
{
  do {
    if (!qovaes_pause_unless_flushing (view, flush_mark, G_USEC_PER_SEC))
      return GST_FLOW_FLUSHING;
  } while (QOVAESPlayer_PushPayload (info) == 0);
  return GST_FLOW_OK;
}

void
qovaes_forget_caps (const QovaesElementView &view)
{
  gst_caps_replace (view.accepted_caps, NULL);
}

GstStructure *
qovaes_raw_structure_new (const char *name)
{
  /* Made from a quark: naming a structure by string warns about 0.10-style
   * raw caps, and these names are kept on purpose. */
  return gst_structure_new_id (g_quark_from_static_string (name),
      g_quark_from_static_string ("format"), G_TYPE_STRING, "TILE", NULL);
}

static gboolean
copy_field (GQuark field, const GValue *value, gpointer user_data)
{
  gst_structure_id_set_value ((GstStructure *) user_data, field, value);
  return TRUE;
}

GstCaps *
qovaes_nominal_caps_new (GstCaps *caps, const char *name)
{
  const GstStructure *in = gst_caps_get_structure (caps, 0);
  GstStructure *out
      = gst_structure_new_id_empty (g_quark_from_static_string (name));
  gst_structure_foreach (in, copy_field, out);
  gst_structure_set (out, "format", G_TYPE_STRING, "TILE", NULL);
  return gst_caps_new_full (out, NULL);
}

void
qovaes_print_bitrate (const GstStructure *s)
{
  gint bitrate;
  if (gst_structure_get_int (s, "bitrate", &bitrate))
    g_print ("*** bitrate = %d\n", bitrate);
}

gboolean
qovaes_open_session (gboolean *session_open, GstPad *srcpad, GstCaps *srccaps,
    const char *function)
{
  if (*session_open)
    g_print ("Close the old session!!\n");
  *session_open = TRUE;

  gst_caps_set_simple (srccaps, "ext", G_TYPE_UINT, 0u, NULL);
  srccaps = gst_caps_fixate (srccaps);
  /* A src pad's caps go out as a sticky event, whose push reports success
   * even when downstream refuses it; so ask downstream first (an unlinked
   * pad accepts). */
  gboolean res = gst_pad_peer_query_accept_caps (srcpad, srccaps)
                 && gst_pad_set_caps (srcpad, srccaps);
  gst_caps_unref (srccaps);

  if (!res) {
    g_print ("%s set_caps fail\n", function);
    g_print ("Close the old session...\n");
    *session_open = FALSE;
  }
  return res;
}

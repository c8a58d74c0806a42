#include "play_playbin3.h"

#include <cstring>

/* playbin3's uridecodebin3, with a reference, or NULL. */
static GstElement *
find_uridecodebin3 (GstElement *playbin3)
{
  if (!GST_IS_BIN (playbin3))
    return NULL;
  GstElement *found = NULL;
  GstIterator *it = gst_bin_iterate_elements (GST_BIN (playbin3));
  GValue item = G_VALUE_INIT;
  gboolean done = FALSE;
  while (!done && found == NULL) {
    switch (gst_iterator_next (it, &item)) {
      case GST_ITERATOR_OK: {
        GstElement *child = GST_ELEMENT (g_value_get_object (&item));
        GstElementFactory *factory = gst_element_get_factory (child);
        if (factory != NULL
            && strcmp (GST_OBJECT_NAME (factory), "uridecodebin3") == 0)
          found = GST_ELEMENT (gst_object_ref (child));
        g_value_reset (&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync (it);
        break;
      default:
        done = TRUE;
        break;
    }
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  return found;
}

/* What a sink element takes on its sink pad. */
static GstCaps *
sink_element_caps (GstElement *sink)
{
  GstPad *pad = gst_element_get_static_pad (sink, "sink");
  if (pad == NULL)
    return NULL;
  GstCaps *caps = gst_pad_query_caps (pad, NULL);
  gst_object_unref (pad);
  return caps;
}

/* What a registered sink factory takes, from its sink pad template. */
static GstCaps *
sink_factory_caps (const char *name)
{
  GstElementFactory *factory = gst_element_factory_find (name);
  if (factory == NULL)
    return NULL;
  GstCaps *caps = NULL;
  for (const GList *l = gst_element_factory_get_static_pad_templates (factory);
       l != NULL; l = l->next) {
    GstStaticPadTemplate *templ = (GstStaticPadTemplate *) l->data;
    if (templ->direction == GST_PAD_SINK) {
      caps = gst_static_caps_get (&templ->static_caps);
      break;
    }
  }
  gst_object_unref (factory);
  return caps;
}

/* The caps of the sink set as property (or of the bin named default_bin
 * when none is set), or NULL. */
static GstCaps *
sink_caps (GstElement *playbin3, const char *property, const char *default_bin)
{
  GstElement *sink = NULL;
  g_object_get (playbin3, property, &sink, NULL);
  if (sink == NULL)
    return sink_factory_caps (default_bin);
  GstCaps *caps = sink_element_caps (sink);
  gst_object_unref (sink);
  return caps;
}

gboolean
qovaes_widen_decoder_caps (GstElement *playbin3)
{
  GstElement *decoder = find_uridecodebin3 (playbin3);
  if (decoder == NULL)
    return FALSE;
  GstCaps *caps = NULL;
  g_object_get (decoder, "caps", &caps, NULL);
  if (caps == NULL)
    caps = gst_caps_new_empty ();
  caps = gst_caps_make_writable (caps);
  const struct
  {
    const char *property, *default_bin;
  } kinds[] = { { "video-sink", "qovaesvideosink" },
    { "audio-sink", "qovaesaudiosink" } };
  for (const auto &kind : kinds) {
    GstCaps *more = sink_caps (playbin3, kind.property, kind.default_bin);
    /* A sink that takes anything would stop all decoding: left out. */
    if (more != NULL && !gst_caps_is_any (more))
      caps = gst_caps_merge (caps, more);
    else if (more != NULL)
      gst_caps_unref (more);
  }
  g_object_set (decoder, "caps", caps, NULL);
  gst_caps_unref (caps);
  gst_object_unref (decoder);
  return TRUE;
}

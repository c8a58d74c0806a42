#include "play_playbin3.h"

/* What the sink set as property takes on its sink pad; with none set, the
 * sink template of the bin default_bin when it is registered; or NULL. */
static GstCaps *
sink_caps (GstElement *playbin3, const char *property, const char *default_bin)
{
  GstElement *sink = NULL;
  GstCaps *caps = NULL;
  g_object_get (playbin3, property, &sink, NULL);
  if (sink != NULL) {
    GstPad *pad = gst_element_get_static_pad (sink, "sink");
    if (pad != NULL) {
      caps = gst_pad_query_caps (pad, NULL);
      gst_object_unref (pad);
    }
    gst_object_unref (sink);
    return caps;
  }
  GstElementFactory *factory = gst_element_factory_find (default_bin);
  if (factory == NULL)
    return NULL;
  for (const GList *l = gst_element_factory_get_static_pad_templates (factory);
       l != NULL && caps == NULL; l = l->next) {
    GstStaticPadTemplate *templ = (GstStaticPadTemplate *) l->data;
    if (templ->direction == GST_PAD_SINK)
      caps = gst_static_caps_get (&templ->static_caps);
  }
  gst_object_unref (factory);
  return caps;
}

gboolean
qovaes_widen_decoder_caps (GstElement *playbin3)
{
  /* playbin3 made its uridecodebin3 with itself; at NULL nothing adds or
   * removes children, so the first answer stands. */
  GstIterator *it = GST_IS_BIN (playbin3)
                        ? gst_bin_iterate_all_by_element_factory_name (
                            GST_BIN (playbin3), "uridecodebin3")
                        : NULL;
  GValue item = G_VALUE_INIT;
  GstElement *decoder = NULL;
  if (it != NULL && gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    decoder = GST_ELEMENT (g_value_dup_object (&item));
    g_value_unset (&item);
  }
  if (it != NULL)
    gst_iterator_free (it);
  if (decoder == NULL)
    return FALSE;
  GstCaps *caps = NULL;
  g_object_get (decoder, "caps", &caps, NULL);
  caps = caps != NULL ? gst_caps_make_writable (caps) : gst_caps_new_empty ();
  const char *kinds[][2] = { { "video-sink", "qovaesvideosink" },
    { "audio-sink", "qovaesaudiosink" } };
  for (const auto &kind : kinds) {
    GstCaps *more = sink_caps (playbin3, kind[0], kind[1]);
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

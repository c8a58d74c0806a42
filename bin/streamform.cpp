/* qovaesbin: the forms of the streams the sink bins take, and their
 * chains. */
#include "streamform.h"

#include <gst/pbutils/missing-plugins.h>

// Picks the form that fits a stream's caps from a table, then makes that form's elements in stream
// order, still unlinked: optional renaming and pre-parsing, the parser, an optional filter, and
// last a setter that writes the final caps. Those caps start as the form's fixed string, and
// values from the parser's output can be merged in once it is known. Caps queries are answered
// from the pad template alone, whatever has been built.
const QovaesStreamForm *
qovaes_stream_form_find (
    const QovaesStreamForm *forms, gsize n_forms, const GstCaps *caps)
{
  if (!caps || gst_caps_is_empty (caps) || gst_caps_is_any (caps))
    return nullptr;
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  for (gsize i = 0; i < n_forms; i++) {
    const QovaesStreamForm &f = forms[i];
    if (!gst_structure_has_name (s, f.caps_name))
      continue;
    if (f.version_field) {
      int v;
      // The range is inclusive and the field must be an int: with 2 to 4, version 4 matches, while
      // 5 or no version at all moves on to the next form.
      if (!gst_structure_get_int (s, f.version_field, &v) || v < f.version_min
          || v > f.version_max)
        continue;
    }
    return &f;
  }
  return nullptr;
}

static GstElement *
make_setter (const char *caps, gboolean replace)
{
  GstElement *setter = gst_element_factory_make ("capssetter", nullptr);
  if (!setter)
    return nullptr;
  GstCaps *c = gst_caps_from_string (caps);
  // With "join" off the setter applies even when the incoming caps have another name, which
  // renaming relies on; "replace" decides whether the other incoming fields are dropped.
  g_object_set (setter, "join", FALSE, "replace", replace, "caps", c, NULL);
  gst_caps_unref (c);
  return setter;
}

guint
qovaes_stream_form_make (
    const QovaesStreamForm *form, GstElement **made, const char **missing)
{
  guint n = 0;
  *missing = nullptr;
  // Failures are stored as null and counted too, so made needs room for up to five entries; only
  // the first missing factory is reported.
  auto add = [&] (GstElement *e, const char *factory) {
    if (!e && !*missing)
      *missing = factory;
    made[n++] = e;
  };
  if (form->rename)
    add (make_setter (form->rename, FALSE), "capssetter");
  if (form->preparser)
    add (gst_element_factory_make (form->preparser, nullptr), form->preparser);
  GstElement *parser = gst_element_factory_make (form->parser, nullptr);
  if (parser && form->repeat_headers)
    g_object_set (parser, "config-interval", -1, NULL);
  add (parser, form->parser);
  if (form->filter) {
    GstElement *filter = gst_element_factory_make ("capsfilter", nullptr);
    if (filter) {
      GstCaps *c = gst_caps_from_string (form->filter);
      g_object_set (filter, "caps", c, NULL);
      gst_caps_unref (c);
    }
    add (filter, "capsfilter");
  }
  add (make_setter (form->es_caps, TRUE), "capssetter");
  if (!*missing)
    return n;
  // New elements hold a floating reference: sinking it first makes the unref free them. The
  // pointers left in made are then dead, and 0 tells the caller so.
  for (guint i = 0; i < n; i++)
    if (made[i])
      gst_object_unref (gst_object_ref_sink (made[i]));
  return 0;
}

GstCaps *
qovaes_stream_form_es_caps (const QovaesStreamForm *form, const GstCaps *parsed)
{
  GstCaps *es = gst_caps_from_string (form->es_caps);
  const GstStructure *in = gst_caps_get_structure (parsed, 0);
  GstStructure *out = gst_caps_get_structure (es, 0);
  int v;
  if (form->keep && gst_structure_get_int (in, form->keep, &v))
    gst_structure_set (out, form->keep, G_TYPE_INT, v, NULL);
  // A parsed rate of 48000 gives clock-rate 48000; a missing or zero rate leaves the form's own
  // value.
  if (form->clock_rate && gst_structure_get_int (in, "rate", &v) && v > 0)
    gst_structure_set (out, "clock-rate", G_TYPE_INT, v, NULL);
  return es;
}

gboolean
qovaes_stream_form_answer_query (GstPad *pad, GstQuery *query)
{
  GstCaps *templ, *caps;
  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_CAPS: {
      GstCaps *filter;
      gst_query_parse_caps (query, &filter);
      templ = gst_pad_get_pad_template_caps (pad);
      if (filter) {
        // Keeps the filter's order of preference.
        caps
            = gst_caps_intersect_full (filter, templ, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref (templ);
      } else {
        caps = templ;
      }
      gst_query_set_caps_result (query, caps);
      gst_caps_unref (caps);
      return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS:
      gst_query_parse_accept_caps (query, &caps);
      templ = gst_pad_get_pad_template_caps (pad);
      // Overlap is enough: the caps need not be a subset of the template.
      gst_query_set_accept_caps_result (
          query, gst_caps_can_intersect (caps, templ));
      gst_caps_unref (templ);
      return TRUE;
    default:
      return FALSE;
  }
}

void
qovaes_post_missing (
    GstElement *element, const char *factory, const char *needed)
{
  // Goes first, so that an application can note what to install before the error arrives.
  gst_element_post_message (
      element, gst_missing_element_message_new (element, factory));
  GST_ELEMENT_ERROR (element, CORE, MISSING_PLUGIN,
      ("GStreamer has no element \"%s\", which %s needs: is its plugin "
       "installed?",
          factory, needed),
      (nullptr));
}

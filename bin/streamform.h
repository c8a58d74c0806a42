/* qovaesbin
 *
 * How one kind of parsed stream is brought to the caps that qvds or qads
 * take, and the elements that do it:
 *   [capssetter RENAME] ! [PREPARSER] ! PARSER ! [capsfilter FILTER] !
 *     capssetter join=false replace=true caps=ES_CAPS[,KEEP][,clock-rate]
 *
 * The element gets the ES caps alone, with the codec's own fields: a change
 * of resolution, frame rate, profile or level within a codec gives it caps
 * equal to those it has, so its player session goes on, and the decoder
 * takes the new headers in the stream.  The parsers that can repeat their
 * stream headers do so with every key frame (config-interval=-1), so that
 * the headers of a switch, and those lost with a damaged payload, come again
 * at the next key frame; the codec data of the caps is then not needed.
 */
#ifndef STREAMFORM_H
#define STREAMFORM_H

#include <gst/gst.h>

struct QovaesStreamForm
{
  const char *caps_name;     /* the parsed stream's structure name */
  const char *version_field; /* an int field that must lie in [min, max], or
                                null */
  int version_min, version_max;
  const char *rename;    /* caps the stream is given before the parser, or
                            null */
  const char *preparser; /* an element in front of the parser, or null */
  const char *parser;    /* parser element */
  bool repeat_headers;   /* the parser's config-interval=-1 */
  const char *filter;    /* caps after the parser, or null */
  const char *es_caps;   /* the caps the element gets */
  const char *keep;      /* an int field of the parser's caps they keep, or
                            null */
  bool clock_rate;       /* add "clock-rate" from the stream's "rate" */
};

/* The most elements a form puts in front of qvds or qads. */
#define QOVAES_STREAM_FORM_MAX_CHAIN 5

/* The form among forms for caps, or null when none takes such a stream. */
const QovaesStreamForm *qovaes_stream_form_find (
    const QovaesStreamForm *forms, gsize n_forms, const GstCaps *caps);

/* Makes the chain of form into made, in stream order, and returns how many
 * elements it has; the last is the ES caps setter.  0 when GStreamer lacks
 * one of them: *missing then names it, and nothing is kept. */
guint qovaes_stream_form_make (
    const QovaesStreamForm *form, GstElement **made, const char **missing);

/* The caps the element gets for the parser's caps parsed. */
GstCaps *qovaes_stream_form_es_caps (
    const QovaesStreamForm *form, const GstCaps *parsed);

/* A sink bin's answer to the CAPS and ACCEPT_CAPS queries of its sink
 * pad: every stream of its template, whatever its chain takes now (a new
 * stream may be another codec).  FALSE for other queries. */
gboolean qovaes_stream_form_answer_query (GstPad *pad, GstQuery *query);

/* Posts on element's bus that GStreamer lacks factory, which needed (a
 * text: "a video/x-h264 stream") needs: the missing-plugin message and an
 * ERROR. */
void qovaes_post_missing (
    GstElement *element, const char *factory, const char *needed);

#endif /* STREAMFORM_H */

/* qovaesbin
 * The sink bins qovaesvideosink and qovaesaudiosink: what playbin and
 * gst-play-1.0 take as their video and audio sinks to play through qvds and
 * qads.
 */
#ifndef QOVAESSINKBIN_H
#define QOVAESSINKBIN_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* How one kind of parsed stream is brought to the caps that qvds or qads
 * take:
 *   [capssetter RENAME] ! [PREPARSER] ! PARSER ! [capsfilter FILTER] !
 *     capssetter join=false caps=ES_CAPS[,clock-rate=RATE]
 */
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
  const char *filter;    /* caps after the parser, or null */
  const char *es_caps;   /* what capssetter makes of the parser's caps, keeping
                            their fields */
  bool clock_rate;       /* add "clock-rate" from the stream's "rate" */
};

#define GST_TYPE_QOVAES_SINK_BIN (gst_qovaes_sink_bin_get_type ())
#define GST_QOVAES_SINK_BIN(obj)                                               \
  (G_TYPE_CHECK_INSTANCE_CAST (                                                \
      (obj), GST_TYPE_QOVAES_SINK_BIN, GstQovaesSinkBin))
#define GST_QOVAES_SINK_BIN_CLASS(klass)                                       \
  (G_TYPE_CHECK_CLASS_CAST (                                                   \
      (klass), GST_TYPE_QOVAES_SINK_BIN, GstQovaesSinkBinClass))
#define GST_QOVAES_SINK_BIN_GET_CLASS(obj)                                     \
  (G_TYPE_INSTANCE_GET_CLASS (                                                 \
      (obj), GST_TYPE_QOVAES_SINK_BIN, GstQovaesSinkBinClass))

typedef struct _GstQovaesSinkBin GstQovaesSinkBin;
typedef struct _GstQovaesSinkBinClass GstQovaesSinkBinClass;

/* The most elements a stream form puts in front of qvds or qads. */
#define QOVAES_SINK_BIN_MAX_CHAIN 5

struct _GstQovaesSinkBin
{
  GstBin bin;

  /* Set by init, never changed.  sink is null when fakesink is missing; the
   * change to READY then fails with an error. */
  GstPad *sinkpad;  /* ghost pad */
  GstElement *sink; /* fakesink: keeps time, prerolls */

  /* What the first caps of a stream make: qvds or qads, and the elements in
   * front of it for the current codec.  Made by the sink pad's streaming
   * thread (caps), removed by the change to READY once that thread has
   * stopped; under lock. */
  GMutex lock;
  GstElement *element;          /* null: not made yet */
  gboolean element_linked;      /* the chain leads to it (else to the sink) */
  const QovaesStreamForm *form; /* null: no chain */
  GstElement *chain[QOVAES_SINK_BIN_MAX_CHAIN];
  guint chain_len;
  GstElement *es_setter; /* the last of chain */

  /* What the element passed on (the payloads the player took), counted by a
   * probe on its src pad and read through "stats"; and the player's
   * decoding errors, of which the bin lets max_errors consecutive ones pass
   * as warnings.  Reset by the change to READY; under lock. */
  gint max_errors;
  GstSegment out_segment;
  guint64 payloads, bytes;
  GstClockTime last_end;
  gint64 first_payload_time;
  gint clock_rate;
  guint64 decode_errors;
  guint consecutive_errors;
  gboolean key_since_error; /* a key frame went on since the latest error */

  /* An audio bin's wait for the video bin ends at once (flush, shutdown).
   * Under the module's order lock. */
  bool stop_order_wait;
};

struct _GstQovaesSinkBinClass
{
  GstBinClass bin_class;

  /* Set by the subclass's class_init. */
  const char *element_factory; /* "qvds" or "qads" */
  gboolean drives_player;      /* qvds: initialises and runs the player */
  const QovaesStreamForm *forms;
  gsize n_forms;
  /* Called with a new element once it is PAUSED, before any caps reach it
   * (the video bin passes the display window on); may be null. */
  void (*element_ready) (GstQovaesSinkBin *self, GstElement *element);
};

GType gst_qovaes_sink_bin_get_type (void);

/* Sets up a subclass: its metadata, the sink pad template (sink_caps), the
 * element it plays through and the forms of the streams it takes. */
void gst_qovaes_sink_bin_class_setup (GstQovaesSinkBinClass *klass,
    const char *longname, const char *klass_name, const char *description,
    const char *sink_caps, const char *element_factory, gboolean drives_player,
    const QovaesStreamForm *forms, gsize n_forms);

/* Makes the sink pad and the fakesink: called by the subclass's init. */
void gst_qovaes_sink_bin_setup_instance (GstQovaesSinkBin *self);

/* The form for caps, or null when the bin takes no such stream. */
const QovaesStreamForm *gst_qovaes_sink_bin_find_form (
    GstQovaesSinkBinClass *klass, const GstCaps *caps);

GType gst_qovaes_video_sink_get_type (void);
GType gst_qovaes_audio_sink_get_type (void);

G_END_DECLS

#endif /* QOVAESSINKBIN_H */

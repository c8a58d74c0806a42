/* qovaesbin
 * The sink bins qovaesvideosink and qovaesaudiosink: what playbin and
 * gst-play-1.0 take as their video and audio sinks to play through qvds and
 * qads.
 */
#ifndef QOVAESSINKBIN_H
#define QOVAESSINKBIN_H

#include <gst/gst.h>

#include "sinkstats.h"
#include "streamform.h"

G_BEGIN_DECLS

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
  GstElement *chain[QOVAES_STREAM_FORM_MAX_CHAIN];
  guint chain_len;
  GstElement *es_setter; /* the last of chain */
  gboolean left_out;     /* the stream goes to the fakesink, warned of */

  /* What the element passed on, and the player's reports: "stats" and
   * "max-errors".  Reset by the change to READY; under lock. */
  QovaesSinkStats stats;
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

GType gst_qovaes_video_sink_get_type (void);
GType gst_qovaes_audio_sink_get_type (void);

G_END_DECLS

#endif /* QOVAESSINKBIN_H */

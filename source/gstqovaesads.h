/* qovaes
 * qads: the audio elementary-stream element.
 */
#ifndef GSTQOVAESADS_H
#define GSTQOVAESADS_H

#include <atomic>

#include <gmodule.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QADS (gst_qads_get_type ())
#define GST_QADS(obj)                                                          \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_QADS, Gstqads))
#define GST_IS_QADS(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_QADS))

typedef struct _Gstqads Gstqads;
typedef struct _GstqadsClass GstqadsClass;

struct _Gstqads
{
  GstElement element;

  /* Set by init, never changed. */
  GstPad *sinkpad;
  GstPad *srcpad;

  /* Streaming thread only (caps and chain); accepted_caps also while no
   * streaming thread runs (state changes, finalize). */
  gboolean session_open;
  GstCaps *accepted_caps; /* the caps last taken on the sink pad */

  /* Property functions only: stored and reported. */
  gboolean silent;
  gboolean drop_disp;
  gboolean freerun;

  /* FLUSH_STARTs seen on the sink pad: written by the flushing thread, read
   * by the streaming thread while it waits on the player. */
  std::atomic<guint> flush_starts;
};

struct _GstqadsClass
{
  GstElementClass parent_class;
};

/* Exported from the module, as the element's type getter. */
G_MODULE_EXPORT GType gst_qads_get_type (void);

/* Reached through the pad and property machinery; exposed for tests. */
gboolean gst_qads_set_caps (GstPad *pad, GstCaps *caps);
void gst_qads_set_property (
    GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
void gst_qads_get_property (
    GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);

G_END_DECLS

#endif /* GSTQOVAESADS_H */

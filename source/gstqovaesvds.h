/* qovaes
 * qvds: the video elementary-stream element.
 */
#ifndef GSTQOVAESVDS_H
#define GSTQOVAESVDS_H

#include <atomic>

#include <gmodule.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QVDS (gst_qvds_get_type ())
#define GST_QVDS(obj)                                                          \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_QVDS, Gstqvds))
#define GST_IS_QVDS(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_QVDS))

typedef struct _Gstqvds Gstqvds;
typedef struct _GstqvdsClass GstqvdsClass;

struct _Gstqvds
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

  /* Set by the player's notification thread, polled by the state change. */
  std::atomic<gboolean> init_ok;

  /* Streaming thread only: codec data waiting for the next payload. */
  guint8 *codec_data;
  guint32 codec_data_size;
  gint32 fps_n;
  gint32 fps_d;

  /* Property functions only: the display window. */
  guint32 rect_x;
  guint32 rect_y;
  guint32 rect_width;
  guint32 rect_height;

  /* FLUSH_STARTs seen on the sink pad: written by the flushing thread, read
   * by the streaming thread while it waits on the player. */
  std::atomic<guint> flush_starts;
};

struct _GstqvdsClass
{
  GstElementClass parent_class;
};

/* Exported from the module, as the element's type getter. */
G_MODULE_EXPORT GType gst_qvds_get_type (void);

/* The module's current video element: the one that last went from NULL to
 * READY, and to which the player's notifications go. */
void qvds_set_current (Gstqvds *self);
Gstqvds *qvds_get_current (void);

/* The player's notification callback. */
gint32 qvds_CbNotifyInfo (gint32 type, void *data);

/* Reached through the pad and property machinery; exposed for tests. */
gboolean gst_qvds_set_caps (GstPad *pad, GstCaps *caps);
void gst_qvds_set_property (
    GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
void gst_qvds_get_property (
    GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);

G_END_DECLS

#endif /* GSTQOVAESVDS_H */

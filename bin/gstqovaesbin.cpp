/* qovaesbin
 *
 * qovaesvideosink and qovaesaudiosink: sink bins that play through qvds and
 * qads whatever stream of theirs a demuxer or parser gives, so that playbin
 * and gst-play-1.0 can use them as their sinks:
 *
 *   gst-play-1.0 --videosink=qovaesvideosink --audiosink=qovaesaudiosink \
 *     clip.mp4
 *
 * Their rank is the build's (the bins_rank option, QOVAES_BINS_RANK): none
 * by default, so that they are used only when named; primary in the device
 * build, so that autovideosink, autoaudiosink and playbin choose them.
 */
#include "qovaessinkbin.h"

#define PACKAGE "kelto_qova"
#define GST_PACKAGE_NAME "Kelto GStreamer Plugin"
#define GST_PACKAGE_ORIGIN "http://"

#ifndef QOVAES_BINS_RANK
#define QOVAES_BINS_RANK GST_RANK_NONE
#endif

/* ---- the streams each bin takes, and what the player takes of them ---- */

/* H.264 goes over as a byte stream in access units; AAC as ADTS.  MPEG-2
 * AAC (mpegversion 2) is AAC to the player as well, so both become
 * mpegversion 4 ("audio/mpeg-es" with 1 or 2 would select MPEG audio). */
static constexpr QovaesStreamForm video_forms[] = {
  { "video/x-h264", nullptr, 0, 0, nullptr, nullptr, "h264parse", true,
      "video/x-h264,stream-format=byte-stream,alignment=au", "video/x-h264-es",
      nullptr, false },
  { "video/mpeg", "mpegversion", 1, 2, nullptr, nullptr, "mpegvideoparse",
      false, nullptr, "video/mpeg-es,systemstream=false", "mpegversion",
      false },
  { "video/mpeg", "mpegversion", 4, 4, nullptr, nullptr, "mpeg4videoparse",
      true, nullptr, "video/mpeg-es,mpegversion=4,systemstream=false", nullptr,
      false },
  { "video/x-divx", "divxversion", 4, 5, nullptr, nullptr, "mpeg4videoparse",
      true, nullptr, "video/mpeg-es,mpegversion=4,systemstream=false", nullptr,
      false },
  { "video/x-xvid", nullptr, 0, 0,
      "video/mpeg,mpegversion=4,systemstream=false", nullptr, "mpeg4videoparse",
      true, nullptr, "video/mpeg-es,mpegversion=4,systemstream=false", nullptr,
      false },
  { "video/x-h263", nullptr, 0, 0, nullptr, nullptr, "h263parse", false,
      nullptr, "video/x-h263-es", nullptr, false },
};

static constexpr const char *video_sink_caps
    = "video/x-h264; "
      "video/mpeg, mpegversion=(int){ 1, 2, 4 }, systemstream=(boolean)false; "
      "video/x-divx, divxversion=(int)[ 4, 5 ]; "
      "video/x-xvid; "
      "video/x-h263, variant=(string)itu; "
      "video/x-raw";

static constexpr QovaesStreamForm audio_forms[] = {
  { "audio/mpeg", "mpegversion", 1, 1, nullptr, nullptr, "mpegaudioparse",
      false, nullptr, "audio/mpeg-es,mpegversion=1", nullptr, true },
  /* aacparse writes the ADTS headers of raw AAC with the rate of its input
   * caps, and demuxers guess that rate (matroskademux says 88200 for 44.1
   * kHz AAC that signals no SBR); a first aacparse passes the raw stream on
   * with the rate its codec data gives. */
  { "audio/mpeg", "mpegversion", 2, 4, nullptr, "aacparse", "aacparse", false,
      "audio/mpeg,stream-format=adts", "audio/mpeg-es,mpegversion=4", nullptr,
      true },
};

/* aacparse turns raw AAC into ADTS, but not ADIF or LOAS.  Raw video and
 * sound (what playbin decodes of streams the bins do not take) are taken
 * and left out. */
static constexpr const char *audio_sink_caps
    = "audio/mpeg, mpegversion=(int)1, layer=(int)[ 1, 3 ]; "
      "audio/mpeg, mpegversion=(int){ 2, 4 }, "
      "stream-format=(string){ raw, adts }; "
      "audio/x-raw";

/* ---- qovaesvideosink ---- */

/* The display window of qvds: kept here, and passed on to qvds when it is
 * made (once it is PAUSED, so the player is initialised) or at once while
 * it is there.  Property functions and the streaming thread that makes qvds;
 * under the object lock. */
typedef struct
{
  GstQovaesSinkBin parent;
  guint rect[4];
  guint rect_given;    /* bit i: rect[i] was set */
  gboolean rect_asked; /* rect_set TRUE was given */
} GstQovaesVideoSink;

typedef struct
{
  GstQovaesSinkBinClass parent_class;
} GstQovaesVideoSinkClass;

/* The display window of qvds, passed on to it as it is set. */
enum
{
  PROP_VIDEO_0,
  PROP_RECT_X,
  PROP_RECT_Y,
  PROP_RECT_WIDTH,
  PROP_RECT_HEIGHT,
  PROP_RECT_SET
};

struct WindowProperty
{
  guint id;
  const char *name;
  const char *nick;
  const char *blurb;
  guint default_value;
};

static constexpr WindowProperty window_properties[] = {
  { PROP_RECT_X, "rect_x", "RECT_X", "Display window x start", 0 },
  { PROP_RECT_Y, "rect_y", "RECT_Y", "Display window y start", 0 },
  { PROP_RECT_WIDTH, "rect_width", "RECT_WIDTH", "Display window width", 1920 },
  { PROP_RECT_HEIGHT, "rect_height", "RECT_HEIGHT", "Display window height",
      1080 },
};

G_DEFINE_TYPE (
    GstQovaesVideoSink, gst_qovaes_video_sink, GST_TYPE_QOVAES_SINK_BIN)

#define GST_QOVAES_VIDEO_SINK(obj) ((GstQovaesVideoSink *) (obj))

/* qvds, with a reference, while the bin has one. */
static GstElement *
current_qvds (GstQovaesSinkBin *bin)
{
  g_mutex_lock (&bin->lock);
  GstElement *qvds
      = bin->element ? GST_ELEMENT (gst_object_ref (bin->element)) : nullptr;
  g_mutex_unlock (&bin->lock);
  return qvds;
}

/* qvds prints each value as it takes it, then "SET!!" for rect_set. */
static void
pass_window_on (GstQovaesVideoSink *self, GstElement *qvds)
{
  GST_OBJECT_LOCK (self);
  guint rect[4], given = self->rect_given;
  gboolean asked = self->rect_asked;
  for (int i = 0; i < 4; i++)
    rect[i] = self->rect[i];
  GST_OBJECT_UNLOCK (self);
  for (int i = 0; i < 4; i++)
    if (given & (1u << i))
      g_object_set (qvds, window_properties[i].name, rect[i], NULL);
  if (asked)
    g_object_set (qvds, "rect_set", TRUE, NULL);
}

static void
gst_qovaes_video_sink_element_ready (GstQovaesSinkBin *bin, GstElement *qvds)
{
  pass_window_on (GST_QOVAES_VIDEO_SINK (bin), qvds);
}

static void
gst_qovaes_video_sink_set_property (
    GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQovaesVideoSink *self = GST_QOVAES_VIDEO_SINK (object);
  if (prop_id < PROP_RECT_X || prop_id > PROP_RECT_SET) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    return;
  }
  GST_OBJECT_LOCK (self);
  if (prop_id == PROP_RECT_SET) {
    self->rect_asked = self->rect_asked || g_value_get_boolean (value);
  } else {
    self->rect[prop_id - PROP_RECT_X] = g_value_get_uint (value);
    self->rect_given |= 1u << (prop_id - PROP_RECT_X);
  }
  GST_OBJECT_UNLOCK (self);
  /* While qvds is there it takes the value at once, as it would alone. */
  GstElement *qvds = current_qvds (GST_QOVAES_SINK_BIN (object));
  if (qvds) {
    g_object_set_property (G_OBJECT (qvds), pspec->name, value);
    gst_object_unref (qvds);
  }
}

static void
gst_qovaes_video_sink_get_property (
    GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQovaesVideoSink *self = GST_QOVAES_VIDEO_SINK (object);
  if (prop_id < PROP_RECT_X || prop_id > PROP_RECT_HEIGHT) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    return;
  }
  GST_OBJECT_LOCK (self);
  g_value_set_uint (value, self->rect[prop_id - PROP_RECT_X]);
  GST_OBJECT_UNLOCK (self);
}

static void
gst_qovaes_video_sink_class_init (GstQovaesVideoSinkClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->set_property = gst_qovaes_video_sink_set_property;
  gobject_class->get_property = gst_qovaes_video_sink_get_property;

  /* Names with underscores, as qvds has them: GLib copies such names. */
  const GParamFlags rw = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_NICK
                                        | G_PARAM_STATIC_BLURB);
  for (const WindowProperty &p : window_properties)
    g_object_class_install_property (gobject_class, p.id,
        g_param_spec_uint (
            p.name, p.nick, p.blurb, 0, G_MAXUINT, p.default_value, rw));
  g_object_class_install_property (gobject_class, PROP_RECT_SET,
      g_param_spec_boolean ("rect_set", "RECT_SET",
          "Set display window (passes rect_x .. rect_height to the player)",
          FALSE,
          (GParamFlags) (G_PARAM_WRITABLE | G_PARAM_STATIC_NICK
                         | G_PARAM_STATIC_BLURB)));

  gst_qovaes_sink_bin_class_setup (GST_QOVAES_SINK_BIN_CLASS (klass),
      "qovaes video sink", "Sink/Video",
      "Plays a compressed video stream on the hardware player through qvds",
      video_sink_caps, "qvds", TRUE, video_forms, G_N_ELEMENTS (video_forms));
  GST_QOVAES_SINK_BIN_CLASS (klass)->element_ready
      = gst_qovaes_video_sink_element_ready;
}

static void
gst_qovaes_video_sink_init (GstQovaesVideoSink *self)
{
  for (int i = 0; i < 4; i++)
    self->rect[i] = window_properties[i].default_value;
  gst_qovaes_sink_bin_setup_instance (GST_QOVAES_SINK_BIN (self));
}

/* ---- qovaesaudiosink ---- */

typedef struct
{
  GstQovaesSinkBin parent;
} GstQovaesAudioSink;

typedef struct
{
  GstQovaesSinkBinClass parent_class;
} GstQovaesAudioSinkClass;

G_DEFINE_TYPE (
    GstQovaesAudioSink, gst_qovaes_audio_sink, GST_TYPE_QOVAES_SINK_BIN)

static void
gst_qovaes_audio_sink_class_init (GstQovaesAudioSinkClass *klass)
{
  gst_qovaes_sink_bin_class_setup (GST_QOVAES_SINK_BIN_CLASS (klass),
      "qovaes audio sink", "Sink/Audio",
      "Plays a compressed audio stream on the hardware player through qads",
      audio_sink_caps, "qads", FALSE, audio_forms, G_N_ELEMENTS (audio_forms));
}

static void
gst_qovaes_audio_sink_init (GstQovaesAudioSink *self)
{
  gst_qovaes_sink_bin_setup_instance (GST_QOVAES_SINK_BIN (self));
}

/* ---- the plugin ---- */

static gboolean
plugin_init (GstPlugin *plugin)
{
  return gst_element_register (plugin, "qovaesvideosink", QOVAES_BINS_RANK,
             gst_qovaes_video_sink_get_type ())
         && gst_element_register (plugin, "qovaesaudiosink", QOVAES_BINS_RANK,
             gst_qovaes_audio_sink_get_type ());
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, qovaesbin,
    "Sink bins that play through qvds and qads, for playbin", plugin_init,
    "0.0.0.0", "Proprietary", GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)

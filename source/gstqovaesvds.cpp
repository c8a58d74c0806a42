/* qovaes
 *
 * qvds hands a compressed video elementary stream to the hardware player,
 * one payload per buffer, with the stream's codec data in front of the
 * first payload, and pushes every buffer on unchanged under nominal raw caps
 * so that the pipeline stays linked.  It also drives the player's lifecycle
 * with its own state, turns the player's failures into ERROR messages, and
 * passes the display window set through its properties to the player.
 *
 * Example launch line:
 *   gst-launch-1.0 filesrc location=clip.h264 ! h264parse !
 *     capssetter join=false caps=video/x-h264-es ! qvds ! fakesink
 */
#include "gstqovaesvds.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <glib/gprintf.h>

#include "qovaespads.h"
#include "qovaesreport.h"
#include "qovaplayer.h"

#define QVDS_SOURCE "../source/gstqovaesvds"

GST_DEBUG_CATEGORY_STATIC (qvds_debug);
#define GST_CAT_DEFAULT qvds_debug

enum
{
  PROP_0,
  PROP_SILENT,
  PROP_DROP_DISP,
  PROP_FREERUN,
  PROP_USLEEP,
  PROP_RECT_X,
  PROP_RECT_Y,
  PROP_RECT_WIDTH,
  PROP_RECT_HEIGHT,
  PROP_RECT_SET
};

/* The video codec of a stream, by structure name. */
struct VideoCodecRow
{
  const char *name;
  EN_QOVAESPLAYER_VIDEO codec;
};

static constexpr VideoCodecRow video_codecs[] = {
  { "video/x-h264-es", E_QOVAESPLAYER_VIDEO_H264 },
  { "video/x-h263-es", E_QOVAESPLAYER_VIDEO_H263 },
  { "video/mpegts-es", E_QOVAESPLAYER_VIDEO_MPEGTS },
};

/* "video/mpeg-es", by "mpegversion". */
struct MpegVersionRow
{
  gint mpegversion;
  EN_QOVAESPLAYER_VIDEO codec;
};

static constexpr MpegVersionRow mpeg_video_codecs[] = {
  { 1, E_QOVAESPLAYER_VIDEO_MPEG1 },
  { 2, E_QOVAESPLAYER_VIDEO_MPEG2 },
  { 4, E_QOVAESPLAYER_VIDEO_MPEG4 },
};

/* What the element does for each notification type, 1 to 11. */
enum class NotifyAction
{
  None,
  SetInitOk,
  PostError
};

struct NotifyRow
{
  int banner_line; /* 0: no banner */
  GstDebugLevel level;
  int log_line; /* 0: no log line */
  const char *log_text;
  NotifyAction action;
  const char *error_text; /* for PostError */
  int done_line;          /* line of "Post message done." */
};

static constexpr NotifyRow notify_rows[] = {
  /* 0 */ { 0, GST_LEVEL_NONE, 0, NULL, NotifyAction::None, NULL, 0 },
  /* 1 */
  { 302, GST_LEVEL_DEBUG, 303, "Get E_NOTIFY_INFO_PLAY_STAR.",
      NotifyAction::None, NULL, 0 },
  /* 2 */
  { 313, GST_LEVEL_INFO, 314, "Get E_NOTIFY_INFO_DECODE_ERROR.",
      NotifyAction::PostError, QOVAES_REPORT_DECODE_ERROR, 322 },
  /* 3 */
  { 328, GST_LEVEL_INFO, 329, "Get E_NOTIFY_INFO_DECODE_DONE.",
      NotifyAction::None, NULL, 0 },
  /* 4 */
  { 346, GST_LEVEL_INFO, 347, "Get E_NOTIFY_INFO_INIT_OK.",
      NotifyAction::SetInitOk, NULL, 0 },
  /* 5 */
  { 452, GST_LEVEL_INFO, 453, "Get E_NOTIFY_INFO_INIT_FAIL.",
      NotifyAction::PostError, QOVAES_REPORT_INIT_FAIL, 461 },
  /* 6 */ { 467, GST_LEVEL_NONE, 0, NULL, NotifyAction::None, NULL, 0 },
  /* 7 */ { 473, GST_LEVEL_NONE, 0, NULL, NotifyAction::None, NULL, 0 },
  /* 8 */ { 479, GST_LEVEL_NONE, 0, NULL, NotifyAction::None, NULL, 0 },
  /* 9 */ { 493, GST_LEVEL_NONE, 0, NULL, NotifyAction::None, NULL, 0 },
  /* 10 */
  { 0, GST_LEVEL_DEBUG, 503, "Get E_NOTIFY_DECODE_BACKWARD_TO_FILE_START.",
      NotifyAction::PostError, QOVAES_REPORT_RESTART, 511 },
  /* 11 */
  { 338, GST_LEVEL_INFO, 339, "Get E_NOTIFY_INFO_PLAYING_OK.",
      NotifyAction::None, NULL, 0 },
};

/* The current video element.  Stored by the state-change thread, read by
 * the player's notification thread.  A weak reference: GLib clears it before
 * the element's last reference goes, under the same lock under which
 * g_weak_ref_get takes a reference, so a notification never reaches a freed
 * element nor takes a reference on one that is being disposed (GLib 2.74's
 * g_object_unref still touches an object revived during its dispose after
 * handing the new reference back, and crashes when that one goes at once). */
static GWeakRef current_qvds;

static GstFlowReturn gst_qvds_sink_event (
    GstPad *pad, GstObject *parent, GstEvent *event);
static gboolean gst_qvds_src_query (
    GstPad *pad, GstObject *parent, GstQuery *query);
static gboolean gst_qvds_src_event (
    GstPad *pad, GstObject *parent, GstEvent *event);
static GstFlowReturn gst_qvds_chain (
    GstPad *pad, GstObject *parent, GstBuffer *buffer);
static GstStateChangeReturn gst_qvds_change_state (
    GstElement *element, GstStateChange transition);
static void gst_qvds_finalize (GObject *object);

static const QovaesPadInfo qvds_pad_info = {
  &qvds_debug,
  QVDS_SOURCE,
  "gst_qvds_sink_event",
  648,
  "gst_qvds_src_query",
  700,
  gst_qvds_set_caps,
};

G_DEFINE_TYPE (Gstqvds, gst_qvds, GST_TYPE_ELEMENT);

static GstCaps *
qvds_sink_caps_new (void)
{
  /* The ES kinds with the common framed-size fields. */
  static const char *const framed_names[] = {
    "video/x-h263-es",
    "video/x-divx-es",
    "video/x-3ivx-es",
    "video/x-xvid-es",
    "video/x-cavs-es",
    "video/x-pn-realvideo-es",
    "video/x-flash-video-es",
  };
  static const char *const sized_names[] = {
    "video/x-wmv-es",
    "video/x-jpeg-es",
  };

  GstCaps *caps = gst_caps_new_empty ();
  gst_caps_append_structure (
      caps, gst_structure_new ("video/mpegts-es", "packetsize", G_TYPE_INT, 188,
                "systemstream", G_TYPE_BOOLEAN, TRUE, NULL));
  gst_caps_append_structure (caps,
      gst_structure_new ("video/mpeg-es", "mpegversion", GST_TYPE_INT_RANGE, 1,
          4, "systemstream", G_TYPE_BOOLEAN, FALSE, NULL));
  gst_caps_append_structure (caps, gst_structure_new_empty ("video/x-h264-es"));
  gst_caps_append_structure (caps, gst_structure_new_empty ("video/x-h263-es"));
  for (const char *name : framed_names)
    gst_caps_append_structure (
        caps, gst_structure_new (name, "framed", G_TYPE_BOOLEAN, TRUE, "width",
                  GST_TYPE_INT_RANGE, 16, 1920, "height", GST_TYPE_INT_RANGE,
                  16, 1088, NULL));
  for (const char *name : sized_names)
    gst_caps_append_structure (
        caps, gst_structure_new (name, "width", GST_TYPE_INT_RANGE, 16, 1920,
                  "height", GST_TYPE_INT_RANGE, 16, 1088, NULL));
  return caps;
}

static void
qvds_add_template (GstElementClass *klass, const char *name,
    GstPadDirection direction, GstCaps *caps)
{
  gst_element_class_add_pad_template (
      klass, gst_pad_template_new (name, direction, GST_PAD_ALWAYS, caps));
  gst_caps_unref (caps);
}

static void
gst_qvds_class_init (GstqvdsClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gst_element_class_set_static_metadata (element_class, "qvds",
      "Codec/Decoder/Video",
      "Hands compressed video elementary streams to the hardware player",
      "Kelto qovaes developers");
  qvds_add_template (element_class, "src", GST_PAD_SRC,
      gst_caps_new_full (qovaes_raw_structure_new ("video/x-raw-yuv"), NULL));
  qvds_add_template (
      element_class, "sink", GST_PAD_SINK, qvds_sink_caps_new ());

  if (qvds_debug == NULL)
    GST_DEBUG_CATEGORY_INIT (qvds_debug, "qvds", 0, "Kelto qovaes vds");

  gobject_class->set_property = gst_qvds_set_property;
  gobject_class->get_property = gst_qvds_get_property;
  gobject_class->finalize = gst_qvds_finalize;

  const GParamFlags rw = (GParamFlags) G_PARAM_READWRITE;
  g_object_class_install_property (gobject_class, PROP_SILENT,
      g_param_spec_boolean (
          "silent", "Silent", "Produce verbose output ?", FALSE, rw));
  g_object_class_install_property (gobject_class, PROP_DROP_DISP,
      g_param_spec_boolean (
          "dropDisp", "dropDisp", "Drop display frame", FALSE, rw));
  g_object_class_install_property (gobject_class, PROP_FREERUN,
      g_param_spec_boolean (
          "freerun", "freerun", "Freerun to display frame", FALSE, rw));
  g_object_class_install_property (gobject_class, PROP_USLEEP,
      g_param_spec_int64 (
          "usleep", "usleep", "usleep for decode_frame", 0, G_MAXINT64, 0, rw));
  g_object_class_install_property (gobject_class, PROP_RECT_X,
      g_param_spec_uint (
          "rect_x", "RECT_X", "Display window x start", 0, G_MAXUINT, 0, rw));
  g_object_class_install_property (gobject_class, PROP_RECT_Y,
      g_param_spec_uint (
          "rect_y", "RECT_Y", "Display window y start", 0, G_MAXUINT, 0, rw));
  g_object_class_install_property (gobject_class, PROP_RECT_WIDTH,
      g_param_spec_uint ("rect_width", "RECT_WIDTH", "Display window width", 0,
          G_MAXUINT, 1920, rw));
  g_object_class_install_property (gobject_class, PROP_RECT_HEIGHT,
      g_param_spec_uint ("rect_height", "RECT_HEIGHT", "Display window height",
          0, G_MAXUINT, 1080, rw));
  g_object_class_install_property (gobject_class, PROP_RECT_SET,
      g_param_spec_boolean ("rect_set", "RECT_SET", "Set display window", FALSE,
          G_PARAM_WRITABLE));

  element_class->change_state = gst_qvds_change_state;
}

static void
gst_qvds_init (Gstqvds *self)
{
  GstElementClass *klass = GST_ELEMENT_GET_CLASS (self);

  self->sinkpad = gst_pad_new_from_template (
      gst_element_class_get_pad_template (klass, "sink"), "sink");
  gst_pad_set_chain_function (
      self->sinkpad, GST_DEBUG_FUNCPTR (gst_qvds_chain));
  gst_pad_set_event_full_function (
      self->sinkpad, GST_DEBUG_FUNCPTR (gst_qvds_sink_event));
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  self->srcpad = gst_pad_new_from_template (
      gst_element_class_get_pad_template (klass, "src"), "src");
  gst_pad_set_query_function (
      self->srcpad, GST_DEBUG_FUNCPTR (gst_qvds_src_query));
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);
  gst_pad_set_event_function (
      self->srcpad, GST_DEBUG_FUNCPTR (gst_qvds_src_event));

  self->session_open = FALSE;
  self->accepted_caps = NULL;
  self->silent = TRUE;
  self->drop_disp = FALSE;
  self->freerun = FALSE;
  self->init_ok.store (FALSE);
  self->codec_data = NULL;
  self->codec_data_size = 0;
  self->flush_starts.store (0);
}

static void
gst_qvds_finalize (GObject *object)
{
  Gstqvds *self = GST_QVDS (object);

  /* Codec data that no payload has carried yet. */
  g_clear_pointer (&self->codec_data, g_free);
  gst_caps_replace (&self->accepted_caps, NULL);
  G_OBJECT_CLASS (gst_qvds_parent_class)->finalize (object);
}

void
gst_qvds_set_property (
    GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  Gstqvds *self = GST_QVDS (object);

  switch (prop_id) {
    case PROP_SILENT:
      self->silent = g_value_get_boolean (value);
      break;
    case PROP_DROP_DISP:
      self->drop_disp = g_value_get_boolean (value);
      break;
    case PROP_FREERUN:
      self->freerun = g_value_get_boolean (value);
      if (self->freerun)
        g_print ("===== QVDS: FREERUN MODE =====\n");
      break;
    case PROP_USLEEP:
      break;
    case PROP_RECT_X:
      self->rect_x = g_value_get_uint (value);
      printf ("X: %lu\n", (unsigned long) self->rect_x);
      break;
    case PROP_RECT_Y:
      self->rect_y = g_value_get_uint (value);
      printf ("Y: %lu\n", (unsigned long) self->rect_y);
      break;
    case PROP_RECT_WIDTH:
      self->rect_width = g_value_get_uint (value);
      printf ("WIDTH: %lu\n", (unsigned long) self->rect_width);
      break;
    case PROP_RECT_HEIGHT:
      self->rect_height = g_value_get_uint (value);
      printf ("Height: %lu\n", (unsigned long) self->rect_height);
      break;
    case PROP_RECT_SET:
      if (g_value_get_boolean (value)) {
        QOVAPlayer_SetDisplayRectangle (
            self->rect_x, self->rect_y, self->rect_width, self->rect_height);
        puts ("SET!!");
      }
      break;
    default:
      qovaes_warn_invalid_property (QVDS_SOURCE ":906", object, prop_id, pspec);
      break;
  }
}

void
gst_qvds_get_property (
    GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  Gstqvds *self = GST_QVDS (object);

  switch (prop_id) {
    case PROP_SILENT:
      g_value_set_boolean (value, self->silent);
      break;
    case PROP_DROP_DISP:
      g_value_set_boolean (value, self->drop_disp);
      break;
    case PROP_FREERUN:
      g_value_set_boolean (value, self->freerun);
      break;
    case PROP_USLEEP:
      g_value_set_int64 (value, 0);
      break;
    case PROP_RECT_X:
      g_value_set_uint (value, self->rect_x);
      break;
    case PROP_RECT_Y:
      g_value_set_uint (value, self->rect_y);
      break;
    case PROP_RECT_WIDTH:
      g_value_set_uint (value, self->rect_width);
      break;
    case PROP_RECT_HEIGHT:
      g_value_set_uint (value, self->rect_height);
      break;
    default:
      qovaes_warn_invalid_property (QVDS_SOURCE ":947", object, prop_id, pspec);
      break;
  }
}

static QovaesElementView
qvds_view_of (Gstqvds *self)
{
  return QovaesElementView{ &self->element, self->sinkpad, self->srcpad,
    &self->flush_starts, &self->session_open, &self->accepted_caps };
}

static QovaesElementView
qvds_view (GstObject *parent)
{
  if (parent == NULL)
    return QovaesElementView{ NULL, NULL, NULL, NULL, NULL, NULL };
  return qvds_view_of (GST_QVDS (parent));
}

static GstFlowReturn
gst_qvds_sink_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  return qovaes_sink_event (qvds_pad_info, qvds_view (parent), pad, event);
}

static gboolean
gst_qvds_src_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  return qovaes_src_query (qvds_pad_info, qvds_view (parent), pad, query);
}

static gboolean
gst_qvds_src_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  (void) pad;
  return qovaes_src_event (qvds_view (parent), event);
}

static EN_QOVAESPLAYER_VIDEO
qvds_select_codec (const GstStructure *s, const char *name)
{
  if (strcmp (name, "video/mpeg-es") == 0) {
    gint mpegversion;
    if (!gst_structure_get_int (s, "mpegversion", &mpegversion))
      return E_QOVAESPLAYER_VIDEO_NONE;
    qovaes_banner_with (QVDS_SOURCE, "gst_qvds_set_caps", 1005,
        "*** mpegversion = " + std::to_string (mpegversion) + "\n");
    for (const MpegVersionRow &row : mpeg_video_codecs)
      if (row.mpegversion == mpegversion)
        return row.codec;
    return E_QOVAESPLAYER_VIDEO_NONE;
  }
  for (const VideoCodecRow &row : video_codecs)
    if (strcmp (row.name, name) == 0)
      return row.codec;
  return E_QOVAESPLAYER_VIDEO_NONE;
}

/* Replaces the held codec data with a copy of the caps' codec_data. */
static void
qvds_take_codec_data (Gstqvds *self, GstBuffer *buffer)
{
  g_clear_pointer (&self->codec_data, g_free);
  self->codec_data_size = 0;

  GstMapInfo map;
  if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    if (map.size > 0 && map.size <= G_MAXUINT32) {
      self->codec_data = (guint8 *) g_memdup2 (map.data, map.size);
      self->codec_data_size = (guint32) map.size;
    }
    gst_buffer_unmap (buffer, &map);
  }

  /* Shows the first bytes of the copy, never more than it holds. */
  std::string bytes;
  for (guint32 i = 0; i < MIN (self->codec_data_size, 5u); i++) {
    char hex[4];
    g_snprintf (
        hex, sizeof hex, i == 0 ? "%02x" : " %02x", self->codec_data[i]);
    bytes += hex;
  }
  g_print ("*** codec_data data = [%s]\n", bytes.c_str ());
  g_print ("*** codec_data len = [%02x]\n", self->codec_data_size);
}

static void
qvds_print_format_data (GstBuffer *buffer)
{
  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
    return;
  /* A buffer without memory maps to no data at all. */
  const char *text = map.size > 0 ? (const char *) map.data : "";
  int length = (int) strnlen (text, MIN (map.size, (gsize) G_MAXINT));
  g_print ("*** format_data = [%.*s]\n", length, text);
  gst_buffer_unmap (buffer, &map);
}

gboolean
gst_qvds_set_caps (GstPad *pad, GstCaps *caps)
{
  GstStructure *s = gst_caps_get_structure (caps, 0);

  gchar *text = gst_structure_to_string (s);
  qovaes_banner_with (QVDS_SOURCE, "gst_qvds_set_caps", 977,
      std::string ("structure string:[") + text + "]");
  g_free (text);

  GstObject *parent = GST_OBJECT_PARENT (pad);
  if (parent == NULL || !GST_IS_QVDS (parent))
    return FALSE;
  Gstqvds *self = GST_QVDS (parent);

  GstCaps *srccaps = qovaes_nominal_caps_new (caps, "video/x-raw-yuv");

  const gchar *name = gst_structure_get_name (s);
  if (name != NULL) {
    qovaes_banner_with (QVDS_SOURCE, "gst_qvds_set_caps", 999,
        std::string ("*** structureName:[") + name + "]");
    QOVAESPlayer_SetVideoCodec (qvds_select_codec (s, name));
  }

  gint fps_n, fps_d;
  if (gst_structure_get_fraction (s, "framerate", &fps_n, &fps_d)) {
    self->fps_n = fps_n;
    self->fps_d = fps_d;
    g_print ("Using framerate %d/%d from incoming caps\n", fps_n, fps_d);
  } else {
    self->fps_n = -1;
    g_print ("Using framerate from codec\n");
  }

  qovaes_print_bitrate (s);

  const GValue *value = gst_structure_get_value (s, "codec_data");
  if (value != NULL && GST_VALUE_HOLDS_BUFFER (value)
      && gst_value_get_buffer (value) != NULL)
    qvds_take_codec_data (self, gst_value_get_buffer (value));

  value = gst_structure_get_value (s, "format");
  if (value != NULL && GST_VALUE_HOLDS_BUFFER (value)
      && gst_value_get_buffer (value) != NULL)
    qvds_print_format_data (gst_value_get_buffer (value));

  if (!qovaes_open_session (
          &self->session_open, self->srcpad, srccaps, "gst_qvds_set_caps"))
    return FALSE;

  /* Give the audio element up to about four seconds to select its codec,
   * so that the media item is created with both streams.  A flush or the
   * pad's deactivation ends the wait early. */
  QovaesElementView view = qvds_view_of (self);
  guint flush_mark = self->flush_starts.load ();
  for (int count = 0; !QOVAESPlayer_GetIsSetAudioCodec () && count < 4;
       count++) {
    if (!qovaes_pause_unless_flushing (view, flush_mark, G_USEC_PER_SEC))
      break;
  }
  QOVAESPlayer_CreateMediaItem ();
  return TRUE;
}

/* The first offer to the player here, the retries after a refusal out of
 * line. */
static inline GstFlowReturn
qvds_offer (Gstqvds *self, const QOVAESPLAYER_DATA_INFO *info)
{
  guint flush_mark = self->flush_starts.load ();
  if (QOVAESPlayer_PushPayload (info) != 0)
    return GST_FLOW_OK;
  return qovaes_offer_payload_again (qvds_view_of (self), flush_mark, info);
}

/* The first payload after caps with codec data: the codec data in front of
 * the buffer's bytes, in one block of its own.  Kept out of the chain
 * function, whose every other buffer goes straight through. */
static G_GNUC_NO_INLINE GstFlowReturn
qvds_chain_with_codec_data (Gstqvds *self, GstBuffer *buffer)
{
  QovaesPayloadMap map;
  GstFlowReturn mapped = qovaes_map_payload (
      &self->element, buffer, self->codec_data_size, "A video payload", &map);
  if (mapped != GST_FLOW_OK)
    return mapped;

  guint8 *combined
      = (guint8 *) g_malloc (self->codec_data_size + map.info.size);
  memcpy (combined, self->codec_data, self->codec_data_size);
  /* A buffer without memory maps to no data at all. */
  if (map.info.size > 0)
    memcpy (combined + self->codec_data_size, map.info.data, map.info.size);
  QOVAESPLAYER_DATA_INFO info;
  info.pData = combined;
  info.u32Size = (guint32) (self->codec_data_size + map.info.size);
  info.u32Pts = qovaes_buffer_time_ms (buffer);
  info.u32Type = QOVAESPLAYER_STREAM_VIDEO;

  GstFlowReturn ret = qvds_offer (self, &info);
  g_free (combined);
  qovaes_unmap_payload (buffer, &map);
  if (ret != GST_FLOW_OK) {
    /* Given up on a flush: the codec data stays for the next payload. */
    gst_buffer_unref (buffer);
    return ret;
  }
  g_clear_pointer (&self->codec_data, g_free);
  gst_pad_push (self->srcpad, buffer);
  return GST_FLOW_OK;
}

static GstFlowReturn
gst_qvds_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  (void) pad;
  if (parent == NULL) {
    gst_buffer_unref (buffer);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  /* The chain function is set on this element's own sink pad only, so its
   * parent is a Gstqvds: a checked cast would cost a type check on every
   * buffer. */
  Gstqvds *self = reinterpret_cast<Gstqvds *> (parent);

  if (!self->session_open) {
    QOVAES_LOG (qvds_debug, GST_LEVEL_DEBUG, QVDS_SOURCE, "gst_qvds_chain",
        1306, self, "input format was not set before data start");
    gst_buffer_unref (buffer);
    return GST_FLOW_NOT_NEGOTIATED;
  }

  /* The first payload after caps with codec data carries it in front. */
  if (G_UNLIKELY (self->codec_data != NULL))
    return qvds_chain_with_codec_data (self, buffer);

  QovaesPayloadMap map;
  GstFlowReturn mapped
      = qovaes_map_payload (&self->element, buffer, 0, "A video payload", &map);
  if (mapped != GST_FLOW_OK)
    return mapped;

  QOVAESPLAYER_DATA_INFO info;
  info.pData = map.info.data;
  info.u32Size = (guint32) map.info.size;
  info.u32Pts = qovaes_buffer_time_ms (buffer);
  info.u32Type = QOVAESPLAYER_STREAM_VIDEO;

  GstFlowReturn ret = qvds_offer (self, &info);
  qovaes_unmap_payload (buffer, &map);
  if (ret != GST_FLOW_OK) {
    gst_buffer_unref (buffer);
    return ret;
  }
  gst_pad_push (self->srcpad, buffer);
  return GST_FLOW_OK;
}

void
qvds_set_current (Gstqvds *self)
{
  g_weak_ref_set (&current_qvds, self);
}

/* The current element with a reference held, or NULL. */
static Gstqvds *
qvds_ref_current (void)
{
  return static_cast<Gstqvds *> (g_weak_ref_get (&current_qvds));
}

/* For identity checks only: the element may be gone once this returns. */
Gstqvds *
qvds_get_current (void)
{
  Gstqvds *self = qvds_ref_current ();
  if (self != NULL)
    gst_object_unref (self);
  return self;
}

static void
qvds_post_error (Gstqvds *self, const char *text, int done_line)
{
  GError *error
      = g_error_new (qovaes_report_domain (), QOVAES_REPORT_CODE, "%s", text);
  gst_element_post_message (GST_ELEMENT (self),
      gst_message_new_error (GST_OBJECT (self), error, text));
  g_error_free (error);
  QOVAES_LOG (qvds_debug, GST_LEVEL_DEBUG, QVDS_SOURCE, "qvds_CbNotifyInfo",
      done_line, self, "Post message done.");
}

gint32
qvds_CbNotifyInfo (gint32 type, void *data)
{
  (void) data;
  Gstqvds *self = qvds_ref_current ();

  QOVAES_LOG (qvds_debug, GST_LEVEL_DEBUG, QVDS_SOURCE, "qvds_CbNotifyInfo",
      293, self, "Notify info type: %d.", type);
  if (self == NULL)
    return FALSE;

  guint32 index = (guint32) type;
  if (index != 0 && index < G_N_ELEMENTS (notify_rows)) {
    const NotifyRow &row = notify_rows[index];
    if (row.banner_line != 0)
      g_printf (
          QOVAES_BANNER_FMT, QVDS_SOURCE, "qvds_CbNotifyInfo", row.banner_line);
    if (row.log_line != 0)
      QOVAES_LOG (qvds_debug, row.level, QVDS_SOURCE, "qvds_CbNotifyInfo",
          row.log_line, self, "%s", row.log_text);
    switch (row.action) {
      case NotifyAction::SetInitOk:
        self->init_ok.store (TRUE);
        break;
      case NotifyAction::PostError:
        qvds_post_error (self, row.error_text, row.done_line);
        break;
      case NotifyAction::None:
        break;
    }
  }

  gst_object_unref (self);
  return TRUE;
}

static void
qvds_change_banner (int line)
{
  g_printf (QOVAES_BANNER_FMT, QVDS_SOURCE, "gst_qvds_change_state", line);
}

/* Waits for the player's initialisation-done notification: polled every
 * 10 ms, for at most 10 seconds.  Returns FALSE on time-out. */
static gboolean
qvds_wait_init_ok (Gstqvds *self)
{
  const guint64 limit = 10 * GST_SECOND;
  GstClockTime start = gst_util_get_timestamp ();
  while (!self->init_ok.load ()) {
    usleep (10000);
    if ((guint64) (gst_util_get_timestamp () - start) >= limit) {
      g_printf ("[%s, %s, %d] ERROR!!!!!!\n", QVDS_SOURCE,
          "GstStateChangeReturn gst_qvds_change_state(GstElement*, "
          "GstStateChange)",
          1367);
      return FALSE;
    }
  }
  return TRUE;
}

static GstStateChangeReturn
gst_qvds_change_state (GstElement *element, GstStateChange transition)
{
  if (element == NULL)
    return GST_STATE_CHANGE_FAILURE;
  Gstqvds *self = GST_QVDS (element);

  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      qvds_change_banner (1326);
      QOVAPlayer_System_Initialize ();
      QOVAPlayer_Initialize ();
      qvds_set_current (self);
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED: {
      qvds_change_banner (1338);
      QOVAPLAYER_IO_CALLBACK_CTX ctx = {};
      ctx.pfnNotifyInfo = qvds_CbNotifyInfo;
      QOVAPlayer_RegisterIoCallback (&ctx);
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
      qvds_change_banner (1358);
      if (!qvds_wait_init_ok (self)) {
        /* Applications learn why a state change failed only from an error
         * message (gst-launch-1.0 waits for ever without one). */
        GST_ELEMENT_ERROR (self, CORE, STATE_CHANGE,
            ("The player did not finish initialising within 10 seconds"),
            ("no initialisation-done notification reached %s",
                GST_ELEMENT_NAME (self)));
        return GST_STATE_CHANGE_FAILURE;
      }
      qvds_change_banner (1372);
      QOVAPlayer_Play ();
      break;
    default:
      break;
  }

  GstStateChangeReturn ret = GST_ELEMENT_CLASS (gst_qvds_parent_class)
                                 ->change_state (element, transition);
  if (ret != GST_STATE_CHANGE_SUCCESS) {
    g_print ("qvds change state fail! %s\n",
        gst_element_state_change_return_get_name (ret));
    return ret;
  }

  switch (transition) {
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      qvds_change_banner (1395);
      QOVAPlayer_Pause ();
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      qovaes_forget_caps (qvds_view_of (self));
      qvds_change_banner (1402);
      QOVAPlayer_Stop ();
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      qvds_change_banner (1409);
      QOVAPlayer_SetVideoMute (TRUE);
      QOVAPlayer_Finalize ();
      break;
    default:
      break;
  }
  return ret;
}

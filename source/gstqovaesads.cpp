/* qovaes
 *
 * qads hands a compressed audio elementary stream (MPEG audio, AAC) to the
 * hardware player, one payload per buffer, and pushes every buffer on
 * unchanged under nominal raw caps so that the pipeline stays linked.  The
 * player's lifecycle belongs to qvds; qads makes no player call when its
 * state changes.
 *
 * Example launch line:
 *   gst-launch-1.0 filesrc location=clip.mp3 ! mpegaudioparse !
 *     capssetter join=false caps=audio/mpeg-es,clock-rate=44100 ! qads !
 *     fakesink
 */
#include "gstqovaesads.h"

#include <string.h>

#include <string>

#include <glib/gprintf.h>

#include "qovaespads.h"
#include "qovaplayer.h"

// A string literal macro, so the compiler joins it with a literal beside it: QADS_SOURCE ":506"
// becomes "../source/gstqovaesads:506". A variable in its place would break those uses.
#define QADS_SOURCE "../source/gstqovaesads"

GST_DEBUG_CATEGORY_STATIC (qads_debug);
#define GST_CAT_DEFAULT qads_debug

// GObject reserves property id 0, so PROP_0 only fills that slot and the installed ids start at 1.
enum
{
  PROP_0,
  PROP_SILENT,
  PROP_DROP_DISP,
  PROP_FREERUN,
  PROP_USLEEP
};

/* The audio codec of "audio/mpeg-es", by "mpegversion". */
struct AudioCodecRow
{
  gint mpegversion;
  EN_QOVAESPLAYER_AUDIO codec;
};

// Searched by qads_select_codec. The versions 1 to 4 are the same range that the sink template
// accepts, so a row added here for another version needs the template widened as well.
static constexpr AudioCodecRow audio_codecs[] = {
  { 1, E_QOVAESPLAYER_AUDIO_MPEG },
  { 2, E_QOVAESPLAYER_AUDIO_MPEG },
  { 3, E_QOVAESPLAYER_AUDIO_MPEG_L3 },
  { 4, E_QOVAESPLAYER_AUDIO_AAC },
};

// Returns a GstFlowReturn rather than a gboolean because it is installed with
// gst_pad_set_event_full_function.
static GstFlowReturn gst_qads_sink_event (
    GstPad *pad, GstObject *parent, GstEvent *event);
static gboolean gst_qads_src_query (
    GstPad *pad, GstObject *parent, GstQuery *query);
static gboolean gst_qads_src_event (
    GstPad *pad, GstObject *parent, GstEvent *event);
static GstFlowReturn gst_qads_chain (
    GstPad *pad, GstObject *parent, GstBuffer *buffer);
static GstStateChangeReturn gst_qads_change_state (
    GstElement *element, GstStateChange transition);
static void gst_qads_finalize (GObject *object);

// What the shared pad helpers need to know about this element, in the field order of
// QovaesPadInfo. The debug category goes in by address because class_init fills it in later than
// this initializer. The last entry is the caps handler, so the sink event helper can reach
// gst_qads_set_caps without knowing this element's type.
static const QovaesPadInfo qads_pad_info = {
  &qads_debug,
  QADS_SOURCE,
  "gst_qads_sink_event",
  289,
  "gst_qads_src_query",
  341,
  gst_qads_set_caps,
};

// Generates gst_qads_get_type, and the gst_qads_parent_class pointer through which finalize and
// change_state chain up.
G_DEFINE_TYPE (Gstqads, gst_qads, GST_TYPE_ELEMENT);

// Takes over the caller's reference to caps, so callers can pass freshly made caps inline.
static void
qads_add_template (GstElementClass *klass, const char *name,
    GstPadDirection direction, GstCaps *caps)
{
  gst_element_class_add_pad_template (
      klass, gst_pad_template_new (name, direction, GST_PAD_ALWAYS, caps));
  // The template holds a reference of its own; this one is the caller's, and would leak if kept.
  gst_caps_unref (caps);
}

static void
gst_qads_class_init (GstqadsClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gst_element_class_set_static_metadata (element_class, "qads",
      "Codec/Decoder/Audio",
      "Hands compressed audio elementary streams to the hardware player",
      "Kelto qovaes developers");
  qads_add_template (element_class, "src", GST_PAD_SRC,
      gst_caps_new_full (qovaes_raw_structure_new ("audio/x-raw-int"), NULL));
  qads_add_template (element_class, "sink", GST_PAD_SINK,
      gst_caps_new_simple (
          "audio/mpeg-es", "mpegversion", GST_TYPE_INT_RANGE, 1, 4, NULL));

  // Skips the registration when the category already exists.
  if (qads_debug == NULL)
    GST_DEBUG_CATEGORY_INIT (qads_debug, "qads", 0, "Kelto qovaes vds");

  gobject_class->set_property = gst_qads_set_property;
  gobject_class->get_property = gst_qads_get_property;
  gobject_class->finalize = gst_qads_finalize;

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

  element_class->change_state = gst_qads_change_state;
}

static void
gst_qads_init (Gstqads *self)
{
  GstElementClass *klass = GST_ELEMENT_GET_CLASS (self);

  self->sinkpad = gst_pad_new_from_template (
      gst_element_class_get_pad_template (klass, "sink"), "sink");
  gst_pad_set_chain_function (
      self->sinkpad, GST_DEBUG_FUNCPTR (gst_qads_chain));
  gst_pad_set_event_full_function (
      self->sinkpad, GST_DEBUG_FUNCPTR (gst_qads_sink_event));
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  self->srcpad = gst_pad_new_from_template (
      gst_element_class_get_pad_template (klass, "src"), "src");
  gst_pad_set_query_function (
      self->srcpad, GST_DEBUG_FUNCPTR (gst_qads_src_query));
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);
  gst_pad_set_event_function (
      self->srcpad, GST_DEBUG_FUNCPTR (gst_qads_src_event));

  // Until gst_qads_set_caps has opened the session, the chain function refuses buffers.
  self->session_open = FALSE;
  self->accepted_caps = NULL;
  self->silent = TRUE;
  self->drop_disp = FALSE;
  self->freerun = FALSE;
  // GObject hands out zeroed memory and runs no C++ constructor, so the counter gets its start
  // value by an explicit store.
  self->flush_starts.store (0);
}

static void
gst_qads_finalize (GObject *object)
{
  Gstqads *self = GST_QADS (object);

  // Drops the reference if caps are held and does nothing when the field is already NULL.
  gst_caps_replace (&self->accepted_caps, NULL);
  // Chained up last, since the parent's finalize ends the object's life and self must not be
  // touched after it.
  G_OBJECT_CLASS (gst_qads_parent_class)->finalize (object);
}

void
gst_qads_set_property (
    GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  Gstqads *self = GST_QADS (object);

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
        g_print ("===== QADS: FREERUN MODE =====\n");
      break;
    // Accepted but not stored: after setting usleep to 500, reading it back still gives 0.
    case PROP_USLEEP:
      break;
    default:
      qovaes_warn_invalid_property (QADS_SOURCE ":506", object, prop_id, pspec);
      break;
  }
}

void
gst_qads_get_property (
    GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  Gstqads *self = GST_QADS (object);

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
    default:
      qovaes_warn_invalid_property (QADS_SOURCE ":535", object, prop_id, pspec);
      break;
  }
}

// The view carries the addresses of the element's fields, not copies, so what a helper writes
// through it changes the element itself. It must not outlive the element.
static QovaesElementView
qads_view_of (Gstqads *self)
{
  return QovaesElementView{ &self->element, self->sinkpad, self->srcpad,
    &self->flush_starts, &self->session_open, &self->accepted_caps };
}

static QovaesElementView
qads_view (GstObject *parent)
{
  // A pad can be without a parent, for instance once it is taken off its element. The helpers then
  // get a view of null pointers, as there is no element whose fields could be addressed.
  if (parent == NULL)
    return QovaesElementView{ NULL, NULL, NULL, NULL, NULL, NULL };
  return qads_view_of (GST_QADS (parent));
}

static GstFlowReturn
gst_qads_sink_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  return qovaes_sink_event (qads_pad_info, qads_view (parent), pad, event);
}

static gboolean
gst_qads_src_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  return qovaes_src_query (qads_pad_info, qads_view (parent), pad, query);
}

static gboolean
gst_qads_src_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  (void) pad;
  return qovaes_src_event (qads_view (parent), event);
}

// Maps the caps to a player codec: "audio/mpeg-es" with mpegversion 3 gives MPEG_L3, with 4 gives
// AAC. Another name, a missing version or one not in the table gives NONE. The name is tested
// first, so mpegversion is read only after gst_structure_get_int has filled it.
static EN_QOVAESPLAYER_AUDIO
qads_select_codec (const GstStructure *s, const char *name)
{
  gint mpegversion;
  if (strcmp (name, "audio/mpeg-es") != 0
      || !gst_structure_get_int (s, "mpegversion", &mpegversion))
    return E_QOVAESPLAYER_AUDIO_NONE;
  qovaes_banner_with (QADS_SOURCE, "gst_qads_set_caps", 590,
      "*** mpegversion = " + std::to_string (mpegversion) + "\n");
  for (const AudioCodecRow &row : audio_codecs)
    if (row.mpegversion == mpegversion)
      return row.codec;
  return E_QOVAESPLAYER_AUDIO_NONE;
}

// Handles new sink caps: the player is told the codec and the sample rate first, and only then is
// the session opened, whose result is returned.
gboolean
gst_qads_set_caps (GstPad *pad, GstCaps *caps)
{
  // Borrowed from caps, so it is not freed here and is valid only as long as caps is.
  GstStructure *s = gst_caps_get_structure (caps, 0);

  g_printf (QOVAES_BANNER_FMT, QADS_SOURCE, "gst_qads_set_caps", 560);
  gchar *text = gst_structure_to_string (s);
  qovaes_banner_with (QADS_SOURCE, "gst_qads_set_caps", 562,
      std::string ("structure string:[") + text + "]");
  // The banner's std::string has its own copy of the text by now.
  g_free (text);

  // Read without taking a reference. The type check matters because this function is exported and
  // can be called with a pad of another element.
  GstObject *parent = GST_OBJECT_PARENT (pad);
  if (parent == NULL || !GST_IS_QADS (parent))
    return FALSE;
  Gstqads *self = GST_QADS (parent);

  // Made after the last early return, so no path leaves with these caps unhandled.
  GstCaps *srccaps = qovaes_nominal_caps_new (caps, "audio/x-raw-int");

  const gchar *name = gst_structure_get_name (s);
  if (name != NULL) {
    qovaes_banner_with (QADS_SOURCE, "gst_qads_set_caps", 584,
        std::string ("*** structureName:[") + name + "]");
    QOVAESPlayer_SetAudioCodec (qads_select_codec (s, name));
    gint rate;
    // The player gets a rate call in either case: 44100 for clock-rate=44100, and 0 when the field
    // is absent or not an integer, so an earlier stream's rate is not left standing.
    if (!gst_structure_get_int (s, "clock-rate", &rate))
      rate = 0;
    QOVAESPlayer_SetAudioSampleRate (rate);
  }

  qovaes_print_bitrate (s);

  return qovaes_open_session (
      &self->session_open, self->srcpad, srccaps, "gst_qads_set_caps");
}

static GstFlowReturn
gst_qads_chain (GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  (void) pad;
  // The chain function owns the buffer it is given, so a refusal has to release it.
  if (parent == NULL) {
    gst_buffer_unref (buffer);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  /* The chain function is set on this element's own sink pad only, so its
   * parent is a Gstqads: a checked cast would cost a type check on every
   * buffer. */
  Gstqads *self = reinterpret_cast<Gstqads *> (parent);

  if (!self->session_open) {
    QOVAES_LOG (qads_debug, GST_LEVEL_DEBUG, QADS_SOURCE, "gst_qads_chain", 698,
        self, "input format was not set before data start");
    gst_buffer_unref (buffer);
    return GST_FLOW_NOT_NEGOTIATED;
  }

  QovaesPayloadMap map;
  GstFlowReturn mapped = qovaes_map_payload (
      &self->element, buffer, 0, "An audio payload", &map);
  if (mapped != GST_FLOW_OK)
    return mapped;

  QOVAESPLAYER_DATA_INFO info;
  // Points into the mapped buffer without a copy, so the mapping has to last through the first
  // offer and the retries.
  info.pData = map.info.data;
  info.u32Size = (guint32) map.info.size;
  info.u32Pts = qovaes_buffer_time_ms (buffer);
  info.u32Type = QOVAESPLAYER_STREAM_AUDIO;

  /* The first offer here, the retries after a refusal out of line. */
  guint flush_mark = self->flush_starts.load ();
  // A nonzero return means the player took the payload. flush_mark was read before this first
  // offer, so a flush that starts during it already makes the counter differ from the mark handed
  // to the retries.
  GstFlowReturn ret = QOVAESPlayer_PushPayload (&info) != 0
                          ? GST_FLOW_OK
                          : qovaes_offer_payload_again (
                              qads_view_of (self), flush_mark, &info);
  // Must come before the push, which gives the buffer away, and before the unref on failure.
  qovaes_unmap_payload (buffer, &map);
  if (ret != GST_FLOW_OK) {
    gst_buffer_unref (buffer);
    return ret;
  }

  // Takes ownership of the buffer, so no unref follows. Its result is not returned upstream: an
  // unlinked source pad, for example, does not stop the flow of payloads to the player.
  gst_pad_push (self->srcpad, buffer);
  return GST_FLOW_OK;
}

static GstStateChangeReturn
gst_qads_change_state (GstElement *element, GstStateChange transition)
{
  // The parent goes first: on PAUSED to READY it deactivates the pads, which ends the streaming
  // thread's work. Only then may accepted_caps be touched from here, as the field is otherwise
  // that thread's own.
  GstStateChangeReturn ret = GST_ELEMENT_CLASS (gst_qads_parent_class)
                                 ->change_state (element, transition);
  if (ret != GST_STATE_CHANGE_SUCCESS)
    g_print ("qads change state fail! %s\n",
        gst_element_state_change_return_get_name (ret));
  else if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    qovaes_forget_caps (qads_view_of ((Gstqads *) element));
  return ret;
}

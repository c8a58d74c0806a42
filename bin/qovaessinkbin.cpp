/* qovaesbin
 *
 * The shared part of qovaesvideosink and qovaesaudiosink: a bin whose sink
 * pad takes a stream as demuxers and parsers give it, and plays it through
 * qvds or qads.  Inside:
 *
 *   ghost sink pad -> [chain for the stream] -> qvds|qads -> fakesink
 *
 * The fakesink is made with the bin and stays: it keeps the pipeline's time
 * ("sync") and prerolls, so that the bin behaves as any sink (asynchronous
 * preroll, position and latency answers, EOS).  The first caps of a stream
 * make qvds or qads (qvds initialises the player) and the chain in front (a
 * parser, a caps filter, capssetter to the element's ES caps); the element
 * joins the data path when the chain gives its first caps, and until then
 * the chain leads to the fakesink.  A later caps event of another codec
 * makes the chain again.  A stream that ends before any caps goes straight
 * to the fakesink and makes nothing: no player is initialised for it, and
 * the pipeline is not held up.  Going down to READY removes what the
 * stream made, so that the next stream starts afresh.
 *
 * Example launch line:
 *   gst-launch-1.0 playbin uri=file:///clip.mp4 \
 *     video-sink=qovaesvideosink audio-sink=qovaesaudiosink
 */
#include "qovaessinkbin.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gst/pbutils/missing-plugins.h>

#include "qovaesreport.h"

GST_DEBUG_CATEGORY_STATIC (qovaes_sink_bin_debug);
#define GST_CAT_DEFAULT qovaes_sink_bin_debug

enum
{
  PROP_0,
  PROP_SYNC,
  PROP_MAX_ERRORS,
  PROP_STATS
};

#define DEFAULT_SYNC TRUE
#define DEFAULT_MAX_ERRORS -1

G_DEFINE_ABSTRACT_TYPE (GstQovaesSinkBin, gst_qovaes_sink_bin, GST_TYPE_BIN)

static void gst_qovaes_sink_bin_finalize (GObject *object);
static void gst_qovaes_sink_bin_set_property (
    GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
static void gst_qovaes_sink_bin_get_property (
    GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);
static gboolean gst_qovaes_sink_bin_sink_event (
    GstPad *pad, GstObject *parent, GstEvent *event);
static gboolean gst_qovaes_sink_bin_sink_query (
    GstPad *pad, GstObject *parent, GstQuery *query);
static void set_undecided (GstQovaesSinkBin *self, bool undecided);
static GstStateChangeReturn gst_qovaes_sink_bin_change_state (
    GstElement *element, GstStateChange transition);
static void gst_qovaes_sink_bin_handle_message (GstBin *bin, GstMessage *msg);

/* lock held, or no other thread yet. */
static void
reset_stats (GstQovaesSinkBin *self)
{
  gst_segment_init (&self->out_segment, GST_FORMAT_TIME);
  self->payloads = self->bytes = 0;
  self->last_end = GST_CLOCK_TIME_NONE;
  self->first_payload_time = 0;
  self->clock_rate = 0;
  self->decode_errors = 0;
  self->consecutive_errors = 0;
  self->key_since_error = FALSE;
}

static void
gst_qovaes_sink_bin_class_init (GstQovaesSinkBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  GST_DEBUG_CATEGORY_INIT (
      qovaes_sink_bin_debug, "qovaesbin", 0, "qovaes sink bins for playbin");

  gobject_class->finalize = gst_qovaes_sink_bin_finalize;
  gobject_class->set_property = gst_qovaes_sink_bin_set_property;
  gobject_class->get_property = gst_qovaes_sink_bin_get_property;

  g_object_class_install_property (gobject_class, PROP_SYNC,
      g_param_spec_boolean ("sync", "Sync",
          "Keep to the pipeline's clock (FALSE: as fast as the player takes "
          "the stream)",
          DEFAULT_SYNC,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_MAX_ERRORS,
      g_param_spec_int ("max-errors", "Max errors",
          "Consecutive decoding errors of the player passed on as warnings "
          "before the next one is an error (-1: never an error, 0: each one "
          "is)",
          -1, G_MAXINT, DEFAULT_MAX_ERRORS,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_STATS,
      g_param_spec_boxed ("stats", "Statistics",
          "What the player took: payloads, bytes, last-end, "
          "first-payload-time, clock-rate, decode-errors",
          GST_TYPE_STRUCTURE,
          (GParamFlags) (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  element_class->change_state
      = GST_DEBUG_FUNCPTR (gst_qovaes_sink_bin_change_state);
  GST_BIN_CLASS (klass)->handle_message
      = GST_DEBUG_FUNCPTR (gst_qovaes_sink_bin_handle_message);
}

/* The bin's top-level parent (the bin itself when it has none), with a
 * reference. */
static GstObject *
top_of (GstObject *object)
{
  GstObject *top = GST_OBJECT (gst_object_ref (object));
  GstObject *parent;
  while ((parent = gst_object_get_parent (top))) {
    gst_object_unref (top);
    top = parent;
  }
  return top;
}

/* A decoding error of the player: TRUE when it is passed on as a warning,
 * FALSE when max-errors consecutive ones have gone before it.  Errors are
 * consecutive while the element passes on no key frame between them: the
 * player reports failures only, and its decoder starts afresh at a key
 * frame, so what fails before the next one follows from the same loss. */
static gboolean
decode_error_is_warning (GstQovaesSinkBin *self)
{
  g_mutex_lock (&self->lock);
  self->decode_errors++;
  if (self->key_since_error)
    self->consecutive_errors = 0;
  self->key_since_error = FALSE;
  self->consecutive_errors++;
  gboolean warning = self->max_errors < 0
                     || self->consecutive_errors <= guint (self->max_errors);
  g_mutex_unlock (&self->lock);
  return warning;
}

/* The player's own reports (qvds's ERROR messages in its domain:
 * Decode-error, Init-fail, Re-start) come from the player's thread at any
 * time and say nothing about a state change.  A decoding error reaches the
 * application as a WARNING with the same error and texts, as GStreamer's
 * decoders report theirs, unless max-errors says it is one too many.  The
 * others, and that one, go straight to the application's bus, past the
 * bins above: every bin an ERROR passes ends the state change under way in
 * it, so one report during preroll would leave playbin failed half-way to
 * PLAYING. */
static void
gst_qovaes_sink_bin_handle_message (GstBin *bin, GstMessage *msg)
{
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (bin);
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (msg, &err, &debug);
    const bool from_player = qovaes_report_is (err, nullptr);
    GstMessage *warning = nullptr;
    if (qovaes_report_is (err, QOVAES_REPORT_DECODE_ERROR)
        && decode_error_is_warning (self))
      warning = gst_message_new_warning (GST_MESSAGE_SRC (msg), err, debug);
    g_clear_error (&err);
    g_free (debug);
    if (warning) {
      gst_message_unref (msg);
      msg = warning;
    } else if (from_player) {
      GstObject *top = top_of (GST_OBJECT (bin));
      GstBus *bus = gst_element_get_bus (GST_ELEMENT (top));
      gst_object_unref (top);
      if (bus) {
        gst_bus_post (bus, msg);
        gst_object_unref (bus);
        return;
      }
    }
  }
  GST_BIN_CLASS (gst_qovaes_sink_bin_parent_class)->handle_message (bin, msg);
}

void
gst_qovaes_sink_bin_class_setup (GstQovaesSinkBinClass *klass,
    const char *longname, const char *klass_name, const char *description,
    const char *sink_caps, const char *element_factory, gboolean drives_player,
    const QovaesStreamForm *forms, gsize n_forms)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  gst_element_class_set_static_metadata (element_class, longname, klass_name,
      description, "Kelto qovaes developers");
  GstCaps *caps = gst_caps_from_string (sink_caps);
  gst_element_class_add_pad_template (element_class,
      gst_pad_template_new ("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_caps_unref (caps);
  klass->element_factory = element_factory;
  klass->drives_player = drives_player;
  klass->forms = forms;
  klass->n_forms = n_forms;
}

static void
gst_qovaes_sink_bin_init (GstQovaesSinkBin *self)
{
  g_mutex_init (&self->lock);
  self->max_errors = DEFAULT_MAX_ERRORS;
  reset_stats (self);
}

/* GObject runs the base's init with the base's class: what the subclass
 * chose is known only once the subclass's init runs. */
void
gst_qovaes_sink_bin_setup_instance (GstQovaesSinkBin *self)
{
  GstQovaesSinkBinClass *klass = GST_QOVAES_SINK_BIN_GET_CLASS (self);
  self->sinkpad = gst_ghost_pad_new_no_target_from_template ("sink",
      gst_element_class_get_pad_template (GST_ELEMENT_CLASS (klass), "sink"));
  gst_pad_set_event_function (
      self->sinkpad, GST_DEBUG_FUNCPTR (gst_qovaes_sink_bin_sink_event));
  gst_pad_set_query_function (
      self->sinkpad, GST_DEBUG_FUNCPTR (gst_qovaes_sink_bin_sink_query));
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  /* At init no bus is there for a missing-plugin message; the change to
   * READY posts the error. */
  self->sink = gst_element_factory_make ("fakesink", "sink");
  if (self->sink) {
    g_object_set (self->sink, "sync", DEFAULT_SYNC, NULL);
    gst_bin_add (GST_BIN (self), self->sink);
  }
}

static void
gst_qovaes_sink_bin_finalize (GObject *object)
{
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (object);
  set_undecided (self, false);
  g_mutex_clear (&self->lock);
  G_OBJECT_CLASS (gst_qovaes_sink_bin_parent_class)->finalize (object);
}

static void
gst_qovaes_sink_bin_set_property (
    GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (object);
  switch (prop_id) {
    case PROP_SYNC:
      if (self->sink)
        g_object_set_property (G_OBJECT (self->sink), "sync", value);
      break;
    case PROP_MAX_ERRORS:
      g_mutex_lock (&self->lock);
      self->max_errors = g_value_get_int (value);
      g_mutex_unlock (&self->lock);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_qovaes_sink_bin_get_property (
    GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (object);
  switch (prop_id) {
    case PROP_SYNC:
      if (self->sink)
        g_object_get_property (G_OBJECT (self->sink), "sync", value);
      else
        g_value_set_boolean (value, DEFAULT_SYNC);
      break;
    case PROP_MAX_ERRORS:
      g_mutex_lock (&self->lock);
      g_value_set_int (value, self->max_errors);
      g_mutex_unlock (&self->lock);
      break;
    case PROP_STATS: {
      g_mutex_lock (&self->lock);
      GstStructure *s = gst_structure_new ("qovaes-sink-stats", "payloads",
          G_TYPE_UINT64, self->payloads, "bytes", G_TYPE_UINT64, self->bytes,
          "last-end", G_TYPE_UINT64, guint64 (self->last_end),
          "first-payload-time", G_TYPE_INT64, self->first_payload_time,
          "clock-rate", G_TYPE_INT, self->clock_rate, "decode-errors",
          G_TYPE_UINT64, self->decode_errors, NULL);
      g_mutex_unlock (&self->lock);
      g_value_take_boxed (value, s);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

/* ---- the order of the player's set-up across the two bins ---- */

/* The player forgets the audio codec at Initialize, which qvds calls on its
 * way to READY, and qvds's caps handling then waits for the audio codec,
 * asking once a second.  So in a pipeline with both bins, qads selects the
 * codec after qvds has initialised the player, and qvds gets its caps after
 * qads has selected the codec:
 * - a video bin is undecided from its way to PAUSED until it has made qvds
 *   (at its first caps), an audio bin until qads has taken its caps;
 *   either is decided once its stream ends before that, or it goes down;
 * - an audio bin holds its first caps while a video bin of the same
 *   pipeline is undecided, and a video bin holds the first caps out of its
 *   chain (on their way to qvds) while an audio bin is undecided;
 * - the audio bin's hold lasts at most as long as qvds would wait for the
 *   codec (without it the codec would be lost); the video bin's at most a
 *   second, one of qvds's own queries (if the sound never comes, qvds's
 *   wait follows); both end at a flush or a shutdown. */
namespace {
std::mutex order_lock;
std::condition_variable order_changed;
std::vector<GstQovaesSinkBin *> undecided;
constexpr auto kAudioHold = std::chrono::seconds (4);
constexpr auto kVideoHold = std::chrono::seconds (1);
} // namespace

static gboolean
drives_player (GstQovaesSinkBin *self)
{
  return GST_QOVAES_SINK_BIN_GET_CLASS (self)->drives_player;
}

static void
set_undecided (GstQovaesSinkBin *self, bool is_undecided)
{
  std::lock_guard<std::mutex> lk (order_lock);
  auto it = std::find (undecided.begin (), undecided.end (), self);
  if (is_undecided && it == undecided.end ())
    undecided.push_back (self);
  else if (!is_undecided && it != undecided.end ())
    undecided.erase (it);
  order_changed.notify_all ();
}

static void
wake_order_wait (GstQovaesSinkBin *self, bool stop)
{
  std::lock_guard<std::mutex> lk (order_lock);
  self->stop_order_wait = stop;
  order_changed.notify_all ();
}

/* Streaming thread: holds while a bin of the other kind in the same
 * pipeline is undecided. */
static void
wait_for_other_bins (GstQovaesSinkBin *self)
{
  GstObject *top = top_of (GST_OBJECT (self));
  const gboolean video = drives_player (self);
  auto pending = [self, top, video] {
    if (self->stop_order_wait)
      return false;
    for (GstQovaesSinkBin *other : undecided) {
      if (drives_player (other) == video)
        continue;
      GstObject *other_top = top_of (GST_OBJECT (other));
      gst_object_unref (other_top);
      if (other_top == top)
        return true;
    }
    return false;
  };
  std::unique_lock<std::mutex> lk (order_lock);
  if (pending ()) {
    GST_DEBUG_OBJECT (
        self, "waiting for the %s bin", video ? "audio" : "video");
    if (!order_changed.wait_for (
            lk, video ? kVideoHold : kAudioHold, [&] { return !pending (); }))
      GST_INFO_OBJECT (self, "the %s bin did not get ready in time; going on",
          video ? "audio" : "video");
  }
  lk.unlock ();
  gst_object_unref (top);
}

/* qads has taken its caps: the audio codec is selected. */
static GstPadProbeReturn
audio_decided (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) != GST_EVENT_CAPS)
    return GST_PAD_PROBE_OK;
  set_undecided (GST_QOVAES_SINK_BIN (data), false);
  return GST_PAD_PROBE_REMOVE;
}

/* ---- what a stream makes inside ---- */

const QovaesStreamForm *
gst_qovaes_sink_bin_find_form (
    GstQovaesSinkBinClass *klass, const GstCaps *caps)
{
  if (!caps || gst_caps_is_empty (caps) || gst_caps_is_any (caps))
    return nullptr;
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  for (gsize i = 0; i < klass->n_forms; i++) {
    const QovaesStreamForm &f = klass->forms[i];
    if (!gst_structure_has_name (s, f.caps_name))
      continue;
    if (f.version_field) {
      int v;
      if (!gst_structure_get_int (s, f.version_field, &v) || v < f.version_min
          || v > f.version_max)
        continue;
    }
    return &f;
  }
  return nullptr;
}

static void
post_missing (GstQovaesSinkBin *self, const char *factory, const char *needed)
{
  gst_element_post_message (GST_ELEMENT (self),
      gst_missing_element_message_new (GST_ELEMENT (self), factory));
  GST_ELEMENT_ERROR (self, CORE, MISSING_PLUGIN,
      ("GStreamer has no element \"%s\", which %s needs: is its plugin "
       "installed?",
          factory, needed),
      (nullptr));
}

static GstElement *
make_setter (const char *caps)
{
  GstElement *setter = gst_element_factory_make ("capssetter", nullptr);
  if (!setter)
    return nullptr;
  GstCaps *c = gst_caps_from_string (caps);
  g_object_set (setter, "join", FALSE, "caps", c, NULL);
  gst_caps_unref (c);
  return setter;
}

/* The state a child made now is brought to: the bin's, or the one it is
 * on its way to. */
static GstState
state_for_new_child (GstQovaesSinkBin *self)
{
  GST_OBJECT_LOCK (self);
  GstState state = GST_STATE_NEXT (self) != GST_STATE_VOID_PENDING
                       ? GST_STATE_NEXT (self)
                       : GST_STATE (self);
  GST_OBJECT_UNLOCK (self);
  return state;
}

/* The ES caps of each new stream caps, with "clock-rate" from its "rate",
 * set on capssetter before capssetter sees those caps. */
static GstPadProbeReturn
update_es_caps (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) != GST_EVENT_CAPS)
    return GST_PAD_PROBE_OK;
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (data);
  GstCaps *caps;
  gst_event_parse_caps (event, &caps);
  int rate = 0;
  gst_structure_get_int (gst_caps_get_structure (caps, 0), "rate", &rate);
  /* The form cannot change under this probe: the chain is remade only on
   * this same streaming thread, once this setter is gone. */
  std::string text = self->form->es_caps;
  if (rate > 0)
    text += ",clock-rate=" + std::to_string (rate);
  GstCaps *es = gst_caps_from_string (text.c_str ());
  g_object_set (self->es_setter, "caps", es, NULL);
  gst_caps_unref (es);
  return GST_PAD_PROBE_OK;
}

/* lock held.  The ghost pad loses its target first, so that nothing
 * reaches the elements being removed. */
static void
remove_chain (GstQovaesSinkBin *self)
{
  gst_ghost_pad_set_target (GST_GHOST_PAD (self->sinkpad), nullptr);
  if (!self->form)
    return;
  GST_DEBUG_OBJECT (self, "removing the chain for %s", self->form->caps_name);
  for (guint i = 0; i < self->chain_len; i++) {
    gst_element_set_state (self->chain[i], GST_STATE_NULL);
    gst_bin_remove (GST_BIN (self), self->chain[i]);
    self->chain[i] = nullptr;
  }
  self->chain_len = 0;
  self->es_setter = nullptr;
  self->form = nullptr;
}

/* lock held.  Removes the chain and the element: qvds finalises the player
 * on its way down. */
static void
remove_inside (GstQovaesSinkBin *self)
{
  remove_chain (self);
  if (!self->element)
    return;
  gst_element_set_state (self->element, GST_STATE_NULL);
  gst_bin_remove (GST_BIN (self), self->element);
  self->element = nullptr;
  self->element_linked = FALSE;
}

/* A bin that is PLAYING when its element is made (a stream whose caps came
 * after the rest had started) takes the element to PLAYING once the caps
 * are through, from a thread of GStreamer's: qvds waits there for the
 * player. */
static void
play_element_later (GstQovaesSinkBin *self)
{
  GST_OBJECT_LOCK (self);
  gboolean playing = GST_STATE (self) == GST_STATE_PLAYING
                     && GST_STATE_PENDING (self) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK (self);
  g_mutex_lock (&self->lock);
  gboolean behind = self->element && playing
                    && GST_STATE (self->element) < GST_STATE_PLAYING;
  g_mutex_unlock (&self->lock);
  if (!behind)
    return;
  gst_element_call_async (
      GST_ELEMENT (self),
      [] (GstElement *bin, gpointer) {
        gst_bin_sync_children_states (GST_BIN (bin));
      },
      nullptr, nullptr);
}

/* The element's src pad: what it passes on is what the player took (the
 * elements push a buffer on once PushPayload has accepted it). */
static GstPadProbeReturn
count_passed_on (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (data);
  g_mutex_lock (&self->lock);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
    self->payloads++;
    self->bytes += gst_buffer_get_size (b);
    if (!self->first_payload_time)
      self->first_payload_time = g_get_monotonic_time ();
    if (!GST_BUFFER_FLAG_IS_SET (b, GST_BUFFER_FLAG_DELTA_UNIT))
      self->key_since_error = TRUE;
    /* Where playback got to: the end of the latest payload. */
    GstClockTime t = GST_BUFFER_PTS (b);
    if (!GST_CLOCK_TIME_IS_VALID (t))
      t = GST_BUFFER_DTS (b);
    if (GST_CLOCK_TIME_IS_VALID (t) && GST_BUFFER_DURATION_IS_VALID (b))
      t += GST_BUFFER_DURATION (b);
    t = gst_segment_to_stream_time (&self->out_segment, GST_FORMAT_TIME, t);
    if (GST_CLOCK_TIME_IS_VALID (t))
      self->last_end = t;
  } else {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    GstCaps *caps;
    switch (GST_EVENT_TYPE (event)) {
      case GST_EVENT_SEGMENT:
        gst_event_copy_segment (event, &self->out_segment);
        break;
      case GST_EVENT_CAPS:
        gst_event_parse_caps (event, &caps);
        gst_structure_get_int (
            gst_caps_get_structure (caps, 0), "clock-rate", &self->clock_rate);
        break;
      case GST_EVENT_FLUSH_STOP:
        /* A seek: the stream starts afresh. */
        self->consecutive_errors = 0;
        break;
      default:
        break;
    }
  }
  g_mutex_unlock (&self->lock);
  return GST_PAD_PROBE_OK;
}

/* lock held.  Makes qvds or qads as soon as the bin's first caps say that
 * its stream exists: qvds initialises the player on its way to READY, which
 * must come before qads selects the audio codec (the player forgets the
 * codec at Initialize, and qvds waits for it).  The element stays out of the
 * bin's state changes, and out of the data path, until the chain gives its
 * first caps (element_joins). */
static gboolean
make_element (GstQovaesSinkBin *self)
{
  GstQovaesSinkBinClass *klass = GST_QOVAES_SINK_BIN_GET_CLASS (self);
  GstElement *e = gst_element_factory_make (klass->element_factory, nullptr);
  if (!e) {
    post_missing (self, klass->element_factory, GST_ELEMENT_NAME (self));
    return FALSE;
  }
  gst_element_set_locked_state (e, TRUE);
  gst_bin_add (GST_BIN (self), e);
  self->element = e;
  self->element_linked = FALSE;
  /* Never beyond PAUSED here: qvds's PAUSED to PLAYING waits for the
   * player's INIT_OK, which comes only after the caps this thread is about
   * to hand it; a bin that is PLAYING already takes it there later
   * (play_element_later). */
  if (gst_element_set_state (
          e, MIN (state_for_new_child (self), GST_STATE_PAUSED))
      == GST_STATE_CHANGE_FAILURE) {
    GST_ELEMENT_ERROR (self, CORE, STATE_CHANGE,
        ("%s did not start", klass->element_factory), (nullptr));
    return FALSE;
  }
  GstPad *src = gst_element_get_static_pad (e, "src");
  gst_pad_add_probe (src,
      GstPadProbeType (GST_PAD_PROBE_TYPE_BUFFER
                       | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                       | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      count_passed_on, self, nullptr);
  if (!klass->drives_player)
    gst_pad_add_probe (
        src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, audio_decided, self, nullptr);
  gst_object_unref (src);
  if (klass->element_ready)
    klass->element_ready (self, e);
  return TRUE;
}

/* lock held.  Puts the element between the chain and the fakesink, and
 * lets it follow the bin's state again. */
static gboolean
element_joins (GstQovaesSinkBin *self)
{
  GstPad *sink_pad = gst_element_get_static_pad (self->sink, "sink");
  GstPad *upstream = gst_pad_get_peer (sink_pad);
  if (upstream) {
    gst_pad_unlink (upstream, sink_pad);
    gst_object_unref (upstream);
  }
  gst_object_unref (sink_pad);
  if (!gst_element_link (self->element, self->sink)
      || !gst_element_link (self->es_setter, self->element)) {
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
        ("Could not link %s inside %s",
            GST_QOVAES_SINK_BIN_GET_CLASS (self)->element_factory,
            GST_ELEMENT_NAME (self)),
        (nullptr));
    return FALSE;
  }
  self->element_linked = TRUE;
  gst_element_set_locked_state (self->element, FALSE);
  return TRUE;
}

/* The first caps that come out of the chain: the stream has really begun.
 * Until then (a parser that never finds its stream's headers in damaged
 * data) the chain leads to the fakesink, which GAP and EOS still preroll or
 * end, and qvds is never asked to PLAYING, where it would wait for a player
 * initialisation that nothing will bring. */
static GstPadProbeReturn
join_on_caps (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) != GST_EVENT_CAPS)
    return GST_PAD_PROBE_OK;
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (data);
  if (drives_player (self))
    wait_for_other_bins (self);
  g_mutex_lock (&self->lock);
  gboolean joined = self->element_linked || element_joins (self);
  g_mutex_unlock (&self->lock);
  if (!joined)
    return GST_PAD_PROBE_DROP;
  play_element_later (self);
  return GST_PAD_PROBE_REMOVE;
}

/* lock held.  Builds the chain for form in front of the element and points
 * the ghost pad at it. */
static gboolean
build_chain (GstQovaesSinkBin *self, const QovaesStreamForm *form)
{
  GstElement *made[QOVAES_SINK_BIN_MAX_CHAIN];
  guint n = 0;
  const char *missing = nullptr;
  auto add = [&] (GstElement *e, const char *factory) {
    if (!e && !missing)
      missing = factory;
    made[n++] = e;
  };
  if (form->rename)
    add (make_setter (form->rename), "capssetter");
  if (form->preparser)
    add (gst_element_factory_make (form->preparser, nullptr), form->preparser);
  add (gst_element_factory_make (form->parser, nullptr), form->parser);
  if (form->filter) {
    GstElement *filter = gst_element_factory_make ("capsfilter", nullptr);
    if (filter) {
      GstCaps *c = gst_caps_from_string (form->filter);
      g_object_set (filter, "caps", c, NULL);
      gst_caps_unref (c);
    }
    add (filter, "capsfilter");
  }
  add (make_setter (form->es_caps), "capssetter");

  if (missing) {
    for (guint i = 0; i < n; i++)
      if (made[i])
        gst_object_unref (gst_object_ref_sink (made[i]));
    std::string needed = std::string ("a ") + form->caps_name + " stream";
    post_missing (self, missing, needed.c_str ());
    return FALSE;
  }

  for (guint i = 0; i < n; i++) {
    gst_bin_add (GST_BIN (self), made[i]);
    self->chain[i] = made[i];
  }
  self->chain_len = n;
  self->es_setter = made[n - 1];
  self->form = form;

  gboolean linked = TRUE;
  for (guint i = 0; i + 1 < n && linked; i++)
    linked = gst_element_link (made[i], made[i + 1]);
  if (linked)
    linked = gst_element_link (
        self->es_setter, self->element_linked ? self->element : self->sink);
  if (!linked) {
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
        ("Could not link the elements for a %s stream", form->caps_name),
        (nullptr));
    remove_chain (self);
    return FALSE;
  }

  if (!self->element_linked) {
    GstPad *setter_src = gst_element_get_static_pad (self->es_setter, "src");
    gst_pad_add_probe (setter_src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        join_on_caps, self, nullptr);
    gst_object_unref (setter_src);
  }

  if (form->clock_rate) {
    GstPad *setter_sink = gst_element_get_static_pad (self->es_setter, "sink");
    gst_pad_add_probe (setter_sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        update_es_caps, self, nullptr);
    gst_object_unref (setter_sink);
  }

  /* Downstream first, so that no element pushes into one not ready. */
  GstState state = state_for_new_child (self);
  for (guint i = n; i-- > 0;)
    gst_element_set_state (made[i], state);

  GstPad *first = gst_element_get_static_pad (made[0], "sink");
  gst_ghost_pad_set_target (GST_GHOST_PAD (self->sinkpad), first);
  gst_object_unref (first);
  GST_DEBUG_OBJECT (self, "chain for %s: %s", form->caps_name, form->parser);
  return TRUE;
}

/* Streaming thread, lock held: a stream the player does not take, decoded
 * by playbin (VP8 video, PCM or AC-3 sound), is left out: it goes to the
 * fakesink, which keeps its time and ends it, with one warning. */
static void
leave_out (GstQovaesSinkBin *self, GstCaps *caps)
{
  GstPad *target = gst_ghost_pad_get_target (GST_GHOST_PAD (self->sinkpad));
  GstPad *sink_pad = gst_element_get_static_pad (self->sink, "sink");
  gboolean already = target == sink_pad && !self->element;
  if (target)
    gst_object_unref (target);
  if (!already) {
    gchar *text = gst_caps_to_string (caps);
    GST_ELEMENT_WARNING (self, STREAM, CODEC_NOT_FOUND,
        ("The player takes no such stream; %s leaves it out: %s",
            GST_ELEMENT_NAME (self), text),
        (nullptr));
    g_free (text);
    remove_inside (self);
    gst_ghost_pad_set_target (GST_GHOST_PAD (self->sinkpad), sink_pad);
  }
  gst_object_unref (sink_pad);
  set_undecided (self, false);
}

/* Streaming thread: the element and the chain for these caps, made unless
 * the current chain already takes the stream (its parser then sees the new
 * caps). */
static gboolean
prepare_for_caps (GstQovaesSinkBin *self, GstCaps *caps)
{
  GstQovaesSinkBinClass *klass = GST_QOVAES_SINK_BIN_GET_CLASS (self);
  const QovaesStreamForm *form = gst_qovaes_sink_bin_find_form (klass, caps);
  if (!form) {
    g_mutex_lock (&self->lock);
    leave_out (self, caps);
    g_mutex_unlock (&self->lock);
    return TRUE;
  }
  if (!klass->drives_player && !self->element)
    wait_for_other_bins (self);
  g_mutex_lock (&self->lock);
  gboolean ok = TRUE;
  if (form != self->form) {
    remove_chain (self);
    ok = self->element || make_element (self);
    /* qvds has initialised the player: the audio bin may go on. */
    if (klass->drives_player)
      set_undecided (self, false);
    ok = ok && build_chain (self, form);
  }
  g_mutex_unlock (&self->lock);
  return ok;
}

/* lock held.  With nothing made yet, the ghost pad leads straight to the
 * fakesink: events that come before any caps (EOS, GAP) still preroll it,
 * or end the stream. */
static void
target_sink_unless_made (GstQovaesSinkBin *self)
{
  if (self->form)
    return;
  GstPad *current = gst_ghost_pad_get_target (GST_GHOST_PAD (self->sinkpad));
  if (current) {
    gst_object_unref (current);
    return;
  }
  GstPad *pad = gst_element_get_static_pad (self->sink, "sink");
  gst_ghost_pad_set_target (GST_GHOST_PAD (self->sinkpad), pad);
  gst_object_unref (pad);
}

/* ---- pad functions ---- */

static gboolean
gst_qovaes_sink_bin_sink_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (parent);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS: {
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      if (!prepare_for_caps (self, caps)) {
        gst_event_unref (event);
        return FALSE;
      }
      break;
    }
    case GST_EVENT_EOS:
    case GST_EVENT_GAP:
      g_mutex_lock (&self->lock);
      target_sink_unless_made (self);
      /* A stream that ends before its element has its caps decides
       * nothing more (a GAP only says that no data is there for now). */
      if (GST_EVENT_TYPE (event) == GST_EVENT_EOS)
        set_undecided (self, false);
      g_mutex_unlock (&self->lock);
      break;
    case GST_EVENT_FLUSH_START:
      wake_order_wait (self, true);
      break;
    case GST_EVENT_FLUSH_STOP:
      wake_order_wait (self, false);
      break;
    default:
      break;
  }
  return gst_pad_event_default (pad, parent, event);
}

static gboolean
gst_qovaes_sink_bin_sink_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_CAPS: {
      /* Every stream the bin takes, whatever its chain takes now: a new
       * stream may be another codec. */
      GstCaps *filter, *result;
      gst_query_parse_caps (query, &filter);
      GstCaps *templ = gst_pad_get_pad_template_caps (pad);
      if (filter) {
        result
            = gst_caps_intersect_full (filter, templ, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref (templ);
      } else {
        result = templ;
      }
      gst_query_set_caps_result (query, result);
      gst_caps_unref (result);
      return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS: {
      GstCaps *caps;
      gst_query_parse_accept_caps (query, &caps);
      GstCaps *templ = gst_pad_get_pad_template_caps (pad);
      gboolean ok = gst_caps_can_intersect (caps, templ);
      gst_caps_unref (templ);
      gst_query_set_accept_caps_result (query, ok);
      return TRUE;
    }
    default:
      return gst_pad_query_default (pad, parent, query);
  }
}

static GstStateChangeReturn
gst_qovaes_sink_bin_change_state (
    GstElement *element, GstStateChange transition)
{
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (element);
  GstQovaesSinkBinClass *klass = GST_QOVAES_SINK_BIN_GET_CLASS (self);

  /* Say at once when the bin could never play, rather than at the first
   * caps. */
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    GstElementFactory *f = gst_element_factory_find (klass->element_factory);
    if (f)
      gst_object_unref (f);
    const char *missing = !f            ? klass->element_factory
                          : !self->sink ? "fakesink"
                                        : nullptr;
    if (missing) {
      post_missing (self, missing, GST_ELEMENT_NAME (self));
      return GST_STATE_CHANGE_FAILURE;
    }
  }

  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    wake_order_wait (self, false);
    set_undecided (self, true);
  } else if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    /* Before the sink pad's deactivation, which waits for its thread. */
    wake_order_wait (self, true);
    set_undecided (self, false);
  }

  GstStateChangeReturn ret
      = GST_ELEMENT_CLASS (gst_qovaes_sink_bin_parent_class)
            ->change_state (element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) {
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
      set_undecided (self, false);
    return ret;
  }

  /* Each new stream (the next file) starts with nothing made.  The sink
   * pad is deactivated by now, so no streaming thread is in here. */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    g_mutex_lock (&self->lock);
    remove_inside (self);
    reset_stats (self);
    g_mutex_unlock (&self->lock);
  }
  return ret;
}

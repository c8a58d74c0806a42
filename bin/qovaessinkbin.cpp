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
 * Parts of their own: the forms of the streams and their chains
 * (streamform), the order of the player's set-up across the bins of a
 * pipeline (playerorder), what the player took and reported (sinkstats).
 *
 * Example launch line:
 *   gst-launch-1.0 playbin uri=file:///clip.mp4 \
 *     video-sink=qovaesvideosink audio-sink=qovaesaudiosink
 */
#include "qovaessinkbin.h"

#include <string>

#include "playerorder.h"

GST_DEBUG_CATEGORY_STATIC (qovaes_sink_bin_debug);
#define GST_CAT_DEFAULT qovaes_sink_bin_debug

enum
{
  PROP_0,
  PROP_SYNC,
  PROP_MAX_ERRORS /* then "stats" and "presentation-delay" */
};

#define DEFAULT_SYNC TRUE

G_DEFINE_ABSTRACT_TYPE (GstQovaesSinkBin, gst_qovaes_sink_bin, GST_TYPE_BIN)

static gboolean gst_qovaes_sink_bin_sink_event (
    GstPad *pad, GstObject *parent, GstEvent *event);
static gboolean gst_qovaes_sink_bin_sink_query (
    GstPad *pad, GstObject *parent, GstQuery *query);
static GstStateChangeReturn gst_qovaes_sink_bin_change_state (
    GstElement *element, GstStateChange transition);

static void
gst_qovaes_sink_bin_handle_message (GstBin *bin, GstMessage *msg)
{
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR)
    msg = GST_QOVAES_SINK_BIN (bin)->stats.route (bin, msg);
  if (msg)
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
  self->stats.lock = &self->lock;
  self->stats.max_errors = -1;
  self->stats.presentation_delay = QOVAES_DEFAULT_PRESENTATION_DELAY;
  self->stats.reset ();
}

/* Points the ghost pad at the fakesink: until a stream makes anything, what
 * comes goes there (EOS and GAP preroll it, or end the stream).  No child's
 * pad is then left unlinked, which gst-launch-1.0 and
 * gst_parse_bin_from_description() would ghost as a second "sink" pad of a
 * bin given as a sink's description. */
static void
target_sink (GstQovaesSinkBin *self)
{
  GstPad *pad = gst_element_get_static_pad (self->sink, "sink");
  gst_ghost_pad_set_target (GST_GHOST_PAD (self->sinkpad), pad);
  gst_object_unref (pad);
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
    self->stats.hold_eos (self->sink);
    target_sink (self);
  }
}

static void
gst_qovaes_sink_bin_finalize (GObject *object)
{
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (object);
  player_order_forget (GST_OBJECT (self));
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
    default:
      if (!self->stats.set_property (prop_id, PROP_MAX_ERRORS, value))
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
    default:
      if (!self->stats.get_property (prop_id, PROP_MAX_ERRORS, value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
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
  QovaesSinkStats::install_properties (gobject_class, PROP_MAX_ERRORS);

  element_class->change_state
      = GST_DEBUG_FUNCPTR (gst_qovaes_sink_bin_change_state);
  GST_BIN_CLASS (klass)->handle_message
      = GST_DEBUG_FUNCPTR (gst_qovaes_sink_bin_handle_message);
}

/* ---- the order of the player's set-up across the two bins ---- */

static gboolean
drives_player (GstQovaesSinkBin *self)
{
  return GST_QOVAES_SINK_BIN_GET_CLASS (self)->drives_player;
}

static void
set_undecided (GstQovaesSinkBin *self, bool undecided)
{
  player_order_set_undecided (
      GST_OBJECT (self), drives_player (self), undecided);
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

/* The ES caps for each new caps of the parser, set on capssetter before
 * capssetter sees those caps. */
static GstPadProbeReturn
update_es_caps (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) != GST_EVENT_CAPS)
    return GST_PAD_PROBE_OK;
  GstQovaesSinkBin *self = GST_QOVAES_SINK_BIN (data);
  GstCaps *caps;
  gst_event_parse_caps (event, &caps);
  /* The form cannot change under this probe: the chain is remade only on
   * this same streaming thread, once this setter is gone. */
  GstCaps *es = qovaes_stream_form_es_caps (self->form, caps);
  g_object_set (self->es_setter, "caps", es, NULL);
  gst_caps_unref (es);
  return GST_PAD_PROBE_OK;
}

/* Locked first, so that no state change of the bin's takes it up again. */
static void
leave_bin (GstQovaesSinkBin *self, GstElement *child)
{
  gst_element_set_locked_state (child, TRUE);
  gst_element_set_state (child, GST_STATE_NULL);
  gst_bin_remove (GST_BIN (self), child);
}

/* lock held.  The ghost pad loses its target first, so that nothing
 * reaches the elements being removed. */
static void
remove_chain (GstQovaesSinkBin *self)
{
  gst_ghost_pad_set_target (GST_GHOST_PAD (self->sinkpad), nullptr);
  self->left_out = FALSE;
  if (!self->form)
    return;
  GST_DEBUG_OBJECT (self, "removing the chain for %s", self->form->caps_name);
  for (guint i = 0; i < self->chain_len; i++) {
    leave_bin (self, self->chain[i]);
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
  if (self->element)
    leave_bin (self, self->element);
  self->element = nullptr;
  self->element_linked = FALSE;
}

/* A bin that is PLAYING, or on its way from PAUSED to PLAYING, when its
 * element joins (a stream whose caps came after the rest had started, or
 * during the bin's own change to PLAYING, which has passed the element over
 * while it was locked) takes the element to PLAYING once the caps are
 * through, from a thread of GStreamer's: qvds waits there for the player.
 * The bin's change to PLAYING asks again once it is done. */
static void
play_element_later (GstQovaesSinkBin *self)
{
  GST_OBJECT_LOCK (self);
  const GstState state = GST_STATE (self);
  gboolean playing = state == GST_STATE_PLAYING
                         ? GST_STATE_PENDING (self) == GST_STATE_VOID_PENDING
                         : state == GST_STATE_PAUSED
                               && GST_STATE_NEXT (self) == GST_STATE_PLAYING;
  GST_OBJECT_UNLOCK (self);
  g_mutex_lock (&self->lock);
  gboolean behind = self->element && self->element_linked && playing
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
    qovaes_post_missing (
        GST_ELEMENT (self), klass->element_factory, GST_ELEMENT_NAME (self));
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
  self->stats.watch (e);
  if (!klass->drives_player) {
    GstPad *src = gst_element_get_static_pad (e, "src");
    gst_pad_add_probe (
        src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, audio_decided, self, nullptr);
    gst_object_unref (src);
  }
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
    player_order_wait (GST_OBJECT (self), drives_player (self));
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
  GstElement *made[QOVAES_STREAM_FORM_MAX_CHAIN];
  const char *missing;
  guint n = qovaes_stream_form_make (form, made, &missing);
  if (!n) {
    std::string needed = std::string ("a ") + form->caps_name + " stream";
    qovaes_post_missing (GST_ELEMENT (self), missing, needed.c_str ());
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

  GstPad *setter_sink = gst_element_get_static_pad (self->es_setter, "sink");
  gst_pad_add_probe (setter_sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      update_es_caps, self, nullptr);
  gst_object_unref (setter_sink);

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
  GstPad *sink_pad = gst_element_get_static_pad (self->sink, "sink");
  if (!self->left_out) {
    gchar *text = gst_caps_to_string (caps);
    GST_ELEMENT_WARNING (self, STREAM, CODEC_NOT_FOUND,
        ("The player takes no such stream; %s leaves it out: %s",
            GST_ELEMENT_NAME (self), text),
        (nullptr));
    g_free (text);
    remove_inside (self);
    self->left_out = TRUE;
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
  const QovaesStreamForm *form
      = qovaes_stream_form_find (klass->forms, klass->n_forms, caps);
  if (!form) {
    g_mutex_lock (&self->lock);
    leave_out (self, caps);
    g_mutex_unlock (&self->lock);
    return TRUE;
  }
  if (!klass->drives_player && !self->element)
    player_order_wait (GST_OBJECT (self), drives_player (self));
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
  if (current)
    gst_object_unref (current);
  else
    target_sink (self);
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
      player_order_stop_waits (GST_OBJECT (self), true);
      break;
    case GST_EVENT_FLUSH_STOP:
      player_order_stop_waits (GST_OBJECT (self), false);
      break;
    default:
      break;
  }
  return gst_pad_event_default (pad, parent, event);
}

static gboolean
gst_qovaes_sink_bin_sink_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  return qovaes_stream_form_answer_query (pad, query)
         || gst_pad_query_default (pad, parent, query);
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
      qovaes_post_missing (
          GST_ELEMENT (self), missing, GST_ELEMENT_NAME (self));
      return GST_STATE_CHANGE_FAILURE;
    }
  }

  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    player_order_stop_waits (GST_OBJECT (self), false);
    set_undecided (self, true);
  } else if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    /* Before the sink pad's deactivation, which waits for its thread. */
    player_order_stop_waits (GST_OBJECT (self), true);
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
    target_sink (self);
    self->stats.reset ();
    g_mutex_unlock (&self->lock);
  } else if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    play_element_later (self);
  }
  return ret;
}

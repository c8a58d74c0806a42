/* qovaes fuzz targets: shared set-up, the element under test, and builders
 * of buffers and caps from the input. */
#include "fuzz_common.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "gstqovaesads.h"
#include "gstqovaesvds.h"
#include "qovaplayer.h"
#include "qovasim.h"

/* Set while the target itself calls GStreamer's parser on the input: what
 * it says about the text is not the elements' doing. */
static bool parsing;

// Installed as GLib's default handler, so it gets the messages of each log domain that has no
// handler of its own. Warnings are printed and the run goes on; a critical or an error ends the
// process.
static void
abort_on_critical (const gchar *domain, GLogLevelFlags level,
    const gchar *message, gpointer data)
{
  if (parsing)
    return;
  // Print before the abort, so that the message stands in the output next to the crash.
  g_log_default_handler (domain, level, message, data);
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
    abort ();
}

// The order matters: gst_init reads the registry and plugin path variables, so they are set before
// it, and the player model is set up before a target makes its first element.
void
fuzz_init (int *argc, char ***argv)
{
  /* No system plugins: nothing but the elements under test. */
  g_setenv ("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
  g_setenv ("GST_PLUGIN_PATH_1_0", "", TRUE);
  // Work on the registry stays in this process instead of going to a helper process.
  g_setenv ("GST_REGISTRY_FORK", "no", TRUE);
  g_setenv ("GST_REGISTRY_UPDATE", "no", TRUE);
  gst_init (argc, argv);
  /* abort (), not GLib's breakpoint trap: libFuzzer keeps the input of an
   * abort. */
  g_log_set_default_handler (abort_on_critical, NULL);
  // The variable only has to exist; even an empty value keeps the console. Stderr is left alone,
  // so libFuzzer's reports and the criticals still show.
  if (g_getenv ("QOVAES_FUZZ_CONSOLE") == NULL) {
    int null = open ("/dev/null", O_WRONLY);
    dup2 (null, STDOUT_FILENO);
    close (null);
  }
  // Read, change one field, write back: the model's other settings keep their values.
  qovasim::Settings s = qovasim::settings ();
  s.decode = false;
  qovasim::set_settings (s);
  /* Kept until the player's next Initialize, which no target calls. */
  QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
}

/* ---- the peer of the src pad ---- */

static GstFlowReturn
peer_chain (GstPad *, GstObject *, GstBuffer *buffer)
{
  // A chain function owns the buffer it is given, so it has to drop it.
  gst_buffer_unref (buffer);
  return GST_FLOW_OK;
}

// Takes CAPS events like any other. A refusing peer refuses through its accept-caps answer, which
// GStreamer asks for before it passes a CAPS event on to this function.
static gboolean
peer_event (GstPad *, GstObject *, GstEvent *event)
{
  gst_event_unref (event);
  return TRUE;
}

static gboolean
peer_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  if (GST_QUERY_TYPE (query) == GST_QUERY_ACCEPT_CAPS) {
    gboolean accepts
        = GPOINTER_TO_INT (g_object_get_data (G_OBJECT (pad), "accepts"));
    // The verdict travels inside the query. The TRUE returned below only says that the query was
    // answered, also when the caps are refused.
    gst_query_set_accept_caps_result (query, accepts);
    return TRUE;
  }
  return gst_pad_query_default (pad, parent, query);
}

// The element is in no pipeline and its state is not changed here, so the pads are activated by
// hand. The peer is linked before the first event, so that it sees the stream from its start.
FuzzElement::FuzzElement (bool is_video, Peer kind) : video (is_video)
{
  element = GST_ELEMENT (
      g_object_new (video ? GST_TYPE_QVDS : GST_TYPE_QADS, NULL));
  // A new element has a floating reference; sinking it makes it ours, and the destructor gives it
  // back.
  gst_object_ref_sink (element);
  sinkpad = gst_element_get_static_pad (element, "sink");
  srcpad = gst_element_get_static_pad (element, "src");
  gst_object_unref (sinkpad); /* the element holds them */
  gst_object_unref (srcpad);
  if (kind != Peer::None) {
    peer = gst_pad_new ("peer", GST_PAD_SINK);
    g_object_set_data (
        G_OBJECT (peer), "accepts", GINT_TO_POINTER (kind == Peer::Accepts));
    gst_pad_set_chain_function (peer, peer_chain);
    gst_pad_set_event_function (peer, peer_event);
    gst_pad_set_query_function (peer, peer_query);
    gst_pad_set_active (peer, TRUE);
    gst_pad_link (srcpad, peer);
  }
  gst_pad_set_active (srcpad, TRUE);
  gst_pad_set_active (sinkpad, TRUE);
  // Stream-start has to come before caps, segment and buffers, so it is sent here and the targets
  // begin with caps or a segment.
  gst_pad_send_event (sinkpad, gst_event_new_stream_start ("fuzz"));
}

// Stops the pads first, then unlinks while both ends still exist. The element goes last, since
// sinkpad and srcpad are borrowed from it.
FuzzElement::~FuzzElement ()
{
  gst_pad_set_active (sinkpad, FALSE);
  gst_pad_set_active (srcpad, FALSE);
  if (peer) {
    gst_pad_unlink (srcpad, peer);
    gst_pad_set_active (peer, FALSE);
    gst_object_unref (peer);
  }
  gst_object_unref (element);
}

// Calls the element's function directly, without a CAPS event, so caps outside the pad template
// get there too. The caller keeps its reference to caps.
gboolean
FuzzElement::set_caps (GstCaps *caps)
{
  return video ? gst_qvds_set_caps (sinkpad, caps)
               : gst_qads_set_caps (sinkpad, caps);
}

// Takes over the buffer, whatever the result. It goes through GStreamer's own pad checks, so after
// an EOS, for example, it may not get to the element.
GstFlowReturn
FuzzElement::chain (GstBuffer *buffer)
{
  return gst_pad_chain (sinkpad, buffer);
}

gboolean
FuzzElement::sink_event (GstEvent *event)
{
  return gst_pad_send_event (sinkpad, event);
}

// An event sent to a src pad travels upstream, so only upstream events such as QoS belong here.
// The event is taken over.
gboolean
FuzzElement::src_event (GstEvent *event)
{
  return gst_pad_send_event (srcpad, event);
}

// Unlike an event, the query stays the caller's, who reads the answer from it and unrefs it.
gboolean
FuzzElement::src_query (GstQuery *query)
{
  return gst_pad_query (srcpad, query);
}

/* ---- buffers ---- */

static GstClockTime
fuzz_time (FuzzedDataProvider &in)
{
  return in.ConsumeBool () ? GST_CLOCK_TIME_NONE
                           : in.ConsumeIntegral<guint64> ();
}

GstBuffer *
fuzz_buffer (FuzzedDataProvider &in, size_t max_size)
{
  // A short input gives fewer bytes than asked for, so the code below goes by bytes.size (), not
  // by size.
  size_t size = in.ConsumeIntegralInRange<size_t> (0, max_size);
  std::vector<guint8> bytes = in.ConsumeBytes<guint8> (size);
  GstBuffer *buffer = gst_buffer_new ();
  /* One block, or up to four; an empty buffer may have none at all. */
  unsigned pieces
      = in.ConsumeIntegralInRange<unsigned> (bytes.empty () ? 0 : 1, 4);
  size_t at = 0;
  for (unsigned i = 0; i < pieces; i++) {
    // The last piece takes what is left, so the pieces always add up to the whole. With 10 bytes
    // in 3 pieces, draws of 4 and 6 leave a last block of 0 bytes: empty blocks are wanted too.
    size_t n = i + 1 == pieces
                   ? bytes.size () - at
                   : in.ConsumeIntegralInRange<size_t> (0, bytes.size () - at);
    GstMemory *memory = gst_allocator_alloc (NULL, n, NULL);
    GstMapInfo map;
    if (n > 0 && gst_memory_map (memory, &map, GST_MAP_WRITE)) {
      memcpy (map.data, bytes.data () + at, n);
      gst_memory_unmap (memory, &map);
    }
    gst_buffer_append_memory (buffer, memory);
    at += n;
  }
  GST_BUFFER_PTS (buffer) = fuzz_time (in);
  GST_BUFFER_DTS (buffer) = fuzz_time (in);
  GST_BUFFER_DURATION (buffer) = fuzz_time (in);
  GST_BUFFER_OFFSET (buffer) = in.ConsumeIntegral<guint64> ();
  // Multiplying by the first flag value free for buffers shifts the 16 random bits past the mini
  // object's own flags, which must not change: 1 becomes 0x10, 0xffff becomes 0xffff0.
  GST_BUFFER_FLAG_SET (buffer,
      (guint) in.ConsumeIntegral<guint16> () * GST_MINI_OBJECT_FLAG_LAST);
  return buffer;
}

/* ---- caps ---- */

static const char *const known_names[] = {
  /* qvds's sink template */
  "video/mpegts-es",
  "video/mpeg-es",
  "video/x-h264-es",
  "video/x-h263-es",
  "video/x-divx-es",
  "video/x-3ivx-es",
  "video/x-xvid-es",
  "video/x-cavs-es",
  "video/x-pn-realvideo-es",
  "video/x-flash-video-es",
  "video/x-wmv-es",
  "video/x-jpeg-es",
  /* qads's sink template */
  "audio/mpeg-es",
  /* the src templates, and what a parser gives before capssetter */
  "video/x-raw-yuv",
  "audio/x-raw-int",
  "video/x-h264",
  "audio/mpeg",
  /* near misses */
  "video/x-h264-ES",
  "video/mpeg-es ",
  "audio/mpeg-e",
  "video/",
};

// Only names: fuzz_value picks the type independently, so codec_data may well hold an integer.
static const char *const known_fields[] = {
  "mpegversion",
  "clock-rate",
  "bitrate",
  "framerate",
  "codec_data",
  "format",
  "width",
  "height",
  "systemstream",
  "packetsize",
  "framed",
  "ext",
  "stream-format",
  "layer",
  "rate",
  "channels",
};

std::string
fuzz_structure_name (FuzzedDataProvider &in)
{
  if (in.ConsumeBool ())
    return known_names[in.ConsumeIntegralInRange<size_t> (
        0, G_N_ELEMENTS (known_names) - 1)];
  return in.ConsumeRandomLengthString (64);
}

static GstBuffer *
fuzz_bytes_buffer (FuzzedDataProvider &in, size_t max_size)
{
  /* A plain buffer of the bytes: codec data and format data as caps carry
   * them. */
  size_t size = in.ConsumeIntegralInRange<size_t> (0, max_size);
  std::vector<guint8> bytes = in.ConsumeBytes<guint8> (size);
  if (bytes.empty ()) /* no memory at all, or an empty block */
    return in.ConsumeBool () ? gst_buffer_new ()
                             : gst_buffer_new_allocate (NULL, 0, NULL);
  return gst_buffer_new_memdup (bytes.data (), bytes.size ());
}

static void fuzz_value (FuzzedDataProvider &in, GValue *v, int depth);

// Setting a field by quark replaces an earlier one of the same name, so the structure may end up
// with fewer fields than were drawn.
static GstStructure *
fuzz_structure (FuzzedDataProvider &in, const std::string &name, int depth)
{
  // Made from a quark, without the name check of gst_structure_new_empty, so that odd names get in
  // as well.
  GstStructure *s
      = gst_structure_new_id_empty (g_quark_from_string (name.c_str ()));
  unsigned fields = in.ConsumeIntegralInRange<unsigned> (0, depth ? 3 : 10);
  for (unsigned i = 0; i < fields && in.remaining_bytes () > 0; i++) {
    std::string field = in.ConsumeBool ()
                            ? known_fields[in.ConsumeIntegralInRange<size_t> (
                                0, G_N_ELEMENTS (known_fields) - 1)]
                            : in.ConsumeRandomLengthString (16);
    if (field.empty ())
      field = "x";
    GValue v = G_VALUE_INIT;
    fuzz_value (in, &v, depth);
    // The structure takes over what v holds, so v is not unset here.
    gst_structure_id_take_value (s, g_quark_from_string (field.c_str ()), &v);
  }
  return s;
}

// Expects v zero-initialised. Once the input runs out, each draw gives its lowest value, so case 0
// stores the int 0 and the value is still valid.
static void
fuzz_value (FuzzedDataProvider &in, GValue *v, int depth)
{
  // Cases 11 and 12 nest a structure and are open at depths 0 and 1 only. A structure at depth 2
  // draws from 0 to 10, so the recursion ends after three levels.
  switch (in.ConsumeIntegralInRange (0, depth < 2 ? 12 : 10)) {
    case 0:
      g_value_init (v, G_TYPE_INT);
      g_value_set_int (v, in.ConsumeIntegral<gint> ());
      break;
    case 1:
      g_value_init (v, G_TYPE_UINT);
      g_value_set_uint (v, in.ConsumeIntegral<guint> ());
      break;
    case 2:
      g_value_init (v, G_TYPE_INT64);
      g_value_set_int64 (v, in.ConsumeIntegral<gint64> ());
      break;
    case 3:
      g_value_init (v, G_TYPE_UINT64);
      g_value_set_uint64 (v, in.ConsumeIntegral<guint64> ());
      break;
    case 4:
      g_value_init (v, G_TYPE_DOUBLE);
      g_value_set_double (v, in.ConsumeFloatingPoint<double> ());
      break;
    case 5:
      g_value_init (v, G_TYPE_BOOLEAN);
      g_value_set_boolean (v, in.ConsumeBool ());
      break;
    case 6:
      /* GStreamer's structures hold UTF-8 strings. */
      g_value_init (v, G_TYPE_STRING);
      g_value_take_string (v,
          g_utf8_make_valid (in.ConsumeRandomLengthString (64).c_str (), -1));
      break;
    case 7: {
      /* GStreamer takes numerators and denominators from -G_MAXINT up,
       * denominators never 0. */
      gint n = in.ConsumeIntegralInRange<gint> (-G_MAXINT, G_MAXINT);
      gint d = in.ConsumeIntegralInRange<gint> (-G_MAXINT, G_MAXINT);
      g_value_init (v, GST_TYPE_FRACTION);
      gst_value_set_fraction (v, n, d == 0 ? 1 : d);
      break;
    }
    case 8:
      g_value_init (v, GST_TYPE_BUFFER);
      if (in.ConsumeIntegralInRange (0, 15) != 0)
        gst_value_take_buffer (v, fuzz_bytes_buffer (in, 4096));
      /* else a buffer value that holds no buffer */
      break;
    case 9:
      g_value_init (v, GST_TYPE_BITMASK);
      gst_value_set_bitmask (v, in.ConsumeIntegral<guint64> ());
      break;
    case 10: {
      // The array takes over each item, so the items are not unset.
      g_value_init (v, GST_TYPE_ARRAY);
      unsigned n = in.ConsumeIntegralInRange<unsigned> (0, 4);
      for (unsigned i = 0; i < n; i++) {
        GValue item = G_VALUE_INIT;
        g_value_init (&item, G_TYPE_INT);
        g_value_set_int (&item, in.ConsumeIntegral<gint> ());
        gst_value_array_append_and_take_value (v, &item);
      }
      break;
    }
    case 11: {
      g_value_init (v, GST_TYPE_STRUCTURE);
      GstStructure *inner
          = fuzz_structure (in, fuzz_structure_name (in), depth + 1);
      // The value gets a copy, so inner is still ours to free.
      gst_value_set_structure (v, inner);
      gst_structure_free (inner);
      break;
    }
    default: {
      g_value_init (v, GST_TYPE_CAPS);
      GstCaps *inner = gst_caps_new_full (
          fuzz_structure (in, fuzz_structure_name (in), depth + 1), NULL);
      gst_value_set_caps (v, inner);
      gst_caps_unref (inner);
      break;
    }
  }
}

// About one call in four goes through text and may return null, which callers must check. The
// built caps contain no ranges or lists.
GstCaps *
fuzz_caps (FuzzedDataProvider &in)
{
  if (in.ConsumeIntegralInRange (0, 3) == 0) {
    /* Caps as text, as a caps string in a launch line would give them:
     * mostly one of the names with fields in text after it. */
    std::string text;
    // The comma makes the random text that follows read as fields, as in "video/x-h264-es,
    // width=16". Without this prefix the parser gets random text from the first character.
    if (in.ConsumeBool ())
      text = fuzz_structure_name (in) + ", ";
    text += in.ConsumeRandomLengthString (512);
    // Malformed text can make the parser log criticals. The flag covers this one call only, so
    // that those of the elements still abort.
    parsing = true;
    GstCaps *caps = gst_caps_from_string (text.c_str ());
    parsing = false;
    /* Only what a CAPS event can carry: fixed caps, one structure. */
    if (caps && (gst_caps_get_size (caps) != 1 || !gst_caps_is_fixed (caps))) {
      gst_caps_unref (caps);
      caps = NULL;
    }
    return caps;
  }
  // The caps take over the structure, so only the caps need an unref.
  return gst_caps_new_full (
      fuzz_structure (in, fuzz_structure_name (in), 0), NULL);
}

/* The plugin as GStreamer sees it: descriptor, features, templates,
 * properties, what creating and registering elements does, and what the
 * built module exports. */
#include <string.h>

#include <algorithm>

#include <glib/gstdio.h>

#include "fixture.h"

using namespace qovaes_test;

// Checks the plugin from outside, through the registry, the element factories, the pads, GObject
// properties and, for the built modules, child processes. Most tests create an element or look up
// a plugin object, compare it with fixed expectations and release it. The table-driven ones walk
// local rows or take AcceptRow and PropertyRow values through parameterised suites. Two observers
// are shared: ConsoleCapture for the text printed, and the journal of the qovasim model for the
// player calls made. The journal outlives a single element, so tests that read it reset the model
// first.
TEST (Plugin, DescriptorFields)
{
  GstPlugin *plugin = gst_registry_find_plugin (gst_registry_get (), "qovaes");
  ASSERT_NE (plugin, nullptr);
  EXPECT_STREQ (gst_plugin_get_description (plugin), "Kelto Qova ES");
  EXPECT_STREQ (gst_plugin_get_version (plugin), "0.0.0.0");
  EXPECT_STREQ (gst_plugin_get_license (plugin), "Proprietary");
  EXPECT_STREQ (gst_plugin_get_source (plugin), "kelto_qova");
  EXPECT_STREQ (gst_plugin_get_package (plugin), "Kelto GStreamer Plugin");
  EXPECT_STREQ (gst_plugin_get_origin (plugin), "http://");
  gst_object_unref (plugin);
}

TEST (Plugin, BothElementsAtRankPrimaryAudioFirst)
{
  // The list holds a reference on each feature, and gst_plugin_feature_list_free drops both the
  // references and the list.
  GList *features
      = gst_registry_get_feature_list_by_plugin (gst_registry_get (), "qovaes");
  // The names are copied into strings, so they can still be compared after the features have been
  // released.
  std::vector<std::string> names;
  for (GList *l = features; l != NULL; l = l->next) {
    GstPluginFeature *f = GST_PLUGIN_FEATURE (l->data);
    names.push_back (gst_plugin_feature_get_name (f));
    EXPECT_EQ (gst_plugin_feature_get_rank (f), (guint) GST_RANK_PRIMARY);
    EXPECT_TRUE (GST_IS_ELEMENT_FACTORY (f));
  }
  gst_plugin_feature_list_free (features);
  /* In the order of registration. */
  ASSERT_EQ (names.size (), 2u);
  // The comparison is by position, so registering the two elements the other way round fails here
  // even though both would still be found.
  EXPECT_EQ (names[0], "qads");
  EXPECT_EQ (names[1], "qvds");
}

TEST (Plugin, FactoryDetails)
{
  struct Row
  {
    const char *factory, *klass, *type_name;
  } rows[] = {
    { "qvds", "Codec/Decoder/Video", "Gstqvds" },
    { "qads", "Codec/Decoder/Audio", "Gstqads" },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (row.factory);
    // The lookup returns a reference of our own, released at the end of each row. The metadata
    // strings belong to the factory and are not freed.
    GstElementFactory *f = gst_element_factory_find (row.factory);
    ASSERT_NE (f, nullptr);
    EXPECT_STREQ (
        gst_element_factory_get_metadata (f, GST_ELEMENT_METADATA_LONGNAME),
        row.factory);
    EXPECT_STREQ (
        gst_element_factory_get_metadata (f, GST_ELEMENT_METADATA_KLASS),
        row.klass);
    EXPECT_STRNE (
        gst_element_factory_get_metadata (f, GST_ELEMENT_METADATA_DESCRIPTION),
        "");
    EXPECT_STRNE (
        gst_element_factory_get_metadata (f, GST_ELEMENT_METADATA_AUTHOR), "");
    // GStreamer knows the element type only for a loaded factory. Nothing in this test loads it,
    // so the check relies on the plugin already being loaded in this process.
    EXPECT_STREQ (
        g_type_name (gst_element_factory_get_element_type (f)), row.type_name);
    gst_object_unref (f);
  }
}

/* Creating elements prints nothing and calls nothing in the player. */
TEST (Plugin, CreatingElementsIsSilent)
{
  // Reset before creating anything, so that player calls left from an earlier test are not taken
  // for calls made here.
  qovasim::reset (false);
  // The capture runs from before the first element is made until after both are released, so
  // output from disposal would fail the test as well.
  ConsoleCapture console;
  GstElement *v = gst_element_factory_make ("qvds", NULL);
  GstElement *a = gst_element_factory_make ("qads", NULL);
  ASSERT_NE (v, nullptr);
  ASSERT_NE (a, nullptr);
  gst_object_unref (v);
  gst_object_unref (a);
  EXPECT_EQ (console.stop (), "");
  EXPECT_TRUE (qovasim::journal ().empty ());
}

TEST (Plugin, PadsInOrderFromAlwaysTemplates)
{
  for (const char *factory : { "qvds", "qads" }) {
    SCOPED_TRACE (factory);
    GstElement *e = gst_element_factory_make (factory, NULL);
    // An assertion, not an expectation: the lines below follow pads->next, which would be null
    // with a single pad.
    ASSERT_EQ (e->numpads, 2);
    GstPad *first = GST_PAD (e->pads->data);
    GstPad *second = GST_PAD (e->pads->next->data);
    EXPECT_STREQ (GST_PAD_NAME (first), "sink");
    EXPECT_STREQ (GST_PAD_NAME (second), "src");
    for (GstPad *pad : { first, second }) {
      // Returns a new reference to the template, hence the unref in each turn of the loop.
      GstPadTemplate *templ = gst_pad_get_pad_template (pad);
      ASSERT_NE (templ, nullptr);
      EXPECT_EQ (GST_PAD_TEMPLATE_PRESENCE (templ), GST_PAD_ALWAYS);
      gst_object_unref (templ);
    }
    gst_object_unref (e);
  }
}

TEST (Plugin, VideoSinkTemplateStructuresInOrder)
{
  GstElement *e = gst_element_factory_make ("qvds", NULL);
  // The template stays owned by the element class and is not released here. The caps taken from it
  // are a reference of our own and are.
  GstPadTemplate *templ
      = gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (e), "sink");
  GstCaps *caps = gst_pad_template_get_caps (templ);
  // One entry per structure, 13 in all; adjacent literals join into one string, so a missing comma
  // would merge two entries. The order matters because structure i is compared with entry i. H.263
  // appears twice: the first structure has no limits, so it also admits what the framed,
  // size-limited one refuses.
  const char *expected[] = {
    "video/mpegts-es, packetsize=(int)188, systemstream=(boolean)true",
    "video/mpeg-es, mpegversion=(int)[ 1, 4 ], systemstream=(boolean)false",
    "video/x-h264-es",
    "video/x-h263-es",
    "video/x-h263-es, framed=(boolean)true, width=(int)[ 16, 1920 ], "
    "height=(int)[ 16, 1088 ]",
    "video/x-divx-es, framed=(boolean)true, width=(int)[ 16, 1920 ], "
    "height=(int)[ 16, 1088 ]",
    "video/x-3ivx-es, framed=(boolean)true, width=(int)[ 16, 1920 ], "
    "height=(int)[ 16, 1088 ]",
    "video/x-xvid-es, framed=(boolean)true, width=(int)[ 16, 1920 ], "
    "height=(int)[ 16, 1088 ]",
    "video/x-cavs-es, framed=(boolean)true, width=(int)[ 16, 1920 ], "
    "height=(int)[ 16, 1088 ]",
    "video/x-pn-realvideo-es, framed=(boolean)true, width=(int)[ 16, 1920 ], "
    "height=(int)[ 16, 1088 ]",
    "video/x-flash-video-es, framed=(boolean)true, width=(int)[ 16, 1920 ], "
    "height=(int)[ 16, 1088 ]",
    "video/x-wmv-es, width=(int)[ 16, 1920 ], height=(int)[ 16, 1088 ]",
    "video/x-jpeg-es, width=(int)[ 16, 1920 ], height=(int)[ 16, 1088 ]",
  };
  // Stops the test on a different count, since the loop would otherwise ask for structures past
  // the end of the caps.
  ASSERT_EQ (gst_caps_get_size (caps), G_N_ELEMENTS (expected));
  for (guint i = 0; i < G_N_ELEMENTS (expected); i++) {
    // Allocates a new string each time, so it is freed within the loop.
    gchar *s = gst_structure_to_string (gst_caps_get_structure (caps, i));
    /* 1.22 ends a structure's text with ";". */
    EXPECT_EQ (std::string (s), std::string (expected[i]) + ";")
        << "structure " << i + 1;
    g_free (s);
  }
  gst_caps_unref (caps);

  // The same variables are used again for the source side, which is why the sink caps are released
  // just before. The whole caps text is compared here, so a second structure would fail the check
  // too.
  templ = gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (e), "src");
  caps = gst_pad_template_get_caps (templ);
  gchar *s = gst_caps_to_string (caps);
  EXPECT_STREQ (s, "video/x-raw-yuv, format=(string)TILE");
  g_free (s);
  gst_caps_unref (caps);
  gst_object_unref (e);
}

// One caps string offered to the sink pad of one factory, and whether the pad must accept it.
struct AcceptRow
{
  const char *factory;
  const char *caps;
  bool accepted;
};

// Holds no state; it exists so that TEST_P can receive an AcceptRow.
class Templates : public ::testing::TestWithParam<AcceptRow>
{
};

// Asks the pad with an accept-caps query, without linking it or sending data, so each row tests
// only the negotiation answer of a newly made element.
TEST_P (Templates, SinkPadAcceptsOrRefuses)
{
  const AcceptRow &row = GetParam ();
  GstElement *e = gst_element_factory_make (row.factory, NULL);
  GstPad *sink = gst_element_get_static_pad (e, "sink");
  GstCaps *caps = gst_caps_from_string (row.caps);
  ASSERT_NE (caps, nullptr);
  // The comparison with FALSE turns the gboolean into a bool, so it can be compared with the row's
  // flag.
  EXPECT_EQ (gst_pad_query_accept_caps (sink, caps) != FALSE, row.accepted);
  gst_caps_unref (caps);
  gst_object_unref (sink);
  gst_object_unref (e);
}

// The rows sit on both sides of the template limits. For video, a packet size of 188 passes and
// 192 does not, MPEG versions 2 and 3 lie within 1 to 4 and 5 does not, height 1088 is the largest
// allowed and 1200 is over it, and width 8 is under the minimum of 16. Unframed H.263 with width
// 5000 passes through the structure without limits, while unframed DivX has no such structure and
// is refused. Names without the "-es" ending are refused as well.
INSTANTIATE_TEST_SUITE_P (Caps, Templates,
    ::testing::Values (AcceptRow{ "qvds", "video/x-h264-es", true },
        AcceptRow{ "qvds", "video/x-h264-es, width=(int)1920, height=(int)1080",
            true },
        AcceptRow{ "qvds", "video/x-h263-es", true },
        AcceptRow{ "qvds",
            "video/x-h263-es, framed=(boolean)false, width=(int)5000", true },
        AcceptRow{ "qvds",
            "video/mpegts-es, packetsize=(int)188, systemstream=(boolean)true",
            true },
        AcceptRow{ "qvds",
            "video/mpegts-es, packetsize=(int)192, systemstream=(boolean)true",
            false },
        AcceptRow{ "qvds",
            "video/mpeg-es, mpegversion=(int)2, systemstream=(boolean)false",
            true },
        AcceptRow{ "qvds",
            "video/mpeg-es, mpegversion=(int)3, systemstream=(boolean)false",
            true },
        AcceptRow{ "qvds",
            "video/mpeg-es, mpegversion=(int)5, systemstream=(boolean)false",
            false },
        AcceptRow{ "qvds",
            "video/mpeg-es, mpegversion=(int)2, systemstream=(boolean)true",
            false },
        AcceptRow{ "qvds",
            "video/x-divx-es, framed=(boolean)true, width=(int)640, "
            "height=(int)480",
            true },
        AcceptRow{ "qvds",
            "video/x-divx-es, framed=(boolean)false, width=(int)640, "
            "height=(int)480",
            false },
        AcceptRow{
            "qvds", "video/x-wmv-es, width=(int)1920, height=(int)1088", true },
        AcceptRow{ "qvds", "video/x-wmv-es, width=(int)1920, height=(int)1200",
            false },
        AcceptRow{
            "qvds", "video/x-jpeg-es, width=(int)8, height=(int)480", false },
        AcceptRow{ "qvds", "video/x-h264", false },
        AcceptRow{ "qvds", "audio/mpeg-es, mpegversion=(int)1", false },
        AcceptRow{ "qads", "audio/mpeg-es, mpegversion=(int)1", true },
        AcceptRow{ "qads",
            "audio/mpeg-es, mpegversion=(int)4, clock-rate=(int)48000", true },
        AcceptRow{ "qads", "audio/mpeg-es, mpegversion=(int)5", false },
        AcceptRow{ "qads", "audio/mpeg, mpegversion=(int)1", false },
        AcceptRow{ "qads", "video/x-h264-es", false }));

/* Property set and get, with the console lines that each set prints. */
struct PropertyRow
{
  const char *factory;
  const char *name;
  // Selects how set and read_back are stored in a GValue; set_value and get_value handle boolean,
  // uint and, for anything else, int64.
  GType type;
  guint64 set; /* boolean, uint or int64 value */
  // Kept apart from set because a property need not return what was written: usleep is set to 5000
  // and reads back 0.
  guint64 read_back;
  // The exact text expected while the property is being set, including the newline; an empty
  // string means nothing may be printed.
  const char *console;
};

class Properties : public ::testing::TestWithParam<PropertyRow>
{
protected:
  // Runs before each parameterised case, so the journal check at its end sees only that case.
  void SetUp () override { qovasim::reset (false); }
};

// Initialises the value and stores x in it. The GValue must come in as G_VALUE_INIT, because
// g_value_init refuses one that already has a type. Any type other than boolean or uint is treated
// as int64, so a row with a new type needs its own branch here and in get_value.
static void
set_value (GValue *v, GType type, guint64 x)
{
  g_value_init (v, type);
  if (type == G_TYPE_BOOLEAN)
    g_value_set_boolean (v, (gboolean) x);
  else if (type == G_TYPE_UINT)
    g_value_set_uint (v, (guint) x);
  else
    g_value_set_int64 (v, (gint64) x);
}

// The inverse of set_value, except that the type is read from the value itself. Everything is
// widened to guint64 so that one comparison serves all rows.
static guint64
get_value (const GValue *v)
{
  if (G_VALUE_TYPE (v) == G_TYPE_BOOLEAN)
    return g_value_get_boolean (v);
  if (G_VALUE_TYPE (v) == G_TYPE_UINT)
    return g_value_get_uint (v);
  return (guint64) g_value_get_int64 (v);
}

TEST_P (Properties, SetPrintsAndReadsBack)
{
  // The value goes through GValue calls and not g_object_set, since the property type is known
  // only at run time and a variable argument list needs it fixed in the code.
  const PropertyRow &row = GetParam ();
  GstElement *e = gst_element_factory_make (row.factory, NULL);
  GValue in = G_VALUE_INIT, out = G_VALUE_INIT;
  set_value (&in, row.type, row.set);
  {
    // The inner scope ends the capture before the property is read back, so the text compared is
    // that of the set alone.
    ConsoleCapture console;
    g_object_set_property (G_OBJECT (e), row.name, &in);
    EXPECT_EQ (console.stop (), row.console);
  }
  g_value_init (&out, row.type);
  g_object_get_property (G_OBJECT (e), row.name, &out);
  EXPECT_EQ (get_value (&out), row.read_back);
  g_value_unset (&in);
  g_value_unset (&out);
  gst_object_unref (e);
  // Checked after the element is released, so neither setting, reading nor disposal may reach the
  // player.
  EXPECT_TRUE (qovasim::journal ().empty ());
}

// The silent rows write 0 because the elements start with TRUE; reading 0 back therefore proves
// the write took effect. The freerun banner is expected for TRUE only. The rect_height row uses
// the largest 32-bit value, which would print as -1 if it were formatted as signed.
INSTANTIATE_TEST_SUITE_P (Both, Properties,
    ::testing::Values (
        PropertyRow{ "qvds", "silent", G_TYPE_BOOLEAN, 0, 0, "" },
        PropertyRow{ "qvds", "dropDisp", G_TYPE_BOOLEAN, 1, 1, "" },
        PropertyRow{ "qvds", "freerun", G_TYPE_BOOLEAN, 1, 1,
            "===== QVDS: FREERUN MODE =====\n" },
        PropertyRow{ "qvds", "freerun", G_TYPE_BOOLEAN, 0, 0, "" },
        PropertyRow{ "qvds", "usleep", G_TYPE_INT64, 5000, 0, "" },
        PropertyRow{ "qvds", "rect_x", G_TYPE_UINT, 100, 100, "X: 100\n" },
        PropertyRow{ "qvds", "rect_y", G_TYPE_UINT, 50, 50, "Y: 50\n" },
        PropertyRow{
            "qvds", "rect_width", G_TYPE_UINT, 1280, 1280, "WIDTH: 1280\n" },
        PropertyRow{ "qvds", "rect_height", G_TYPE_UINT, 4294967295u,
            4294967295u, "Height: 4294967295\n" },
        PropertyRow{ "qads", "silent", G_TYPE_BOOLEAN, 0, 0, "" },
        PropertyRow{ "qads", "dropDisp", G_TYPE_BOOLEAN, 1, 1, "" },
        PropertyRow{ "qads", "freerun", G_TYPE_BOOLEAN, 1, 1,
            "===== QADS: FREERUN MODE =====\n" },
        PropertyRow{ "qads", "usleep", G_TYPE_INT64, 5000, 0, "" }));

// The parameterised cases run under the suite name Both/Properties, so these plain tests can use
// the name Properties, but they do not get its SetUp. A param spec default is only a declaration:
// GObject does not write it into a new element unless the property is a construct one. So
// rect_width can read 0 while its spec says 1920, and silent can read TRUE while its spec says
// FALSE.
TEST (Properties, InitialValuesDifferFromParamSpecDefaults)
{
  GstElement *v = gst_element_factory_make ("qvds", NULL);
  GstElement *a = gst_element_factory_make ("qads", NULL);
  // These must be gboolean, not bool: g_object_get writes a full int through each pointer and
  // would overrun a one-byte variable.
  gboolean silent_v, silent_a;
  guint width, height;
  g_object_get (v, "silent", &silent_v, "rect_width", &width, "rect_height",
      &height, NULL);
  g_object_get (a, "silent", &silent_a, NULL);
  EXPECT_TRUE (silent_v);
  EXPECT_TRUE (silent_a);
  EXPECT_EQ (width, 0u);
  EXPECT_EQ (height, 0u);

  GObjectClass *klass = G_OBJECT_GET_CLASS (v);
  EXPECT_EQ (
      G_PARAM_SPEC_UINT (g_object_class_find_property (klass, "rect_width"))
          ->default_value,
      1920u);
  EXPECT_EQ (
      G_PARAM_SPEC_UINT (g_object_class_find_property (klass, "rect_height"))
          ->default_value,
      1080u);
  EXPECT_FALSE (
      G_PARAM_SPEC_BOOLEAN (g_object_class_find_property (klass, "silent"))
          ->default_value);
  GParamSpec *rect_set = g_object_class_find_property (klass, "rect_set");
  ASSERT_NE (rect_set, nullptr);
  // Masking leaves only the read and write bits, so the property must be writable and not
  // readable, whatever other flags it carries.
  EXPECT_EQ (rect_set->flags & G_PARAM_READWRITE, G_PARAM_WRITABLE);
  // The window properties belong to qvds alone.
  EXPECT_EQ (
      g_object_class_find_property (G_OBJECT_GET_CLASS (a), "rect_x"), nullptr);
  gst_object_unref (v);
  gst_object_unref (a);
}

// Setting freerun to the value it already has prints the banner again; the setter does not skip an
// unchanged value.
TEST (Properties, FreerunTwicePrintsTwice)
{
  GstElement *e = gst_element_factory_make ("qvds", NULL);
  ConsoleCapture console;
  g_object_set (e, "freerun", TRUE, NULL);
  g_object_set (e, "freerun", TRUE, NULL);
  EXPECT_EQ (console.stop (),
      "===== QVDS: FREERUN MODE =====\n===== QVDS: FREERUN MODE =====\n");
  gst_object_unref (e);
}

// Setting the four rect properties only stores and prints them; the call to the player comes from
// setting rect_set to TRUE. The blocks check the text of each step, and the journal at the end
// shows which calls were made and with which numbers.
TEST (Properties, RectSetPassesTheStoredWindowToThePlayer)
{
  qovasim::reset (false);
  GstElement *e = gst_element_factory_make ("qvds", NULL);
  {
    ConsoleCapture console;
    // Nothing has been stored yet, so this passes the initial window of four zeros.
    g_object_set (e, "rect_set", TRUE, NULL);
    EXPECT_EQ (console.stop (), "SET!!\n");
  }
  {
    ConsoleCapture console;
    g_object_set (e, "rect_x", 100, "rect_y", 50, "rect_width", 1280,
        "rect_height", 720, "rect_set", TRUE, NULL);
    EXPECT_EQ (
        console.stop (), "X: 100\nY: 50\nWIDTH: 1280\nHeight: 720\nSET!!\n");
  }
  {
    ConsoleCapture console;
    // FALSE prints nothing and makes no call, so it has no entry in the journal list below.
    g_object_set (e, "rect_set", FALSE, NULL);
    EXPECT_EQ (console.stop (), "");
  }
  /* Applied in the order given: rect_set sees the values stored before. */
  g_object_set (e, "rect_set", TRUE, "rect_x", 7, NULL);
  // Four settings of rect_set give three calls. The last one still carries x = 100, because rect_x
  // = 7 came after rect_set in the same g_object_set.
  EXPECT_EQ (journal_with ("QOVAPlayer_SetDisplayRectangle"),
      (std::vector<std::string>{ "QOVAPlayer_SetDisplayRectangle(0, 0, 0, 0)",
          "QOVAPlayer_SetDisplayRectangle(100, 50, 1280, 720)",
          "QOVAPlayer_SetDisplayRectangle(100, 50, 1280, 720)" }));
  gst_object_unref (e);
  qovasim::reset (false);
}

/* Invalid ids reach the property functions only when called directly. */
TEST (Properties, InvalidIdWarning)
{
  // The location is the prefix the warning must carry, matched literally down to the number after
  // the colon, so the set and get functions of each element have their own text.
  struct Row
  {
    const char *factory;
    bool set;
    guint id;
    const char *location;
  } rows[] = {
    { "qvds", true, 10, "../source/gstqovaesvds:906" },
    { "qvds", false, 9, "../source/gstqovaesvds:947" },
    { "qads", true, 5, "../source/gstqovaesads:506" },
    { "qads", false, 0, "../source/gstqovaesads:535" },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (row.location);
    GstElement *e = gst_element_factory_make (row.factory, NULL);
    // A valid param spec goes with the invalid id, so the message names "silent" and GParamBoolean
    // although the id is what is wrong.
    GParamSpec *pspec
        = g_object_class_find_property (G_OBJECT_GET_CLASS (e), "silent");
    GValue v = G_VALUE_INIT;
    g_value_init (&v, G_TYPE_BOOLEAN);

    std::string message;
    // The handler listens on the default log domain only; a warning logged under another domain
    // would leave message empty and fail the comparison. The lambda captures nothing, as a C
    // callback requires, and reaches the string through the data pointer. It must be removed
    // before message goes out of scope.
    guint handler = g_log_set_handler (
        NULL, G_LOG_LEVEL_WARNING,
        [] (const gchar *, GLogLevelFlags, const gchar *msg, gpointer data) {
          *static_cast<std::string *> (data) = msg;
        },
        &message);
    bool qvds = g_str_equal (row.factory, "qvds");
    // Called directly because g_object_set_property looks a property up by name and so would never
    // pass on an id that is not installed.
    if (row.set)
      (qvds ? gst_qvds_set_property : gst_qads_set_property) (
          G_OBJECT (e), row.id, &v, pspec);
    else
      (qvds ? gst_qvds_get_property : gst_qads_get_property) (
          G_OBJECT (e), row.id, &v, pspec);
    g_log_remove_handler (NULL, handler);

    gchar *expected
        = g_strdup_printf ("%s: invalid property id %u for "
                           "\"silent\" of type `GParamBoolean' in `%s'",
            row.location, row.id, qvds ? "Gstqvds" : "Gstqads");
    EXPECT_EQ (message, expected);
    g_free (expected);
    // The value passed in was FALSE, so silent still reading TRUE shows that the invalid id did
    // not fall through to that property.
    gboolean silent;
    g_object_get (e, "silent", &silent, NULL);
    EXPECT_TRUE (silent);
    g_value_unset (&v);
    gst_object_unref (e);
  }
}

/* qads on its own goes through every state without a player call or a
 * console line. */
TEST (AudioElement, StateChangesMakeNoPlayerCall)
{
  qovasim::reset (false);
  GstElement *pipeline = gst_pipeline_new (NULL);
  GstElement *src = gst_element_factory_make ("fakesrc", NULL);
  GstElement *qads = gst_element_factory_make ("qads", NULL);
  GstElement *sink = gst_element_factory_make ("fakesink", NULL);
  // With no buffers to send, the source goes straight to end of stream. That is enough for the
  // sink to finish its preroll, so the pipeline reaches PLAYING without any data passing through
  // qads.
  g_object_set (src, "num-buffers", 0, NULL);
  // The bin takes over the three elements, so only the pipeline is released at the end.
  gst_bin_add_many (GST_BIN (pipeline), src, qads, sink, NULL);
  ASSERT_TRUE (gst_element_link_many (src, qads, sink, NULL));
  ConsoleCapture console;
  EXPECT_NE (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  // The change to PLAYING may finish asynchronously, so wait up to 10 seconds for it; otherwise
  // the pipeline could be taken down before all the states were passed.
  EXPECT_EQ (gst_element_get_state (pipeline, NULL, NULL, 10 * GST_SECOND),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (gst_element_set_state (pipeline, GST_STATE_NULL),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (console.stop (), "");
  EXPECT_TRUE (qovasim::journal ().empty ());
  gst_object_unref (pipeline);
}

/* Loading the built module into a fresh registry prints nothing and calls
 * nothing in the player: gst-inspect's own listing is all that comes out.
 * gst-inspect-1.0 is the target's: in a cross build it runs through
 * QOVAES_RUNNER, the emulator wrapper (empty natively). */
TEST (Plugin, LoadingTheModulePrintsNothing)
{
  const gchar *build = g_getenv ("QOVAES_BUILD_DIR");
  ASSERT_NE (build, nullptr);
  // A private directory holds the registry and the journal, so the run neither reads nor changes
  // the user's own registry.
  gchar *dir = g_dir_make_tmp ("qovaes-load-XXXXXX", NULL);
  gchar *registry = g_build_filename (dir, "registry.bin", NULL);
  gchar *journal = g_build_filename (dir, "journal.txt", NULL);
  gchar *plugin_dir = g_build_filename (build, "source", NULL);

  gchar **env = g_get_environ ();
  // The registry file does not exist yet, so gst-inspect has to scan and load the module instead
  // of using cached details. g_environ_setenv takes over the old array and may move it, hence the
  // assignment back to env each time.
  env = g_environ_setenv (env, "GST_REGISTRY_1_0", registry, TRUE);
  env = g_environ_setenv (env, "GST_PLUGIN_PATH_1_0", plugin_dir, TRUE);
  env = g_environ_setenv (env, "QOVASIM_JOURNAL", journal, TRUE);
  gchar **runner = NULL;
  GError *error = NULL;
  const gchar *runner_line = g_getenv ("QOVAES_RUNNER");
  // An unset or empty runner is skipped, because g_shell_parse_argv reports an error for an empty
  // line.
  if (runner_line && *runner_line) {
    ASSERT_TRUE (g_shell_parse_argv (runner_line, NULL, &runner, &error))
        << error->message;
  }
  // Borrows the words of runner without copying them, so runner may be freed only after the spawn.
  // With no runner the command is just gst-inspect-1.0 and qovaes, and the closing NULL ends the
  // list for GLib.
  std::vector<gchar *> argv;
  for (gchar **word = runner; word && *word; word++)
    argv.push_back (*word);
  argv.push_back ((gchar *) "gst-inspect-1.0");
  argv.push_back ((gchar *) "qovaes");
  argv.push_back (NULL);
  gchar *out = NULL, *err = NULL;
  gint status = 0;
  ASSERT_TRUE (g_spawn_sync (NULL, argv.data (), env, G_SPAWN_SEARCH_PATH, NULL,
      NULL, &out, &err, &status, &error))
      << error->message;
  g_strfreev (runner);
  // A successful spawn says only that the child was started; its exit status is checked
  // separately.
  EXPECT_TRUE (g_spawn_check_wait_status (status, NULL));
  // Finding this line shows that the module was loaded and listed, so the silence checked below is
  // not merely that of a run that found nothing.
  EXPECT_NE (std::string (out).find ("Source module            kelto_qova"),
      std::string::npos)
      << out;
  EXPECT_EQ (std::string (out).find ("######"), std::string::npos) << out;
  EXPECT_STREQ (err, "");

  gchar *calls = NULL;
  gsize length = 0;
  /* No journal file, or an empty one: no player call was made. */
  if (g_file_get_contents (journal, &calls, &length, NULL)) {
    // The file's text is added to the failure message, so it shows which calls were made.
    EXPECT_EQ (length, 0u) << calls;
  }

  g_free (calls);
  g_free (out);
  g_free (err);
  g_strfreev (env);
  // g_rmdir removes only an empty directory, so both files go first; a journal that was never
  // written makes this unlink fail without harm. The path strings are still needed here and are
  // freed afterwards.
  g_unlink (journal);
  g_unlink (registry);
  g_rmdir (dir);
  g_free (plugin_dir);
  g_free (journal);
  g_free (registry);
  g_free (dir);
}

/* Each module exports what GStreamer looks for (the descriptor, and the
 * static registration its macro defines beside it), and qovaes the element
 * type getters; the helpers, the notification callback and the C++
 * runtime's inline code and data stay inside. */
TEST (Plugin, ModulesExportOnlyTheDescriptorAndTheTypeGetters)
{
  struct Case
  {
    const char *module_variable;
    // Must be written in sorted order, since it is compared with the sorted symbol list element by
    // element.
    std::vector<std::string> exported;
  };
  const Case cases[] = {
    { "QOVAES_PLUGIN_MODULE",
        { "gst_plugin_qovaes_get_desc", "gst_plugin_qovaes_register",
            "gst_qads_get_type", "gst_qvds_get_type" } },
    { "QOVAES_BIN_MODULE",
        { "gst_plugin_qovaesbin_get_desc", "gst_plugin_qovaesbin_register" } },
  };
  const gchar *nm = g_getenv ("QOVAES_NM");
  ASSERT_NE (nm, nullptr) << "Meson found no nm";
  for (const Case &c : cases) {
    SCOPED_TRACE (c.module_variable);
    const gchar *module = g_getenv (c.module_variable);
    ASSERT_NE (module, nullptr);
    // Lists the dynamic symbols the module itself defines, leaving out those it imports. The posix
    // format puts the name first on each line, which the parsing below depends on.
    const gchar *argv[]
        = { nm, "-D", "--defined-only", "--format=posix", module, NULL };
    gchar *out = NULL, *err = NULL;
    gint status = 0;
    GError *error = NULL;
    // No search flag is given, so QOVAES_NM has to be a path to the program and not a bare name
    // looked up in PATH.
    ASSERT_TRUE (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_DEFAULT,
        NULL, NULL, &out, &err, &status, &error))
        << error->message;
    EXPECT_TRUE (g_spawn_check_wait_status (status, NULL)) << err;

    /* "name type value size" per line. */
    std::vector<std::string> symbols;
    // The output ends with a newline, so the split yields an empty last string, which the loop
    // skips. From each other line only the text up to the first space is kept.
    gchar **lines = g_strsplit (out, "\n", -1);
    for (gchar **line = lines; *line != NULL; line++)
      if (**line != '\0')
        symbols.push_back (
            std::string (*line).substr (0, strcspn (*line, " ")));
    g_strfreev (lines);
    std::sort (symbols.begin (), symbols.end ());
    // An exact comparison: one extra exported symbol fails it just as a missing one does.
    EXPECT_EQ (symbols, c.exported) << out;
    g_free (out);
    g_free (err);
  }
}

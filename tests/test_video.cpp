/* qvds caps negotiation and data path: the codec the caps select, the
 * console lines, the codec data in front of the first payload, the payload
 * records, the retry, and giving up on a flush or a shutdown. */
#include <sys/mman.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <glib/gstdio.h>

#include "fixture.h"
#include "qovaespads.h"
#include "sleep_counter.h"

using namespace qovaes_test;

// The same string serves every expected banner and the file check on a captured log line, so a
// change of path shows up in both kinds of test.
static const char *const VDS = "../source/gstqovaesvds";
static const char *const SET_CAPS = "gst_qvds_set_caps";

/* qvds in a harness, taken to PLAYING, with an audio codec already set in
 * the player so that caps do not wait for one. */
class Video : public ::testing::Test
{
protected:
  // Order matters here: the model is reset before an element exists, the player codec is set once
  // the element plays, and the journal is emptied last. PayloadThatCannotBeMapped calls this a
  // second time within one test, so it has to replace every member rather than rely on a new
  // fixture object.
  void SetUp () override
  {
    reset_model_for_harness ();
    h = gst_harness_new ("qvds");
    self = GST_QVDS (h->element);
    sinkpad = self->sinkpad;
    // Comes after the harness is made, because starting the element initialises the player and a
    // codec set earlier would be gone; AudioCodecWaitQueriesFiveTimesAtMost shows the query
    // answering 0 after a restart.
    QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
    /* Caps may then go straight into the caps function. */
    gst_harness_push_event (h, gst_event_new_stream_start ("video"));
    /* The player's start-up notifications, printed before the test. */
    ConsoleCapture quiet;
    qovasim::wait_notifications (10000);
    // Start-up calls are dropped here, which lets the tests compare the whole list of player calls
    // instead of searching in it.
    qovasim::clear_journal ();
  }
  // The element stops before the model is reset, so it makes no calls into a model that has
  // already been cleared.
  void TearDown () override
  {
    gst_harness_teardown (h);
    qovasim::reset (false);
  }

  /* Caps straight into the caps function, with its console output. */
  gboolean negotiate (GstCaps *caps, std::string *console_text = nullptr)
  {
    // Takes over the caller's reference to the caps: whatever a test needs from them, such as
    // their text, has to be read before the call. The caps function is called without an event, so
    // the sink pad does not hold these caps afterwards and a test that pushes buffers uses
    // start_stream instead.
    ConsoleCapture console;
    gboolean res = gst_qvds_set_caps (sinkpad, caps);
    // Waiting inside the capture puts lines printed by the notification thread into this text,
    // where their banners can be removed, and not into a later capture.
    qovasim::wait_notifications (10000);
    std::string text = without_callback_banners (console.stop ());
    if (console_text)
      *console_text = text;
    gst_caps_unref (caps);
    return res;
  }

  /* Caps through the harness (stream-start, caps, segment), so that
   * buffers can follow. */
  void start_stream (GstCaps *caps)
  {
    // The harness takes over the caps reference. Console output is discarded, so a test that
    // checks the lines calls negotiate or sends the events itself.
    ConsoleCapture quiet;
    gst_harness_set_src_caps (h, caps);
  }

  /* Stream-start and segment only, so that data can come before caps. */
  void start_stream_without_caps ()
  {
    // GStreamer warns when data arrives before a stream-start or a segment. With both sent, the
    // absent caps are the one thing left for the chain function to object to.
    ConsoleCapture quiet;
    gst_harness_push_event (h, gst_event_new_stream_start ("video"));
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    gst_harness_push_event (h, gst_event_new_segment (&segment));
  }

  // The buffer belongs to the harness from here on; its bytes or size must be read before the
  // call. The chain runs in the calling thread, so the sleeps of a retry count for the test's own
  // thread.
  GstFlowReturn push (GstBuffer *buffer)
  {
    ConsoleCapture quiet;
    return gst_harness_push (h, buffer);
  }

  // Refused attempts are listed as well, ending in "= 0", and accepted ones end in "= 1". One
  // buffer can therefore give several entries.
  std::vector<std::string> payloads ()
  {
    return journal_with ("QOVAESPlayer_PushPayload");
  }

  GstHarness *h = nullptr;
  Gstqvds *self = nullptr;
  GstPad *sinkpad = nullptr;
};

// The returned caps belong to the caller and keep their own reference to the buffer, which is why
// the local one is dropped. With size 0 the field is still present but holds an empty buffer.
static GstCaps *
caps_with_codec_data (const char *name, gsize size, guint8 seed)
{
  GstBuffer *data = make_buffer (size, GST_CLOCK_TIME_NONE, seed);
  GstCaps *caps
      = gst_caps_new_simple (name, "codec_data", GST_TYPE_BUFFER, data, NULL);
  gst_buffer_unref (data);
  return caps;
}

// Uses GStreamer's own serialisation, so the expected banner follows its field order and type
// names without spelling them out.
static std::string
structure_text (GstCaps *caps)
{
  gchar *s = gst_structure_to_string (gst_caps_get_structure (caps, 0));
  std::string out (s);
  g_free (s);
  return out;
}

struct CodecCase
{
  const char *caps;
  // The number expected in QOVAESPlayer_SetVideoCodec; -1 stands for caps without a matching
  // codec, which are accepted all the same.
  int codec;
  int mpegversion; /* printed in the 1005 banner; 0: none */
};

// Each row gets a fresh element with no session open, so no line about closing an old session
// belongs in the expected text.
class VideoCodecs : public Video,
                    public ::testing::WithParamInterface<CodecCase>
{
};

TEST_P (VideoCodecs, SelectTheCodecWithTheirBanners)
{
  const CodecCase &c = GetParam ();
  GstCaps *caps = gst_caps_from_string (c.caps);
  // Built before negotiate, which gives up the caps that these strings are read from.
  std::string expected = banner_with (
      VDS, SET_CAPS, 977, "structure string:[" + structure_text (caps) + "]");
  expected += banner_with (VDS, SET_CAPS, 999,
      std::string ("*** structureName:[")
          + gst_structure_get_name (gst_caps_get_structure (caps, 0)) + "]");
  if (c.mpegversion)
    expected += banner_with (VDS, SET_CAPS, 1005,
        "*** mpegversion = " + std::to_string (c.mpegversion) + "\n");
  // No row carries a framerate, so this line ends the output in every case.
  expected += "Using framerate from codec\n";

  std::string console;
  EXPECT_TRUE (negotiate (caps, &console));
  EXPECT_EQ (console, expected);
  // Comparing the full list fixes the order too: codec first, then the query for the audio codec,
  // then the media item. Rows with codec -1 go through the same three calls and leave the session
  // open.
  EXPECT_EQ (player_calls (),
      (std::vector<std::string>{
          "QOVAESPlayer_SetVideoCodec(" + std::to_string (c.codec) + ")",
          "QOVAESPlayer_GetIsSetAudioCodec() = 1",
          "QOVAESPlayer_CreateMediaItem()" }));
  EXPECT_TRUE (self->session_open);
}

// For video/mpeg-es the version picks the codec: 1, 2 and 4 give 0, 1 and 2. Version 3 gives -1
// yet still prints its banner with 3, while absent mpegversion also gives -1 and prints no such
// banner.
INSTANTIATE_TEST_SUITE_P (Table, VideoCodecs,
    ::testing::Values (
        CodecCase{
            "video/mpeg-es, mpegversion=(int)1, systemstream=(boolean)false", 0,
            1 },
        CodecCase{
            "video/mpeg-es, mpegversion=(int)2, systemstream=(boolean)false", 1,
            2 },
        CodecCase{
            "video/mpeg-es, mpegversion=(int)4, systemstream=(boolean)false", 2,
            4 },
        CodecCase{
            "video/mpeg-es, mpegversion=(int)3, systemstream=(boolean)false",
            -1, 3 },
        CodecCase{ "video/mpeg-es, systemstream=(boolean)false", -1, 0 },
        CodecCase{ "video/x-h264-es", 7, 0 },
        CodecCase{ "video/x-h263-es", 3, 0 },
        CodecCase{
            "video/mpegts-es, packetsize=(int)188, systemstream=(boolean)true",
            16, 0 },
        CodecCase{ "video/x-wmv-es, width=(int)640, height=(int)480", -1, 0 },
        CodecCase{ "video/x-divx-es, framed=(boolean)true, width=(int)640, "
                   "height=(int)480",
            -1, 0 }));

// The rows run on one element in this order, because state carries over: the second and third
// expect the fps_d of 1001 that the first row left behind. Moving or removing a row changes what
// the later ones must expect.
TEST_F (Video, FramerateBitrateAndFormatDataLines)
{
  struct Row
  {
    const char *caps;
    const char *lines; /* after the banners */
    // An fps_n of -1 means that the caps held no usable fraction. An integer framerate counts as
    // none: framerate=(int)25 gives -1, not 25.
    gint fps_n, fps_d;
  } rows[] = {
    { "video/x-h264-es, framerate=(fraction)30000/1001",
        "Using framerate 30000/1001 from incoming caps\n", 30000, 1001 },
    /* No fraction: fps_d keeps the value from before. */
    { "video/x-h264-es, bitrate=(int)4000000",
        "Using framerate from codec\n*** bitrate = 4000000\n", -1, 1001 },
    { "video/x-h264-es, framerate=(int)25", "Using framerate from codec\n", -1,
        1001 },
  };
  // The first row finds no session open. Each later one closes the session of the row before, and
  // that line comes after the row's own lines.
  bool first = true;
  for (const Row &row : rows) {
    SCOPED_TRACE (row.caps);
    GstCaps *caps = gst_caps_from_string (row.caps);
    std::string prefix = banner_with (VDS, SET_CAPS, 977,
                             "structure string:[" + structure_text (caps) + "]")
                         + banner_with (VDS, SET_CAPS, 999,
                             "*** structureName:[video/x-h264-es]");
    std::string console;
    EXPECT_TRUE (negotiate (caps, &console));
    EXPECT_EQ (console,
        prefix + row.lines + (first ? "" : "Close the old session!!\n"));
    EXPECT_EQ (self->fps_n, row.fps_n);
    EXPECT_EQ (self->fps_d, row.fps_d);
    first = false;
  }

  /* A "format" buffer is shown as text up to its first zero byte. */
  static const guint8 text[] = { 'a', 'b', 'c', 0, 'd' };
  // The size is given explicitly, so all five bytes go into the buffer, the zero and the 'd' after
  // it included. Only "abc" may then appear in the console line.
  GstBuffer *format = gst_buffer_new_memdup (text, sizeof text);
  GstCaps *caps = gst_caps_new_simple (
      "video/x-h264-es", "format", GST_TYPE_BUFFER, format, NULL);
  gst_buffer_unref (format);
  std::string console;
  EXPECT_TRUE (negotiate (caps, &console));
  EXPECT_NE (console.find ("*** format_data = [abc]\n"), std::string::npos)
      << console;
}

// At most five bytes are shown, fewer when fewer are held, and the length is in hexadecimal with
// at least two digits: 40 is 28, 300 is 12c, 3 is 03.
TEST_F (Video, CodecDataLinesShowOnlyTheBytesHeld)
{
  struct Row
  {
    gsize size;
    const char *lines;
  } rows[] = {
    { 40,
        "*** codec_data data = [00 01 02 03 04]\n*** codec_data len = [28]\n" },
    { 300, "*** codec_data data = [00 01 02 03 04]\n*** codec_data len = "
           "[12c]\n" },
    { 3, "*** codec_data data = [00 01 02]\n*** codec_data len = [03]\n" },
    { 0, "*** codec_data data = []\n*** codec_data len = [00]\n" },
  };
  // One element takes all rows, so each copy replaces the one before. The last row shows that
  // empty codec data clears the three bytes held until then and leaves a null pointer with size 0.
  for (const Row &row : rows) {
    SCOPED_TRACE (row.size);
    std::string console;
    EXPECT_TRUE (negotiate (
        caps_with_codec_data ("video/x-h264-es", row.size, 0), &console));
    EXPECT_NE (console.find (row.lines), std::string::npos) << console;
    EXPECT_EQ (self->codec_data_size, row.size);
    EXPECT_EQ (self->codec_data != NULL, row.size > 0);
  }
}

/* The bytes the player received, in order. */
static std::string
dumped_video (const std::string &dir)
{
  // A file that is missing or empty gives an empty string, so a caller that expects no payload
  // bytes can compare with that.
  std::ifstream in (dir + "/video.es", std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (in), {});
}

static std::string
bytes_of (GstBuffer *buffer)
{
  GstMapInfo map;
  gst_buffer_map (buffer, &map, GST_MAP_READ);
  // The length is passed along because payload bytes may be zero and would otherwise end the
  // string early.
  std::string out ((const char *) map.data, map.size);
  gst_buffer_unmap (buffer, &map);
  return out;
}

class CodecDataInFront : public Video,
                         public ::testing::WithParamInterface<guint>
{
};

// Checks the same rule in three places: the payload sizes in the journal, the bytes in the dump
// file and the buffers that come out downstream. With 40 bytes of codec data the first payload is
// 1040 bytes, with 300 it is 1300, and the second stays at 800 in both.
TEST_P (CodecDataInFront, OfTheFirstPayloadOnly)
{
  const guint size = GetParam ();
  gchar *dir = g_dir_make_tmp ("qvds-XXXXXX", NULL);
  // Settings are replaced as a whole, so the current ones are read first and a single field is
  // changed.
  qovasim::Settings s = qovasim::settings ();
  s.dump_dir = dir;
  qovasim::set_settings (s);

  GstCaps *caps = caps_with_codec_data ("video/x-h264-es", size, 0xa0);
  // The buffer is only borrowed from the caps. Its bytes are copied into expected before
  // start_stream gives the caps away.
  GstBuffer *codec_data = gst_value_get_buffer (
      gst_structure_get_value (gst_caps_get_structure (caps, 0), "codec_data"));
  std::string expected = bytes_of (codec_data);
  start_stream (caps);
  qovasim::clear_journal ();

  GstBuffer *first = make_buffer (1000, 1500 * GST_MSECOND, 1);
  GstBuffer *second = make_buffer (800, 1540 * GST_MSECOND, 2);
  // Both buffers are still owned here; after the pushes they may no longer be read.
  expected += bytes_of (first) + bytes_of (second);
  EXPECT_EQ (push (first), GST_FLOW_OK);
  EXPECT_EQ (push (second), GST_FLOW_OK);
  // A null pointer after delivery is what keeps the codec data out of later payloads.
  EXPECT_EQ (self->codec_data, nullptr);

  EXPECT_EQ (payloads (),
      (std::vector<std::string>{ "QOVAESPlayer_PushPayload(kind=1, size="
                                     + std::to_string (1000 + size)
                                     + ", pts=1500) = 1",
          "QOVAESPlayer_PushPayload(kind=1, size=800, pts=1540) = 1" }));
  /* Downstream gets the buffers as they came. */
  GstBuffer *out1 = gst_harness_pull (h);
  GstBuffer *out2 = gst_harness_pull (h);
  // The codec data goes to the player alone, so downstream sizes are without the 40 or 300 extra
  // bytes.
  EXPECT_EQ (gst_buffer_get_size (out1), 1000u);
  EXPECT_EQ (gst_buffer_get_size (out2), 800u);
  EXPECT_EQ (GST_BUFFER_PTS (out1), 1500 * GST_MSECOND);
  gst_buffer_unref (out1);
  gst_buffer_unref (out2);

  qovasim::reset (false); /* closes the dump files */
  EXPECT_EQ (dumped_video (dir), expected);
  // g_rmdir removes only an empty directory, so both dump files have to go first.
  gchar *file = g_build_filename (dir, "video.es", NULL);
  g_unlink (file);
  g_free (file);
  file = g_build_filename (dir, "audio.es", NULL);
  g_unlink (file);
  g_free (file);
  g_rmdir (dir);
  g_free (dir);
  reset_model_for_harness ();
}

INSTANTIATE_TEST_SUITE_P (
    Sizes, CodecDataInFront, ::testing::Values (40u, 300u));

// The 20 bytes replace the earlier 10 instead of being added to them, so the first payload is 100
// + 20 = 120 bytes, not 130. The third negotiation, inside start_stream, brings no codec data and
// leaves the copy waiting.
TEST_F (Video, UndeliveredCodecDataIsReplacedOrKept)
{
  /* A second copy replaces the first; caps without one keep it. */
  EXPECT_TRUE (negotiate (caps_with_codec_data ("video/x-h264-es", 10, 0)));
  EXPECT_TRUE (negotiate (caps_with_codec_data ("video/x-h264-es", 20, 0)));
  start_stream (gst_caps_from_string ("video/x-h264-es"));
  EXPECT_EQ (self->codec_data_size, 20u);
  qovasim::clear_journal ();
  EXPECT_EQ (push (make_buffer (100, 0)), GST_FLOW_OK);
  EXPECT_EQ (push (make_buffer (100, 0)), GST_FLOW_OK);
  EXPECT_EQ (payloads (),
      (std::vector<std::string>{
          "QOVAESPlayer_PushPayload(kind=1, size=120, pts=0) = 1",
          "QOVAESPlayer_PushPayload(kind=1, size=100, pts=0) = 1" }));
}

TEST_F (Video, NominalSrcCapsKeepEveryField)
{
  GstCaps *caps
      = gst_caps_from_string ("video/x-h264-es, width=(int)1920, "
                              "height=(int)1080, framerate=(fraction)25/1, "
                              "stream-format=(string)byte-stream");
  EXPECT_TRUE (negotiate (caps));
  // Returns a new reference, released at the end. These are the caps that qvds set on its source
  // pad during negotiate.
  GstCaps *src = gst_pad_get_current_caps (self->srcpad);
  ASSERT_NE (src, nullptr);
  ASSERT_EQ (gst_caps_get_size (src), 1u);
  GstStructure *s = gst_caps_get_structure (src, 0);
  EXPECT_STREQ (gst_structure_get_name (s), "video/x-raw-yuv");
  EXPECT_STREQ (gst_structure_get_string (s, "format"), "TILE");
  EXPECT_STREQ (gst_structure_get_string (s, "stream-format"), "byte-stream");
  gint w, hgt, n, d;
  guint ext;
  EXPECT_TRUE (gst_structure_get_int (s, "width", &w));
  EXPECT_TRUE (gst_structure_get_int (s, "height", &hgt));
  EXPECT_TRUE (gst_structure_get_fraction (s, "framerate", &n, &d));
  EXPECT_TRUE (gst_structure_get_uint (s, "ext", &ext));
  EXPECT_EQ (w, 1920);
  EXPECT_EQ (hgt, 1080);
  EXPECT_EQ (n, 25);
  EXPECT_EQ (ext, 0u);
  // Width, height, framerate and stream-format come over from the input, and format and ext are
  // added, which makes six. The count catches a field that was lost or added without being named
  // above.
  EXPECT_EQ (gst_structure_n_fields (s), 6);
  gst_caps_unref (src);
}

// The second caps close the open session, but the codec and the media item are set up anew through
// the same calls, hence two journal entries of each.
TEST_F (Video, RenegotiationOpensASecondMediaItem)
{
  EXPECT_TRUE (negotiate (gst_caps_from_string ("video/x-h264-es")));
  std::string console;
  EXPECT_TRUE (negotiate (gst_caps_from_string ("video/x-h263-es"), &console));
  EXPECT_NE (console.find ("Close the old session!!\n"), std::string::npos);
  EXPECT_EQ (journal_with ("QOVAESPlayer_CreateMediaItem").size (), 2u);
  EXPECT_EQ (journal_with ("QOVAESPlayer_SetVideoCodec"),
      (std::vector<std::string>{
          "QOVAESPlayer_SetVideoCodec(7)", "QOVAESPlayer_SetVideoCodec(3)" }));
}

TEST_F (Video, RefusedSrcCapsCloseTheSession)
{
  // Raw video caps have a different name from the video/x-raw-yuv that qvds offers, so no format
  // is common to both and setting the source caps fails.
  gst_harness_set_sink_caps_str (h, "video/x-raw");
  std::string console;
  EXPECT_FALSE (
      negotiate (caps_with_codec_data ("video/x-h264-es", 8, 0), &console));
  std::string tail
      = "gst_qvds_set_caps set_caps fail\nClose the old session...\n";
  // The size check keeps the subtraction below from wrapping around. Only the end of the text is
  // compared, since the banners and codec data lines come before it.
  ASSERT_GE (console.size (), tail.size ());
  EXPECT_EQ (console.substr (console.size () - tail.size ()), tail);
  EXPECT_FALSE (self->session_open);
  EXPECT_EQ (self->codec_data_size, 8u) << "the copy stays";
  // The codec was chosen before the source caps failed; the audio codec query and the media item
  // come later and are not reached.
  EXPECT_EQ (player_calls (),
      (std::vector<std::string>{ "QOVAESPlayer_SetVideoCodec(7)" }));

  /* Buffers are refused until caps succeed. */
  start_stream_without_caps ();
  LogCapture log;
  GstBuffer *buffer = make_buffer (10, 0);
  // Chaining on the pad itself bypasses the harness's source pad and returns the chain function's
  // result directly. The buffer is given away even when it is refused.
  EXPECT_EQ (gst_pad_chain (sinkpad, buffer), GST_FLOW_NOT_NEGOTIATED);
  EXPECT_TRUE (payloads ().empty ());
  EXPECT_EQ (
      log.with_message ("input format was not set before data start").size (),
      1u);
}

TEST_F (Video, DataBeforeCapsIsRefused)
{
  start_stream_without_caps ();
  LogCapture log;
  GstBuffer *buffer = make_buffer (10, 0);
  // The extra reference keeps the buffer readable after the chain has taken its own. A count of 1
  // then proves that the refusing path released the buffer instead of leaking it.
  gst_buffer_ref (buffer);
  EXPECT_EQ (gst_pad_chain (sinkpad, buffer), GST_FLOW_NOT_NEGOTIATED);
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (buffer), 1) << "released";
  gst_buffer_unref (buffer);
  std::vector<LogLine> lines
      = log.with_message ("input format was not set before data start");
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].level, GST_LEVEL_DEBUG);
  EXPECT_EQ (lines[0].line, 1306);
  EXPECT_EQ (lines[0].function, "gst_qvds_chain");
  EXPECT_EQ (lines[0].file, VDS);
  EXPECT_TRUE (lines[0].has_object);
  // Stricter than looking for payloads: no player call of any kind may follow the clearing in
  // SetUp.
  EXPECT_TRUE (qovasim::journal ().empty ());
  EXPECT_EQ (gst_harness_buffers_received (h), 0u);
}

/* The PTS, or the DTS of a buffer that has only a DTS (avidemux times the
 * frames between key frames so); untimed only with neither. */
TEST_F (Video, TimeStampsInMilliseconds)
{
  start_stream (gst_caps_from_string ("video/x-h264-es"));
  const GstClockTime none = GST_CLOCK_TIME_NONE;
  struct Row
  {
    GstClockTime pts, dts;
    guint32 ms;
  } rows[] = {
    { 1500000000, none, 1500 },
    { 999999, none, 0 },
    { none, none, 4154504685u },
    { G_GUINT64_CONSTANT (4294967296000000), none, 0 },
    { G_GUINT64_CONSTANT (4294967297000000), none, 1 },
    { none, 2040 * GST_MSECOND, 2040 },
    { 2120 * GST_MSECOND, 2040 * GST_MSECOND, 2120 },
  };
  for (const Row &row : rows) {
    qovasim::clear_journal ();
    GstBuffer *buffer = make_buffer (16, row.pts);
    // Set on each row, GST_CLOCK_TIME_NONE included, so the DTS is the row's and not whatever
    // make_buffer leaves.
    GST_BUFFER_DTS (buffer) = row.dts;
    EXPECT_EQ (push (buffer), GST_FLOW_OK);
    EXPECT_EQ (payloads (), (std::vector<std::string>{
                                "QOVAESPlayer_PushPayload(kind=1, size=16, pts="
                                + std::to_string (row.ms) + ") = 1" }));
  }
}

/* The quotient a 32-bit CPU takes by products (qovaes_ns_to_ms on the
 * device) against the division: at the edges of the time stamps and of the
 * 32-bit halves, at multiples of 1,000,000 and just below them, and over
 * values spread across all 64 bits. */
TEST (TimeStampDivision, ProductsGiveTheQuotient)
{
  std::vector<guint64> values = { 0, 1, 999999, 1000000, 1000001, G_MAXUINT32,
    G_GUINT64_CONSTANT (1) << 32, G_MAXUINT64, G_MAXUINT64 - 1,
    G_MAXUINT64 - 999999, G_GUINT64_CONSTANT (4294967296000000),
    G_GUINT64_CONSTANT (4294967295999999) };
  // Starts at 20 because 2^20 = 1048576 is the first power of two above 1,000,000. There m is
  // 1000000, and the neighbours are 999999 and 1000001, quotients 0, 1 and 1. A smaller shift
  // would make m zero and m - 1 wrap around.
  for (int shift = 20; shift < 64; shift++) {
    guint64 m = (G_GUINT64_CONSTANT (1) << shift) / 1000000 * 1000000;
    values.insert (values.end (), { m, m - 1, m + 1 });
  }
  // A fixed start value gives the same sequence on every run, so a failure can be repeated. It
  // must not be zero: the shifts and exclusive-ors below would then yield nothing but zeros.
  guint64 state = G_GUINT64_CONSTANT (0x9e3779b97f4a7c15);
  for (int i = 0; i < 200000; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Shifting by 0 to 39 leaves values of at most 64 down to 25 bits, so short time stamps are
    // tried as well as those that fill both halves.
    values.push_back (state >> (i % 40));
  }
  // The quotient can need more than 32 bits; the cast keeps the low half, the same wrap as in the
  // time stamp table above.
  for (guint64 v : values)
    ASSERT_EQ (qovaes_ns_to_ms_by_products (v), (guint32) (v / 1000000))
        << "time " << v;
}

TEST_F (Video, RefusedPayloadIsOfferedAgainEachSecond)
{
  start_stream (gst_caps_from_string ("video/x-h264-es"));
  qovasim::Settings s = qovasim::settings ();
  // The model turns down this many payloads before it takes one. Two refusals mean three attempts
  // with a one-second pause after each failed one, hence two seconds of sleep in total.
  s.refuse = 2;
  qovasim::set_settings (s);
  qovasim::clear_journal ();
  reset_sleeps ();
  EXPECT_EQ (push (make_buffer (500, GST_SECOND)), GST_FLOW_OK);
  EXPECT_EQ (payloads (),
      (std::vector<std::string>{
          "QOVAESPlayer_PushPayload(kind=1, size=500, pts=1000) = 0",
          "QOVAESPlayer_PushPayload(kind=1, size=500, pts=1000) = 0",
          "QOVAESPlayer_PushPayload(kind=1, size=500, pts=1000) = 1" }));
  EXPECT_EQ (thread_sleeps ().total_usec, 2ull * G_USEC_PER_SEC);
  // The retry repeats the call to the player, not the push downstream.
  EXPECT_EQ (gst_harness_buffers_received (h), 1u);
}

TEST_F (Video, AudioCodecWaitQueriesFiveTimesAtMost)
{
  /* Already set (by the fixture): one query, no sleep. */
  reset_sleeps ();
  EXPECT_TRUE (negotiate (gst_caps_from_string ("video/x-h264-es")));
  EXPECT_EQ (journal_with ("QOVAESPlayer_GetIsSetAudioCodec").size (), 1u);
  EXPECT_EQ (thread_sleeps ().calls, 0u);

  /* Never set: five queries, four seconds of sleep, and the media item. */
  gst_element_set_state (h->element, GST_STATE_NULL);
  gst_harness_play (h); /* initialises the player again */
  qovasim::clear_journal ();
  reset_sleeps ();
  EXPECT_TRUE (negotiate (gst_caps_from_string ("video/x-h264-es")));
  EXPECT_EQ (player_calls (),
      (std::vector<std::string>{ "QOVAESPlayer_SetVideoCodec(7)",
          "QOVAESPlayer_GetIsSetAudioCodec() = 0",
          "QOVAESPlayer_GetIsSetAudioCodec() = 0",
          "QOVAESPlayer_GetIsSetAudioCodec() = 0",
          "QOVAESPlayer_GetIsSetAudioCodec() = 0",
          "QOVAESPlayer_GetIsSetAudioCodec() = 0",
          "QOVAESPlayer_CreateMediaItem()" }));
  // The pauses lie between the queries and none follows the last, so five queries cost four
  // seconds. Negotiation then goes on without an audio codec.
  EXPECT_EQ (thread_sleeps ().total_usec, 4ull * G_USEC_PER_SEC);
}

TEST_F (Video, UnlinkedSrcPadStillReturnsOk)
{
  // Replaces the fixture's harness by one without a sink pad. The members self and sinkpad still
  // refer to the old element, so only h and the local e may be used from here on; TearDown frees
  // the new harness through h.
  gst_harness_teardown (h);
  reset_model_for_harness ();
  h = gst_harness_new_with_padnames ("qvds", "sink", NULL);
  GstElement *e = h->element;
  QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
  start_stream (gst_caps_from_string ("video/x-h264-es"));
  // Compared again after 50 pushes: an element reference lost on the unlinked path would add up to
  // a visible difference.
  int refs = GST_OBJECT_REFCOUNT_VALUE (e);
  for (int i = 0; i < 50; i++)
    EXPECT_EQ (push (make_buffer (64, i * 40 * GST_MSECOND)), GST_FLOW_OK);
  EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (e), refs);
  EXPECT_EQ (qovasim::counters (QOVAESPLAYER_STREAM_VIDEO).payloads, 50u);
}

// The limit applies to codec data and buffer together: 4294967296 + 16 = 4294967312 bytes, the
// number the error message must contain. The codec data is not used up by the failed payload.
TEST_F (Video, PayloadTooLargeForTheRecordIsAnError)
{
#if GLIB_SIZEOF_SIZE_T < 8
  GTEST_SKIP () << "a buffer larger than the record's 32-bit size field "
                   "cannot exist where gsize has 32 bits";
#else
  start_stream (caps_with_codec_data ("video/x-h264-es", 16, 0));
  // Error messages are posted on the element's bus, so one is attached here to read them from.
  GstBus *bus = gst_bus_new ();
  gst_element_set_bus (h->element, bus);

  /* Address space only: nothing reads these bytes. */
  const gsize size = G_GUINT64_CONSTANT (4294967296);
  void *region = mmap (NULL, size, PROT_READ,
      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE (region, MAP_FAILED);
  // No free function is given, so the mapping stays the test's own and is unmapped once the push
  // has released the buffer.
  GstBuffer *huge = gst_buffer_new_wrapped_full (
      GST_MEMORY_FLAG_READONLY, region, size, 0, size, NULL, NULL);
  qovasim::clear_journal ();
  EXPECT_EQ (push (huge), GST_FLOW_ERROR);
  EXPECT_TRUE (payloads ().empty ());
  EXPECT_EQ (gst_harness_buffers_received (h), 0u);

  GstMessage *msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  ASSERT_NE (msg, nullptr);
  GError *error;
  gst_message_parse_error (msg, &error, NULL);
  EXPECT_NE (
      std::string (error->message).find ("4294967312 bytes"), std::string::npos)
      << error->message;
  g_error_free (error);
  gst_message_unref (msg);
  gst_element_set_bus (h->element, NULL);
  gst_object_unref (bus);
  munmap (region, size);
  EXPECT_EQ (self->codec_data_size, 16u);
#endif
}

/* A flush ends the retry within a few polls; the payload is given up, the
 * codec data stays for the next one. */
TEST_F (Video, FlushStartEndsTheRetry)
{
  start_stream (caps_with_codec_data ("video/x-h264-es", 40, 0));
  qovasim::Settings s = qovasim::settings ();
  // A negative count makes the model refuse without end, so only the flush can finish the retry.
  s.refuse = -1;
  qovasim::set_settings (s);

  ConsoleCapture quiet;
  // The push blocks inside the retry, so it needs its own thread while this one sends the flush.
  std::future<GstFlowReturn> chain = std::async (std::launch::async,
      [&] { return gst_harness_push (h, make_buffer (1000, 0)); });
  // Waiting for a refusal makes sure that the flush meets a running retry and not a chain that has
  // yet to start.
  ASSERT_TRUE (wait_for (
      [] { return qovasim::counters (QOVAESPLAYER_STREAM_VIDEO).refusals > 0; },
      10000));
  // Flush-start is not serialised with the data, so it gets through while the other thread still
  // holds the pad's stream lock.
  EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_flush_start ()));
  ASSERT_EQ (
      chain.wait_for (std::chrono::seconds (10)), std::future_status::ready);
  EXPECT_EQ (chain.get (), GST_FLOW_FLUSHING);
  EXPECT_EQ (gst_harness_buffers_received (h), 0u);
  EXPECT_NE (self->codec_data, nullptr);

  EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_flush_stop (TRUE)));
  // A flush-stop drops the segment along with the flushing state, so a new one has to come before
  // the next buffer.
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_harness_push_event (h, gst_event_new_segment (&segment));
  s.refuse = 0;
  qovasim::set_settings (s);
  qovasim::clear_journal ();
  // The size of 1040 is the new 1000-byte buffer with the 40 bytes of codec data that the
  // abandoned payload did not use up.
  EXPECT_EQ (gst_harness_push (h, make_buffer (1000, 0)), GST_FLOW_OK);
  quiet.stop ();
  EXPECT_EQ (payloads (),
      (std::vector<std::string>{
          "QOVAESPlayer_PushPayload(kind=1, size=1040, pts=0) = 1" }));
}

/* A flush during the wait for the audio codec ends the wait at once; the
 * media item is still created and the caps are taken.  The caps event ran
 * into the flush, so upstream sends it again after the flush: caps already
 * in force, taken without a line or a player call. */
TEST_F (Video, FlushDuringTheAudioCodecWaitAndTheCapsSentAgain)
{
  /* A player initialised afresh: no audio codec, so caps wait for one. */
  gst_element_set_state (h->element, GST_STATE_NULL);
  gst_harness_play (h);
  qovasim::clear_journal ();

  // The caps event takes its own reference, so this one stays valid for the comparison with the
  // pad's caps at the end.
  GstCaps *caps = gst_caps_from_string ("video/x-h264-es, width=(int)640");
  ConsoleCapture quiet;
  std::future<gboolean> caps_event = std::async (std::launch::async,
      [&] { return gst_harness_push_event (h, gst_event_new_caps (caps)); });
  // The first answer of 0 shows that the caps function has reached its wait; a flush sent earlier
  // would test something else.
  ASSERT_TRUE (wait_for (
      [] {
        return !journal_with ("QOVAESPlayer_GetIsSetAudioCodec() = 0").empty ();
      },
      10000));
  EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_flush_start ()));
  ASSERT_EQ (caps_event.wait_for (std::chrono::seconds (10)),
      std::future_status::ready);
  // The result is left unchecked because the event ran into the flush; what counts is that it
  // returned, and what the journal holds.
  caps_event.get ();
  quiet.stop ();
  /* One query: the first one-second pause was cut short. */
  EXPECT_EQ (player_calls (),
      (std::vector<std::string>{ "QOVAESPlayer_SetVideoCodec(7)",
          "QOVAESPlayer_GetIsSetAudioCodec() = 0",
          "QOVAESPlayer_CreateMediaItem()" }));
  EXPECT_TRUE (self->session_open);

  qovasim::clear_journal ();
  LogCapture log;
  ConsoleCapture console;
  EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_flush_stop (TRUE)));
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_segment (&segment)));
  // The harness is called directly since a console capture is already active. The source pad still
  // holds the caps as a sticky event and delivers them again ahead of the data.
  GstFlowReturn pushed = gst_harness_push (h, make_buffer (100, 0));
  /* The payload's PLAYING_OK may be printed before the capture ends. */
  std::string printed = without_callback_banners (console.stop ());
  EXPECT_EQ (pushed, GST_FLOW_OK);
  // Exact text, so any banner or session line from the repeated caps would fail here. A stop of -1
  // is the unset end of a fresh segment.
  EXPECT_EQ (printed,
      "======GST_EVENT_FLUSH_STOP======\n======NEWSEG======\nNS update=0, "
      "fmt=3(time), start=0, stop=-1, time=0\n");
  EXPECT_EQ (log.with_message ("Handling caps event").size (), 1u)
      << "the caps came again";
  // A single payload and nothing else: the repeated caps neither set the codec nor created a
  // second media item.
  EXPECT_EQ (player_calls (),
      (std::vector<std::string>{
          "QOVAESPlayer_PushPayload(kind=1, size=100, pts=0) = 1" }));
  GstCaps *held = gst_pad_get_current_caps (sinkpad);
  ASSERT_NE (held, nullptr);
  EXPECT_TRUE (gst_caps_is_equal (held, caps));
  gst_caps_unref (held);
  gst_caps_unref (caps);
  /* The payload's PLAYING_OK is logged from the player's notification
   * thread: delivered before the log capture ends. */
  EXPECT_TRUE (wait_for (
      [] {
        return qovasim::counters (QOVAESPLAYER_STREAM_VIDEO).undecoded > 0;
      },
      10000));
  EXPECT_TRUE (qovasim::wait_notifications (10000));
}

/* A pipeline stopped while the player refuses every payload, and while
 * caps wait for an audio codec that never comes: both return promptly. */
TEST (VideoPipeline, StopsPromptlyWhileThePlayerRefuses)
{
  struct Row
  {
    const char *what;
    bool audio_codec;
  } rows[] = {
    { "payload retry", true },
    { "audio codec wait", false },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (row.what);
    reset_model_for_harness ();
    qovasim::Settings s = qovasim::settings ();
    s.refuse = -1;
    qovasim::set_settings (s);

    GstElement *pipeline = gst_parse_launch (
        "fakesrc sizetype=fixed "
        "sizemax=4096 filltype=zero datarate=100000 ! capsfilter "
        "caps=video/x-h264-es ! qvds name=v ! fakesink",
        NULL);
    ASSERT_NE (pipeline, nullptr);
    // Adds a reference of its own, which is one of the two counted after the stop.
    GstElement *v = gst_bin_get_by_name (GST_BIN (pipeline), "v");
    ConsoleCapture quiet;
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
    if (row.audio_codec) {
      // Set once the pipeline has started, because the player's initialisation would clear it.
      // Caps that are already waiting find it at their next query.
      QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
      ASSERT_TRUE (wait_for (
          [] {
            return qovasim::counters (QOVAESPLAYER_STREAM_VIDEO).refusals > 0;
          },
          20000));
    } else {
      ASSERT_TRUE (wait_for (
          [] {
            for (const std::string &l : qovasim::journal ())
              if (l == "QOVAESPlayer_GetIsSetAudioCodec() = 0")
                return true;
            return false;
          },
          20000));
    }
    // Runs in a second thread so that a stop that hangs is reported after ten seconds.
    std::future<GstStateChangeReturn> stop = std::async (std::launch::async,
        [&] { return gst_element_set_state (pipeline, GST_STATE_NULL); });
    ASSERT_EQ (
        stop.wait_for (std::chrono::seconds (10)), std::future_status::ready);
    EXPECT_EQ (stop.get (), GST_STATE_CHANGE_SUCCESS);
    quiet.stop ();
    /* The pipeline and qvds hold the only references left. */
    EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (v), 2);
    gst_object_unref (v);
    gst_object_unref (pipeline);
  }
  qovasim::reset (false);
}

/* A memory whose map always fails, with a copy that can be mapped or none:
 * what a device's allocator may hand over. */
struct UnmappableMemory
{
  // Has to stay the first member: GStreamer hands out a pointer to it, and the functions below
  // cast that back to the whole structure.
  GstMemory mem;
  // Owned by the memory and released in test_unmappable_free.
  guint8 *data;
};

typedef struct
{
  GstAllocator parent;
  // Read at the time of each copy, so a test may set it after creating the allocator.
  gboolean copyable;
} TestUnmappableAllocator;

typedef struct
{
  GstAllocatorClass parent_class;
} TestUnmappableAllocatorClass;

G_DEFINE_TYPE (
    TestUnmappableAllocator, test_unmappable_allocator, GST_TYPE_ALLOCATOR)

static void
test_unmappable_free (GstAllocator *, GstMemory *memory)
{
  // Both parts came from GLib's allocator: the bytes from g_malloc, the structure from g_new0 in
  // the test.
  UnmappableMemory *m = reinterpret_cast<UnmappableMemory *> (memory);
  g_free (m->data);
  g_free (m);
}

static void
test_unmappable_allocator_class_init (TestUnmappableAllocatorClass *klass)
{
  // Freeing is a class method of GstAllocator, whereas the map, share and copy functions are set
  // on each instance below.
  GST_ALLOCATOR_CLASS (klass)->free = test_unmappable_free;
}

static void
test_unmappable_allocator_init (TestUnmappableAllocator *self)
{
  GstAllocator *a = GST_ALLOCATOR (self);
  a->mem_type = "TestUnmappable";
  // A null result is how an allocator reports that mapping failed.
  a->mem_map
      = [] (GstMemory *, gsize, GstMapFlags) -> gpointer { return nullptr; };
  a->mem_unmap = [] (GstMemory *) {};
  a->mem_share
      = [] (GstMemory *, gssize, gssize) -> GstMemory * { return nullptr; };
  a->mem_is_span
      = [] (GstMemory *, GstMemory *, gsize *) -> gboolean { return FALSE; };
  /* A copy in system memory, when the allocator allows one. */
  a->mem_copy = [] (GstMemory *memory, gssize offset, gssize size) {
    TestUnmappableAllocator *alloc
        = reinterpret_cast<TestUnmappableAllocator *> (memory->allocator);
    if (!alloc->copyable)
      return static_cast<GstMemory *> (nullptr);
    // A negative size means everything from offset to the end. With 500 bytes and offset 0 that
    // gives 500.
    if (size < 0)
      size = memory->size - offset;
    UnmappableMemory *m = reinterpret_cast<UnmappableMemory *> (memory);
    // Reads the bytes directly, since mapping this memory would fail. The wrapped result frees
    // them with g_free when it is released.
    gpointer copy = g_memdup2 (m->data + memory->offset + offset, size);
    return gst_memory_new_wrapped (
        GstMemoryFlags (0), copy, size, 0, size, copy, g_free);
  };
  // Marks that gst_allocator_alloc is not to be used with this allocator, so the test fills in the
  // memory itself with gst_memory_init.
  GST_OBJECT_FLAG_SET (a, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

/* A payload whose memory cannot be mapped: a copy the chain can map goes
 * to the player byte for byte; without one the chain fails with an error
 * ("Could not read a buffer") and the player gets nothing. */
TEST_F (Video, PayloadThatCannotBeMapped)
{
  for (bool copyable : { true, false }) {
    SCOPED_TRACE (copyable ? "a copy can be mapped" : "no copy");
    gchar *dir = g_dir_make_tmp ("qvds-XXXXXX", NULL);
    qovasim::Settings s = qovasim::settings ();
    s.dump_dir = dir;
    qovasim::set_settings (s);
    start_stream (gst_caps_from_string ("video/x-h264-es"));
    GstBus *bus = gst_bus_new ();
    gst_element_set_bus (h->element, bus);
    qovasim::clear_journal ();

    TestUnmappableAllocator *alloc = static_cast<TestUnmappableAllocator *> (
        g_object_new (test_unmappable_allocator_get_type (), nullptr));
    // A new allocator has a floating reference. Sinking it gives the test one of its own, so the
    // allocator outlives the buffer until the unref at the end of the loop.
    gst_object_ref_sink (alloc);
    alloc->copyable = copyable;
    UnmappableMemory *m = g_new0 (UnmappableMemory, 1);
    const gsize size = 500;
    m->data = static_cast<guint8 *> (g_malloc (size));
    for (gsize i = 0; i < size; i++)
      m->data[i] = guint8 (i * 7);
    // The arguments are parent none, room for 500 bytes, no alignment, offset 0 and size 500, so
    // the whole block counts as payload.
    gst_memory_init (&m->mem, GstMemoryFlags (0), GST_ALLOCATOR (alloc),
        nullptr, size, 0, 0, size);
    // Copied now because the buffer takes over the memory and the push frees both.
    std::string expected ((const char *) m->data, size);
    GstBuffer *buffer = gst_buffer_new ();
    gst_buffer_append_memory (buffer, &m->mem);
    GST_BUFFER_PTS (buffer) = 1500 * GST_MSECOND;

    EXPECT_EQ (push (buffer), copyable ? GST_FLOW_OK : GST_FLOW_ERROR);
    // Does not block: with nothing posted it returns null, which is what the copyable case
    // expects.
    GstMessage *msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    if (copyable) {
      EXPECT_EQ (msg, nullptr);
      EXPECT_EQ (payloads (),
          (std::vector<std::string>{
              "QOVAESPlayer_PushPayload(kind=1, size=500, pts=1500) = 1" }));
      EXPECT_EQ (gst_harness_buffers_received (h), 1u);
    } else {
      ASSERT_NE (msg, nullptr);
      GError *error;
      gst_message_parse_error (msg, &error, NULL);
      EXPECT_STREQ (error->message, "Could not read a buffer");
      g_error_free (error);
      EXPECT_TRUE (payloads ().empty ());
      EXPECT_EQ (gst_harness_buffers_received (h), 0u);
    }
    if (msg)
      gst_message_unref (msg);
    gst_element_set_bus (h->element, NULL);
    gst_object_unref (bus);

    qovasim::reset (false); /* closes the dump files */
    // When no copy can be made, not even part of the payload may reach the player, so the dump has
    // to be empty.
    EXPECT_EQ (dumped_video (dir), copyable ? expected : std::string ());
    for (const char *name : { "video.es", "audio.es" }) {
      gchar *file = g_build_filename (dir, name, NULL);
      g_unlink (file);
      g_free (file);
    }
    g_rmdir (dir);
    g_free (dir);
    reset_model_for_harness ();
    gst_object_unref (alloc);
    // The second case leaves its harness for TearDown, so only the first has to tear down and
    // rebuild here.
    if (copyable) {
      /* The harness again as the fixture made it, for the next case. */
      gst_harness_teardown (h);
      SetUp ();
    }
  }
}

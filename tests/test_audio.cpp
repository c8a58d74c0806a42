/* qads: caps negotiation (codec and sample rate, the src caps, a second
 * negotiation, caps that downstream refuses) and the data path (payloads,
 * time stamps, a player that refuses, flushes and shutdown while it does). */
#include <atomic>
#include <thread>

#include "fixture.h"
#include "sleep_counter.h"

using namespace qovaes_test;

static const char *const ADS = "../source/gstqovaesads";
static const char *const SET_CAPS = "gst_qads_set_caps";
static const char *const PUSH = "QOVAESPlayer_PushPayload";

/* Caps with one structure; a negative value leaves its field out. */
static GstCaps *
audio_caps (const char *name, int mpegversion, int clock_rate, int bitrate = -1)
{
  GstStructure *s = gst_structure_new_empty (name);
  if (mpegversion >= 0)
    gst_structure_set (s, "mpegversion", G_TYPE_INT, mpegversion, NULL);
  if (clock_rate >= 0)
    gst_structure_set (s, "clock-rate", G_TYPE_INT, clock_rate, NULL);
  if (bitrate >= 0)
    gst_structure_set (s, "bitrate", G_TYPE_INT, bitrate, NULL);
  return caps_from (s);
}

/* The banners that every negotiation of these caps prints, 590 included
 * when version_banner is set. */
static std::string
caps_banners (GstCaps *caps, bool version_banner)
{
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  gchar *text = gst_structure_to_string (s);
  std::string out = banner (ADS, SET_CAPS, 560)
                    + banner_with (ADS, SET_CAPS, 562,
                        std::string ("structure string:[") + text + "]")
                    + banner_with (ADS, SET_CAPS, 584,
                        std::string ("*** structureName:[")
                            + gst_structure_get_name (s) + "]");
  g_free (text);
  gint version;
  if (version_banner) {
    EXPECT_TRUE (gst_structure_get_int (s, "mpegversion", &version));
    out += banner_with (ADS, SET_CAPS, 590,
        "*** mpegversion = " + std::to_string (version) + "\n");
  }
  return out;
}

static std::string
payload_line (guint size, guint32 pts, bool taken)
{
  return std::string (PUSH) + "(kind=0, size=" + std::to_string (size)
         + ", pts=" + std::to_string (pts) + ") = " + (taken ? "1" : "0");
}

static void
set_refuse (int64_t n)
{
  qovasim::Settings s = qovasim::settings ();
  s.refuse = n;
  qovasim::set_settings (s);
}

/* qads never starts the player (that is qvds's part), and before Initialize
 * the model takes every payload; tests of refused payloads start it. */
static void
start_player ()
{
  QOVAPlayer_System_Initialize ();
  QOVAPlayer_Initialize ();
}

/* A TIME segment, for buffers that go without caps. */
static void
push_segment (GstHarness *h)
{
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_segment (&segment)));
}

class Audio : public ModelTest
{
protected:
  void TearDown () override
  {
    if (h != nullptr)
      gst_harness_teardown (h);
    ModelTest::TearDown ();
  }

  GstHarness *harness ()
  {
    h = gst_harness_new ("qads");
    return h;
  }

  GstPad *sinkpad ()
  {
    GstPad *pad = gst_element_get_static_pad (h->element, "sink");
    gst_object_unref (pad); /* the element keeps it */
    return pad;
  }

  GstPad *srcpad ()
  {
    GstPad *pad = gst_element_get_static_pad (h->element, "src");
    gst_object_unref (pad);
    return pad;
  }

  GstHarness *h = nullptr;
};

/* ---- caps negotiation ---- */

struct CodecRow
{
  const char *label;
  const char *name;
  int mpegversion; /* -1: absent */
  int clock_rate;  /* -1: absent */
  int bitrate;     /* -1: absent */
  bool version_banner;
  int codec;
  int rate;
};

class AudioCodec : public Audio, public ::testing::WithParamInterface<CodecRow>
{
};

/* Called directly, so that caps the sink template refuses (mpegversion 7,
 * another name) reach the function too. */
TEST_P (AudioCodec, SelectsCodecAndRateWithTheirBanners)
{
  const CodecRow &row = GetParam ();
  harness ();
  GstCaps *caps
      = audio_caps (row.name, row.mpegversion, row.clock_rate, row.bitrate);
  std::string expected = caps_banners (caps, row.version_banner);
  if (row.bitrate >= 0)
    expected += "*** bitrate = " + std::to_string (row.bitrate) + "\n";

  ConsoleCapture console;
  gboolean res = gst_qads_set_caps (sinkpad (), caps);
  std::string printed = console.stop ();
  EXPECT_TRUE (res);
  EXPECT_EQ (printed, expected);
  EXPECT_EQ (qovasim::journal (),
      (std::vector<std::string>{
          "QOVAESPlayer_SetAudioCodec(" + std::to_string (row.codec) + ")",
          "QOVAESPlayer_SetAudioSampleRate(" + std::to_string (row.rate)
              + ")" }));
  gst_caps_unref (caps);
}

INSTANTIATE_TEST_SUITE_P (Caps, AudioCodec,
    ::testing::Values (
        CodecRow{ "v1", "audio/mpeg-es", 1, 48000, -1, true, 3, 48000 },
        CodecRow{
            "v2_bitrate", "audio/mpeg-es", 2, 44100, 128000, true, 3, 44100 },
        CodecRow{ "v3", "audio/mpeg-es", 3, 32000, -1, true, 2, 32000 },
        CodecRow{ "v4_no_rate", "audio/mpeg-es", 4, -1, -1, true, 6, 0 },
        CodecRow{
            "no_version", "audio/mpeg-es", -1, 22050, 64000, false, -1, 22050 },
        CodecRow{ "v7", "audio/mpeg-es", 7, 48000, -1, true, -1, 48000 },
        CodecRow{
            "other_name", "audio/x-other-es", 1, 8000, -1, false, -1, 8000 }),
    [] (const ::testing::TestParamInfo<CodecRow> &info) {
      return std::string (info.param.label);
    });

/* A pad that no element holds: the two first banners come before the
 * element is looked up, then nothing happens. */
TEST_F (Audio, PadWithoutElementFailsAfterTheFirstBanners)
{
  GstElement *e = gst_element_factory_make ("qads", NULL);
  GstPad *pad = gst_pad_new_from_template (
      gst_element_class_get_pad_template (GST_ELEMENT_GET_CLASS (e), "sink"),
      "sink");
  gst_object_ref_sink (pad);
  GstCaps *caps = audio_caps ("audio/mpeg-es", 1, 48000);
  gchar *text = gst_structure_to_string (gst_caps_get_structure (caps, 0));
  std::string expected = banner (ADS, SET_CAPS, 560)
                         + banner_with (ADS, SET_CAPS, 562,
                             std::string ("structure string:[") + text + "]");
  g_free (text);

  ConsoleCapture console;
  gboolean res = gst_qads_set_caps (pad, caps);
  std::string printed = console.stop ();
  EXPECT_FALSE (res);
  EXPECT_EQ (printed, expected);
  EXPECT_TRUE (qovasim::journal ().empty ());
  gst_caps_unref (caps);
  gst_object_unref (pad);
  gst_object_unref (e);
}

/* Through the CAPS event: downstream gets the nominal caps, never the
 * incoming ones, and the codec data stays out of the payloads. */
TEST_F (Audio, SrcCapsKeepEveryFieldAndPayloadsCarryNoCodecData)
{
  harness ();
  GstBuffer *codec_data = make_buffer (16, 0, 0x40);
  GstStructure *in = gst_structure_new ("audio/mpeg-es", "mpegversion",
      G_TYPE_INT, 4, "clock-rate", G_TYPE_INT, 44100, "bitrate", G_TYPE_INT,
      96000, "channels", G_TYPE_INT, 2, "format", G_TYPE_STRING, "adts",
      "codec_data", GST_TYPE_BUFFER, codec_data, NULL);
  gst_buffer_unref (codec_data);
  GstCaps *caps = caps_from (in);
  gst_harness_set_src_caps (h, gst_caps_ref (caps));

  GstCaps *out_caps = gst_pad_get_current_caps (srcpad ());
  ASSERT_NE (out_caps, nullptr);
  ASSERT_EQ (gst_caps_get_size (out_caps), 1u);
  const GstStructure *out = gst_caps_get_structure (out_caps, 0);
  EXPECT_STREQ (gst_structure_get_name (out), "audio/x-raw-int");
  EXPECT_STREQ (gst_structure_get_string (out, "format"), "TILE");
  const GValue *ext = gst_structure_get_value (out, "ext");
  ASSERT_NE (ext, nullptr);
  ASSERT_TRUE (G_VALUE_HOLDS_UINT (ext));
  EXPECT_EQ (g_value_get_uint (ext), 0u);
  for (int i = 0; i < gst_structure_n_fields (in); i++) {
    const char *field = gst_structure_nth_field_name (in, i);
    if (g_str_equal (field, "format"))
      continue;
    SCOPED_TRACE (field);
    const GValue *value = gst_structure_get_value (out, field);
    ASSERT_NE (value, nullptr);
    EXPECT_EQ (gst_value_compare (value, gst_structure_get_value (in, field)),
        GST_VALUE_EQUAL);
  }
  EXPECT_EQ (gst_structure_n_fields (out), gst_structure_n_fields (in) + 1);
  gst_caps_unref (out_caps);

  /* The incoming caps were consumed: every caps event downstream saw is the
   * nominal one. */
  int caps_events = 0;
  while (GstEvent *ev = gst_harness_try_pull_event (h)) {
    if (GST_EVENT_TYPE (ev) == GST_EVENT_CAPS) {
      GstCaps *seen;
      gst_event_parse_caps (ev, &seen);
      EXPECT_TRUE (gst_structure_has_name (
          gst_caps_get_structure (seen, 0), "audio/x-raw-int"));
      caps_events++;
    }
    gst_event_unref (ev);
  }
  EXPECT_EQ (caps_events, 1);

  GstBuffer *buffer = make_buffer (600, 1500 * GST_MSECOND);
  EXPECT_EQ (gst_harness_push (h, gst_buffer_ref (buffer)), GST_FLOW_OK);
  EXPECT_EQ (journal_with (PUSH),
      (std::vector<std::string>{ payload_line (600, 1500, true) }));
  EXPECT_EQ (qovasim::counters (QOVAESPLAYER_STREAM_AUDIO).bytes, 600u);
  EXPECT_EQ (qovasim::counters (QOVAESPLAYER_STREAM_VIDEO).payloads, 0u);
  GstBuffer *pulled = gst_harness_pull (h);
  EXPECT_EQ (pulled, buffer);
  EXPECT_EQ (gst_buffer_get_size (pulled), 600u);
  gst_buffer_unref (pulled);
  gst_buffer_unref (buffer);
  gst_caps_unref (caps);
}

TEST_F (Audio, SecondNegotiationClosesTheOldSessionAndGoesOn)
{
  harness ();
  gst_harness_set_src_caps (h, audio_caps ("audio/mpeg-es", 1, 48000));
  GstCaps *caps = audio_caps ("audio/mpeg-es", 4, 44100);
  qovasim::clear_journal ();

  ConsoleCapture console;
  gboolean res = gst_qads_set_caps (sinkpad (), caps);
  std::string printed = console.stop ();
  EXPECT_TRUE (res);
  EXPECT_EQ (printed, caps_banners (caps, true) + "Close the old session!!\n");
  EXPECT_EQ (qovasim::journal (),
      (std::vector<std::string>{ "QOVAESPlayer_SetAudioCodec(6)",
          "QOVAESPlayer_SetAudioSampleRate(44100)" }));

  GstCaps *current = gst_pad_get_current_caps (srcpad ());
  gint version = 0;
  EXPECT_TRUE (gst_structure_get_int (
      gst_caps_get_structure (current, 0), "mpegversion", &version));
  EXPECT_EQ (version, 4);
  gst_caps_unref (current);

  EXPECT_EQ (gst_harness_push (h, make_buffer (100, 0)), GST_FLOW_OK);
  EXPECT_EQ (journal_with (PUSH).size (), 1u);
  gst_caps_unref (caps);
}

/* Downstream takes only other caps: the session closes (or stays closed),
 * the player has its codec and rate all the same, and buffers are refused. */
TEST_F (Audio, RefusedSrcCapsCloseTheSession)
{
  for (bool open_before : { false, true }) {
    SCOPED_TRACE (open_before ? "session open before" : "first negotiation");
    harness ();
    if (open_before)
      gst_harness_set_src_caps (h, audio_caps ("audio/mpeg-es", 1, 48000));
    gst_harness_set_sink_caps (
        h, caps_from (gst_structure_new_empty ("audio/x-other")));
    qovasim::clear_journal ();

    GstCaps *caps = audio_caps ("audio/mpeg-es", 2, 44100);
    ConsoleCapture console;
    gboolean res = gst_qads_set_caps (sinkpad (), caps);
    std::string printed = console.stop ();
    EXPECT_FALSE (res);
    EXPECT_EQ (printed, caps_banners (caps, true)
                            + (open_before ? "Close the old session!!\n" : "")
                            + "gst_qads_set_caps set_caps fail\n"
                            + "Close the old session...\n");
    EXPECT_EQ (qovasim::journal (),
        (std::vector<std::string>{ "QOVAESPlayer_SetAudioCodec(3)",
            "QOVAESPlayer_SetAudioSampleRate(44100)" }));

    if (!open_before)
      push_segment (h);
    EXPECT_EQ (
        gst_harness_push (h, make_buffer (100, 0)), GST_FLOW_NOT_NEGOTIATED);
    EXPECT_TRUE (journal_with (PUSH).empty ());
    EXPECT_EQ (gst_harness_buffers_received (h), 0u);
    gst_caps_unref (caps);
    gst_harness_teardown (h);
    h = nullptr;
  }
}

/* ---- data path ---- */

TEST_F (Audio, DataBeforeCapsIsRefused)
{
  harness ();
  push_segment (h);
  int refs = GST_OBJECT_REFCOUNT_VALUE (h->element);
  LogCapture log;
  GstBuffer *buffer = make_buffer (100, 0);
  EXPECT_EQ (
      gst_harness_push (h, gst_buffer_ref (buffer)), GST_FLOW_NOT_NEGOTIATED);
  /* The chain released the buffer it was given, and the element. */
  EXPECT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (buffer), 1);
  gst_buffer_unref (buffer);
  EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (h->element), refs);

  std::vector<LogLine> lines
      = log.with_message ("input format was not set before data start");
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].category, "qads");
  EXPECT_EQ (lines[0].level, GST_LEVEL_DEBUG);
  EXPECT_EQ (lines[0].file, ADS);
  EXPECT_EQ (lines[0].function, "gst_qads_chain");
  EXPECT_EQ (lines[0].line, 698);
  EXPECT_EQ (lines[0].object_name, GST_OBJECT_NAME (h->element));
  EXPECT_TRUE (qovasim::journal ().empty ());
  EXPECT_EQ (gst_harness_buffers_received (h), 0u);
}

/* The PTS, or the DTS of a buffer that has only a DTS; untimed only with
 * neither. */
TEST_F (Audio, TimeStampsInMillisecondsLow32Bits)
{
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
    { G_GUINT64_CONSTANT (4294967297999999), none, 1 },
    { none, 26 * GST_MSECOND, 26 },
    { 52 * GST_MSECOND, 26 * GST_MSECOND, 52 },
  };
  harness ();
  gst_harness_set_src_caps (h, audio_caps ("audio/mpeg-es", 1, 48000));
  std::vector<std::string> expected;
  for (const Row &row : rows) {
    GstBuffer *buffer = make_buffer (64, row.pts);
    GST_BUFFER_DTS (buffer) = row.dts;
    EXPECT_EQ (gst_harness_push (h, buffer), GST_FLOW_OK);
    expected.push_back (payload_line (64, row.ms, true));
  }
  EXPECT_EQ (journal_with (PUSH), expected);
  EXPECT_EQ (gst_harness_buffers_received (h), G_N_ELEMENTS (rows));
}

/* Three refusals, one second apart, then the same record is taken and the
 * buffer goes downstream once. */
TEST_F (Audio, RefusedPayloadIsOfferedAgainUntilTaken)
{
  start_player ();
  set_refuse (3);
  harness ();
  gst_harness_set_src_caps (h, audio_caps ("audio/mpeg-es", 1, 48000));
  reset_sleeps ();
  EXPECT_EQ (
      gst_harness_push (h, make_buffer (300, 2 * GST_SECOND)), GST_FLOW_OK);
  /* One second between offers, slept on the streaming thread. */
  EXPECT_EQ (thread_sleeps ().total_usec, 3ull * G_USEC_PER_SEC);
  EXPECT_EQ (journal_with (PUSH),
      (std::vector<std::string>{ payload_line (300, 2000, false),
          payload_line (300, 2000, false), payload_line (300, 2000, false),
          payload_line (300, 2000, true) }));
  qovasim::StreamCounters c = qovasim::counters (QOVAESPLAYER_STREAM_AUDIO);
  EXPECT_EQ (c.refusals, 3u);
  EXPECT_EQ (c.payloads, 1u);
  EXPECT_EQ (gst_harness_buffers_received (h), 1u);
}

/* No downstream peer: every buffer is still OK, and delivered buffers leave
 * no reference on the element behind. */
TEST_F (Audio, UnlinkedSrcPadAndElementReferences)
{
  h = gst_harness_new_with_padnames ("qads", "sink", NULL);
  EXPECT_FALSE (gst_pad_is_linked (srcpad ()));
  int refs = GST_OBJECT_REFCOUNT_VALUE (h->element);
  gst_harness_set_src_caps (h, audio_caps ("audio/mpeg-es", 1, 48000));
  for (int i = 0; i < 50; i++)
    EXPECT_EQ (
        gst_harness_push (h, make_buffer (50, i * GST_MSECOND)), GST_FLOW_OK);
  EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (h->element), refs);
  EXPECT_EQ (qovasim::counters (QOVAESPLAYER_STREAM_AUDIO).payloads, 50u);
}

/* A player that refuses for ever does not hold the streaming thread when
 * the pad flushes or is shut down: the chain gives the payload up with
 * GST_FLOW_FLUSHING and pushes nothing. */
struct InterruptRow
{
  const char *label;
  bool flush; /* FLUSH_START; otherwise set_state (NULL) */
};

class AudioInterrupt : public Audio,
                       public ::testing::WithParamInterface<InterruptRow>
{
};

TEST_P (AudioInterrupt, EndsTheRetriesPromptly)
{
  const InterruptRow &row = GetParam ();
  start_player ();
  set_refuse (-1);
  harness ();
  gst_harness_set_src_caps (h, audio_caps ("audio/mpeg-es", 1, 48000));
  while (GstEvent *ev = gst_harness_try_pull_event (h))
    gst_event_unref (ev);

  std::atomic<bool> pushed{ false };
  GstFlowReturn ret = GST_FLOW_OK;
  std::thread streaming ([&] {
    ret = gst_harness_push (h, make_buffer (400, 0));
    pushed = true;
  });
  bool refusing = wait_for (
      [] { return qovasim::counters (QOVAESPLAYER_STREAM_AUDIO).refusals > 0; },
      5000);

  std::atomic<bool> interrupted{ false };
  gboolean event_res = FALSE;
  GstStateChangeReturn state_res = GST_STATE_CHANGE_FAILURE;
  std::thread other ([&] {
    if (row.flush)
      event_res = gst_harness_push_event (h, gst_event_new_flush_start ());
    else
      state_res = gst_element_set_state (h->element, GST_STATE_NULL);
    interrupted = true;
  });
  bool ended = wait_for ([&] { return pushed && interrupted; }, 5000);
  if (!ended)
    set_refuse (0); /* let the chain go, so the threads end */
  streaming.join ();
  other.join ();

  EXPECT_TRUE (refusing);
  ASSERT_TRUE (ended);
  EXPECT_EQ (ret, GST_FLOW_FLUSHING);
  EXPECT_EQ (gst_harness_buffers_received (h), 0u);
  EXPECT_EQ (qovasim::counters (QOVAESPLAYER_STREAM_AUDIO).payloads, 0u);
  if (row.flush) {
    EXPECT_TRUE (event_res);
    GstEvent *ev = gst_harness_try_pull_event (h);
    ASSERT_NE (ev, nullptr);
    EXPECT_EQ (GST_EVENT_TYPE (ev), GST_EVENT_FLUSH_START);
    gst_event_unref (ev);
    /* After the flush, the stream goes on. */
    set_refuse (0);
    EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_flush_stop (TRUE)));
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_segment (&segment)));
    EXPECT_EQ (gst_harness_push (h, make_buffer (400, 0)), GST_FLOW_OK);
    EXPECT_EQ (gst_harness_buffers_received (h), 1u);
  } else {
    EXPECT_EQ (state_res, GST_STATE_CHANGE_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P (Retry, AudioInterrupt,
    ::testing::Values (InterruptRow{ "flush_start", true },
        InterruptRow{ "set_state_null", false }),
    [] (const ::testing::TestParamInfo<InterruptRow> &info) {
      return std::string (info.param.label);
    });

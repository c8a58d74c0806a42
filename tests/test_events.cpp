/* The pad handling both elements share: events from upstream with their
 * console traces, caps events (caps already in force, caps that downstream
 * refuses), the latency answer and the other src queries, events from
 * downstream on their way upstream, and the payload made of a buffer's
 * memories.  Every case runs on qads and qvds. */
#include <fstream>
#include <iterator>

#include <glib/gstdio.h>

#include "fixture.h"

using namespace qovaes_test;

struct ElementRow
{
  const char *factory;
  const char *source;
  const char *event_function;
  int event_line;
  const char *query_function;
  int query_line;
  const char *caps; /* ES caps the element takes */
  const char *set_caps_function;
  const char *dump_file; /* the model's dump of this stream kind */
  int kind;
};

static void
PrintTo (const ElementRow &row, std::ostream *os)
{
  *os << row.factory;
}

static const ElementRow elements[] = {
  { "qads", "../source/gstqovaesads", "gst_qads_sink_event", 289,
      "gst_qads_src_query", 341,
      "audio/mpeg-es, mpegversion=(int)1, clock-rate=(int)44100",
      "gst_qads_set_caps", "audio.es", QOVAESPLAYER_STREAM_AUDIO },
  { "qvds", "../source/gstqovaesvds", "gst_qvds_sink_event", 648,
      "gst_qvds_src_query", 700, "video/x-h264-es, width=(int)640",
      "gst_qvds_set_caps", "video.es", QOVAESPLAYER_STREAM_VIDEO },
};

/* An upstream peer of our own: answers the queries and takes the events as
 * told. */
struct Upstream
{
  bool answers_latency = true;
  gboolean live = FALSE;
  GstClockTime min = 0, max = GST_CLOCK_TIME_NONE;
  gint64 duration = -1; /* -1: not answered */
  gint64 position = -1;
  gboolean event_result = TRUE;
  std::vector<GstEvent *> events;

  ~Upstream ()
  {
    for (GstEvent *ev : events)
      gst_event_unref (ev);
  }
};

static gboolean
upstream_query (GstPad *pad, GstObject *, GstQuery *query)
{
  Upstream *u = static_cast<Upstream *> (
      g_object_get_data (G_OBJECT (pad), "upstream"));
  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_LATENCY:
      if (!u->answers_latency)
        return FALSE;
      gst_query_set_latency (query, u->live, u->min, u->max);
      return TRUE;
    case GST_QUERY_DURATION:
      if (u->duration < 0)
        return FALSE;
      gst_query_set_duration (query, GST_FORMAT_TIME, u->duration);
      return TRUE;
    case GST_QUERY_POSITION:
      if (u->position < 0)
        return FALSE;
      gst_query_set_position (query, GST_FORMAT_TIME, u->position);
      return TRUE;
    default:
      return FALSE;
  }
}

static gboolean
upstream_event (GstPad *pad, GstObject *, GstEvent *event)
{
  Upstream *u = static_cast<Upstream *> (
      g_object_get_data (G_OBJECT (pad), "upstream"));
  u->events.push_back (event);
  return u->event_result;
}

static void
drain_events (GstHarness *h)
{
  while (GstEvent *ev = gst_harness_try_pull_event (h))
    gst_event_unref (ev);
  while (GstEvent *ev = gst_harness_try_pull_upstream_event (h))
    gst_event_unref (ev);
}

class SharedPads : public ::testing::TestWithParam<ElementRow>
{
protected:
  void SetUp () override
  {
    /* qvds reaches PLAYING in a harness only with early initialisation. */
    reset_model_for_harness ();
  }

  void TearDown () override
  {
    release ();
    qovasim::reset (false);
  }

  /* Ends what harness (), standalone () and link_upstream () made. */
  void release ()
  {
    if (h != nullptr)
      gst_harness_teardown (h);
    h = nullptr;
    if (up != nullptr) {
      gst_pad_unlink (up, pad ("sink"));
      gst_pad_set_active (up, FALSE);
      gst_object_unref (up);
    }
    up = nullptr;
    if (element != nullptr) {
      gst_pad_set_active (pad ("sink"), FALSE);
      gst_pad_set_active (pad ("src"), FALSE);
      gst_object_unref (element);
    }
    element = nullptr;
  }

  GstHarness *harness ()
  {
    h = gst_harness_new (GetParam ().factory);
    EXPECT_TRUE (qovasim::wait_notifications (5000));
    drain_events (h);
    return h;
  }

  /* A harness whose caps do not wait: the audio codec is set already, as
   * when qads took its caps first. */
  GstHarness *harness_for_caps ()
  {
    harness ();
    QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
    qovasim::clear_journal ();
    return h;
  }

  /* The element's ES caps with the given fields added ("" for none). */
  GstCaps *es_caps (const std::string &more)
  {
    std::string text = GetParam ().caps;
    if (!more.empty ())
      text += ", " + more;
    return gst_caps_from_string (text.c_str ());
  }

  Gstqvds *qvds () { return GST_QVDS (h->element); }
  gboolean session_open ()
  {
    return GetParam ().kind == QOVAESPLAYER_STREAM_VIDEO
               ? GST_QVDS (h->element)->session_open
               : GST_QADS (h->element)->session_open;
  }

  /* The element on its own, its pads active, nothing linked: no state
   * change, so no player call. */
  GstElement *standalone ()
  {
    element = gst_element_factory_make (GetParam ().factory, NULL);
    gst_object_ref_sink (element);
    gst_pad_set_active (pad ("src"), TRUE);
    gst_pad_set_active (pad ("sink"), TRUE);
    return element;
  }

  /* Links an upstream peer of our own to the standalone element. */
  void link_upstream (Upstream *u)
  {
    up = gst_pad_new ("upstream", GST_PAD_SRC);
    g_object_set_data (G_OBJECT (up), "upstream", u);
    gst_pad_set_query_function (up, upstream_query);
    gst_pad_set_event_function (up, upstream_event);
    gst_pad_set_active (up, TRUE);
    ASSERT_EQ (gst_pad_link (up, pad ("sink")), GST_PAD_LINK_OK);
    /* Linking sends a reconfigure event upstream. */
    for (GstEvent *ev : u->events)
      gst_event_unref (ev);
    u->events.clear ();
  }

  GstPad *pad (const char *name)
  {
    GstElement *e = h != nullptr ? h->element : element;
    GstPad *p = gst_element_get_static_pad (e, name);
    gst_object_unref (p); /* the element keeps it */
    return p;
  }

  GstObject *object ()
  {
    return GST_OBJECT (h != nullptr ? h->element : element);
  }

  void expect_log_line (LogCapture &log, const std::string &message,
      const char *function, int line)
  {
    const ElementRow &row = GetParam ();
    std::vector<LogLine> lines = log.with_message (message);
    ASSERT_EQ (lines.size (), 1u) << message;
    EXPECT_EQ (lines[0].category, row.factory);
    EXPECT_EQ (lines[0].level, GST_LEVEL_DEBUG);
    EXPECT_EQ (lines[0].file, row.source);
    EXPECT_EQ (lines[0].function, function);
    EXPECT_EQ (lines[0].line, line);
    EXPECT_EQ (lines[0].object_name, GST_OBJECT_NAME (object ()));
  }

  GstHarness *h = nullptr;
  GstElement *element = nullptr;
  GstPad *up = nullptr;
};

static GstEvent *
segment_event (GstFormat format, guint64 start, guint64 stop, guint64 time)
{
  GstSegment segment;
  gst_segment_init (&segment, format);
  segment.start = start;
  segment.stop = stop;
  segment.time = time;
  segment.position = start;
  return gst_event_new_segment (&segment);
}

/* Each event leaves the src pad as it came (the very same event), with the
 * debug line and the console trace of its type. */
TEST_P (SharedPads, SinkEventsPassOnWithTheirTraces)
{
  struct Row
  {
    GstEvent *event;
    std::string console;
  } rows[] = {
    { segment_event (
          GST_FORMAT_TIME, 2 * GST_SECOND, GST_CLOCK_TIME_NONE, GST_SECOND),
        "======NEWSEG======\nNS update=0, fmt=3(time), start=2000000000, "
        "stop=-1, time=1000000000\n" },
    { segment_event (GST_FORMAT_BYTES, 1000, 5000, 0),
        "======NEWSEG======\nNS update=0, fmt=2(bytes), start=1000, "
        "stop=5000, time=0\n" },
    { gst_event_new_custom (
          GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty ("qovaes-test")),
        "" },
    { gst_event_new_eos (), "" },
    { gst_event_new_flush_start (), "" },
    { gst_event_new_flush_stop (TRUE), "======GST_EVENT_FLUSH_STOP======\n" },
  };
  harness ();
  for (Row &row : rows) {
    const char *name = GST_EVENT_TYPE_NAME (row.event);
    SCOPED_TRACE (name);
    LogCapture log;
    ConsoleCapture console;
    gboolean res = gst_harness_push_event (h, gst_event_ref (row.event));
    std::string printed = console.stop ();
    EXPECT_TRUE (res);
    EXPECT_EQ (printed, row.console);
    /* The harness's stream-start, held back while the element was
     * inactive, goes out with the first event. */
    GstEvent *out = gst_harness_try_pull_event (h);
    if (out != nullptr && GST_EVENT_TYPE (out) == GST_EVENT_STREAM_START) {
      gst_event_unref (out);
      out = gst_harness_try_pull_event (h);
    }
    EXPECT_EQ (out, row.event);
    if (out != nullptr && GST_EVENT_TYPE (out) == GST_EVENT_SEGMENT) {
      const GstSegment *in_seg, *out_seg;
      gst_event_parse_segment (row.event, &in_seg);
      gst_event_parse_segment (out, &out_seg);
      EXPECT_TRUE (gst_segment_is_equal (in_seg, out_seg));
    }
    if (out != nullptr)
      gst_event_unref (out);
    EXPECT_EQ (gst_harness_try_pull_event (h), nullptr);
    expect_log_line (log, std::string ("Handling ") + name + " event",
        GetParam ().event_function, GetParam ().event_line);
    gst_event_unref (row.event);
  }
}

/* With nothing downstream, the events the pad does not keep report the
 * failed push. */
TEST_P (SharedPads, UnlinkedSrcPadEventsReturnFalse)
{
  standalone ();
  gst_pad_send_event (pad ("sink"), gst_event_new_stream_start ("qovaes"));
  GstEvent *events[] = {
    gst_event_new_custom (
        GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty ("qovaes-test")),
    gst_event_new_custom (GST_EVENT_CUSTOM_DOWNSTREAM_OOB,
        gst_structure_new_empty ("qovaes-test")),
    gst_event_new_flush_start (),
    gst_event_new_flush_stop (TRUE),
    gst_event_new_eos (),
  };
  for (GstEvent *ev : events) {
    std::string name = GST_EVENT_TYPE_NAME (ev);
    SCOPED_TRACE (name);
    LogCapture log;
    EXPECT_FALSE (gst_pad_send_event (pad ("sink"), ev));
    /* The element's function ran and gave the push's result. */
    expect_log_line (log, "Handling " + name + " event",
        GetParam ().event_function, GetParam ().event_line);
  }
}

/* Caps equal to those last accepted are no new stream while the session is
 * open: taken as done, with no console line and no player call.  Caps that
 * differ in any field, and any caps after the pads were deactivated (a new
 * stream for a player stopped meanwhile), are negotiated. */
TEST_P (SharedPads, CapsAlreadyInForceAreNotNegotiatedAgain)
{
  struct Row
  {
    const char *fields; /* added to the element's caps */
    bool negotiated;
    bool cycle_first; /* PAUSED to READY and back to PLAYING first */
  } rows[] = {
    { "", true, false },
    { "", false, false },
    { "bitrate=(int)128000", true, false },
    { "bitrate=(int)128000", false, false },
    { "", true, false },
    { "", true, true },
    { "", false, false },
  };
  harness_for_caps ();
  for (const Row &row : rows) {
    SCOPED_TRACE (std::string ("\"") + row.fields + "\""
                  + (row.cycle_first ? " after READY" : ""));
    if (row.cycle_first) {
      ConsoleCapture quiet;
      ASSERT_EQ (gst_element_set_state (h->element, GST_STATE_READY),
          GST_STATE_CHANGE_SUCCESS);
      ASSERT_EQ (gst_element_set_state (h->element, GST_STATE_PLAYING),
          GST_STATE_CHANGE_SUCCESS);
      gst_harness_push_event (h, gst_event_new_stream_start ("again"));
      QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
    }
    qovasim::clear_journal ();
    GstCaps *caps = es_caps (row.fields);
    LogCapture log;
    ConsoleCapture console;
    EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_caps (caps)));
    ASSERT_TRUE (qovasim::wait_notifications (5000));
    std::string printed = without_callback_banners (console.stop ());
    EXPECT_EQ (log.with_message ("Handling caps event").size (), 1u);
    if (row.negotiated) {
      EXPECT_NE (printed.find ("structure string:["), std::string::npos)
          << printed;
      EXPECT_FALSE (player_calls ().empty ());
    } else {
      EXPECT_EQ (printed, "");
      EXPECT_TRUE (player_calls ().empty ());
    }
    EXPECT_TRUE (session_open ());
    GstCaps *held = gst_pad_get_current_caps (pad ("sink"));
    ASSERT_NE (held, nullptr);
    EXPECT_TRUE (gst_caps_is_equal (held, caps));
    gst_caps_unref (held);
    gst_caps_unref (caps);
  }
}

/* Caps that downstream refuses, through the caps event as a real upstream
 * sends it: the failure lines, the session closed, and the buffer that
 * follows refused as not negotiated (the pad sends the refused caps again
 * first), with no payload and nothing downstream. */
TEST_P (SharedPads, SrcCapsRefusedThroughTheCapsEvent)
{
  const ElementRow &row = GetParam ();
  harness_for_caps ();
  gst_harness_set_sink_caps_str (h, "other/refused");
  GstCaps *caps = es_caps ("");
  ConsoleCapture console;
  gst_harness_push_event (h, gst_event_new_caps (caps));
  gst_caps_unref (caps);
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_harness_push_event (h, gst_event_new_segment (&segment));
  GstFlowReturn pushed = gst_harness_push (h, make_buffer (100, 0));
  std::string printed = console.stop ();

  EXPECT_EQ (pushed, GST_FLOW_NOT_NEGOTIATED);
  EXPECT_FALSE (session_open ());
  GstCaps *held = gst_pad_get_current_caps (pad ("sink"));
  EXPECT_EQ (held, nullptr);
  if (held != nullptr)
    gst_caps_unref (held);
  EXPECT_EQ (gst_harness_buffers_received (h), 0u);

  /* Each attempt ends with the two failure lines, and none found an open
   * session. */
  const std::string failure = std::string (row.set_caps_function)
                              + " set_caps fail\nClose the old session...\n";
  size_t attempts = 0;
  for (size_t at = printed.find (failure); at != std::string::npos;
       at = printed.find (failure, at + 1))
    attempts++;
  EXPECT_GE (attempts, 1u) << printed;
  EXPECT_EQ (printed.find ("Close the old session!!"), std::string::npos);
  std::string tail = printed.substr (
      printed.size () - MIN (printed.size (), failure.size ()));
  EXPECT_EQ (tail, failure);
  for (const std::string &call : player_calls ()) {
    EXPECT_EQ (call.find ("CreateMediaItem"), std::string::npos);
    EXPECT_EQ (call.find ("GetIsSetAudioCodec"), std::string::npos);
    EXPECT_EQ (call.find ("PushPayload"), std::string::npos);
  }
}

/* The model's dump of the payload bytes it received. */
static std::string
read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (in), {});
}

/* A buffer's memories in order, and zero-size buffers, make the payload
 * (after the codec data, for qvds); downstream gets the very buffer that
 * came in, its bytes unchanged. */
TEST_P (SharedPads, PayloadIsTheBuffersMemoriesInOrder)
{
  const ElementRow &el = GetParam ();
  struct Row
  {
    const char *label;
    std::vector<gsize> memories;
    gsize codec_data; /* qvds only */
  } rows[] = {
    { "three memories", { 100, 200, 50 }, 0 },
    { "three memories after codec data", { 100, 200, 50 }, 16 },
    { "no memory", {}, 0 },
    { "no memory after codec data", {}, 16 },
    { "one empty memory", { 0 }, 0 },
  };
  for (const Row &row : rows) {
    if (row.codec_data > 0 && el.kind != QOVAESPLAYER_STREAM_VIDEO)
      continue;
    SCOPED_TRACE (row.label);
    gchar *dir = g_dir_make_tmp ("qovaes-XXXXXX", NULL);
    qovasim::Settings s = qovasim::settings ();
    s.dump_dir = dir;
    qovasim::set_settings (s);
    harness_for_caps ();

    GstCaps *caps = es_caps ("");
    std::string expected;
    if (row.codec_data > 0) {
      GstBuffer *codec_data = make_buffer (row.codec_data, 0, 0xc0);
      GstMapInfo map;
      gst_buffer_map (codec_data, &map, GST_MAP_READ);
      expected.assign ((const char *) map.data, map.size);
      gst_buffer_unmap (codec_data, &map);
      gst_caps_set_simple (
          caps, "codec_data", GST_TYPE_BUFFER, codec_data, NULL);
      gst_buffer_unref (codec_data);
    }
    {
      ConsoleCapture quiet;
      gst_harness_set_src_caps (h, caps);
    }

    GstBuffer *buffer = gst_buffer_new ();
    std::string bytes;
    guint8 seed = 1;
    for (gsize size : row.memories) {
      if (size == 0) {
        static const guint8 none[1] = { 0 };
        gst_buffer_append_memory (
            buffer, gst_memory_new_wrapped (GST_MEMORY_FLAG_READONLY,
                        (gpointer) none, sizeof none, 0, 0, NULL, NULL));
        continue;
      }
      GstBuffer *part = make_buffer (size, 0, seed);
      seed += 64;
      GstMapInfo map;
      gst_buffer_map (part, &map, GST_MAP_READ);
      bytes.append ((const char *) map.data, map.size);
      gst_buffer_unmap (part, &map);
      gst_buffer_append_memory (buffer, gst_buffer_get_all_memory (part));
      gst_buffer_unref (part);
    }
    expected += bytes;
    GST_BUFFER_PTS (buffer) = 80 * GST_MSECOND;
    ASSERT_EQ (gst_buffer_n_memory (buffer), row.memories.size ());

    qovasim::clear_journal ();
    EXPECT_EQ (gst_harness_push (h, gst_buffer_ref (buffer)), GST_FLOW_OK);
    EXPECT_EQ (journal_with ("QOVAESPlayer_PushPayload"),
        (std::vector<std::string>{
            "QOVAESPlayer_PushPayload(kind=" + std::to_string (el.kind)
            + ", size=" + std::to_string (expected.size ())
            + ", pts=80) = 1" }));
    GstBuffer *out = gst_harness_pull (h);
    EXPECT_EQ (out, buffer);
    GstMapInfo map;
    ASSERT_TRUE (gst_buffer_map (out, &map, GST_MAP_READ));
    EXPECT_EQ (std::string ((const char *) map.data, map.size), bytes);
    gst_buffer_unmap (out, &map);
    gst_buffer_unref (out);
    gst_buffer_unref (buffer);

    release ();
    qovasim::reset (false); /* closes the dump files */
    gchar *file = g_build_filename (dir, el.dump_file, NULL);
    EXPECT_EQ (read_file (file), expected);
    g_unlink (file);
    g_free (file);
    g_rmdir (dir);
    g_free (dir);
    reset_model_for_harness ();
  }
}

struct LatencyRow
{
  const char *label;
  bool linked;
  bool answers;
  gboolean up_live;
  GstClockTime up_min, up_max;
  gboolean live; /* the asker's view afterwards */
  GstClockTime min, max;
};

/* The query arrives holding not-live, 7 ms, 9 ms; those stay when the
 * element has nothing to ask. */
static const LatencyRow latency_rows[] = {
  { "no_peer", false, false, FALSE, 0, 0, FALSE, 7 * GST_MSECOND,
      9 * GST_MSECOND },
  { "peer_refuses", true, false, FALSE, 0, 0, FALSE, 7 * GST_MSECOND,
      9 * GST_MSECOND },
  { "not_live_unbounded", true, true, FALSE, 0, GST_CLOCK_TIME_NONE, TRUE, 0,
      GST_CLOCK_TIME_NONE },
  { "not_live_bounded", true, true, FALSE, 20 * GST_MSECOND, 100 * GST_MSECOND,
      TRUE, 20 * GST_MSECOND, 100 * GST_MSECOND },
  { "live", true, true, TRUE, 5 * GST_MSECOND, 5 * GST_MSECOND, TRUE,
      5 * GST_MSECOND, 5 * GST_MSECOND },
};

TEST_P (SharedPads, LatencyIsAnsweredLiveWithUpstreamFigures)
{
  for (const LatencyRow &row : latency_rows) {
    SCOPED_TRACE (row.label);
    standalone ();
    Upstream u;
    u.answers_latency = row.answers;
    u.live = row.up_live;
    u.min = row.up_min;
    u.max = row.up_max;
    if (row.linked)
      link_upstream (&u);

    GstQuery *query = gst_query_new_latency ();
    gst_query_set_latency (query, FALSE, 7 * GST_MSECOND, 9 * GST_MSECOND);
    LogCapture log;
    EXPECT_TRUE (gst_pad_query (pad ("src"), query));
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency (query, &live, &min, &max);
    EXPECT_EQ (live, row.live);
    EXPECT_EQ (min, row.min);
    EXPECT_EQ (max, row.max);
    expect_log_line (log, "Handling latency query", GetParam ().query_function,
        GetParam ().query_line);
    gst_query_unref (query);
    release ();
  }
}

/* Other queries get GStreamer's default handling: here, forwarded to
 * upstream. */
TEST_P (SharedPads, OtherQueriesGetTheDefaultHandling)
{
  struct Row
  {
    GstQueryType type;
    bool linked;
    gboolean result;
    gint64 value;
  } rows[] = {
    { GST_QUERY_DURATION, true, TRUE, 7 * GST_SECOND },
    { GST_QUERY_POSITION, true, TRUE, 3 * GST_SECOND },
    { GST_QUERY_DURATION, false, FALSE, -1 },
  };
  for (const Row &row : rows) {
    const char *name = gst_query_type_get_name (row.type);
    SCOPED_TRACE (std::string (name) + (row.linked ? "" : " unlinked"));
    standalone ();
    Upstream u;
    u.duration = 7 * GST_SECOND;
    u.position = 3 * GST_SECOND;
    if (row.linked)
      link_upstream (&u);
    GstQuery *query = row.type == GST_QUERY_DURATION
                          ? gst_query_new_duration (GST_FORMAT_TIME)
                          : gst_query_new_position (GST_FORMAT_TIME);
    LogCapture log;
    EXPECT_EQ (gst_pad_query (pad ("src"), query), row.result);
    if (row.result) {
      gint64 value = -1;
      if (row.type == GST_QUERY_DURATION)
        gst_query_parse_duration (query, NULL, &value);
      else
        gst_query_parse_position (query, NULL, &value);
      EXPECT_EQ (value, row.value);
    }
    expect_log_line (log, std::string ("Handling ") + name + " query",
        GetParam ().query_function, GetParam ().query_line);
    gst_query_unref (query);
    release ();
  }
}

/* A QoS event from downstream and a seek from the application reach the
 * upstream peer as they were sent, silently. */
TEST_P (SharedPads, UpstreamEventsReachUpstreamUnchanged)
{
  harness ();
  GstEvent *qos = gst_event_new_qos (
      GST_QOS_TYPE_UNDERFLOW, 0.5, -10 * GST_MSECOND, 2 * GST_SECOND);
  GstEvent *seek = gst_event_new_seek (1.0, GST_FORMAT_TIME,
      GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 5 * GST_SECOND,
      GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);

  ConsoleCapture console;
  gboolean qos_res = gst_harness_push_upstream_event (h, gst_event_ref (qos));
  GstEvent *qos_out = gst_harness_try_pull_upstream_event (h);
  gboolean seek_res = gst_element_send_event (h->element, gst_event_ref (seek));
  GstEvent *seek_out = gst_harness_try_pull_upstream_event (h);
  std::string printed = console.stop ();

  EXPECT_TRUE (qos_res);
  EXPECT_EQ (qos_out, qos);
  GstQOSType type;
  gdouble proportion;
  GstClockTimeDiff diff;
  GstClockTime timestamp;
  gst_event_parse_qos (qos_out, &type, &proportion, &diff, &timestamp);
  EXPECT_EQ (type, GST_QOS_TYPE_UNDERFLOW);
  EXPECT_EQ (proportion, 0.5);
  EXPECT_EQ (diff, -10 * GST_MSECOND);
  EXPECT_EQ (timestamp, 2 * GST_SECOND);
  EXPECT_TRUE (seek_res);
  EXPECT_EQ (seek_out, seek);
  EXPECT_EQ (gst_harness_try_pull_upstream_event (h), nullptr);
  EXPECT_EQ (printed, "");
  if (qos_out != nullptr)
    gst_event_unref (qos_out);
  if (seek_out != nullptr)
    gst_event_unref (seek_out);
  gst_event_unref (qos);
  gst_event_unref (seek);
}

/* The src-pad event function gives the upstream push's result. */
TEST_P (SharedPads, UpstreamEventResultIsUpstreamsResult)
{
  struct Row
  {
    const char *label;
    bool linked;
    gboolean upstream_result;
  } rows[] = {
    { "upstream takes it", true, TRUE },
    { "upstream refuses it", true, FALSE },
    { "no upstream peer", false, FALSE },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (row.label);
    standalone ();
    Upstream u;
    u.event_result = row.upstream_result;
    if (row.linked)
      link_upstream (&u);
    GstEvent *qos
        = gst_event_new_qos (GST_QOS_TYPE_OVERFLOW, 1.5, 0, GST_SECOND);
    EXPECT_EQ (gst_pad_send_event (pad ("src"), gst_event_ref (qos)),
        row.upstream_result);
    if (row.linked) {
      ASSERT_EQ (u.events.size (), 1u);
      EXPECT_EQ (u.events[0], qos);
    }
    gst_event_unref (qos);
    release ();
  }
}

INSTANTIATE_TEST_SUITE_P (Both, SharedPads, ::testing::ValuesIn (elements),
    [] (const ::testing::TestParamInfo<ElementRow> &info) {
      return std::string (info.param.factory);
    });

/* The pad handling both elements share: events from upstream with their
 * console traces, the latency answer and the other src queries, and events
 * from downstream on their way upstream.  Every case runs on qads and
 * qvds. */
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
};

static void
PrintTo (const ElementRow &row, std::ostream *os)
{
  *os << row.factory;
}

static const ElementRow elements[] = {
  { "qads", "../source/gstqovaesads", "gst_qads_sink_event", 289,
      "gst_qads_src_query", 341 },
  { "qvds", "../source/gstqovaesvds", "gst_qvds_sink_event", 648,
      "gst_qvds_src_query", 700 },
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

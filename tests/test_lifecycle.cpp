/* qvds and the player's lifecycle: what each state change calls, the wait
 * for the player's initialisation, and the player's notifications. */
#include <thread>

#include "fixture.h"
#include "sleep_counter.h"

using namespace qovaes_test;

// This is both the path printed in the banners and the file name that the captured log lines must
// carry, so the banner and log checks share it.
static const char *const VDS = "../source/gstqovaesvds";
static const char *const CHANGE = "gst_qvds_change_state";

// Copies the current settings and changes only the init mode, so the other settings survive. The
// tests also call it midway, to change how a later player initialisation behaves.
static void
set_init (qovasim::InitMode mode)
{
  qovasim::Settings s = qovasim::settings ();
  s.init = mode;
  qovasim::set_settings (s);
}

// Holds one element that the tests drive through real state changes. SetUp picks OnRegister, so
// going to PAUSED brings the initialisation notification by itself; tests that need it late or
// absent switch to Never before that step.
class Lifecycle : public ModelTest
{
protected:
  void SetUp () override
  {
    ModelTest::SetUp ();
    set_init (qovasim::InitMode::OnRegister);
    element = gst_element_factory_make ("qvds", NULL);
    // The factory returns a floating reference; sinking it makes the fixture the owner, and
    // TearDown's unref gives that reference back.
    gst_object_ref_sink (element);
  }
  void TearDown () override
  {
    // GStreamer requires an element to be in NULL before its last reference goes. The step also
    // brings the player down from whatever state a test ended or failed in.
    gst_element_set_state (element, GST_STATE_NULL);
    gst_object_unref (element);
    ModelTest::TearDown ();
  }

  // A target further away than one state makes GStreamer run each transition between: PAUSED from
  // NULL goes through READY first, so the player is initialised and the callback registered in one
  // call.
  GstStateChangeReturn step (GstState state)
  {
    return gst_element_set_state (element, state);
  }

  GstElement *element = nullptr;
};

/* Every transition, one at a time: its banners and its player calls, in
 * order, before or after GStreamer's own handling. */
TEST_F (Lifecycle, EachTransitionPrintsItsBannerAndCallsThePlayer)
{
  // The order of the rows matters, as each starts from the state that the row before it reached.
  // READY and PAUSED appear twice, once on the way up and once on the way down, with different
  // calls.
  struct Row
  {
    GstState to;
    std::vector<int> banners;
    std::vector<std::string> calls;
  } rows[] = {
    { GST_STATE_READY, { 1326 },
        { "QOVAPlayer_System_Initialize()", "QOVAPlayer_Initialize()" } },
    { GST_STATE_PAUSED, { 1338 }, { "QOVAPlayer_RegisterIoCallback()" } },
    { GST_STATE_PLAYING, { 1358, 1372 }, { "QOVAPlayer_Play()" } },
    { GST_STATE_PAUSED, { 1395 }, { "QOVAPlayer_Pause()" } },
    { GST_STATE_READY, { 1402 }, { "QOVAPlayer_Stop()" } },
    { GST_STATE_NULL, { 1409 },
        { "QOVAPlayer_SetVideoMute(1)", "QOVAPlayer_Finalize()" } },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (gst_element_state_get_name (row.to));
    // Cleared for each row, so that the comparison below sees the calls of this one transition.
    qovasim::clear_journal ();
    ConsoleCapture console;
    EXPECT_EQ (step (row.to), GST_STATE_CHANGE_SUCCESS);
    // Notifications arrive on another thread. Waiting here gets their banners into the capture
    // before it stops, where they can be filtered out; a late one would otherwise print into the
    // next row's capture.
    ASSERT_TRUE (qovasim::wait_notifications (10000));
    std::string expected;
    for (int line : row.banners)
      expected += banner (VDS, CHANGE, line);
    EXPECT_EQ (without_callback_banners (console.stop ()), expected);
    EXPECT_EQ (player_calls (), row.calls);
    // Banner 1326 marks the way up from NULL to READY, the step that makes the element current.
    // The later READY row, with 1402, is not meant.
    if (row.banners[0] == 1326) {
      EXPECT_EQ (qvds_get_current (), GST_QVDS (element));
    }
  }
}

TEST_F (Lifecycle, RegisteredRecordHoldsOnlyTheCallback)
{
  // Going to PAUSED is what registers the callback; the status then gives the record as the
  // simulated player holds it.
  ASSERT_EQ (step (GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  qovasim::Status st = qovasim::status ();
  ASSERT_TRUE (st.callback_registered);
  EXPECT_EQ (st.callback_ctx.pfnNotifyInfo, &qvds_CbNotifyInfo);
  EXPECT_EQ (st.callback_ctx.reserved0, 0u);
  EXPECT_EQ (st.callback_ctx.reserved1, 0u);
  EXPECT_EQ (st.callback_ctx.reserved2, 0u);
  EXPECT_EQ (st.callback_ctx.reserved3, 0u);
  EXPECT_EQ (st.callback_ctx.reserved5, 0u);
}

TEST_F (Lifecycle, PlayingWithInitDoneAlreadyCostsNoSleep)
{
  ASSERT_EQ (step (GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  // The state change can return before the notification has been handled on the other thread.
  // Without this wait PLAYING might still have to poll, and the count of zero sleeps would depend
  // on timing.
  ASSERT_TRUE (wait_for (
      [&] { return GST_QVDS (element)->init_ok.load () != FALSE; }, 10000));
  // Reset only after the wait above, so that sleeps made while waiting are not charged to the
  // state change.
  reset_sleeps ();
  ConsoleCapture console;
  EXPECT_EQ (step (GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE (qovasim::wait_notifications (10000));
  EXPECT_EQ (without_callback_banners (console.stop ()),
      banner (VDS, CHANGE, 1358) + banner (VDS, CHANGE, 1372));
  EXPECT_EQ (thread_sleeps ().calls, 0u);
}

/* The wait polls in 10 ms sleeps and ends once the notification came. */
TEST_F (Lifecycle, LateInitDoneReleasesTheWait)
{
  // With Never the player does not report by itself, so the notification sent by the thread below
  // is the one that ends the wait.
  set_init (qovasim::InitMode::Never);
  ASSERT_EQ (step (GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  std::thread player ([] {
    // Two seconds is long enough to force many polls and well inside the ten second limit, so the
    // transition must still succeed.
    g_usleep (2 * G_USEC_PER_SEC);
    qovasim::notify (E_NOTIFY_INFO_INIT_OK);
  });
  reset_sleeps ();
  // The thread is already running, but it notifies two seconds later, so clearing here drops the
  // calls up to PAUSED and not the notification.
  qovasim::clear_journal ();
  EXPECT_EQ (step (GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  player.join ();
  ASSERT_TRUE (qovasim::wait_notifications (10000));
  // The state change runs in the calling thread, so its polls are counted here, while the two
  // second sleep belongs to the other thread.
  SleepCount sleeps = thread_sleeps ();
  /* About 200 polls; fewer only if each sleep overshot. */
  EXPECT_GE (sleeps.calls, 20u);
  // Holds whatever the number of polls, as it checks the requested time: 200 calls must add up to
  // 2000000 microseconds.
  EXPECT_EQ (sleeps.total_usec, sleeps.calls * 10000ull);
  // The order is the point: type 4, initialisation done, comes before the play call, so the player
  // was not started early. Type 1 is the player's own answer to being started.
  EXPECT_EQ (qovasim::journal (), (std::vector<std::string>{ "notify(4) = 1",
                                      "QOVAPlayer_Play()", "notify(1) = 1" }));
}

/* The one message a failed PAUSED to PLAYING posts: a state-change error
 * that says why. */
static void
expect_init_time_out_error (GstBus *bus, GstElement *element)
{
  // Popping does not block, so the helper must run after the failed state change has returned. The
  // bus must hold nothing older, since the first message is taken to be the error.
  GstMessage *msg = gst_bus_pop (bus);
  ASSERT_NE (msg, nullptr);
  ASSERT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_ERROR);
  EXPECT_EQ (GST_MESSAGE_SRC (msg), GST_OBJECT (element));
  GError *error;
  gst_message_parse_error (msg, &error, NULL);
  EXPECT_TRUE (
      g_error_matches (error, GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE));
  EXPECT_STREQ (error->message,
      "The player did not finish initialising within 10 seconds");
  g_error_free (error);
  gst_message_unref (msg);
  msg = gst_bus_pop (bus);
  EXPECT_EQ (msg, nullptr) << "one message";
  if (msg != nullptr)
    gst_message_unref (msg);
}

/* Without the notification the transition fails after ten seconds, without
 * starting the player or chaining up, and says why on the bus. */
TEST_F (Lifecycle, NoInitDoneFailsAfterTenSeconds)
{
  set_init (qovasim::InitMode::Never);
  ASSERT_EQ (step (GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  GstBus *bus = gst_bus_new ();
  // The bus is attached after PAUSED has been reached. GStreamer posts a state-changed message for
  // each completed transition, and those of the way up would otherwise sit in front of the error.
  gst_element_set_bus (element, bus);
  qovasim::clear_journal ();
  ConsoleCapture console;
  gint64 start = g_get_monotonic_time ();
  EXPECT_EQ (step (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Only a lower bound, as a loaded machine may take longer. The monotonic clock keeps changes of
  // the system time out of the measurement.
  EXPECT_GE (g_get_monotonic_time () - start, 10 * G_USEC_PER_SEC);
  // Banner 1358 comes before the wait and 1372 after a successful one, so here the error line
  // stands in place of 1372.
  EXPECT_EQ (console.stop (),
      banner (VDS, CHANGE, 1358)
          + "[../source/gstqovaesvds, GstStateChangeReturn "
            "gst_qvds_change_state(GstElement*, GstStateChange), 1367] "
            "ERROR!!!!!!\n");
  EXPECT_TRUE (player_calls ().empty ());
  GstState current;
  // A zero timeout asks for the state without waiting. The failed transition must leave the
  // element in PAUSED.
  gst_element_get_state (element, &current, NULL, 0);
  EXPECT_EQ (current, GST_STATE_PAUSED);
  expect_init_time_out_error (bus, element);
  gst_element_set_bus (element, NULL);
  gst_object_unref (bus);
}

/* The notification reaches the element that went to READY last only: the
 * other one's first PLAYING waits to its limit, and fails as above. */
TEST_F (Lifecycle, NonCurrentElementWaitsToItsLimit)
{
  set_init (qovasim::InitMode::Never);
  GstElement *second = gst_element_factory_make ("qvds", NULL);
  ConsoleCapture quiet;
  ASSERT_EQ (step (GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  // The second element passes READY after the first and so becomes the current one; swapping these
  // two steps would swap the roles in the rest of the test.
  ASSERT_EQ (gst_element_set_state (second, GST_STATE_PAUSED),
      GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE (qovasim::notify (E_NOTIFY_INFO_INIT_OK));
  ASSERT_TRUE (qovasim::wait_notifications (10000));
  GstBus *bus = gst_bus_new ();
  // Only the first element gets this bus, so the messages of the second one's successful change
  // cannot be mistaken for a second error.
  gst_element_set_bus (element, bus);
  qovasim::clear_journal ();
  gint64 start = g_get_monotonic_time ();
  GstStateChangeReturn first_ret = step (GST_STATE_PLAYING);
  gint64 waited = g_get_monotonic_time () - start;
  // The second element received the notification before this point and can start at once. With the
  // journal cleared before both attempts, a single play call must be its own.
  GstStateChangeReturn second_ret
      = gst_element_set_state (second, GST_STATE_PLAYING);
  quiet.stop ();
  EXPECT_EQ (first_ret, GST_STATE_CHANGE_FAILURE);
  EXPECT_GE (waited, 10 * G_USEC_PER_SEC);
  EXPECT_EQ (second_ret, GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (player_calls (), (std::vector<std::string>{ "QOVAPlayer_Play()" }))
      << "only the current element starts the player";
  expect_init_time_out_error (bus, element);
  gst_element_set_bus (element, NULL);
  gst_object_unref (bus);
  gst_element_set_state (second, GST_STATE_NULL);
  gst_object_unref (second);
}

// Returning the argument itself accepts activation (TRUE) and refuses deactivation (FALSE).
static gboolean
refuse_deactivation (GstPad *, GstObject *, GstPadMode, gboolean active)
{
  return active;
}

// The data pointer is the test's vector, which must therefore outlive the handler's registration.
static void
collect_critical (
    const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
{
  static_cast<std::vector<std::string> *> (data)->push_back (message);
}

/* A parent that fails: the failure line, its result, and no player call
 * after it.  GStreamer fails PAUSED to READY when a pad refuses to
 * deactivate, and says so with a critical warning, expected here. */
TEST_F (Lifecycle, ParentFailureSkipsThePlayerCall)
{
  ASSERT_EQ (step (GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE (qovasim::wait_notifications (10000));
  GstPad *sink = gst_element_get_static_pad (element, "sink");
  // Installed once the pad is already active, so the way up is untouched and the first call to
  // fail is the deactivation on the way to READY.
  gst_pad_set_activatemode_function (sink, refuse_deactivation);
  qovasim::clear_journal ();

  std::vector<std::string> criticals;
  // Critical warnings can be set to abort the process, for example through G_DEBUG. Lowering the
  // mask to GLib's minimum lets the expected one reach the handler; the old mask is put back
  // afterwards.
  GLogLevelFlags fatal
      = g_log_set_always_fatal ((GLogLevelFlags) G_LOG_FATAL_MASK);
  guint handler = g_log_set_handler (
      "GStreamer", G_LOG_LEVEL_CRITICAL, collect_critical, &criticals);
  ConsoleCapture console;
  EXPECT_EQ (step (GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  // The whole output is compared, so this also shows that banner 1402 is not printed when the
  // parent fails.
  EXPECT_EQ (console.stop (), "qvds change state fail! FAILURE\n");
  g_log_remove_handler ("GStreamer", handler);
  g_log_set_always_fatal (fatal);

  ASSERT_EQ (criticals.size (), 1u);
  EXPECT_NE (criticals[0].find ("Failed to deactivate pad"), std::string::npos);
  EXPECT_TRUE (player_calls ().empty ());
  // Without the function the pad no longer refuses, which the change to NULL in TearDown depends
  // on.
  gst_pad_set_activatemode_function (sink, NULL);
  gst_object_unref (sink);
}

/* The flag outlives the player: the second PLAYING does not wait. */
TEST_F (Lifecycle, SecondCycleInitialisesAgainWithoutWaiting)
{
  ASSERT_EQ (step (GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ (step (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  // No second notification can come now. If the flag were cleared on the way down, the next
  // PLAYING would fail after ten seconds instead of succeeding without a sleep.
  set_init (qovasim::InitMode::Never);
  reset_sleeps ();
  ASSERT_EQ (step (GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (thread_sleeps ().calls, 0u);
  // The journal is not cleared during the test, so the list covers both cycles in full, including
  // the steps down between them. Notifications are journalled too, but player_calls leaves them
  // out.
  EXPECT_EQ (player_calls (),
      (std::vector<std::string>{ "QOVAPlayer_System_Initialize()",
          "QOVAPlayer_Initialize()", "QOVAPlayer_RegisterIoCallback()",
          "QOVAPlayer_Play()", "QOVAPlayer_Pause()", "QOVAPlayer_Stop()",
          "QOVAPlayer_SetVideoMute(1)", "QOVAPlayer_Finalize()",
          "QOVAPlayer_System_Initialize()", "QOVAPlayer_Initialize()",
          "QOVAPlayer_RegisterIoCallback()", "QOVAPlayer_Play()" }));
}

/* Notifications go to the element that went to READY last. */
TEST_F (Lifecycle, NotificationsReachTheLastElementToGoReady)
{
  // Under OnRegister the first element would get its own notification while it was still current,
  // and its flag could not show who received the later one.
  set_init (qovasim::InitMode::Never);
  GstElement *second = gst_element_factory_make ("qvds", NULL);
  ASSERT_EQ (step (GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
  ASSERT_EQ (gst_element_set_state (second, GST_STATE_PAUSED),
      GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (qvds_get_current (), GST_QVDS (second));
  ASSERT_TRUE (qovasim::notify (E_NOTIFY_INFO_INIT_OK));
  ASSERT_TRUE (qovasim::wait_notifications (10000));
  EXPECT_TRUE (GST_QVDS (second)->init_ok.load ());
  EXPECT_FALSE (GST_QVDS (element)->init_ok.load ());
  gst_element_set_state (second, GST_STATE_NULL);
  gst_object_unref (second);
}

/* The notification table: console banner, log lines and bus message of
 * each type, called as the player library calls it. */
struct NotifyCase
{
  // Passed to the callback as it is; the table also holds values without a meaning of their own:
  // 0, 12 and -1.
  gint32 type;
  int banner_line; /* 0: none */
  // Level of the type's own log line; it is not looked at when log_line is 0.
  GstDebugLevel level;
  int log_line; /* 0: none */
  const char *log_text;
  const char *error; /* posted error text, or NULL */
  // Source line of the log entry that follows a posted message; used only when error is set.
  int done_line;
  bool sets_init_ok;
};

// Calls the callback directly on an element that stays in NULL, without starting the player. The
// element is therefore made current by hand, which a change to READY would otherwise do.
class Notifications : public ::testing::TestWithParam<NotifyCase>
{
protected:
  void SetUp () override
  {
    qovasim::reset (false);
    element = gst_element_factory_make ("qvds", "video");
    bus = gst_bus_new ();
    gst_element_set_bus (element, bus);
    qvds_set_current (GST_QVDS (element));
  }
  void TearDown () override
  {
    gst_element_set_bus (element, NULL);
    gst_object_unref (bus);
    gst_object_unref (element);
    // The unref above drops the last reference, and destroying the element must also clear the
    // current pointer, or a later notification would reach freed memory.
    EXPECT_EQ (qvds_get_current (), nullptr);
  }
  GstElement *element = nullptr;
  GstBus *bus = nullptr;
};

TEST_P (Notifications, LinesMessagesAndFlag)
{
  const NotifyCase &c = GetParam ();
  LogCapture log;
  ConsoleCapture console;
  EXPECT_EQ (qvds_CbNotifyInfo (c.type, NULL), TRUE);
  std::string expected
      = c.banner_line ? banner (VDS, "qvds_CbNotifyInfo", c.banner_line) : "";
  EXPECT_EQ (console.stop (), expected);

  struct Expected
  {
    GstDebugLevel level;
    int line;
    std::string text;
  };
  std::vector<Expected> want = { { GST_LEVEL_DEBUG, 293,
      "Notify info type: " + std::to_string (c.type) + "." } };
  if (c.log_line)
    want.push_back ({ c.level, c.log_line, c.log_text });
  if (c.error)
    want.push_back ({ GST_LEVEL_DEBUG, c.done_line, "Post message done." });
  std::vector<LogLine> got = log.lines ();
  // Fatal on a mismatch, because the loop indexes both lists with the same counter.
  ASSERT_EQ (got.size (), want.size ());
  for (size_t i = 0; i < want.size (); i++) {
    EXPECT_EQ (got[i].category, "qvds");
    EXPECT_EQ (got[i].level, want[i].level);
    EXPECT_EQ (got[i].line, want[i].line);
    EXPECT_EQ (got[i].message, want[i].text);
    EXPECT_EQ (got[i].file, VDS);
    EXPECT_EQ (got[i].function, "qvds_CbNotifyInfo");
    EXPECT_EQ (got[i].object_name, "video");
  }

  GstMessage *msg = gst_bus_pop (bus);
  if (c.error) {
    ASSERT_NE (msg, nullptr);
    ASSERT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_ERROR);
    EXPECT_EQ (GST_MESSAGE_SRC (msg), GST_OBJECT (element));
    GError *error;
    gchar *debug;
    gst_message_parse_error (msg, &error, &debug);
    // The posted error uses its own domain, looked up by name, and carries the same text as
    // message and as debug string.
    EXPECT_EQ (error->domain, g_quark_from_string ("qova"));
    EXPECT_EQ (error->code, 10);
    EXPECT_STREQ (error->message, c.error);
    EXPECT_STREQ (debug, c.error);
    g_error_free (error);
    g_free (debug);
    gst_message_unref (msg);
    // Leaves the next message in msg, so the check below serves both cases: nothing after the
    // error, or nothing at all for a type that posts none.
    msg = gst_bus_pop (bus);
  }
  EXPECT_EQ (msg, nullptr) << "one message at most";
  if (msg)
    gst_message_unref (msg);
  EXPECT_EQ (GST_QVDS (element)->init_ok.load () != FALSE, c.sets_init_ok);
  EXPECT_TRUE (qovasim::journal ().empty ()) << "the callback calls no player";
}

// Banner, log line and message are independent of each other: type 10 logs and posts without a
// banner, 6 to 9 print only a banner, and 4 alone sets the flag.
INSTANTIATE_TEST_SUITE_P (Types, Notifications,
    ::testing::Values (
        NotifyCase{ 0, 0, GST_LEVEL_NONE, 0, NULL, NULL, 0, false },
        NotifyCase{ 1, 302, GST_LEVEL_DEBUG, 303,
            "Get E_NOTIFY_INFO_PLAY_STAR.", NULL, 0, false },
        NotifyCase{ 2, 313, GST_LEVEL_INFO, 314,
            "Get E_NOTIFY_INFO_DECODE_ERROR.", "Decode-error", 322, false },
        NotifyCase{ 3, 328, GST_LEVEL_INFO, 329,
            "Get E_NOTIFY_INFO_DECODE_DONE.", NULL, 0, false },
        NotifyCase{ 4, 346, GST_LEVEL_INFO, 347, "Get E_NOTIFY_INFO_INIT_OK.",
            NULL, 0, true },
        NotifyCase{ 5, 452, GST_LEVEL_INFO, 453, "Get E_NOTIFY_INFO_INIT_FAIL.",
            "Init-fail", 461, false },
        NotifyCase{ 6, 467, GST_LEVEL_NONE, 0, NULL, NULL, 0, false },
        NotifyCase{ 7, 473, GST_LEVEL_NONE, 0, NULL, NULL, 0, false },
        NotifyCase{ 8, 479, GST_LEVEL_NONE, 0, NULL, NULL, 0, false },
        NotifyCase{ 9, 493, GST_LEVEL_NONE, 0, NULL, NULL, 0, false },
        NotifyCase{ 10, 0, GST_LEVEL_DEBUG, 503,
            "Get E_NOTIFY_DECODE_BACKWARD_TO_FILE_START.", "Re-start", 511,
            false },
        NotifyCase{ 11, 338, GST_LEVEL_INFO, 339,
            "Get E_NOTIFY_INFO_PLAYING_OK.", NULL, 0, false },
        NotifyCase{ 12, 0, GST_LEVEL_NONE, 0, NULL, NULL, 0, false },
        NotifyCase{ -1, 0, GST_LEVEL_NONE, 0, NULL, NULL, 0, false }));

// Type 4 would normally print a banner, log a second line and set the flag. With no current
// element the callback stops after its first line, which then names no object.
TEST (NotificationsWithoutElement, OnlyTheFirstLineAndFalse)
{
  ASSERT_EQ (qvds_get_current (), nullptr);
  LogCapture log;
  ConsoleCapture console;
  EXPECT_EQ (qvds_CbNotifyInfo (E_NOTIFY_INFO_INIT_OK, NULL), FALSE);
  EXPECT_EQ (console.stop (), "");
  std::vector<LogLine> lines = log.lines ();
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].message, "Notify info type: 4.");
  EXPECT_EQ (lines[0].line, 293);
  EXPECT_FALSE (lines[0].has_object);
}

// The flag is only ever raised here: a repeated notification changes nothing, and a later failure
// report does not take it back.
TEST (NotificationsWithoutElement, InitDoneTwiceAndInitFailKeepTheFlag)
{
  GstElement *e = gst_element_factory_make ("qvds", NULL);
  qvds_set_current (GST_QVDS (e));
  ConsoleCapture quiet;
  qvds_CbNotifyInfo (E_NOTIFY_INFO_INIT_OK, NULL);
  qvds_CbNotifyInfo (E_NOTIFY_INFO_INIT_OK, NULL);
  qvds_CbNotifyInfo (E_NOTIFY_INFO_INIT_FAIL, NULL);
  quiet.stop ();
  EXPECT_TRUE (GST_QVDS (e)->init_ok.load ());
  gst_object_unref (e);
}

/* Elements destroyed while the player's thread notifies: the callback
 * either finds the element alive (holding its own reference) or finds no
 * element.  Meant to be run under AddressSanitizer or ThreadSanitizer too. */
TEST (NotificationsWithoutElement, ElementsDestroyedWhileThePlayerNotifies)
{
  qovasim::reset (false);
  /* The player runs on behalf of an element that is gone already, as it
   * does when another video element initialised it. */
  QOVAPlayer_System_Initialize ();
  QOVAPlayer_Initialize ();
  QOVAPLAYER_IO_CALLBACK_CTX ctx = {};
  ctx.pfnNotifyInfo = qvds_CbNotifyInfo;
  QOVAPlayer_RegisterIoCallback (&ctx);

  std::atomic<bool> done{ false };
  std::thread player ([&] {
    // The three types make the callback do different work on the element: set the flag, only log,
    // or post a message.
    const gint32 types[] = { E_NOTIFY_INFO_INIT_OK, E_NOTIFY_INFO_PLAY_STAR,
      E_NOTIFY_INFO_DECODE_ERROR };
    unsigned i = 0;
    while (!done.load ()) {
      qovasim::notify (types[i++ % 3]);
      // After every 64 notifications the thread pauses until those sent have been handled, so that
      // they do not pile up without limit.
      if (i % 64 == 0)
        qovasim::wait_notifications (1000);
    }
  });
  /* The test thread calls the callback too, as a second player thread. */
  std::thread caller ([&] {
    while (!done.load ())
      qvds_CbNotifyInfo (E_NOTIFY_INFO_PLAY_STAR, NULL);
  });

  ConsoleCapture quiet;
  for (int round = 0; round < 2000; round++) {
    GstElement *e = gst_element_factory_make ("qvds", NULL);
    qvds_set_current (GST_QVDS (e));
    // One round in four, 500 of the 2000, leaves the threads time to find the element alive; in
    // the others it is released straight after becoming current.
    if (round % 4 == 0)
      g_usleep (100);
    // Not necessarily the end of the element: a callback that holds its own reference at this
    // moment keeps it alive until it is done.
    gst_object_unref (e);
  }
  // Must come before the joins, as both loops run until they see it. The player is finalised only
  // after its thread has ended, so no notify call overlaps with that.
  done.store (true);
  player.join ();
  caller.join ();
  quiet.stop ();
  EXPECT_EQ (qvds_get_current (), nullptr);
  QOVAPlayer_Finalize ();
  qovasim::reset (false);
}

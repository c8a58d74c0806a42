/* Faults of the player, injected through the host model, in a running
 * pipeline with sound and picture: initialisation that fails, never comes
 * or comes late; a player that refuses payloads for a while; decoding
 * errors; and a storm of notifications while the pipeline changes state.
 * Each ends in a clear bus message or a clean stop, and shutdown stays
 * within a bound that only a hang would exceed. */
#include <set>
#include <thread>

#include "av_pipeline.h"

using namespace qovaes_reliability;

namespace {

/* Pops the ERROR messages on the bus and returns the texts of the
 * player's errors from qvds; any other ERROR goes to *others. */
std::vector<std::string>
player_errors (AvPipeline &av, std::vector<std::string> *others)
{
  std::vector<std::string> texts;
  for (GstMessage *m : av.pop_errors ()) {
    std::string what;
    std::string text = player_error_text (m, &what);
    if (!text.empty ())
      texts.push_back (text);
    else
      others->push_back (what);
    gst_message_unref (m);
  }
  return texts;
}

/* The player's errors from qvds on the bus, with no other ERROR. */
std::vector<std::string>
player_errors (AvPipeline &av)
{
  std::vector<std::string> others;
  std::vector<std::string> texts = player_errors (av, &others);
  for (const std::string &what : others)
    ADD_FAILURE () << "unexpected ERROR: " << what;
  return texts;
}

GstState
state_of (GstElement *e)
{
  GstState current;
  gst_element_get_state (e, &current, NULL, 0);
  return current;
}

struct InitCase
{
  const char *name;
  qovasim::InitMode mode;
  unsigned delay_ms;
  const char *error; /* the ERROR it posts, or NULL */
  bool plays;        /* reaches PLAYING */
};

class Initialisation : public ::testing::TestWithParam<InitCase>
{
protected:
  void TearDown () override { qovasim::reset (false); }
};

/* qvds waits up to ten seconds in PAUSED to PLAYING for the player's
 * initialisation: without it the change fails and the pipeline stops
 * cleanly; a failure notification is an ERROR on the bus; a late one lets
 * playback start. */
TEST_P (Initialisation, EndsInABusMessageOrACleanStop)
{
  const InitCase &c = GetParam ();
  reset_model ([&c] (qovasim::Settings &s) {
    s.init = c.mode;
    s.init_delay_ms = c.delay_ms;
  });
  AvPipeline av;
  ASSERT_NE (av.pipeline, nullptr);
  Flow start = Flow::now ();
  GstStateChangeReturn changed, settled;
  GstState reached;
  std::string error;
  bool flowed = false;
  {
    QuietConsole quiet;
    changed = set_state_within (av.pipeline, GST_STATE_PLAYING);
    if (c.error) {
      GstMessage *msg = av.wait_error (kBoundMs);
      if (msg) {
        std::string what;
        error = player_error_text (msg, &what);
        if (error.empty ())
          error = "not the player's: " + what;
        gst_message_unref (msg);
      }
    }
    settled = settle (av.pipeline, &reached);
    if (c.plays)
      flowed = wait_payloads_after (start, kBoundMs);
  }
  EXPECT_NE (changed, GST_STATE_CHANGE_FAILURE);
  if (c.error) {
    EXPECT_EQ (error, c.error);
  }
  if (c.plays) {
    EXPECT_EQ (settled, GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ (reached, GST_STATE_PLAYING);
    EXPECT_TRUE (flowed);
  } else {
    EXPECT_EQ (settled, GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ (state_of (av.qvds), GST_STATE_PAUSED);
    EXPECT_FALSE (qovasim::status ().playing) << "the player never started";
  }
  {
    QuietConsole quiet;
    EXPECT_EQ (set_state_within (av.pipeline, GST_STATE_NULL),
        GST_STATE_CHANGE_SUCCESS);
  }
  EXPECT_TRUE (player_errors (av).empty ()) << "one message at most";
  EXPECT_FALSE (qovasim::status ().initialized);
}

INSTANTIATE_TEST_SUITE_P (Player, Initialisation,
    ::testing::Values (
        InitCase{ "Fails", qovasim::InitMode::Fail, 0, "Init-fail", false },
        InitCase{ "NeverComes", qovasim::InitMode::Never, 0, NULL, false },
        InitCase{ "ComesLate", qovasim::InitMode::Delay, 2000, NULL, true }),
    [] (const ::testing::TestParamInfo<InitCase> &info) {
      return std::string (info.param.name);
    });

struct RefusalCase
{
  const char *name;
  int64_t refuse;  /* the model's setting: N payloads, -1 all */
  unsigned for_ms; /* with -1: how long before taking again */
};

class Refusal : public ::testing::TestWithParam<RefusalCase>
{
protected:
  void TearDown () override { qovasim::reset (false); }
};

/* While the player refuses, no buffer gets through and the pipeline waits
 * in PAUSED; once it takes payloads again, playback starts by itself. */
TEST_P (Refusal, PlaybackStartsOnceThePlayerTakesAgain)
{
  const RefusalCase &c = GetParam ();
  reset_model ([&c] (qovasim::Settings &s) { s.refuse = c.refuse; });
  AvPipeline av;
  ASSERT_NE (av.pipeline, nullptr);
  Flow start = Flow::now ();
  bool refused, flowed;
  GstStateChangeReturn settled;
  GstState reached;
  {
    QuietConsole quiet;
    EXPECT_NE (set_state_within (av.pipeline, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);
    refused = qovaes_test::wait_for (
        [&start] { return Flow::now ().video.refusals > start.video.refusals; },
        kBoundMs);
    if (c.refuse < 0) {
      g_usleep ((gulong) c.for_ms * 1000);
      qovasim::Settings s = qovasim::settings ();
      s.refuse = 0;
      qovasim::set_settings (s);
    }
    settled = settle (av.pipeline, &reached);
    flowed = wait_payloads_after (Flow::now (), kBoundMs);
  }
  EXPECT_TRUE (refused);
  EXPECT_EQ (settled, GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (reached, GST_STATE_PLAYING);
  EXPECT_TRUE (flowed);
  EXPECT_TRUE (player_errors (av).empty ());
  QuietConsole quiet;
  EXPECT_EQ (
      set_state_within (av.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P (Player, Refusal,
    ::testing::Values (RefusalCase{ "ForTwoSeconds", -1, 2000 },
        RefusalCase{ "TheNextFour", 4, 0 }),
    [] (const ::testing::TestParamInfo<RefusalCase> &info) {
      return std::string (info.param.name);
    });

class Faults : public ::testing::Test
{
protected:
  void TearDown () override { qovasim::reset (false); }
};

/* Decoding errors reach the application as ERROR messages from qvds, and
 * the pipeline goes on playing; once the stream decodes again, pictures
 * come out again.  The errors start once the pipeline plays: an ERROR
 * during the pipeline's own preroll would end that state change, as
 * GStreamer does for any element's error. */
TEST_F (Faults, DecodeErrorsArePostedAndPlaybackGoesOn)
{
  reset_model ();
  AvPipeline av;
  ASSERT_NE (av.pipeline, nullptr);
  std::string error, what;
  bool went_on, decodes_again;
  GstStateChangeReturn settled;
  GstState reached;
  {
    QuietConsole quiet;
    EXPECT_NE (set_state_within (av.pipeline, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);
    settled = settle (av.pipeline, &reached);
    qovasim::Settings s = qovasim::settings ();
    s.decode_fail = -1;
    qovasim::set_settings (s);
    GstMessage *msg = av.wait_error (kBoundMs);
    if (msg) {
      error = player_error_text (msg, &what);
      gst_message_unref (msg);
    }
    went_on = wait_payloads_after (Flow::now (), kBoundMs);
    s.decode_fail = 0;
    qovasim::set_settings (s);
    guint64 frames = Flow::now ().video.frames_decoded;
    decodes_again = qovaes_test::wait_for (
        [frames] { return Flow::now ().video.frames_decoded > frames; },
        kBoundMs);
  }
  EXPECT_EQ (settled, GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (reached, GST_STATE_PLAYING);
  EXPECT_EQ (error, "Decode-error") << what;
  EXPECT_TRUE (went_on);
  EXPECT_TRUE (decodes_again);
  EXPECT_EQ (state_of (av.pipeline), GST_STATE_PLAYING);
  /* Counted on whichever stream's decoder failed first. */
  Flow end = Flow::now ();
  EXPECT_GT (end.video.decode_errors + end.audio.decode_errors, 0u);
  for (const std::string &text : player_errors (av))
    EXPECT_EQ (text, "Decode-error");
  QuietConsole quiet;
  EXPECT_EQ (
      set_state_within (av.pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

/* A thread sends notifications of every type as fast as the player's
 * thread delivers them, while the pipeline goes through random state
 * changes, NULL included (the player is finalised and initialised again
 * under the storm).  The errors among them reach the bus as the player's
 * errors, and nothing else does.  GStreamer marks a bin's state change as
 * failed when an ERROR comes up meanwhile, so what counts here is where the
 * two elements are: the sinks do not preroll, every change is synchronous,
 * and both elements must be in the state asked for once it returns. */
TEST_F (Faults, NotificationStormWhileTheStateChanges)
{
  reset_model ();
  const guint32 seed = (guint32) g_get_real_time ();
  fprintf (stderr, "notification storm: seed %u\n", seed);
  RecordProperty ("seed", std::to_string (seed));
  GRand *random = g_rand_new_with_seed (seed);
  PipelineOptions options;
  options.sinks_async = false;

  std::set<std::string> texts;
  std::vector<std::string> others;
  std::string problem;
  unsigned errors = 0;
  const unsigned steps = 1000;
  unsigned done = 0;
  std::atomic<guint64> delivered{ 0 };
  double seconds;
  Flow start = Flow::now ();
  {
    QuietConsole quiet;
    AvPipeline av (options);
    std::atomic<bool> stop{ false };
    std::thread storm ([&] {
      static const gint32 types[]
          = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -1, G_MAXINT32 };
      guint64 i = 0;
      while (!stop.load ()) {
        gint32 type = types[i % G_N_ELEMENTS (types)];
        /* The data pointer is the player's own: never read. */
        if (qovasim::notify (type, GSIZE_TO_POINTER (0xdead0000 + i))) {
          delivered++;
          if (++i % 256 == 0)
            qovasim::wait_notifications (1000);
        } else {
          g_usleep (200); /* no player now */
        }
      }
    });
    gint64 began = g_get_monotonic_time ();
    for (; done < steps && problem.empty (); done++) {
      GstState next = (GstState) g_rand_int_range (
          random, GST_STATE_NULL, GST_STATE_PLAYING + 1);
      set_state_within (av.pipeline, next);
      GstState v = state_of (av.qvds), a = state_of (av.qads);
      if (v != next || a != next)
        problem = std::string ("step ") + std::to_string (done + 1)
                  + ": asked for " + gst_element_state_get_name (next)
                  + ", qvds in " + gst_element_state_get_name (v) + ", qads in "
                  + gst_element_state_get_name (a);
      for (const std::string &t : player_errors (av, &others)) {
        texts.insert (t);
        errors++;
      }
    }
    seconds = (g_get_monotonic_time () - began) / 1e6;
    /* The pipeline goes while the storm still blows. */
    set_state_within (av.pipeline, GST_STATE_NULL);
    if (problem.empty ()
        && (state_of (av.qvds) != GST_STATE_NULL
            || state_of (av.qads) != GST_STATE_NULL))
      problem = "the last change to NULL left an element behind";
    stop.store (true);
    storm.join ();
  }
  g_rand_free (random);

  fprintf (stderr,
      "notification storm: %" G_GUINT64_FORMAT " notifications "
      "in %.1f s (%.0f a second), %u ERROR messages, %u state changes\n",
      delivered.load (), seconds, delivered.load () / seconds, errors, done);
  EXPECT_EQ (problem, "") << "seed " << seed;
  EXPECT_EQ (done, steps);
  EXPECT_GT (delivered.load (), 0u);
  EXPECT_GT (errors, 0u);
  /* The storm's ERROR messages make GstBin abandon state changes half way
   * (GStreamer fails a bin's change when an ERROR arrives meanwhile), so an
   * upstream element of GStreamer's own may run into a queue that is already
   * deactivated and report its own stream error.  Those are told, not
   * failed; no ERROR may come from qvds or qads but the player's. */
  unsigned upstream = 0;
  for (const std::string &what : others) {
    bool from_plugin
        = what.compare (0, 3, "v: ") == 0 || what.compare (0, 3, "a: ") == 0;
    EXPECT_FALSE (from_plugin) << what;
    if (!from_plugin) {
      upstream++;
      fprintf (stderr, "notification storm: upstream error: %s\n",
          what.c_str ());
    }
  }
  fprintf (stderr, "notification storm: %u upstream errors\n", upstream);
  for (const std::string &t : texts)
    EXPECT_TRUE (t == "Decode-error" || t == "Init-fail" || t == "Re-start")
        << t;
  /* Data went through while the player was running. */
  EXPECT_GT (Flow::now ().video.payloads, start.video.payloads);
}

} // namespace

/* State churn: a pipeline with sound and picture through qvds and qads goes
 * through hundreds of state changes while data flows and the player
 * notifies from its own thread, and again while the player refuses every
 * payload.  Every state change must return within a bound that only a hang
 * would exceed, the elements must hold no reference after a round that
 * they did not hold before it, and the pipeline must free them at the end.
 *
 * QOVAES_CHURN_SEED and QOVAES_CHURN_ROUNDS replay or lengthen a run. */
#include <stdio.h>
#include <stdlib.h>

#include <random>

#include "av_pipeline.h"

using namespace qovaes_reliability;

namespace {

enum class Walk
{
  NullPlayingNull, /* NULL -> PLAYING -> NULL, each round */
  Random           /* READY <-> PAUSED <-> PLAYING, one random step each */
};

struct ChurnCase
{
  const char *name;
  Walk walk;
  bool refusing; /* the player refuses every payload */
};

unsigned
rounds ()
{
  const char *text = g_getenv ("QOVAES_CHURN_ROUNDS");
  return text ? (unsigned) g_ascii_strtoull (text, NULL, 10) : 500;
}

guint32
seed ()
{
  const char *text = g_getenv ("QOVAES_CHURN_SEED");
  if (text)
    return (guint32) g_ascii_strtoull (text, NULL, 10);
  return (guint32) g_get_real_time ();
}

/* One round's problem, or "" when it went well. */
using Problem = std::string;

class Churn : public ::testing::TestWithParam<ChurnCase>
{
protected:
  void SetUp () override
  {
    if (GetParam ().refusing)
      reset_model ([] (qovasim::Settings &s) { s.refuse = -1; });
    else
      reset_model ();
    PipelineOptions options;
    /* A refusing player lets no buffer reach the sinks: they must not wait
     * for one, or the pipeline never gets past PAUSED. */
    options.sinks_async = !GetParam ().refusing;
    av = new AvPipeline (options);
    ASSERT_NE (av->pipeline, nullptr);
    g_object_add_weak_pointer (G_OBJECT (av->qvds), (gpointer *) &qvds_alive);
    g_object_add_weak_pointer (G_OBJECT (av->qads), (gpointer *) &qads_alive);
    qvds_alive = av->qvds;
    qads_alive = av->qads;
    qvds_refs = GST_OBJECT_REFCOUNT_VALUE (av->qvds);
    qads_refs = GST_OBJECT_REFCOUNT_VALUE (av->qads);
  }

  void TearDown () override
  {
    delete av;
    /* Nothing but the pipeline held the elements. */
    EXPECT_EQ (qvds_alive, nullptr);
    EXPECT_EQ (qads_alive, nullptr);
    if (qvds_alive)
      g_object_remove_weak_pointer (
          G_OBJECT (qvds_alive), (gpointer *) &qvds_alive);
    if (qads_alive)
      g_object_remove_weak_pointer (
          G_OBJECT (qads_alive), (gpointer *) &qads_alive);
    qovasim::reset (false);
  }

  /* Takes the pipeline to state; checks the result and, where the state
   * can be reached, that it is reached. */
  Problem go (GstState state)
  {
    GstStateChangeReturn ret = set_state_within (av->pipeline, state);
    if (ret == GST_STATE_CHANGE_FAILURE)
      return std::string ("set_state to ") + gst_element_state_get_name (state)
             + " failed";
    GstState current;
    ret = settle (av->pipeline, &current);
    if (ret != GST_STATE_CHANGE_SUCCESS || current != state)
      return std::string ("did not reach ") + gst_element_state_get_name (state)
             + " (" + gst_element_state_change_return_get_name (ret) + ", in "
             + gst_element_state_get_name (current) + ")";
    return "";
  }

  /* Data reaches the player (or, refusing, is offered to it) on both
   * streams after the pipeline started again. */
  Problem flowing (const Flow &since)
  {
    if (GetParam ().refusing) {
      if (!wait_refusals_after (since, kBoundMs))
        return "no payload offered on both streams";
    } else if (!wait_payloads_after (since, kBoundMs)) {
      return "no payload taken on both streams";
    }
    return "";
  }

  /* At NULL, where no streaming thread holds one for a moment. */
  Problem references ()
  {
    if (GST_OBJECT_REFCOUNT_VALUE (av->qvds) != qvds_refs
        || GST_OBJECT_REFCOUNT_VALUE (av->qads) != qads_refs)
      return "element references: qvds "
             + std::to_string (GST_OBJECT_REFCOUNT_VALUE (av->qvds)) + " (was "
             + std::to_string (qvds_refs) + "), qads "
             + std::to_string (GST_OBJECT_REFCOUNT_VALUE (av->qads)) + " (was "
             + std::to_string (qads_refs) + ")";
    return "";
  }

  /* The ERROR messages so far: a player that refuses, or state churn,
   * is no reason for one. */
  Problem no_errors ()
  {
    Problem p;
    for (GstMessage *m : av->pop_errors ()) {
      std::string what;
      std::string text = player_error_text (m, &what);
      if (p.empty ())
        p = "ERROR on the bus: " + (text.empty () ? what : text);
      gst_message_unref (m);
    }
    return p;
  }

  AvPipeline *av = nullptr;
  GstElement *qvds_alive = nullptr;
  GstElement *qads_alive = nullptr;
  int qvds_refs = 0;
  int qads_refs = 0;
};

TEST_P (Churn, EveryStateChangeReturnsAndNothingIsHeld)
{
  const ChurnCase &c = GetParam ();
  const unsigned n = rounds ();
  const guint32 s = seed ();
  fprintf (stderr,
      "churn %s: %u rounds, seed %u (QOVAES_CHURN_SEED=%u "
      "replays it)\n",
      c.name, n, s, s);
  RecordProperty ("seed", std::to_string (s));
  std::mt19937 random (s);

  unsigned done = 0;
  unsigned steps[3] = { 0, 0, 0 }; /* to READY, PAUSED, PLAYING */
  Problem problem;
  {
    QuietConsole quiet;
    GstState at = GST_STATE_NULL;
    if (c.walk == Walk::Random) {
      problem = go (GST_STATE_READY);
      at = GST_STATE_READY;
    }
    for (; done < n && problem.empty (); done++) {
      Flow before = Flow::now ();
      if (c.walk == Walk::NullPlayingNull) {
        problem = go (GST_STATE_PLAYING);
        if (problem.empty ())
          problem = flowing (before);
        if (problem.empty ())
          problem = go (GST_STATE_NULL);
      } else {
        GstState next;
        if (at == GST_STATE_PAUSED)
          next = random () % 2 ? GST_STATE_PLAYING : GST_STATE_READY;
        else
          next = GST_STATE_PAUSED;
        problem = go (next);
        /* Data flows again once the sources started from READY. */
        if (problem.empty () && at == GST_STATE_READY)
          problem = flowing (before);
        steps[next - GST_STATE_READY]++;
        at = next;
      }
      if (problem.empty () && c.walk == Walk::NullPlayingNull)
        problem = references ();
      if (problem.empty ())
        problem = no_errors ();
      if (!problem.empty ())
        problem = "round " + std::to_string (done + 1) + ": " + problem;
    }
    if (problem.empty ())
      problem = go (GST_STATE_NULL);
    if (problem.empty ())
      problem = references ();
  }
  EXPECT_EQ (problem, "") << "seed " << s;
  EXPECT_EQ (done, n);
  if (c.walk == Walk::Random) {
    /* Both toggles came up, in the order the seed chose. */
    EXPECT_GT (steps[GST_STATE_READY - GST_STATE_READY], 0u);
    EXPECT_GT (steps[GST_STATE_PLAYING - GST_STATE_READY], 0u);
  }
  Flow end = Flow::now ();
  fprintf (stderr,
      "churn %s: %u of %u rounds; payloads taken video %" G_GUINT64_FORMAT
      ", audio %" G_GUINT64_FORMAT "; refused video %" G_GUINT64_FORMAT
      ", audio %" G_GUINT64_FORMAT "\n",
      c.name, done, n, end.video.payloads, end.audio.payloads,
      end.video.refusals, end.audio.refusals);
}

INSTANTIATE_TEST_SUITE_P (Rounds, Churn,
    ::testing::Values (
        ChurnCase{ "NullPlayingNull", Walk::NullPlayingNull, false },
        ChurnCase{ "RandomWalk", Walk::Random, false },
        ChurnCase{ "NullPlayingNullRefusing", Walk::NullPlayingNull, true },
        ChurnCase{ "RandomWalkRefusing", Walk::Random, true }),
    [] (const ::testing::TestParamInfo<ChurnCase> &info) {
      return std::string (info.param.name);
    });

} // namespace

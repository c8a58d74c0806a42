/* qovaes benchmarks: start-up, from set_state (PLAYING) to the first
 * payload the player takes, and on to PLAYING.
 *
 * Pipelines of appsrc (4 KiB buffers, pushed right after set_state) into
 * qvds, qads or both, each into a fakesink (sync=false); the host model with
 * its defaults (real clock, initialisation done at once), decoding off (the
 * bytes are no real stream).  The probe times the plugin's calls, so the
 * start splits into
 *  - the audio-codec wait of qvds's caps: from its first
 *    GetIsSetAudioCodec to CreateMediaItem (up to five queries, one second
 *    apart: intended behaviour);
 *  - the 10 ms poll of PAUSED to PLAYING for INIT_OK (the sleeps of the
 *    state-change thread before Play; intended behaviour);
 *  - the rest.
 *
 *   bench_startup [--rows=FILE] [--runs=N]   (N: runs per pipeline, 5)
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gst/app/gstappsrc.h>

#include "common.h"
#include "probe.h"

namespace {

constexpr int64_t kMs = 1000000;

const char *const kVideo
    = "appsrc name=vsrc format=time "
      "caps=\"video/x-h264-es,width=(int)1920,height=(int)1080,"
      "framerate=(fraction)25/1\" ! qvds ! fakesink sync=false";
const char *const kAudio
    = "appsrc name=asrc format=time "
      "caps=\"audio/mpeg-es,mpegversion=(int)1,clock-rate=(int)44100\" "
      "! qads ! fakesink sync=false";

struct Run
{
  double first_video_ms = -1, first_audio_ms = -1, playing_ms = -1;
  double audio_wait_ms = 0, poll_ms = 0;
  double init_ok_to_play_ms = -1;
  unsigned queries = 0, wait_sleeps = 0, polls = 0;
};

void
feed (GstElement *pipeline, const char *name)
{
  GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), name);
  if (src == nullptr)
    return;
  for (int i = 0; i < 4; i++)
    gst_app_src_push_buffer (
        GST_APP_SRC (src), bench::make_buffer (4096, i * 40 * GST_MSECOND));
  gst_object_unref (src);
}

/* Notes the moment the pipeline itself posts its change to PLAYING (a sync
 * handler runs on the posting thread, at once). */
GstBusSyncReply
note_playing (GstBus *, GstMessage *m, gpointer data)
{
  if (GST_MESSAGE_TYPE (m) == GST_MESSAGE_STATE_CHANGED) {
    GstState old_state, new_state;
    gst_message_parse_state_changed (m, &old_state, &new_state, NULL);
    auto *at
        = static_cast<std::pair<GstObject *, std::atomic<int64_t> > *> (data);
    if (GST_MESSAGE_SRC (m) == at->first && new_state == GST_STATE_PLAYING
        && at->second.load () == 0)
      at->second.store (probe::now_ns ());
  }
  return GST_BUS_PASS;
}

Run
run_once (bool video, bool audio, unsigned init_delay_ms)
{
  qovasim::reset (false);
  qovasim::Settings s;
  s.decode = false;
  if (init_delay_ms > 0) {
    s.init = qovasim::InitMode::Delay;
    s.init_delay_ms = init_delay_ms;
  }
  qovasim::set_settings (s);
  probe::reset ();

  std::string description;
  if (video)
    description += kVideo;
  if (audio)
    description += std::string (video ? "  " : "") + kAudio;
  GstElement *pipeline = bench::launch (description);

  std::pair<GstObject *, std::atomic<int64_t> > playing_at;
  playing_at.first = GST_OBJECT (pipeline);
  playing_at.second.store (0);
  GstBus *bus = gst_element_get_bus (pipeline);
  gst_bus_set_sync_handler (bus, note_playing, &playing_at, NULL);

  int64_t t0 = probe::now_ns ();
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE)
    bench::fail ("set_state (PLAYING) failed");
  if (video)
    feed (pipeline, "vsrc");
  if (audio)
    feed (pipeline, "asrc");

  bool got = bench::wait_until (
      [&] {
        return (!video
                   || probe::kind (QOVAESPLAYER_STREAM_VIDEO).first_taken_ns)
               && (!audio
                   || probe::kind (QOVAESPLAYER_STREAM_AUDIO).first_taken_ns);
      },
      20000);
  if (!got
      || gst_element_get_state (pipeline, NULL, NULL, 20 * GST_SECOND)
             != GST_STATE_CHANGE_SUCCESS)
    bench::fail ("the pipeline did not start");

  Run r;
  auto since = [t0] (int64_t t) { return t ? double (t - t0) / kMs : -1.0; };
  r.first_video_ms
      = since (probe::kind (QOVAESPLAYER_STREAM_VIDEO).first_taken_ns);
  r.first_audio_ms
      = since (probe::kind (QOVAESPLAYER_STREAM_AUDIO).first_taken_ns);
  bench::wait_until ([&] { return playing_at.second.load () != 0; }, 1000);
  r.playing_ms = since (playing_at.second.load ());
  probe::Times t = probe::times ();
  if (t.first_query_ns && t.media_item_ns)
    r.audio_wait_ms = double (t.media_item_ns - t.first_query_ns) / kMs;
  r.queries = t.audio_queries;
  r.wait_sleeps = t.audio_wait_sleeps;
  r.poll_ms = double (t.poll_sleep_ns) / kMs;
  if (t.init_ok_ns && t.play_ns)
    r.init_ok_to_play_ms = double (t.play_ns - t.init_ok_ns) / kMs;
  r.polls = t.poll_sleeps;

  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_bus_set_sync_handler (bus, NULL, NULL, NULL);
  gst_object_unref (bus);
  gst_object_unref (pipeline);
  return r;
}

/* The median, with the least and the most in brackets. */
std::string
ms (const std::vector<double> &v)
{
  bench::Stats s = bench::stats (v);
  if (s.n == 1)
    return bench::format ("%.1f ms", s.median);
  return bench::format ("%.1f ms [%.1f-%.1f]", s.median, s.min, s.max);
}

void
report (const char *name, bool video, bool audio, int runs,
    unsigned init_delay_ms = 0)
{
  std::vector<double> first_v, first_a, playing, wait, rest, poll, playing_rest,
      init_to_play;
  std::vector<double> queries, polls;
  int waited = 0;
  for (int i = 0; i < runs; i++) {
    Run r = run_once (video, audio, init_delay_ms);
    double first = video ? r.first_video_ms : r.first_audio_ms;
    if (video)
      first_v.push_back (r.first_video_ms);
    if (audio)
      first_a.push_back (r.first_audio_ms);
    playing.push_back (r.playing_ms);
    wait.push_back (r.audio_wait_ms);
    rest.push_back (first - r.audio_wait_ms);
    poll.push_back (r.poll_ms);
    playing_rest.push_back (r.playing_ms - r.audio_wait_ms - r.poll_ms);
    queries.push_back (r.queries);
    polls.push_back (r.polls);
    init_to_play.push_back (r.init_ok_to_play_ms);
    if (r.wait_sleeps > 0)
      waited++;
  }

  std::string result;
  if (video) {
    result = bench::format (
        "first video payload %s = audio-codec wait %s "
        "(%.0f queries; one-second pauses in %d of %d runs) + the rest %s",
        ms (first_v).c_str (), ms (wait).c_str (),
        bench::stats (queries).median, waited, runs, ms (rest).c_str ());
    if (audio)
      result += "; first audio payload " + ms (first_a);
  } else {
    result = bench::format (
        "first audio payload %s (no qvds: the player is "
        "never initialised and takes each payload to discard it)",
        ms (first_a).c_str ());
  }
  result += "; PLAYING at " + ms (playing);
  if (video)
    result += bench::format (
        ", after the first payload: the 10 ms init poll "
        "%s (%.0f polls; Play %s after INIT_OK reached qvds), the rest %s",
        ms (poll).c_str (), bench::stats (polls).median,
        ms (init_to_play).c_str (), ms (playing_rest).c_str ());
  bench::row ("3 start-up",
      bench::format ("%s; medians of %d runs [least-most]", name, runs), result,
      "- (reported; the waits are intended)", "-");
}

} // namespace

int
main (int argc, char **argv)
{
  bench::init (&argc, &argv);
  int runs = 5;
  for (int i = 1; i < argc; i++)
    if (strncmp (argv[i], "--runs=", 7) == 0)
      runs = std::max (1, atoi (argv[i] + 7));
  report ("video only", true, false, runs);
  report ("audio only", false, true, runs);
  report ("audio and video (two appsrc threads)", true, true, runs);
  report ("audio and video, the player's initialisation taking 50 ms "
          "(QOVASIM_INIT=delay:50)",
      true, true, runs, 50);
  return 0;
}

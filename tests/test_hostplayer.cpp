/* qovaes: tests of the host player model (libqovaplayer built from
 * hostplayer/), driven through the player library's calls as the plugin
 * makes them and observed through the control header.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "clock.h"
#include "qovaplayer.h"
#include "qovasim.h"

using namespace std::chrono_literals;
using qovasim::ClockMode;
using qovasim::InitMode;

namespace {

constexpr uint32_t kUntimed = 4154504685u;
constexpr uint32_t kVideo = QOVAESPLAYER_STREAM_VIDEO;
constexpr uint32_t kAudio = QOVAESPLAYER_STREAM_AUDIO;

/* A generous bound for waiting on the model's threads. */
constexpr unsigned kWaitMs = 10000;

/* What the notification callback saw.  The hook, when set, runs inside the
 * callback on the model's notification thread. */
struct Recorder
{
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> types;
  int32_t result = 1;
  std::function<void (int32_t)> hook;

  void clear ()
  {
    std::lock_guard<std::mutex> lk (mu);
    types.clear ();
    result = 1;
    hook = nullptr;
  }
  std::vector<int32_t> seen ()
  {
    std::lock_guard<std::mutex> lk (mu);
    return types;
  }
  bool wait_for_type (int32_t type, unsigned ms = kWaitMs)
  {
    std::unique_lock<std::mutex> lk (mu);
    return cv.wait_for (lk, std::chrono::milliseconds (ms), [&] {
      return std::find (types.begin (), types.end (), type) != types.end ();
    });
  }
} recorder;

int32_t
record_notification (int32_t type, void *)
{
  std::function<void (int32_t)> hook;
  int32_t result;
  {
    std::lock_guard<std::mutex> lk (recorder.mu);
    hook = recorder.hook;
    result = recorder.result;
  }
  if (hook)
    hook (type);
  std::lock_guard<std::mutex> lk (recorder.mu);
  recorder.types.push_back (type);
  recorder.cv.notify_all ();
  return result;
}

void
register_callback ()
{
  QOVAPLAYER_IO_CALLBACK_CTX ctx = {};
  ctx.pfnNotifyInfo = record_notification;
  QOVAPlayer_RegisterIoCallback (&ctx);
}

/* The plugin's NULL→READY and READY→PAUSED. */
void
start_player ()
{
  QOVAPlayer_System_Initialize ();
  QOVAPlayer_Initialize ();
  register_callback ();
}

int32_t
push (uint32_t kind, uint32_t size, uint32_t pts, uint8_t fill = 0)
{
  std::vector<uint8_t> bytes (size, fill);
  QOVAESPLAYER_DATA_INFO info = {};
  info.pData = bytes.data ();
  info.u32Size = size;
  info.u32Pts = pts;
  info.u32Type = kind;
  return QOVAESPlayer_PushPayload (&info);
}

/* Polls a condition every millisecond, up to a generous bound. */
bool
eventually (const std::function<bool ()> &cond, unsigned ms = kWaitMs)
{
  auto end = std::chrono::steady_clock::now () + std::chrono::milliseconds (ms);
  while (!cond ()) {
    if (std::chrono::steady_clock::now () > end)
      return false;
    std::this_thread::sleep_for (1ms);
  }
  return true;
}

std::vector<std::string>
journal_without_notes ()
{
  std::vector<std::string> out;
  for (const std::string &l : qovasim::journal ())
    if (l.compare (0, 2, "# ") != 0)
      out.push_back (l);
  return out;
}

bool
journal_has (const std::string &line)
{
  auto j = qovasim::journal ();
  return std::find (j.begin (), j.end (), line) != j.end ();
}

std::string
read_file (const std::string &path)
{
  std::ifstream f (path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (f), {});
}

const char *const kEnvVars[] = { "QOVASIM_JOURNAL", "QOVASIM_INIT",
  "QOVASIM_REFUSE", "QOVASIM_QUEUE_KB", "QOVASIM_CLOCK", "QOVASIM_DUMP",
  "QOVASIM_DECODE", "QOVASIM_DECODE_FAIL", "QOVASIM_SCREEN_SIZE",
  "QOVASIM_SCREEN", "QOVASIM_WAV", "QOVASIM_AUDIO", "QOVASIM_REPORT" };

std::string
temp_path (const std::string &name)
{
  return ::testing::TempDir () + "qovasim-" + std::to_string (getpid ()) + "-"
         + name;
}

/* Runs a command line; true when it exits with 0. */
bool
run (const std::string &cmd)
{
  return std::system ((cmd + " >/dev/null 2>&1 </dev/null").c_str ()) == 0;
}

std::string
capture (const std::string &cmd)
{
  std::string out;
  FILE *p = popen ((cmd + " 2>/dev/null </dev/null").c_str (), "r");
  if (!p)
    return out;
  char buf[256];
  while (fgets (buf, sizeof buf, p))
    out += buf;
  pclose (p);
  return out;
}

/* Makes a short stream with FFmpeg's command-line tool: input and output
 * options around the output file; returns its bytes. */
std::string
make_stream (const std::string &name, const std::string &args)
{
  std::string path = temp_path (name);
  if (!run ("ffmpeg -nostdin -v error -y " + args + " " + path))
    return "";
  std::string bytes = read_file (path);
  return bytes;
}

/* Frames of the first stream of a type, as ffprobe counts them. */
long
probe_frames (
    const std::string &name, const std::string &format, const char *type)
{
  std::string out = capture (
      "ffprobe -v error -f " + format + " -count_frames -select_streams " + type
      + ":0 -show_entries stream=nb_read_frames -of csv=p=0 "
      + temp_path (name));
  return out.empty () ? -1 : std::atol (out.c_str ());
}

/* Pushes a stream in odd-sized pieces, retrying a refused piece as the
 * plugin does; pts_step ms between pieces (0: untimed). */
void
feed (uint32_t kind, const std::string &bytes, uint32_t pts_step = 0,
    size_t piece = 997)
{
  size_t at = 0;
  uint32_t pts = 0;
  for (int i = 0; at < bytes.size (); i++) {
    size_t n = std::min (bytes.size () - at, piece + (i % 7) * 131);
    QOVAESPLAYER_DATA_INFO info = {};
    info.pData = bytes.data () + at;
    info.u32Size = uint32_t (n);
    info.u32Pts = pts_step ? pts : kUntimed;
    info.u32Type = kind;
    while (QOVAESPlayer_PushPayload (&info) == 0)
      std::this_thread::sleep_for (1ms);
    at += n;
    pts += pts_step;
  }
}

/* The payloads of a stream cut before each marker (the first one keeps
 * what comes before the first marker). */
std::vector<std::string>
split_before (const std::string &bytes, const std::string &marker)
{
  std::vector<std::string> out;
  size_t at = 0;
  size_t next = bytes.find (marker);
  while (next != std::string::npos) {
    next = bytes.find (marker, next + marker.size ());
    size_t end = next == std::string::npos ? bytes.size () : next;
    out.push_back (bytes.substr (at, end - at));
    at = end;
  }
  return out;
}

/* A PNG file decoded with libavcodec into RGB24 rows. */
struct Image
{
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t *at (int x, int y) const
  {
    return rgb.data () + (size_t (y) * width + x) * 3;
  }
};

bool
read_png (const std::string &path, Image &img)
{
  std::string bytes = read_file (path);
  if (bytes.empty ())
    return false;
  const AVCodec *codec = avcodec_find_decoder (AV_CODEC_ID_PNG);
  AVCodecContext *ctx = avcodec_alloc_context3 (codec);
  AVPacket *pkt = av_packet_alloc ();
  AVFrame *frame = av_frame_alloc ();
  bool ok = false;
  if (avcodec_open2 (ctx, codec, nullptr) >= 0
      && av_new_packet (pkt, int (bytes.size ())) >= 0) {
    std::memcpy (pkt->data, bytes.data (), bytes.size ());
    if (avcodec_send_packet (ctx, pkt) >= 0
        && avcodec_receive_frame (ctx, frame) >= 0
        && frame->format == AV_PIX_FMT_RGB24) {
      img.width = frame->width;
      img.height = frame->height;
      img.rgb.resize (size_t (img.width) * img.height * 3);
      for (int y = 0; y < img.height; y++)
        std::memcpy (img.rgb.data () + size_t (y) * img.width * 3,
            frame->data[0] + size_t (y) * frame->linesize[0],
            size_t (img.width) * 3);
      ok = true;
    }
  }
  av_frame_free (&frame);
  av_packet_free (&pkt);
  avcodec_free_context (&ctx);
  return ok;
}

/* Mean colour of a region, to compare with a tolerance. */
std::array<int, 3>
mean (const Image &img, int x0, int y0, int x1, int y1)
{
  long sum[3] = { 0, 0, 0 };
  long n = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++, n++)
      for (int c = 0; c < 3; c++)
        sum[c] += img.at (x, y)[c];
  return { int (sum[0] / n), int (sum[1] / n), int (sum[2] / n) };
}

bool
near (std::array<int, 3> got, std::array<int, 3> want)
{
  for (int c = 0; c < 3; c++)
    if (std::abs (got[c] - want[c]) > 40)
      return false;
  return true;
}

class HostPlayer : public ::testing::Test
{
protected:
  void SetUp () override
  {
    for (const char *v : kEnvVars)
      unsetenv (v);
    qovasim::reset ();
    recorder.clear ();
  }
  void TearDown () override
  {
    qovasim::reset ();
    recorder.clear ();
    /* The streams and files a test made. */
    run ("rm -rf " + temp_path ("*"));
  }
  void use (const std::function<void (qovasim::Settings &)> &change)
  {
    qovasim::Settings s = qovasim::settings ();
    change (s);
    qovasim::set_settings (s);
  }
  /* The free clock and a 64x48 screen whose snapshots go to a fresh
   * directory, returned. */
  std::string use_small_screen (const std::string &name)
  {
    std::string dir = temp_path (name);
    run ("rm -rf " + dir);
    use ([&] (qovasim::Settings &s) {
      s.clock = ClockMode::Free;
      s.screen_dir = dir;
      s.screen_width = 64;
      s.screen_height = 48;
    });
    return dir;
  }
  /* Pushes pictures, one per payload, 40 ms apart from the time stamp
   * from, then waits until they are decoded and presented. */
  void push_pictures (const std::vector<std::string> &pictures, uint32_t from)
  {
    for (size_t i = 0; i < pictures.size (); i++) {
      QOVAESPLAYER_DATA_INFO info = { pictures[i].data (),
        uint32_t (pictures[i].size ()), uint32_t (from + 40 * i), kVideo };
      ASSERT_NE (QOVAESPlayer_PushPayload (&info), 0);
    }
    ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
    ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  }
};

/* ---- journal ---- */

TEST_F (HostPlayer, JournalRecordsEachCallInItsExactForm)
{
  recorder.result = 3;
  QOVAPlayer_SetDisplayRectangle (100, 50, 1280, 720);
  QOVAESPlayer_GetIsSetAudioCodec ();
  start_player ();
  QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_AAC);
  QOVAESPlayer_SetAudioSampleRate (48000);
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_GetIsSetAudioCodec ();
  QOVAESPlayer_CreateMediaItem ();
  /* The model journals a notification once the callback has returned:
   * wait for that too, so that the next call comes after it. */
  ASSERT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_INIT_OK));
  ASSERT_TRUE (qovasim::wait_notifications (10000));
  push (kVideo, 1040, 1500);
  QOVAPlayer_Play ();
  ASSERT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_PLAY_STAR));
  ASSERT_TRUE (qovasim::wait_notifications (10000));
  QOVAPlayer_Pause ();
  QOVAPlayer_Stop ();
  QOVAPlayer_SetVideoMute (1);

  qovasim::Status st = qovasim::status ();
  EXPECT_TRUE (st.rect_set);
  EXPECT_EQ (st.rect_x, 100u);
  EXPECT_EQ (st.rect_y, 50u);
  EXPECT_EQ (st.rect_width, 1280u);
  EXPECT_EQ (st.rect_height, 720u);
  EXPECT_TRUE (st.video_muted);
  EXPECT_EQ (st.video_codec, 7);
  EXPECT_EQ (st.audio_codec, 6);
  EXPECT_EQ (st.audio_sample_rate, 48000);
  EXPECT_EQ (st.callback_ctx.pfnNotifyInfo, &record_notification);
  EXPECT_TRUE (st.media_item);

  QOVAPlayer_Finalize ();
  std::vector<std::string> expected = {
    "QOVAPlayer_SetDisplayRectangle(100, 50, 1280, 720)",
    "QOVAESPlayer_GetIsSetAudioCodec() = 0",
    "QOVAPlayer_System_Initialize()",
    "QOVAPlayer_Initialize()",
    "QOVAPlayer_RegisterIoCallback()",
    "QOVAESPlayer_SetAudioCodec(6)",
    "QOVAESPlayer_SetAudioSampleRate(48000)",
    "QOVAESPlayer_SetVideoCodec(7)",
    "QOVAESPlayer_GetIsSetAudioCodec() = 1",
    "QOVAESPlayer_CreateMediaItem()",
    "notify(4) = 3",
    "QOVAESPlayer_PushPayload(kind=1, size=1040, pts=1500) = 1",
    "QOVAPlayer_Play()",
    "notify(1) = 3",
    "QOVAPlayer_Pause()",
    "QOVAPlayer_Stop()",
    "QOVAPlayer_SetVideoMute(1)",
    "QOVAPlayer_Finalize()",
  };
  /* The zero-filled payload is no H.264: whether and when the decoder
   * thread reports it (notify(2)) depends on its timing, not on the form of
   * the calls. */
  std::vector<std::string> calls = journal_without_notes ();
  calls.erase (std::remove (calls.begin (), calls.end (), "notify(2) = 3"),
      calls.end ());
  EXPECT_EQ (calls, expected);
  /* Finalize lets go of the callback; the rectangle stays remembered. */
  EXPECT_FALSE (qovasim::status ().callback_registered);
  EXPECT_TRUE (qovasim::status ().rect_set);
}

TEST_F (HostPlayer, JournalFileGetsEveryLineAsItHappens)
{
  std::string path = temp_path ("journal.txt");
  std::remove (path.c_str ());
  setenv ("QOVASIM_JOURNAL", path.c_str (), 1);
  qovasim::reset (true);
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_MPEG2);
  QOVAESPlayer_CreateMediaItem ();
  ASSERT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_INIT_OK));
  /* The notification's line follows the callback's return. */
  ASSERT_TRUE (qovasim::wait_notifications (kWaitMs));
  /* Read while the library still runs: each line is on disk already. */
  std::string expected;
  for (const std::string &l : qovasim::journal ())
    expected += l + "\n";
  EXPECT_EQ (read_file (path), expected);
  EXPECT_NE (expected.find ("notify(4) = 1\n"), std::string::npos);
  std::remove (path.c_str ());
}

/* ---- payloads ---- */

TEST_F (HostPlayer, PushBeforeInitializeIsTakenDiscardedAndCounted)
{
  use ([] (qovasim::Settings &s) { s.refuse = -1; });
  EXPECT_NE (push (kAudio, 100, 0), 0);
  EXPECT_NE (push (kAudio, 50, 20), 0);
  EXPECT_NE (push (kVideo, 7, kUntimed), 0);
  qovasim::StreamCounters a = qovasim::counters (kAudio);
  EXPECT_EQ (a.payloads, 2u);
  EXPECT_EQ (a.bytes, 150u);
  EXPECT_EQ (a.discarded, 2u);
  EXPECT_EQ (a.refusals, 0u);
  EXPECT_EQ (a.queued_bytes, 0u);
  EXPECT_EQ (qovasim::counters (kVideo).discarded, 1u);
  EXPECT_TRUE (journal_has (
      "QOVAESPlayer_PushPayload(kind=1, size=7, pts=4154504685) = 1"));
}

TEST_F (HostPlayer, RefusalFaultRefusesTheNextNOrAll)
{
  struct Case
  {
    int64_t refuse;
    std::vector<int32_t> taken;
  };
  const Case cases[] = {
    { 2, { 0, 0, 1, 1 } },
    { -1, { 0, 0, 0, 0 } },
    { 0, { 1, 1, 1, 1 } },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE ("refuse=" + std::to_string (c.refuse));
    qovasim::reset ();
    use ([&] (qovasim::Settings &s) { s.refuse = c.refuse; });
    start_player ();
    std::vector<int32_t> taken;
    uint64_t refused = 0;
    for (size_t i = 0; i < c.taken.size (); i++) {
      taken.push_back (push (i % 2 ? kAudio : kVideo, 10, 0) != 0);
      refused += !taken.back ();
    }
    EXPECT_EQ (taken, c.taken);
    EXPECT_EQ (qovasim::counters (kVideo).refusals
                   + qovasim::counters (kAudio).refusals,
        refused);
    EXPECT_EQ (qovasim::counters (kVideo).payloads
                   + qovasim::counters (kAudio).payloads,
        c.taken.size () - refused);
  }
}

TEST_F (HostPlayer, FullQueueRefusesUntilItDrains)
{
  use ([] (qovasim::Settings &s) {
    s.queue_kb = 1;
    s.decode = false;
  });
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_CreateMediaItem ();
  /* Not playing: nothing drains. */
  EXPECT_NE (push (kVideo, 600, 0), 0);
  EXPECT_EQ (push (kVideo, 600, 0), 0);
  EXPECT_NE (push (kVideo, 424, 0), 0); /* exactly fills 1024 bytes */
  EXPECT_EQ (push (kVideo, 1, 0), 0);
  EXPECT_NE (push (kAudio, 1024, 0), 0); /* each kind has its own queue */
  qovasim::StreamCounters v = qovasim::counters (kVideo);
  EXPECT_EQ (v.queued_bytes, 1024u);
  EXPECT_EQ (v.queue_high_water, 1024u);
  EXPECT_EQ (v.refusals, 2u);
  EXPECT_EQ (v.payloads, 2u);
  EXPECT_TRUE (
      journal_has ("QOVAESPlayer_PushPayload(kind=1, size=600, pts=0) = 0"));

  QOVAPlayer_Play ();
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_NE (push (kVideo, 600, 0), 0);
  EXPECT_EQ (qovasim::counters (kVideo).queue_high_water, 1024u);
}

TEST_F (HostPlayer, PayloadLargerThanTheQueueIsTakenWhenTheQueueIsEmpty)
{
  use ([] (qovasim::Settings &s) { s.queue_kb = 1; });
  start_player ();
  EXPECT_NE (push (kVideo, 5000, 0), 0);
  EXPECT_EQ (push (kVideo, 1, 0), 0);
  EXPECT_EQ (qovasim::counters (kVideo).queue_high_water, 5000u);
}

/* ---- discontinuities ---- */

/* Every payload taken is decoded, undecoded, discarded, dropped or still
 * queued, its bytes with it. */
void
expect_accounted (uint32_t kind)
{
  qovasim::StreamCounters c = qovasim::counters (kind);
  EXPECT_EQ (
      c.payloads, c.decoded + c.undecoded + c.discarded + c.dropped + c.queued);
  EXPECT_EQ (c.bytes, c.decoded_bytes + c.undecoded_bytes + c.discarded_bytes
                          + c.dropped_bytes + c.queued_bytes);
}

TEST_F (HostPlayer, TimeStampsThatJumpStartANewStretch)
{
  struct Case
  {
    const char *what;
    std::vector<uint32_t> pts;
    std::vector<qovasim::Jump> jumps;
  };
  const Case cases[] = {
    { "pictures reordered a few frames back", { 0, 160, 40, 80, 320, 200 },
        {} },
    { "back 900 ms below the highest", { 2000, 2040, 1140 }, {} },
    { "back by more than a second", { 5000, 5040, 3000, 3040 },
        { { 5040, 3000 } } },
    { "forward by less than a second", { 0, 40, 1000 }, {} },
    { "forward by more than a second", { 0, 40, 2000 }, { { 40, 2000 } } },
    { "across the wrap of 32 bits", { 4294967000u, 4294967200u, 100 }, {} },
    { "untimed between", { 0, kUntimed, 40, kUntimed }, {} },
    { "two jumps", { 0, 40, 9000, 9040, 500 },
        { { 40, 9000 }, { 9040, 500 } } },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    qovasim::reset ();
    use ([] (qovasim::Settings &s) { s.decode = false; });
    start_player ();
    QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
    QOVAESPlayer_CreateMediaItem ();
    /* Not playing: what is not dropped stays queued. */
    size_t since_jump = 0;
    for (size_t i = 0; i < c.pts.size (); i++) {
      ASSERT_NE (push (kVideo, uint32_t (10 + i), c.pts[i]), 0);
      since_jump++;
      for (const qovasim::Jump &j : c.jumps)
        if (j.to == c.pts[i] && i > 0)
          since_jump = 1;
    }
    qovasim::StreamCounters k = qovasim::counters (kVideo);
    EXPECT_EQ (k.discontinuities, c.jumps.size ());
    ASSERT_EQ (k.jumps.size (), c.jumps.size ());
    for (size_t i = 0; i < c.jumps.size (); i++) {
      EXPECT_EQ (k.jumps[i].from, c.jumps[i].from);
      EXPECT_EQ (k.jumps[i].to, c.jumps[i].to);
    }
    /* The old stretch's payloads are dropped at the jump. */
    EXPECT_EQ (k.queued, since_jump);
    EXPECT_EQ (k.dropped, c.pts.size () - since_jump);
    EXPECT_EQ (
        k.stretch_first_pts, c.jumps.empty () ? c.pts[0] : c.jumps.back ().to);
    expect_accounted (kVideo);
  }
}

/* A seek back while playing: both kinds jump, the clock re-bases once on
 * the new stretch, and the stretch plays at the clock's pace. */
TEST_F (HostPlayer, AfterAJumpBothKindsPlayOnTheReBasedClock)
{
  use ([] (qovasim::Settings &s) { s.decode = false; });
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_CreateMediaItem ();
  QOVAPlayer_Play ();
  for (uint32_t pts = 10000; pts < 10200; pts += 40) {
    ASSERT_NE (push (kVideo, 100, pts), 0);
    ASSERT_NE (push (kAudio, 10, pts), 0);
  }
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  /* The new stretch: 600 ms of payloads from time stamp 0. */
  for (uint32_t pts = 0; pts <= 600; pts += 40) {
    ASSERT_NE (push (kVideo, 100, pts), 0);
    ASSERT_NE (push (kAudio, 10, pts + 5), 0);
  }
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  /* Not a burst: the last payloads were due 600 ms into the stretch. */
  EXPECT_GE (qovasim::status ().clock_ms, 600u);
  for (uint32_t kind : { kVideo, kAudio }) {
    qovasim::StreamCounters k = qovasim::counters (kind);
    EXPECT_EQ (k.discontinuities, 1u);
    EXPECT_EQ (k.undecoded, k.payloads);
    expect_accounted (kind);
  }
}

/* One clock for both kinds: the kind that jumps second joins the re-base
 * of the first when its new time stamps lie where the clock is, and
 * re-bases it when they do not. */
TEST (PlayClock, TheSecondKindJoinsTheFirstKindsReBase)
{
  qovasim::detail::PlayClock clock;
  clock.offer_base (10000);
  EXPECT_EQ (clock.due_in_ms (10500), 500);
  EXPECT_TRUE (clock.rebase (kVideo, 2000));
  EXPECT_EQ (clock.due_in_ms (2000), 0);
  EXPECT_FALSE (clock.rebase (kAudio, 1990)); /* the same seek */
  EXPECT_EQ (clock.due_in_ms (2040), 40);
  /* The sound jumps again on its own: its own re-base. */
  EXPECT_TRUE (clock.rebase (kAudio, 7000));
  EXPECT_EQ (clock.due_in_ms (7000), 0);
  /* The pictures follow, far from where the clock is: re-based again. */
  EXPECT_TRUE (clock.rebase (kVideo, 100));
  EXPECT_EQ (clock.due_in_ms (140), 40);
}

/* With pictures to decode, each stretch of the clock waits for its first
 * picture: nothing timed is due meanwhile; a picture far from the
 * stretch's start (the old stretch's last ones) does not start it, one a
 * little before the start moves the start to it. */
TEST (PlayClock, EachStretchWaitsForItsFirstPicture)
{
  using qovasim::detail::Frame;
  auto picture = [] (uint32_t pts) {
    Frame f;
    f.time = Frame::Time::Payload;
    f.pts = pts;
    return f;
  };
  qovasim::detail::PlayClock clock;
  clock.set_picture_wait (true);
  clock.restart ();
  clock.offer_base (10000);
  clock.play ();
  EXPECT_TRUE (clock.awaiting_picture ());
  EXPECT_GT (clock.due_in_ms (10000), 0);
  EXPECT_GT (clock.due_in_ms (9000), 0);
  EXPECT_EQ (clock.now_ms (), 0u);
  EXPECT_FALSE (clock.picture_decoded (picture (15000)));
  EXPECT_TRUE (clock.awaiting_picture ());
  EXPECT_TRUE (clock.picture_decoded (picture (9960)));
  EXPECT_FALSE (clock.awaiting_picture ());
  EXPECT_EQ (clock.stream_ms (9960), 0);
  EXPECT_EQ (clock.stream_ms (10000), 40);
  EXPECT_LE (clock.due_in_ms (9960), 0);

  /* A seek: the sound re-bases first, a last picture of the old stretch
   * comes, then the pictures of the new one. */
  EXPECT_TRUE (clock.rebase (kAudio, 50000));
  EXPECT_TRUE (clock.awaiting_picture ());
  EXPECT_GT (clock.due_in_ms (50000), 0);
  EXPECT_FALSE (clock.picture_decoded (picture (10200)));
  EXPECT_FALSE (clock.rebase (kVideo, 50010));
  EXPECT_TRUE (clock.awaiting_picture ());
  EXPECT_TRUE (clock.picture_decoded (picture (50010)));
  EXPECT_EQ (clock.stream_ms (50010), 10);

  std::vector<qovasim::ClockStart> starts = clock.starts ();
  ASSERT_EQ (starts.size (), 2u);
  EXPECT_EQ (starts[0].base_pts, 9960u);
  EXPECT_EQ (starts[1].base_pts, 50000u);
  for (const qovasim::ClockStart &s : starts) {
    EXPECT_TRUE (s.have_base);
    EXPECT_TRUE (s.by_picture);
    /* Each waited while playing, if only for microseconds. */
    EXPECT_GT (s.waited_ms, 0u);
    EXPECT_LT (s.waited_ms, uint64_t (clock.kPictureWaitMs));
  }

  /* Without pictures to decode a stretch runs at once. */
  clock.set_picture_wait (false);
  EXPECT_TRUE (clock.rebase (kAudio, 90000));
  EXPECT_FALSE (clock.awaiting_picture ());
  EXPECT_LE (clock.due_in_ms (90000), 0);
}

/* A seek whose pictures start at the key frame before its sound (an
 * accurate seek), whichever kind comes first: the clock starts at the
 * sound, with the first picture due there (or less than a frame before
 * it); the pictures before are not shown and do not start it. */
TEST (PlayClock, ASeeksPicturesBeforeItsSoundWaitForTheSound)
{
  using qovasim::detail::Frame;
  using qovasim::detail::PlayClock;
  auto picture = [] (uint32_t pts) {
    Frame f;
    f.time = Frame::Time::Payload;
    f.pts = pts;
    return f;
  };
  struct Case
  {
    const char *name;
    uint32_t first_kind, first_pts, second_pts;
    uint32_t starter; /* the first picture that starts the clock */
  } cases[] = {
    { "sound first, key frame 1.16 s before", kAudio, 9240, 8080, 9220 },
    { "pictures first, sound 1.16 s after", kVideo, 8080, 9240, 9240 },
    { "pictures first, sound 400 ms after", kVideo, 8840, 9240, 9240 },
    { "pictures first, sound a block after", kVideo, 5000, 5010, 5000 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    PlayClock clock;
    clock.set_picture_wait (true);
    clock.restart ();
    clock.offer_base (20000);
    clock.play ();
    ASSERT_TRUE (clock.picture_decoded (picture (20000)));
    /* The seek: one kind re-bases, the other follows. */
    const uint32_t second_kind = c.first_kind == kAudio ? kVideo : kAudio;
    EXPECT_TRUE (clock.rebase (c.first_kind, c.first_pts));
    clock.rebase (second_kind, c.second_pts);
    const uint32_t sound = c.first_kind == kAudio ? c.first_pts : c.second_pts;
    const uint32_t key = c.first_kind == kAudio ? c.second_pts : c.first_pts;
    EXPECT_TRUE (clock.awaiting_picture ());
    for (uint32_t pts = key; pts < c.starter; pts += 40) {
      EXPECT_FALSE (clock.picture_decoded (picture (pts))) << pts;
      EXPECT_TRUE (clock.before_start (pts)) << pts;
    }
    EXPECT_TRUE (clock.picture_decoded (picture (c.starter)));
    EXPECT_FALSE (clock.awaiting_picture ());
    EXPECT_EQ (clock.stream_ms (c.starter), 0);
    EXPECT_EQ (clock.stream_ms (sound), int64_t (sound - c.starter));
    EXPECT_FALSE (clock.before_start (c.starter));
    std::vector<qovasim::ClockStart> starts = clock.starts ();
    ASSERT_EQ (starts.size (), 2u);
    EXPECT_TRUE (starts[1].by_picture);
    EXPECT_EQ (starts[1].base_pts, c.starter);
  }
}

/* ---- the clock, for undecoded payloads ---- */

TEST_F (HostPlayer, QueuesDrainByTimeStampOncePlayingOnly)
{
  use ([] (qovasim::Settings &s) { s.decode = false; });
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_CreateMediaItem ();
  ASSERT_NE (push (kVideo, 100, 1000), 0); /* stream time 0 */
  ASSERT_NE (push (kAudio, 100, 1200), 0);
  ASSERT_NE (push (kVideo, 100, 1300), 0);
  std::this_thread::sleep_for (100ms);
  EXPECT_EQ (qovasim::counters (kVideo).queued_bytes, 200u);
  EXPECT_EQ (qovasim::counters (kAudio).queued_bytes, 100u);
  EXPECT_EQ (qovasim::status ().clock_ms, 0u);

  QOVAPlayer_Play ();
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  /* The last payload was due 300 ms into the stream: it cannot have left
   * the queue before the clock got there. */
  EXPECT_GE (qovasim::status ().clock_ms, 300u);
}

TEST_F (HostPlayer, PauseHoldsTheClockAndStopDropsTheQueues)
{
  use ([] (qovasim::Settings &s) { s.decode = false; });
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_CreateMediaItem ();
  /* The sound sets stream time 0; the picture 100 s into the stream is
   * the first timed payload of its kind, so no jump of its own. */
  ASSERT_NE (push (kAudio, 30, 0), 0);
  ASSERT_NE (push (kVideo, 10, kUntimed), 0);
  ASSERT_NE (push (kVideo, 20, 100000), 0);
  QOVAPlayer_Play ();
  ASSERT_TRUE (eventually (
      [] { return qovasim::counters (kVideo).queued_bytes == 20; }));
  QOVAPlayer_Pause ();
  uint64_t held = qovasim::status ().clock_ms;
  std::this_thread::sleep_for (100ms);
  EXPECT_EQ (qovasim::status ().clock_ms, held);
  EXPECT_FALSE (qovasim::status ().playing);
  EXPECT_EQ (qovasim::counters (kVideo).queued_bytes, 20u);

  QOVAPlayer_Play ();
  EXPECT_GE (qovasim::status ().clock_ms, held);
  QOVAPlayer_Stop ();
  EXPECT_EQ (qovasim::counters (kVideo).queued_bytes, 0u);
  EXPECT_EQ (qovasim::counters (kAudio).queued_bytes, 0u);
  EXPECT_EQ (qovasim::status ().clock_ms, 0u);

  /* After Stop the next time stamp is stream time 0 again: due at once. */
  QOVAPlayer_Play ();
  ASSERT_NE (push (kVideo, 10, 500000), 0);
  EXPECT_TRUE (qovasim::wait_drained (kWaitMs));
}

TEST_F (HostPlayer, UntimedPayloadIsDueAtOnceAndSetsNoStreamTime)
{
  use ([] (qovasim::Settings &s) { s.decode = false; });
  start_player ();
  QOVAESPlayer_CreateMediaItem ();
  QOVAPlayer_Play ();
  ASSERT_NE (push (kVideo, 10, kUntimed), 0);
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  ASSERT_NE (push (kVideo, 10, 5000), 0); /* stream time 0 */
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  ASSERT_NE (push (kAudio, 10, 105000), 0);
  std::this_thread::sleep_for (100ms);
  EXPECT_EQ (qovasim::counters (kAudio).queued_bytes, 10u);
}

TEST_F (HostPlayer, FreeClockDrainsAtOnceEvenBeforePlay)
{
  use ([] (qovasim::Settings &s) {
    s.clock = ClockMode::Free;
    s.decode = false;
  });
  start_player ();
  for (uint32_t i = 0; i < 10; i++) {
    ASSERT_NE (push (kVideo, 100, 1000000 * i), 0);
    ASSERT_NE (push (kAudio, 100, 1000000 * i), 0);
  }
  EXPECT_TRUE (qovasim::wait_drained (kWaitMs));
}

/* Sound that comes before the media item waits for the decoders and is
 * decoded, free clock or not. */
TEST_F (HostPlayer, PayloadsBeforeTheMediaItemWaitForItsDecoders)
{
  std::string bytes = make_stream ("early.mp2",
      "-f lavfi -i sine=frequency=440:duration=1 -ac 2 -c:a mp2 -f mp2");
  ASSERT_FALSE (bytes.empty ());
  long expected = probe_frames ("early.mp2", "mp3", "a");
  use ([] (qovasim::Settings &s) { s.clock = ClockMode::Free; });
  start_player ();
  QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
  feed (kAudio, bytes, 40);
  std::this_thread::sleep_for (100ms);
  EXPECT_EQ (qovasim::counters (kAudio).undecoded, 0u);
  EXPECT_EQ (qovasim::counters (kAudio).queued_bytes, bytes.size ());
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_CreateMediaItem ();
  QOVAPlayer_Play ();
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_EQ (qovasim::counters (kAudio).frames_decoded, uint64_t (expected));
  EXPECT_EQ (qovasim::counters (kAudio).undecoded, 0u);
}

/* Two streaming threads push at once, retrying refused payloads as the
 * plugin does; every payload arrives once and in order (seen through the
 * dump files). */
TEST_F (HostPlayer, TwoStreamingThreadsPushAtOnce)
{
  std::string dir = temp_path ("dump/sub");
  use ([&] (qovasim::Settings &s) {
    s.clock = ClockMode::Free;
    s.decode = false;
    s.queue_kb = 1;
    s.dump_dir = dir;
  });
  start_player ();
  constexpr int kCount = 2000;
  auto streaming = [] (uint32_t kind, std::string *expected) {
    for (int i = 0; i < kCount; i++) {
      uint32_t size = 1 + i % 300;
      uint8_t fill = uint8_t (i * 7 + kind);
      while (push (kind, size, 0, fill) == 0)
        std::this_thread::yield ();
      expected->append (size, char (fill));
    }
  };
  std::string ev, ea;
  std::thread v (streaming, kVideo, &ev);
  std::thread a (streaming, kAudio, &ea);
  v.join ();
  a.join ();
  EXPECT_EQ (qovasim::counters (kVideo).payloads, uint64_t (kCount));
  EXPECT_EQ (qovasim::counters (kAudio).payloads, uint64_t (kCount));
  EXPECT_EQ (qovasim::counters (kVideo).bytes, ev.size ());
  EXPECT_LE (qovasim::counters (kVideo).queue_high_water, 1024u);
  QOVAPlayer_Finalize (); /* flushes the dump */
  EXPECT_TRUE (read_file (dir + "/video.es") == ev);
  EXPECT_TRUE (read_file (dir + "/audio.es") == ea);
}

/* ---- initialisation ---- */

TEST_F (HostPlayer, InitModesEndInitialisation)
{
  struct Case
  {
    InitMode mode;
    int32_t video_codec;
    std::vector<int32_t> notified;
  };
  const Case cases[] = {
    { InitMode::Ok, E_QOVAESPLAYER_VIDEO_H264, { E_NOTIFY_INFO_INIT_OK } },
    { InitMode::Ok, E_QOVAESPLAYER_VIDEO_MPEGTS, { E_NOTIFY_INFO_INIT_OK } },
    { InitMode::Ok, E_QOVAESPLAYER_VIDEO_MPEG1, { E_NOTIFY_INFO_INIT_OK } },
    { InitMode::Ok, 5, { E_NOTIFY_INFO_INIT_FAIL } },
    { InitMode::Ok, E_QOVAESPLAYER_VIDEO_NONE, { E_NOTIFY_INFO_INIT_FAIL } },
    { InitMode::Fail, E_QOVAESPLAYER_VIDEO_H264, { E_NOTIFY_INFO_INIT_FAIL } },
    { InitMode::Never, E_QOVAESPLAYER_VIDEO_H264, {} },
    { InitMode::OnRegister, E_QOVAESPLAYER_VIDEO_H264,
        { E_NOTIFY_INFO_INIT_OK } },
    { InitMode::OnRegister, 5,
        { E_NOTIFY_INFO_INIT_OK, E_NOTIFY_INFO_INIT_FAIL } },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE ("mode " + std::to_string (int (c.mode)) + ", codec "
                  + std::to_string (c.video_codec));
    qovasim::reset ();
    recorder.clear ();
    use ([&] (qovasim::Settings &s) { s.init = c.mode; });
    start_player ();
    ASSERT_TRUE (qovasim::wait_notifications (kWaitMs));
    QOVAESPlayer_SetVideoCodec (EN_QOVAESPLAYER_VIDEO (c.video_codec));
    QOVAESPlayer_CreateMediaItem ();
    ASSERT_TRUE (qovasim::wait_notifications (kWaitMs));
    EXPECT_EQ (recorder.seen (), c.notified);
  }
}

TEST_F (HostPlayer, RegisterModeAnnouncesInitialisationBeforeAnyCaps)
{
  use ([] (qovasim::Settings &s) { s.init = InitMode::OnRegister; });
  QOVAPlayer_Initialize ();
  EXPECT_TRUE (recorder.seen ().empty ());
  register_callback ();
  EXPECT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_INIT_OK));
}

TEST_F (HostPlayer, DelayedInitComesAfterTheDelay)
{
  use ([] (qovasim::Settings &s) {
    s.init = InitMode::Delay;
    s.init_delay_ms = 300;
  });
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  auto t0 = std::chrono::steady_clock::now ();
  QOVAESPlayer_CreateMediaItem ();
  ASSERT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_INIT_OK));
  EXPECT_GE (std::chrono::steady_clock::now () - t0, 300ms);
}

TEST_F (HostPlayer, FinalizeCancelsADelayedInit)
{
  use ([] (qovasim::Settings &s) {
    s.init = InitMode::Delay;
    s.init_delay_ms = 3600 * 1000;
  });
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_CreateMediaItem ();
  /* Finalize neither waits an hour nor lets the notification out later. */
  QOVAPlayer_Finalize ();
  QOVAPlayer_Initialize ();
  register_callback ();
  EXPECT_TRUE (qovasim::wait_notifications (kWaitMs));
  EXPECT_TRUE (recorder.seen ().empty ());
}

TEST_F (HostPlayer, AudioCodecCountsAsSetOnlyWhenSupportedAndUntilInitialize)
{
  struct Case
  {
    int32_t codec;
    int32_t is_set;
  };
  const Case cases[]
      = { { -1, 0 }, { 0, 0 }, { 2, 1 }, { 3, 1 }, { 5, 0 }, { 6, 1 } };
  for (const Case &c : cases) {
    SCOPED_TRACE ("codec " + std::to_string (c.codec));
    qovasim::reset ();
    start_player ();
    QOVAESPlayer_SetAudioCodec (EN_QOVAESPLAYER_AUDIO (c.codec));
    EXPECT_EQ (QOVAESPlayer_GetIsSetAudioCodec (), c.is_set);
    QOVAPlayer_Finalize ();
    EXPECT_EQ (QOVAESPlayer_GetIsSetAudioCodec (), c.is_set);
    QOVAPlayer_Initialize ();
    EXPECT_EQ (QOVAESPlayer_GetIsSetAudioCodec (), 0);
  }
}

TEST_F (HostPlayer, InitializeWhileRunningKeepsRunning)
{
  start_player ();
  QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
  ASSERT_NE (push (kVideo, 10, 0), 0);
  QOVAPlayer_Initialize ();
  EXPECT_EQ (qovasim::counters (kVideo).queued_bytes, 10u);
  EXPECT_EQ (QOVAESPlayer_GetIsSetAudioCodec (), 1);
  EXPECT_TRUE (qovasim::status ().initialized);
  EXPECT_TRUE (
      journal_has ("# QOVAPlayer_Initialize(): already running, kept running"));
  QOVAPlayer_Finalize ();
  EXPECT_FALSE (qovasim::status ().initialized);
  EXPECT_FALSE (qovasim::notify (E_NOTIFY_INFO_DECODE_ERROR));
}

/* ---- notifications and Finalize ---- */

TEST_F (HostPlayer, NoNotificationIsDeliveredAfterFinalizeReturns)
{
  std::atomic<bool> finalized{ false };
  std::atomic<int> late{ 0 };
  std::atomic<int> delivered{ 0 };
  recorder.hook = [&] (int32_t) {
    if (finalized.load ())
      late++;
    delivered++;
    std::this_thread::sleep_for (50us);
  };
  for (int round = 0; round < 100; round++) {
    finalized = false;
    start_player ();
    for (int i = 0; i < 20; i++)
      qovasim::notify (E_NOTIFY_INFO_DECODE_ERROR);
    /* Finalize from another thread, as the plugin's state thread does,
     * while the test thread keeps sending. */
    std::thread state ([&] {
      std::this_thread::sleep_for (std::chrono::microseconds (round * 10));
      QOVAPlayer_Finalize ();
      finalized = true;
    });
    while (!finalized.load ())
      qovasim::notify (E_NOTIFY_INFO_DECODE_ERROR);
    state.join ();
    std::this_thread::sleep_for (1ms);
  }
  EXPECT_EQ (late.load (), 0);
  EXPECT_GT (delivered.load (), 0);
}

TEST_F (HostPlayer, CallbackMayCallTheLibraryWhileFinalizeWaits)
{
  start_player ();
  std::promise<void> entered;
  std::atomic<bool> finalize_called{ false };
  std::atomic<int32_t> pushed{ -1 };
  recorder.hook = [&] (int32_t type) {
    if (type != E_NOTIFY_INFO_DECODE_ERROR)
      return;
    entered.set_value ();
    eventually ([&] { return finalize_called.load (); });
    std::this_thread::sleep_for (20ms);
    /* Finalize is waiting for this callback now. */
    QOVAESPlayer_GetIsSetAudioCodec ();
    pushed = push (kVideo, 10, 0);
  };
  ASSERT_TRUE (qovasim::notify (E_NOTIFY_INFO_DECODE_ERROR));
  entered.get_future ().wait ();
  auto done = std::async (std::launch::async, [&] {
    finalize_called = true;
    return QOVAPlayer_Finalize ();
  });
  ASSERT_EQ (done.wait_for (std::chrono::milliseconds (kWaitMs)),
      std::future_status::ready);
  /* The callback ran to its end before Finalize returned. */
  EXPECT_NE (pushed.load (), -1);
  EXPECT_TRUE (journal_has ("notify(2) = 1"));
}

TEST_F (HostPlayer, FinalizeFromInsideTheCallback)
{
  for (int round = 0; round < 3; round++) {
    recorder.clear ();
    recorder.hook = [] (int32_t type) {
      if (type == E_NOTIFY_INFO_INIT_FAIL)
        QOVAPlayer_Finalize ();
    };
    start_player ();
    qovasim::notify (E_NOTIFY_INFO_INIT_FAIL);
    qovasim::notify (E_NOTIFY_INFO_DECODE_ERROR);
    ASSERT_TRUE (eventually ([] { return !qovasim::status ().initialized; }));
    EXPECT_TRUE (qovasim::wait_notifications (kWaitMs));
    EXPECT_EQ (
        recorder.seen (), std::vector<int32_t> ({ E_NOTIFY_INFO_INIT_FAIL }));
  }
}

TEST_F (HostPlayer, NotificationsWithoutACallbackAreDroppedAndCounted)
{
  QOVAPlayer_Initialize ();
  ASSERT_TRUE (qovasim::notify (E_NOTIFY_INFO_PLAYING_OK));
  EXPECT_TRUE (qovasim::wait_notifications (kWaitMs));
  EXPECT_EQ (qovasim::status ().notifications_dropped, 1u);
  EXPECT_FALSE (journal_has ("notify(11) = 1"));
}

/* ---- environment ---- */

struct EnvCase
{
  const char *var;
  const char *value;
  const char *why; /* nullptr: the value is read */
  std::function<bool (const qovasim::Settings &)> check;
};

TEST_F (HostPlayer, EnvironmentValuesAreReadOrRefusedWithOneLine)
{
  const EnvCase cases[] = {
    { "QOVASIM_QUEUE_KB", "abc", "not a number of KiB",
        [] (const qovasim::Settings &s) { return s.queue_kb == 32768; } },
    { "QOVASIM_QUEUE_KB", "0", "not a number of KiB",
        [] (const qovasim::Settings &s) { return s.queue_kb == 32768; } },
    { "QOVASIM_QUEUE_KB", "64", nullptr,
        [] (const qovasim::Settings &s) { return s.queue_kb == 64; } },
    { "QOVASIM_INIT", "delay:soon",
        "not one of ok, fail, never, register, delay:MS",
        [] (const qovasim::Settings &s) { return s.init == InitMode::Ok; } },
    { "QOVASIM_INIT", "delay:250", nullptr,
        [] (const qovasim::Settings &s) {
          return s.init == InitMode::Delay && s.init_delay_ms == 250;
        } },
    { "QOVASIM_INIT", "never", nullptr,
        [] (const qovasim::Settings &s) { return s.init == InitMode::Never; } },
    { "QOVASIM_INIT", "register", nullptr,
        [] (const qovasim::Settings &s) {
          return s.init == InitMode::OnRegister;
        } },
    { "QOVASIM_REFUSE", "-3", "not a number of payloads or \"all\"",
        [] (const qovasim::Settings &s) { return s.refuse == 0; } },
    { "QOVASIM_REFUSE", "all", nullptr,
        [] (const qovasim::Settings &s) { return s.refuse == -1; } },
    { "QOVASIM_REFUSE", "12", nullptr,
        [] (const qovasim::Settings &s) { return s.refuse == 12; } },
    { "QOVASIM_CLOCK", "fast", "not \"real\" or \"free\"",
        [] (const qovasim::Settings &s) {
          return s.clock == ClockMode::Real;
        } },
    { "QOVASIM_CLOCK", "free", nullptr,
        [] (const qovasim::Settings &s) {
          return s.clock == ClockMode::Free;
        } },
    { "QOVASIM_DECODE", "no", "not 0 or 1",
        [] (const qovasim::Settings &s) { return s.decode; } },
    { "QOVASIM_DECODE", "0", nullptr,
        [] (const qovasim::Settings &s) { return !s.decode; } },
    { "QOVASIM_DECODE_FAIL", "all", nullptr,
        [] (const qovasim::Settings &s) { return s.decode_fail == -1; } },
    { "QOVASIM_DECODE_FAIL", "x", "not a number of payloads or \"all\"",
        [] (const qovasim::Settings &s) { return s.decode_fail == 0; } },
    { "QOVASIM_SCREEN_SIZE", "640x", "not WIDTHxHEIGHT (1 to 8192 each)",
        [] (const qovasim::Settings &s) {
          return s.screen_width == 1920 && s.screen_height == 1080;
        } },
    { "QOVASIM_SCREEN_SIZE", "640x360", nullptr,
        [] (const qovasim::Settings &s) {
          return s.screen_width == 640 && s.screen_height == 360;
        } },
    /* "device" opens the desktop's sound device: e2e-window tests it. */
    { "QOVASIM_AUDIO", "speakers", "not \"device\" or \"none\"",
        [] (const qovasim::Settings &s) { return !s.audio_device; } },
    { "QOVASIM_AUDIO", "none", nullptr,
        [] (const qovasim::Settings &s) { return !s.audio_device; } },
  };
  for (const EnvCase &c : cases) {
    SCOPED_TRACE (std::string (c.var) + "=" + c.value);
    setenv (c.var, c.value, 1);
    ::testing::internal::CaptureStderr ();
    qovasim::reset (true);
    std::string err = ::testing::internal::GetCapturedStderr ();
    unsetenv (c.var);
    std::string expected = c.why ? std::string ("qovaplayer: ignoring ") + c.var
                                       + "=\"" + c.value + "\": " + c.why + "\n"
                                 : "";
    EXPECT_EQ (err, expected);
    EXPECT_TRUE (c.check (qovasim::settings ()));
  }
}

TEST_F (HostPlayer, RefuseFromTheEnvironmentCountsFromReset)
{
  setenv ("QOVASIM_REFUSE", "1", 1);
  qovasim::reset (true);
  start_player ();
  EXPECT_EQ (push (kVideo, 10, 0), 0);
  EXPECT_NE (push (kVideo, 10, 0), 0);
}

/* ---- decoding ---- */

/* The media item for one stream kind, with the free clock: the model
 * decodes and presents as fast as it can. */
void
start_decoding (uint32_t kind, int32_t codec)
{
  start_player ();
  if (kind == kVideo) {
    QOVAESPlayer_SetVideoCodec (EN_QOVAESPLAYER_VIDEO (codec));
  } else {
    QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
    QOVAESPlayer_SetAudioCodec (EN_QOVAESPLAYER_AUDIO (codec));
  }
  QOVAESPlayer_CreateMediaItem ();
  QOVAPlayer_Play ();
}

struct CodecCase
{
  const char *name;
  uint32_t kind;
  int32_t codec;
  const char *ffmpeg; /* makes the stream */
  const char *format; /* ffprobe's name for the raw stream */
};

const char kVideoIn[]
    = "-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 40 ";
const char kAudioIn[] = "-f lavfi -i sine=frequency=440:duration=1 -ac 2 ";

/* 40 MPEG-4 pictures (1.56 s), one per payload: each VOP starts with
 * 00 00 01 B6.  Empty or short when FFmpeg could not make them. */
std::vector<std::string>
mpeg4_pictures (const std::string &name)
{
  std::string bytes = make_stream (
      name, std::string (kVideoIn) + "-c:v mpeg4 -bf 0 -g 12 -f m4v");
  return split_before (bytes, std::string ("\0\0\1\xb6", 4));
}

class Decoding : public HostPlayer,
                 public ::testing::WithParamInterface<CodecCase>
{
};

TEST_P (Decoding, EveryFrameOfAStreamInOddPiecesIsDecodedAndPresented)
{
  const CodecCase &c = GetParam ();
  std::string name = std::string (c.name) + ".es";
  std::string bytes = make_stream (
      name, std::string (c.kind == kVideo ? kVideoIn : kAudioIn) + c.ffmpeg);
  ASSERT_FALSE (bytes.empty ()) << "ffmpeg could not make " << c.name;
  long expected = probe_frames (name, c.format, c.kind == kVideo ? "v" : "a");
  ASSERT_GT (expected, 0);

  use ([] (qovasim::Settings &s) { s.clock = ClockMode::Free; });
  start_decoding (c.kind, c.codec);
  ASSERT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_INIT_OK));
  feed (c.kind, bytes, 40);
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));

  qovasim::StreamCounters k = qovasim::counters (c.kind);
  EXPECT_EQ (k.frames_decoded, uint64_t (expected));
  EXPECT_EQ (k.frames_presented, k.frames_decoded);
  EXPECT_EQ (k.decode_errors, 0u);
  EXPECT_EQ (k.undecoded, 0u);
  if (c.kind == kAudio)
    EXPECT_GE (k.samples_decoded, 44100u * 99 / 100); /* one second */
  else
    EXPECT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_PLAYING_OK));
}

INSTANTIATE_TEST_SUITE_P (Codecs, Decoding,
    ::testing::Values (CodecCase{ "mpeg1", kVideo, E_QOVAESPLAYER_VIDEO_MPEG1,
                           "-c:v mpeg1video -f mpeg1video", "mpegvideo" },
        /* An MPEG-2 decoder takes MPEG-1 streams too. */
        CodecCase{ "mpeg1_as_mpeg2", kVideo, E_QOVAESPLAYER_VIDEO_MPEG2,
            "-c:v mpeg1video -f mpeg1video", "mpegvideo" },
        CodecCase{ "mpeg2", kVideo, E_QOVAESPLAYER_VIDEO_MPEG2,
            "-c:v mpeg2video -bf 2 -f mpeg2video", "mpegvideo" },
        CodecCase{ "mpeg4", kVideo, E_QOVAESPLAYER_VIDEO_MPEG4,
            "-c:v mpeg4 -bf 1 -f m4v", "m4v" },
        CodecCase{ "h263", kVideo, E_QOVAESPLAYER_VIDEO_H263,
            "-c:v h263 -f h263", "h263" },
        CodecCase{ "h264", kVideo, E_QOVAESPLAYER_VIDEO_H264,
            "-c:v libx264 -bf 2 -g 12 -f h264", "h264" },
        CodecCase{ "mp2", kAudio, E_QOVAESPLAYER_AUDIO_MPEG, "-c:a mp2 -f mp2",
            "mp3" },
        CodecCase{ "mp3", kAudio, E_QOVAESPLAYER_AUDIO_MPEG_L3,
            "-c:a libmp3lame -id3v2_version 0 -write_xing 0 -f mp3", "mp3" },
        CodecCase{ "aac", kAudio, E_QOVAESPLAYER_AUDIO_AAC, "-c:a aac -f adts",
            "aac" }),
    [] (const ::testing::TestParamInfo<CodecCase> &i) {
      return std::string (i.param.name);
    });

/* A stream played to its end and stopped: the pictures the decoder still
 * held for reordering count as decoded too. */
TEST_F (HostPlayer, StopAfterTheLastPayloadCountsEveryFrameDecoded)
{
  std::string bytes = make_stream (
      "stop.h264", std::string (kVideoIn) + "-c:v libx264 -bf 3 -g 12 -f h264");
  ASSERT_FALSE (bytes.empty ());
  long expected = probe_frames ("stop.h264", "h264", "v");
  ASSERT_GT (expected, 0);
  use ([] (qovasim::Settings &s) { s.clock = ClockMode::Free; });
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_H264);
  feed (kVideo, bytes, 40);
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_LT (qovasim::counters (kVideo).frames_decoded, uint64_t (expected))
      << "the decoder holds reordered pictures until the stream ends";
  QOVAPlayer_Stop ();
  EXPECT_EQ (qovasim::counters (kVideo).frames_decoded, uint64_t (expected));
  EXPECT_EQ (qovasim::counters (kVideo).decode_errors, 0u);
}

/* Pictures larger than SD are decoded with frame threads, which hold the
 * last few pictures until more input comes.  Played in real time, input
 * that runs dry lets them out; input that resumes decodes on from where
 * it stopped (P-pictures referring to pictures before the pause). */
TEST_F (HostPlayer, LastPicturesComeOutWhenTheInputRunsDryAndTheStreamResumes)
{
  std::string bytes = make_stream ("dry.h264",
      "-f lavfi -i testsrc=size=1280x720:rate=25 -frames:v 40 -c:v libx264 "
      "-preset ultrafast -bf 0 -g 100 -x264-params aud=1 -f h264");
  ASSERT_FALSE (bytes.empty ());
  std::vector<std::string> pictures
      = split_before (bytes, std::string ("\0\0\0\1\x09", 5));
  ASSERT_EQ (pictures.size (), 40u);
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_H264);
  auto push_pictures = [&] (size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      QOVAESPLAYER_DATA_INFO info = { pictures[i].data (),
        uint32_t (pictures[i].size ()), uint32_t (40 * i), kVideo };
      while (QOVAESPlayer_PushPayload (&info) == 0)
        std::this_thread::sleep_for (1ms);
    }
  };
  auto presented = [] (uint64_t n) {
    return [n] { return qovasim::counters (kVideo).frames_presented >= n; };
  };
  push_pictures (0, 20);
  EXPECT_TRUE (eventually (presented (20)));
  /* A pause in the input, longer than the decoder waits, then the rest. */
  std::this_thread::sleep_for (800ms);
  push_pictures (20, 40);
  EXPECT_TRUE (eventually (presented (40)));
  qovasim::StreamCounters c = qovasim::counters (kVideo);
  EXPECT_EQ (c.frames_decoded, 40u);
  EXPECT_EQ (c.frames_presented, 40u);
  EXPECT_EQ (c.decode_errors, 0u);
}

/* Stop after input that ran dry: the screen's last state is the stream's
 * last picture, also one still waiting for its time. */
TEST_F (HostPlayer, StopLeavesTheLastPictureOnTheScreen)
{
  std::string red = make_stream ("last-red.h264",
      "-f lavfi -i color=c=red:size=176x144:rate=25 -frames:v 24 "
      "-c:v libx264 -bf 2 -x264-params aud=1 -f h264");
  std::string blue = make_stream ("last-blue.h264",
      "-f lavfi -i color=c=blue:size=176x144:rate=25 -frames:v 1 "
      "-c:v libx264 -x264-params aud=1 -f h264");
  ASSERT_FALSE (red.empty ());
  ASSERT_FALSE (blue.empty ());
  std::vector<std::string> pictures
      = split_before (red + blue, std::string ("\0\0\0\1\x09", 5));
  ASSERT_EQ (pictures.size (), 25u);
  use ([] (qovasim::Settings &s) {
    s.screen_width = 16;
    s.screen_height = 16;
  });
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_H264);
  for (size_t i = 0; i < pictures.size (); i++) {
    QOVAESPLAYER_DATA_INFO info = { pictures[i].data (),
      uint32_t (pictures[i].size ()), uint32_t (40 * i), kVideo };
    while (QOVAESPlayer_PushPayload (&info) == 0)
      std::this_thread::sleep_for (1ms);
  }
  ASSERT_TRUE (
      eventually ([] { return qovasim::counters (kVideo).queued == 0; }));
  /* A second of pictures: the blue one is due at 0.96 s. */
  QOVAPlayer_Stop ();
  unsigned w = 0, h = 0;
  std::vector<uint8_t> rgb = qovasim::screen (w, h);
  ASSERT_EQ (rgb.size (), size_t (16 * 16 * 3));
  EXPECT_LT (rgb[0], 40);
  EXPECT_GT (rgb[2], 200);
}

TEST_F (HostPlayer, TransportStreamIsDemultiplexedAndBothStreamsDecoded)
{
  std::string bytes = make_stream ("av.ts",
      "-f lavfi -i testsrc=size=176x144:rate=25:duration=1.6 -f lavfi "
      "-i sine=frequency=440:duration=1.6 -c:v libx264 -bf 2 "
      "-c:a mp2 -ac 2 -f mpegts");
  ASSERT_FALSE (bytes.empty ());
  long video = probe_frames ("av.ts", "mpegts", "v");
  long audio = probe_frames ("av.ts", "mpegts", "a");
  ASSERT_GT (video, 0);
  ASSERT_GT (audio, 0);

  use ([] (qovasim::Settings &s) { s.clock = ClockMode::Free; });
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_MPEGTS);
  feed (kVideo, bytes, 0, 1500);
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_EQ (qovasim::counters (kVideo).frames_decoded, uint64_t (video));
  EXPECT_EQ (qovasim::counters (kAudio).frames_decoded, uint64_t (audio));
  EXPECT_EQ (qovasim::counters (kAudio).frames_presented, uint64_t (audio));
  EXPECT_EQ (qovasim::counters (kVideo).decode_errors, 0u);
}

/* ---- presentation by the clock ---- */

TEST_F (HostPlayer, PicturesWaitForTheClockPauseHoldsAndStopDrops)
{
  /* 25 pictures a second: picture i is due at 40 * i ms. */
  std::string bytes = make_stream ("clock.h264",
      std::string (kVideoIn) + "-c:v libx264 -bf 0 -x264-params aud=1 -f h264");
  ASSERT_FALSE (bytes.empty ());
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_CreateMediaItem ();
  /* One picture per payload, stamped 40 ms apart: the stream's access
   * units, each of which starts with a delimiter 00 00 00 01 09. */
  std::vector<std::string> pictures;
  {
    const std::string aud ("\0\0\0\1\x09", 5);
    size_t at = 0;
    for (;;) {
      size_t next = bytes.find (aud, at + 5);
      if (next == std::string::npos) {
        pictures.push_back (bytes.substr (at));
        break;
      }
      pictures.push_back (bytes.substr (at, next - at));
      at = next;
    }
  }
  uint32_t pts = 0;
  for (const std::string &p : pictures) {
    QOVAESPLAYER_DATA_INFO info
        = { p.data (), uint32_t (p.size ()), pts, kVideo };
    ASSERT_NE (QOVAESPlayer_PushPayload (&info), 0);
    pts += 40;
  }
  ASSERT_EQ (pictures.size (), 40u);
  /* Not playing: at most the lookahead is decoded, nothing presented. */
  std::this_thread::sleep_for (100ms);
  EXPECT_EQ (qovasim::counters (kVideo).frames_presented, 0u);
  EXPECT_GT (qovasim::counters (kVideo).queued_bytes, 0u);

  QOVAPlayer_Play ();
  ASSERT_TRUE (eventually (
      [] { return qovasim::counters (kVideo).frames_presented >= 5; }));
  EXPECT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_PLAYING_OK));
  QOVAPlayer_Pause ();
  qovasim::StreamCounters held = qovasim::counters (kVideo);
  uint64_t clock = qovasim::status ().clock_ms;
  /* Picture n is due at 40 * (n - 1) ms: never presented before. */
  EXPECT_GE (clock + 1, 40 * (held.frames_presented - 1));
  std::this_thread::sleep_for (200ms);
  EXPECT_EQ (
      qovasim::counters (kVideo).frames_presented, held.frames_presented);

  QOVAPlayer_Stop ();
  EXPECT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_EQ (qovasim::counters (kVideo).queued_bytes, 0u);
  EXPECT_LT (qovasim::counters (kVideo).frames_presented, 40u);
  auto seen = recorder.seen ();
  EXPECT_EQ (std::count (seen.begin (), seen.end (),
                 int32_t (E_NOTIFY_INFO_PLAYING_OK)),
      1);
}

/* Only every twelfth picture timed, as a demuxer that stamps key frames
 * alone hands them over: the untimed ones follow one frame duration after
 * the picture before, none held back, none dropped. */
TEST_F (HostPlayer, UntimedPicturesFollowOneFrameAfterThePictureBefore)
{
  std::vector<std::string> pictures = mpeg4_pictures ("untimed.m4v");
  ASSERT_EQ (pictures.size (), 40u);
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_MPEG4);
  for (size_t i = 0; i < pictures.size (); i++) {
    const std::string &p = pictures[i];
    QOVAESPLAYER_DATA_INFO info = { p.data (), uint32_t (p.size ()),
      i % 12 == 0 ? uint32_t (40 * i) : kUntimed, kVideo };
    ASSERT_NE (QOVAESPlayer_PushPayload (&info), 0);
  }
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  qovasim::StreamCounters k = qovasim::counters (kVideo);
  EXPECT_EQ (k.frames_presented, 40u);
  EXPECT_EQ (k.frames_dropped, 0u);
  EXPECT_EQ (k.decode_errors, 0u);
  /* The last picture was due 39 frames of 40 ms after the first. */
  EXPECT_GE (qovasim::status ().clock_ms, 39u * 40);
}

/* Payloads that arrive just in time: the decoder holds pictures (here the
 * parser and the reordering of B-frames) before the first comes out.  The
 * clock waits for that picture, and the sound with it, so that pictures
 * and sound start in step. */
TEST_F (HostPlayer, SoundWaitsForTheFirstPicture)
{
  std::string video = make_stream ("first.h264",
      std::string (kVideoIn) + "-c:v libx264 -bf 2 -x264-params aud=1 -f h264");
  std::string sound
      = make_stream ("first.mp2", std::string (kAudioIn) + "-c:a mp2 -f mp2");
  ASSERT_FALSE (video.empty ());
  ASSERT_FALSE (sound.empty ());
  std::vector<std::string> pictures
      = split_before (video, std::string ("\0\0\0\1\x09", 5));
  ASSERT_EQ (pictures.size (), 40u);
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
  QOVAESPlayer_CreateMediaItem ();
  QOVAPlayer_Play ();
  auto push_picture = [&] (size_t i) {
    QOVAESPLAYER_DATA_INFO info = { pictures[i].data (),
      uint32_t (pictures[i].size ()), uint32_t (40 * i), kVideo };
    while (QOVAESPlayer_PushPayload (&info) == 0)
      std::this_thread::sleep_for (1ms);
  };
  /* The sound, and the first picture, which the decoder holds. */
  push_picture (0);
  feed (kAudio, sound, 20);
  constexpr auto kWithheld = 300ms;
  std::this_thread::sleep_for (kWithheld);
  ASSERT_EQ (qovasim::counters (kVideo).frames_decoded, 0u);
  EXPECT_EQ (qovasim::counters (kAudio).frames_presented, 0u)
      << "sound played ahead of the pictures";
  EXPECT_EQ (qovasim::status ().clock_ms, 0u);
  EXPECT_TRUE (qovasim::status ().clock_awaiting_picture);

  for (size_t i = 1; i < pictures.size (); i++)
    push_picture (i);
  ASSERT_TRUE (eventually ([] {
    return qovasim::counters (kVideo).frames_presented >= 5
           && qovasim::counters (kAudio).frames_presented >= 5;
  }));
  qovasim::Status st = qovasim::status ();
  EXPECT_FALSE (st.clock_awaiting_picture);
  ASSERT_EQ (st.clock_starts.size (), 1u);
  EXPECT_TRUE (st.clock_starts[0].by_picture);
  EXPECT_EQ (st.clock_starts[0].base_pts, 0u);
  EXPECT_GE (st.clock_starts[0].waited_ms, uint64_t (kWithheld.count ()));
  /* The first picture and the first sound are both due at stream time 0:
   * neither went ahead of the other's start. */
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_EQ (qovasim::counters (kVideo).frames_presented, 40u);
  std::string json = qovasim::report_json ();
  EXPECT_NE (json.find ("\"by_picture\": true"), std::string::npos) << json;
  EXPECT_EQ (json.find ("\"av_offset_ms\": null"), std::string::npos) << json;
}

/* A stretch whose picture does not come (no pictures pushed, or pictures
 * not decoded at all) does not hold the sound for ever. */
TEST_F (HostPlayer, SoundPlaysWhenNoPictureComes)
{
  std::string sound = make_stream ("alone.mp2",
      "-f lavfi -i sine=frequency=440:duration=0.5 -ac 2 -c:a mp2 -f mp2");
  ASSERT_FALSE (sound.empty ());
  struct Case
  {
    const char *what;
    bool decode;
    bool waits;
  };
  const Case cases[] = {
    { "pictures to decode, none pushed", true, true },
    { "decoding off", false, false },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    qovasim::reset ();
    use ([&] (qovasim::Settings &s) { s.decode = c.decode; });
    start_player ();
    QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
    QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
    QOVAESPlayer_CreateMediaItem ();
    QOVAPlayer_Play ();
    feed (kAudio, sound, 20);
    if (c.waits) {
      std::this_thread::sleep_for (300ms);
      EXPECT_EQ (qovasim::counters (kAudio).frames_presented, 0u);
      EXPECT_TRUE (qovasim::status ().clock_awaiting_picture);
    }
    ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
    ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
    qovasim::StreamCounters a = qovasim::counters (kAudio);
    EXPECT_EQ (a.frames_presented + a.undecoded,
        c.decode ? a.frames_decoded : a.payloads);
    qovasim::Status st = qovasim::status ();
    EXPECT_FALSE (st.clock_awaiting_picture);
    if (c.waits) {
      ASSERT_EQ (st.clock_starts.size (), 1u);
      EXPECT_FALSE (st.clock_starts[0].by_picture);
      EXPECT_EQ (st.clock_starts[0].waited_ms,
          uint64_t (qovasim::detail::PlayClock::kPictureWaitMs));
    } else {
      EXPECT_TRUE (st.clock_starts.empty ());
    }
  }
}

TEST_F (HostPlayer, DecodingFillsTheQueueUntilPicturesArePresented)
{
  std::string bytes = make_stream (
      "bp.h264", std::string (kVideoIn) + "-c:v libx264 -bf 0 -f h264");
  ASSERT_FALSE (bytes.empty ());
  use ([] (qovasim::Settings &s) { s.queue_kb = 2; });
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_H264);
  QOVAPlayer_Pause ();
  /* Paused: the decoder fills its few frames, then the queue fills and
   * refuses. */
  std::thread streaming ([&] { feed (kVideo, bytes, 40, 300); });
  ASSERT_TRUE (
      eventually ([] { return qovasim::counters (kVideo).refusals > 0; }));
  EXPECT_EQ (qovasim::counters (kVideo).frames_presented, 0u);
  use ([] (qovasim::Settings &s) { s.clock = ClockMode::Free; });
  streaming.join ();
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_EQ (qovasim::counters (kVideo).frames_presented, 40u);
}

/* ---- errors ---- */

TEST_F (HostPlayer, CorruptedStreamNotifiesDecodeErrorAndRecovers)
{
  std::string bytes = make_stream ("broken.h264",
      std::string (kVideoIn) + "-c:v libx264 -bf 0 -g 10 -f h264");
  ASSERT_FALSE (bytes.empty ());
  /* Trash a run of bytes a third of the way in, inside a picture. */
  std::mt19937 rng (7);
  for (size_t i = bytes.size () / 3; i < bytes.size () / 3 + 400; i++)
    bytes[i] = char (rng ());
  use ([] (qovasim::Settings &s) { s.clock = ClockMode::Free; });
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_H264);
  feed (kVideo, bytes, 40);
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_DECODE_ERROR));
  qovasim::StreamCounters k = qovasim::counters (kVideo);
  EXPECT_GT (k.decode_errors, 0u);
  /* Decoding went on: the pictures after the next key frame came out. */
  EXPECT_GE (k.frames_decoded, 25u);
}

TEST_F (HostPlayer, DecodeFailFaultIsCountedExactlyAndNotifiedAtAFewPerSecond)
{
  std::string bytes
      = make_stream ("fail.mp2", std::string (kAudioIn) + "-c:a mp2 -f mp2");
  ASSERT_FALSE (bytes.empty ());
  use ([] (qovasim::Settings &s) {
    s.clock = ClockMode::Free;
    s.decode_fail = 30;
  });
  auto t0 = std::chrono::steady_clock::now ();
  start_decoding (kAudio, E_QOVAESPLAYER_AUDIO_MPEG);
  feed (kAudio, bytes, 24, 200);
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_notifications (kWaitMs));
  double seconds
      = std::chrono::duration<double> (std::chrono::steady_clock::now () - t0)
            .count ();
  qovasim::StreamCounters k = qovasim::counters (kAudio);
  EXPECT_GE (k.decode_errors, 30u);
  auto seen = recorder.seen ();
  long notified = std::count (
      seen.begin (), seen.end (), int32_t (E_NOTIFY_INFO_DECODE_ERROR));
  EXPECT_GE (notified, 1);
  EXPECT_LE (notified, 4 * (long (seconds) + 1));
  /* After the fault the sound decodes again. */
  EXPECT_GT (k.frames_decoded, 0u);
}

/* Input no decoder can make sense of: the model neither crashes nor
 * hangs, and reports each case as a decoding error. */
TEST_F (HostPlayer, BadInputIsADecodeErrorNeverACrash)
{
  std::string h264 = make_stream (
      "bad.h264", std::string (kVideoIn) + "-c:v libx264 -f h264");
  ASSERT_FALSE (h264.empty ());
  std::mt19937 rng (1);
  std::string noise (20000, '\0');
  for (char &b : noise)
    b = char (rng ());
  struct Case
  {
    const char *what;
    uint32_t kind;
    int32_t codec;
    std::string bytes;
    size_t piece;
  };
  const Case cases[] = {
    { "noise as H.264", kVideo, E_QOVAESPLAYER_VIDEO_H264, noise, 500 },
    { "noise as MPEG-2", kVideo, E_QOVAESPLAYER_VIDEO_MPEG2, noise, 500 },
    { "noise as MPEG-4", kVideo, E_QOVAESPLAYER_VIDEO_MPEG4, noise, 500 },
    { "noise as H.263", kVideo, E_QOVAESPLAYER_VIDEO_H263, noise, 500 },
    { "noise as a transport stream", kVideo, E_QOVAESPLAYER_VIDEO_MPEGTS, noise,
        500 },
    { "noise as AAC", kAudio, E_QOVAESPLAYER_AUDIO_AAC, noise, 500 },
    { "noise as MPEG audio", kAudio, E_QOVAESPLAYER_AUDIO_MPEG, noise, 500 },
    { "H.264 cut short in its first picture", kVideo, E_QOVAESPLAYER_VIDEO_H264,
        h264.substr (0, 900), 100 },
    { "H.264 taken as MPEG-2", kVideo, E_QOVAESPLAYER_VIDEO_MPEG2, h264, 700 },
    { "empty payloads", kVideo, E_QOVAESPLAYER_VIDEO_H264, "", 0 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    qovasim::reset ();
    recorder.clear ();
    use ([] (qovasim::Settings &s) { s.clock = ClockMode::Free; });
    start_decoding (c.kind, c.codec);
    if (c.bytes.empty ()) {
      QOVAESPLAYER_DATA_INFO info = { "", 0, 0, c.kind };
      for (int i = 0; i < 3; i++)
        ASSERT_NE (QOVAESPlayer_PushPayload (&info), 0);
    } else {
      feed (c.kind, c.bytes, 40, c.piece);
    }
    ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
    ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
    EXPECT_GT (qovasim::counters (c.kind).decode_errors, 0u);
    EXPECT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_DECODE_ERROR));
  }
}

TEST_F (HostPlayer, SoundOfAnUndecodedCodecIsCountedAndToldOnce)
{
  use ([] (qovasim::Settings &s) { s.clock = ClockMode::Free; });
  ::testing::internal::CaptureStderr ();
  for (int round = 0; round < 2; round++) {
    start_decoding (kAudio, 9);
    ASSERT_NE (push (kAudio, 100, 0), 0);
    ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
    QOVAPlayer_Finalize ();
  }
  EXPECT_EQ (::testing::internal::GetCapturedStderr (),
      "qovaplayer: audio codec 9 is not decoded; its payloads are counted "
      "as undecoded\n");
  EXPECT_EQ (qovasim::counters (kAudio).undecoded, 2u);
  EXPECT_EQ (qovasim::counters (kAudio).decode_errors, 0u);
}

/* ---- screen, sound and report ---- */

TEST_F (HostPlayer, SnapshotShowsThePictureInTheRectangleAndBlackAround)
{
  /* Left half red, right half blue. */
  std::string bytes = make_stream ("pattern.m4v",
      "-f lavfi -i color=c=red:s=160x120:r=25 -f lavfi "
      "-i color=c=blue:s=80x120:r=25 -filter_complex overlay=x=80 "
      "-frames:v 30 -c:v mpeg4 -q:v 2 -f m4v");
  ASSERT_FALSE (bytes.empty ());
  std::string dir = temp_path ("screen");
  run ("rm -rf " + dir);
  use ([&] (qovasim::Settings &s) {
    s.clock = ClockMode::Free;
    s.screen_dir = dir;
    s.screen_width = 320;
    s.screen_height = 240;
  });
  QOVAPlayer_SetDisplayRectangle (40, 30, 200, 100);
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_MPEG4);
  /* Small pieces far apart in time: the pictures span several seconds. */
  feed (kVideo, bytes, 400, 100);
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  QOVAPlayer_Stop ();
  QOVAPlayer_SetVideoMute (1);
  QOVAPlayer_Finalize ();

  /* The first picture, one per second of stream time, the last. */
  unsigned snapshots = qovasim::status ().snapshots;
  EXPECT_GE (snapshots, 3u);
  for (unsigned i = 0; i < snapshots; i++) {
    char name[32];
    std::snprintf (name, sizeof name, "/screen-%04u.png", i);
    SCOPED_TRACE (name);
    Image img;
    ASSERT_TRUE (read_png (dir + name, img));
    ASSERT_EQ (img.width, 320);
    ASSERT_EQ (img.height, 240);
    /* Inside, away from the edges and the colour boundary at x = 140. */
    EXPECT_TRUE (near (mean (img, 50, 40, 130, 120), { 255, 0, 0 }));
    EXPECT_TRUE (near (mean (img, 150, 40, 230, 120), { 0, 0, 255 }));
    /* Outside: black on every side. */
    EXPECT_TRUE (near (mean (img, 0, 0, 320, 30), { 0, 0, 0 }));
    EXPECT_TRUE (near (mean (img, 0, 130, 320, 240), { 0, 0, 0 }));
    EXPECT_TRUE (near (mean (img, 0, 30, 40, 130), { 0, 0, 0 }));
    EXPECT_TRUE (near (mean (img, 240, 30, 320, 130), { 0, 0, 0 }));
  }
  /* Muted now: the screen is black. */
  unsigned w, h;
  std::vector<uint8_t> canvas = qovasim::screen (w, h);
  EXPECT_EQ (
      std::count (canvas.begin (), canvas.end (), 0), long (canvas.size ()));
  run ("rm -rf " + dir);
}

/* After a discontinuity the screen's snapshots follow the new stretch:
 * its first picture, then one per second of its stream time. */
TEST_F (HostPlayer, FirstPictureOfEachStretchIsSnapshotted)
{
  std::vector<std::string> pictures = mpeg4_pictures ("stretch.m4v");
  ASSERT_EQ (pictures.size (), 40u);
  std::string dir = use_small_screen ("stretch-screen");
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_MPEG4);
  unsigned snapshots[2];
  /* 40 pictures, 1.56 s of stream: the first and the one at 1 s.  First
   * from 10 s into the stream, then (a seek back) from its start. */
  for (int stretch = 0; stretch < 2; stretch++) {
    ASSERT_NO_FATAL_FAILURE (
        push_pictures (pictures, stretch == 0 ? 10000 : 0));
    snapshots[stretch] = qovasim::status ().snapshots;
  }
  EXPECT_EQ (snapshots[0], 2u);
  EXPECT_EQ (snapshots[1], 4u);
  EXPECT_EQ (qovasim::counters (kVideo).discontinuities, 1u);
  EXPECT_EQ (qovasim::counters (kVideo).stretch_frames_presented, 40u);
  run ("rm -rf " + dir);
}

/* A change of picture size inside one media item: H.264 segments of two
 * sizes (and colours), each with its own parameter sets, one after the
 * other.  Every picture is decoded and shown, the screen takes the new
 * size from its first picture on, and the snapshots keep to one a second
 * of stream time across the changes. */
TEST_F (HostPlayer, PictureSizeChangesInsideAStream)
{
  struct Segment
  {
    const char *size, *colour;
    uint8_t r, g, b;
  } segments[]
      = { { "176x144", "red", 255, 0, 0 }, { "352x288", "blue", 0, 0, 255 },
          { "176x144", "red", 255, 0, 0 }, { "352x288", "blue", 0, 0, 255 } };
  std::vector<std::string> pictures;
  for (const Segment &g : segments) {
    /* A second of pictures, each access unit led by a delimiter. */
    std::string bytes = make_stream (std::string ("size-") + g.size + ".h264",
        std::string ("-f lavfi -i color=c=") + g.colour + ":size=" + g.size
            + ":rate=25 -frames:v 25 -c:v libx264 -bf 2 -g 12 "
              "-x264-params aud=1 -f h264");
    ASSERT_FALSE (bytes.empty ());
    std::vector<std::string> units
        = split_before (bytes, std::string ("\0\0\0\1\x09", 5));
    ASSERT_EQ (units.size (), 25u);
    pictures.insert (pictures.end (), units.begin (), units.end ());
  }
  std::string dir = use_small_screen ("size-screen");
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_H264);
  for (size_t i = 0; i < pictures.size (); i++) {
    QOVAESPLAYER_DATA_INFO info = { pictures[i].data (),
      uint32_t (pictures[i].size ()), uint32_t (40 * i), kVideo };
    while (QOVAESPlayer_PushPayload (&info) == 0)
      std::this_thread::sleep_for (1ms);
  }
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  qovasim::StreamCounters c = qovasim::counters (kVideo);
  EXPECT_EQ (c.frames_decoded, 100u);
  EXPECT_EQ (c.frames_presented, 100u);
  EXPECT_EQ (c.decode_errors, 0u);
  EXPECT_EQ (c.discontinuities, 0u);
  /* 4 s of stream: the first picture and one at each of 1, 2 and 3 s,
   * each the first picture of its segment: the whole canvas in the
   * segment's colour, its pictures scaled onto it at their own size. */
  ASSERT_EQ (qovasim::status ().snapshots, 4u);
  for (unsigned k = 0; k < 4; k++) {
    SCOPED_TRACE (k);
    char name[32];
    std::snprintf (name, sizeof name, "/screen-%04u.png", k);
    Image img;
    ASSERT_TRUE (read_png (dir + name, img));
    for (auto [x, y] :
        { std::pair<int, int>{ 0, 0 }, { 32, 24 }, { 63, 47 } }) {
      EXPECT_NEAR (img.at (x, y)[0], segments[k].r, 24);
      EXPECT_NEAR (img.at (x, y)[1], segments[k].g, 24);
      EXPECT_NEAR (img.at (x, y)[2], segments[k].b, 24);
    }
  }
  run ("rm -rf " + dir);
}

/* Snapshots keep to one a second of stream time when stream time starts
 * again without a Stop (a new media item for the same stream). */
TEST_F (HostPlayer, SnapshotsKeepTheirRhythmAcrossMediaItems)
{
  std::vector<std::string> pictures = mpeg4_pictures ("items.m4v");
  ASSERT_EQ (pictures.size (), 40u);
  std::string dir = use_small_screen ("items-screen");
  start_decoding (kVideo, E_QOVAESPLAYER_VIDEO_MPEG4);
  /* Three media items of 40 pictures (1.56 s) from 10 s, 0 and 0: the
   * first picture and the one at 1 s of each. */
  for (uint32_t from : { 10000u, 0u, 0u }) {
    if (from != 10000u)
      QOVAESPlayer_CreateMediaItem ();
    ASSERT_NO_FATAL_FAILURE (push_pictures (pictures, from));
  }
  EXPECT_EQ (qovasim::counters (kVideo).frames_presented, 120u);
  EXPECT_EQ (qovasim::status ().snapshots, 6u);
  run ("rm -rf " + dir);
}

TEST_F (HostPlayer, WavAndReportHoldWhatWasPlayed)
{
  std::string bytes = make_stream (
      "tone.mp2", std::string (kAudioIn) + "-ar 48000 -c:a mp2 -f mp2");
  ASSERT_FALSE (bytes.empty ());
  std::string wav = temp_path ("tone.wav");
  std::string report = temp_path ("report.json");
  std::remove (wav.c_str ());
  setenv ("QOVASIM_WAV", wav.c_str (), 1);
  setenv ("QOVASIM_REPORT", report.c_str (), 1);
  setenv ("QOVASIM_CLOCK", "free", 1);
  qovasim::reset (true);
  start_decoding (kAudio, E_QOVAESPLAYER_AUDIO_MPEG);
  feed (kAudio, bytes, 24);
  ASSERT_TRUE (qovasim::drain_decoders (kWaitMs));
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  QOVAPlayer_Finalize ();

  qovasim::StreamCounters k = qovasim::counters (kAudio);
  std::string data = read_file (wav);
  ASSERT_GE (data.size (), 44u);
  auto le = [&] (size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
      v = (v << 8) | uint8_t (data[at + i]);
    return v;
  };
  EXPECT_EQ (data.substr (0, 4), "RIFF");
  EXPECT_EQ (le (22, 2), 2u);     /* channels */
  EXPECT_EQ (le (24, 4), 48000u); /* rate */
  EXPECT_EQ (le (34, 2), 16u);    /* bits */
  EXPECT_EQ (le (40, 4), data.size () - 44);
  EXPECT_EQ (le (40, 4), k.samples_decoded * 2 * 2);

  std::string json = read_file (report);
  EXPECT_NE (json.find ("\"frames_decoded\": "
                        + std::to_string (k.frames_decoded) + ","),
      std::string::npos);
  EXPECT_NE (json.find ("\"samples_decoded\": "
                        + std::to_string (k.samples_decoded) + ","),
      std::string::npos);
  EXPECT_NE (json.find ("\"payloads\": " + std::to_string (k.payloads) + ","),
      std::string::npos);
  EXPECT_NE (json.find ("\"codec\": 3,"), std::string::npos);
  EXPECT_GT (k.frames_decoded, 0u);
  std::remove (wav.c_str ());
  std::remove (report.c_str ());
}

/* A process that never calls Finalize still leaves its report. */
TEST_F (HostPlayer, ReportIsWrittenAtExitWithoutFinalize)
{
  std::string report = temp_path ("exit-report.json");
  std::remove (report.c_str ());
  pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0) {
    setenv ("QOVASIM_REPORT", report.c_str (), 1);
    qovasim::reset (true);
    QOVAPlayer_Initialize ();
    push (kVideo, 1234, 5000);
    std::exit (0);
  }
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  ASSERT_TRUE (WIFEXITED (status));
  std::string json = read_file (report);
  EXPECT_NE (json.find ("\"bytes\": 1234,"), std::string::npos) << json;
  EXPECT_NE (json.find ("\"first_pts\": 5000,"), std::string::npos) << json;
  std::remove (report.c_str ());
}

} // namespace

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}

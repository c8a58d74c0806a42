/* qovaes: tests of the host player model (libqovaplayer built from
 * hostplayer/), driven through the player library's calls as the plugin
 * makes them and observed through the control header.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "qovaplayer.h"
#include "qovasim.h"

using namespace std::chrono_literals;
using qovasim::ClockMode;
using qovasim::InitMode;

namespace
{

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
eventually (const std::function<bool ()> & cond, unsigned ms = kWaitMs)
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
  for (const std::string & l : qovasim::journal ())
    if (l.compare (0, 2, "# ") != 0)
      out.push_back (l);
  return out;
}

bool
journal_has (const std::string & line)
{
  auto j = qovasim::journal ();
  return std::find (j.begin (), j.end (), line) != j.end ();
}

std::string
read_file (const std::string & path)
{
  std::ifstream f (path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (f), {});
}

const char *const kEnvVars[] = { "QOVASIM_JOURNAL", "QOVASIM_INIT",
  "QOVASIM_REFUSE", "QOVASIM_QUEUE_KB", "QOVASIM_CLOCK", "QOVASIM_DUMP" };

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
  }
  void use (const std::function<void (qovasim::Settings &)> & change)
  {
    qovasim::Settings s = qovasim::settings ();
    change (s);
    qovasim::set_settings (s);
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
  ASSERT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_INIT_OK));
  push (kVideo, 1040, 1500);
  QOVAPlayer_Play ();
  ASSERT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_PLAY_STAR));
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
  EXPECT_EQ (journal_without_notes (), expected);
  /* Finalize lets go of the callback; the rectangle stays remembered. */
  EXPECT_FALSE (qovasim::status ().callback_registered);
  EXPECT_TRUE (qovasim::status ().rect_set);
}

TEST_F (HostPlayer, JournalFileGetsEveryLineAsItHappens)
{
  std::string path = ::testing::TempDir () + "qovasim-journal-"
      + std::to_string (getpid ()) + ".txt";
  std::remove (path.c_str ());
  setenv ("QOVASIM_JOURNAL", path.c_str (), 1);
  qovasim::reset (true);
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_MPEG2);
  QOVAESPlayer_CreateMediaItem ();
  ASSERT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_INIT_OK));
  /* Read while the library still runs: each line is on disk already. */
  std::string expected;
  for (const std::string & l : qovasim::journal ())
    expected += l + "\n";
  EXPECT_EQ (read_file (path), expected);
  EXPECT_NE (expected.find ("notify(4) = 1\n"), std::string::npos);
  std::remove (path.c_str ());
}

/* ---- payloads ---- */

TEST_F (HostPlayer, PushBeforeInitializeIsTakenDiscardedAndCounted)
{
  use ([] (qovasim::Settings & s) { s.refuse = -1; });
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
  for (const Case & c : cases) {
    SCOPED_TRACE ("refuse=" + std::to_string (c.refuse));
    qovasim::reset ();
    use ([&] (qovasim::Settings & s) { s.refuse = c.refuse; });
    start_player ();
    std::vector<int32_t> taken;
    uint64_t refused = 0;
    for (size_t i = 0; i < c.taken.size (); i++) {
      taken.push_back (push (i % 2 ? kAudio : kVideo, 10, 0) != 0);
      refused += !taken.back ();
    }
    EXPECT_EQ (taken, c.taken);
    EXPECT_EQ (qovasim::counters (kVideo).refusals
        + qovasim::counters (kAudio).refusals, refused);
    EXPECT_EQ (qovasim::counters (kVideo).payloads
        + qovasim::counters (kAudio).payloads, c.taken.size () - refused);
  }
}

TEST_F (HostPlayer, FullQueueRefusesUntilItDrains)
{
  use ([] (qovasim::Settings & s) { s.queue_kb = 1; });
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
  EXPECT_TRUE (journal_has (
      "QOVAESPlayer_PushPayload(kind=1, size=600, pts=0) = 0"));

  QOVAPlayer_Play ();
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  EXPECT_NE (push (kVideo, 600, 0), 0);
  EXPECT_EQ (qovasim::counters (kVideo).queue_high_water, 1024u);
}

TEST_F (HostPlayer, PayloadLargerThanTheQueueIsTakenWhenTheQueueIsEmpty)
{
  use ([] (qovasim::Settings & s) { s.queue_kb = 1; });
  start_player ();
  EXPECT_NE (push (kVideo, 5000, 0), 0);
  EXPECT_EQ (push (kVideo, 1, 0), 0);
  EXPECT_EQ (qovasim::counters (kVideo).queue_high_water, 5000u);
}

/* ---- the clock ---- */

TEST_F (HostPlayer, QueuesDrainByTimeStampOncePlayingOnly)
{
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
  start_player ();
  QOVAESPlayer_SetVideoCodec (E_QOVAESPLAYER_VIDEO_H264);
  QOVAESPlayer_CreateMediaItem ();
  ASSERT_NE (push (kVideo, 10, 0), 0);
  ASSERT_NE (push (kVideo, 20, 100000), 0); /* 100 s into the stream */
  ASSERT_NE (push (kAudio, 30, 100000), 0);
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
  start_player ();
  QOVAESPlayer_CreateMediaItem ();
  QOVAPlayer_Play ();
  ASSERT_NE (push (kVideo, 10, kUntimed), 0);
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  ASSERT_NE (push (kVideo, 10, 5000), 0); /* stream time 0 */
  ASSERT_TRUE (qovasim::wait_drained (kWaitMs));
  ASSERT_NE (push (kVideo, 10, 105000), 0);
  std::this_thread::sleep_for (100ms);
  EXPECT_EQ (qovasim::counters (kVideo).queued_bytes, 10u);
}

TEST_F (HostPlayer, FreeClockDrainsAtOnceEvenBeforePlay)
{
  use ([] (qovasim::Settings & s) { s.clock = ClockMode::Free; });
  start_player ();
  for (uint32_t i = 0; i < 10; i++) {
    ASSERT_NE (push (kVideo, 100, 1000000 * i), 0);
    ASSERT_NE (push (kAudio, 100, 1000000 * i), 0);
  }
  EXPECT_TRUE (qovasim::wait_drained (kWaitMs));
}

/* Two streaming threads push at once, retrying refused payloads as the
 * plugin does; every payload arrives once and in order (seen through the
 * dump files). */
TEST_F (HostPlayer, TwoStreamingThreadsPushAtOnce)
{
  std::string dir = ::testing::TempDir () + "qovasim-dump-"
      + std::to_string (getpid ()) + "/sub";
  use ([&] (qovasim::Settings & s) {
    s.clock = ClockMode::Free;
    s.queue_kb = 1;
    s.dump_dir = dir;
  });
  start_player ();
  constexpr int kCount = 2000;
  auto streaming = [] (uint32_t kind, std::string * expected) {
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
  for (const Case & c : cases) {
    SCOPED_TRACE ("mode " + std::to_string (int (c.mode)) + ", codec "
        + std::to_string (c.video_codec));
    qovasim::reset ();
    recorder.clear ();
    use ([&] (qovasim::Settings & s) { s.init = c.mode; });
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
  use ([] (qovasim::Settings & s) { s.init = InitMode::OnRegister; });
  QOVAPlayer_Initialize ();
  EXPECT_TRUE (recorder.seen ().empty ());
  register_callback ();
  EXPECT_TRUE (recorder.wait_for_type (E_NOTIFY_INFO_INIT_OK));
}

TEST_F (HostPlayer, DelayedInitComesAfterTheDelay)
{
  use ([] (qovasim::Settings & s) {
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
  use ([] (qovasim::Settings & s) {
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
  const Case cases[] = { { -1, 0 }, { 0, 0 }, { 2, 1 }, { 3, 1 }, { 5, 0 },
    { 6, 1 } };
  for (const Case & c : cases) {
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
  EXPECT_TRUE (journal_has (
      "# QOVAPlayer_Initialize(): already running, kept running"));
  QOVAPlayer_Finalize ();
  EXPECT_FALSE (qovasim::status ().initialized);
  EXPECT_FALSE (qovasim::notify (E_NOTIFY_INFO_DECODE_ERROR));
}

/* ---- notifications and Finalize ---- */

TEST_F (HostPlayer, NoNotificationIsDeliveredAfterFinalizeReturns)
{
  std::atomic<bool> finalized { false };
  std::atomic<int> late { 0 };
  std::atomic<int> delivered { 0 };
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
  std::atomic<bool> finalize_called { false };
  std::atomic<int32_t> pushed { -1 };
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
    EXPECT_EQ (recorder.seen (),
        std::vector<int32_t> ({ E_NOTIFY_INFO_INIT_FAIL }));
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
  const char *why;  /* nullptr: the value is read */
  std::function<bool (const qovasim::Settings &)> check;
};

TEST_F (HostPlayer, EnvironmentValuesAreReadOrRefusedWithOneLine)
{
  const EnvCase cases[] = {
    { "QOVASIM_QUEUE_KB", "abc", "not a number of KiB",
      [] (const qovasim::Settings & s) { return s.queue_kb == 4096; } },
    { "QOVASIM_QUEUE_KB", "0", "not a number of KiB",
      [] (const qovasim::Settings & s) { return s.queue_kb == 4096; } },
    { "QOVASIM_QUEUE_KB", "64", nullptr,
      [] (const qovasim::Settings & s) { return s.queue_kb == 64; } },
    { "QOVASIM_INIT", "delay:soon",
      "not one of ok, fail, never, register, delay:MS",
      [] (const qovasim::Settings & s) { return s.init == InitMode::Ok; } },
    { "QOVASIM_INIT", "delay:250", nullptr,
      [] (const qovasim::Settings & s) {
        return s.init == InitMode::Delay && s.init_delay_ms == 250;
      } },
    { "QOVASIM_INIT", "never", nullptr,
      [] (const qovasim::Settings & s) { return s.init == InitMode::Never; } },
    { "QOVASIM_INIT", "register", nullptr,
      [] (const qovasim::Settings & s) {
        return s.init == InitMode::OnRegister;
      } },
    { "QOVASIM_REFUSE", "-3", "not a number of payloads or \"all\"",
      [] (const qovasim::Settings & s) { return s.refuse == 0; } },
    { "QOVASIM_REFUSE", "all", nullptr,
      [] (const qovasim::Settings & s) { return s.refuse == -1; } },
    { "QOVASIM_REFUSE", "12", nullptr,
      [] (const qovasim::Settings & s) { return s.refuse == 12; } },
    { "QOVASIM_CLOCK", "fast", "not \"real\" or \"free\"",
      [] (const qovasim::Settings & s) {
        return s.clock == ClockMode::Real;
      } },
    { "QOVASIM_CLOCK", "free", nullptr,
      [] (const qovasim::Settings & s) {
        return s.clock == ClockMode::Free;
      } },
  };
  for (const EnvCase & c : cases) {
    SCOPED_TRACE (std::string (c.var) + "=" + c.value);
    setenv (c.var, c.value, 1);
    ::testing::internal::CaptureStderr ();
    qovasim::reset (true);
    std::string err = ::testing::internal::GetCapturedStderr ();
    unsetenv (c.var);
    std::string expected = c.why
        ? std::string ("qovaplayer: ignoring ") + c.var + "=\"" + c.value
            + "\": " + c.why + "\n"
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

}  // namespace

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}

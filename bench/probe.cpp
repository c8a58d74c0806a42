/* qovaes benchmarks: the probe between the plugin and the player library
 * (probe.h). */
#include "probe.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace probe {

namespace {

std::atomic<bool> g_stub{ false };
std::atomic<bool> g_record{ true };
std::atomic<Observer> g_observer{ nullptr };
std::atomic<void *> g_observer_data{ nullptr };

std::mutex g_mu;
KindStats g_kind[2]; /* protected by g_mu */
Times g_times;       /* protected by g_mu */

/* Per thread: inside the audio-codec wait of a caps call (between its first
 * GetIsSetAudioCodec and CreateMediaItem), after a refused payload, inside
 * the player's PushPayload. */
__thread bool t_in_audio_wait = false;
__thread bool t_in_retry = false;
__thread int t_inside_player = 0;

/* The next definition of a function, after this executable's own. */
template <typename F>
F
next_definition (const char *name)
{
  void *sym = dlsym (RTLD_NEXT, name);
  if (sym == nullptr) {
    std::fprintf (
        stderr, "bench probe: no %s after the executable's own\n", name);
    std::abort ();
  }
  return reinterpret_cast<F> (sym);
}

} // namespace

int64_t
now_ns ()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds> (
      std::chrono::steady_clock::now ().time_since_epoch ())
      .count ();
}

void
set_stub (bool stub)
{
  g_stub.store (stub);
}

void
set_record (bool record)
{
  g_record.store (record);
}

void
reset ()
{
  std::lock_guard<std::mutex> lk (g_mu);
  g_kind[0] = KindStats ();
  g_kind[1] = KindStats ();
  g_times = Times ();
}

KindStats
kind (uint32_t k)
{
  std::lock_guard<std::mutex> lk (g_mu);
  return k < 2 ? g_kind[k] : KindStats ();
}

Times
times ()
{
  std::lock_guard<std::mutex> lk (g_mu);
  return g_times;
}

void
set_observer (Observer observer, void *data)
{
  g_observer_data.store (data);
  g_observer.store (observer);
}

bool
inside_player ()
{
  return t_inside_player > 0;
}

} // namespace probe

using probe::g_kind;
using probe::g_mu;
using probe::g_times;

extern "C" {

int32_t
QOVAESPlayer_PushPayload (const QOVAESPLAYER_DATA_INFO *info)
{
  using Fn = int32_t (*) (const QOVAESPLAYER_DATA_INFO *);
  static Fn real = probe::next_definition<Fn> ("QOVAESPlayer_PushPayload");

  probe::Observer observer = probe::g_observer.load (std::memory_order_relaxed);
  if (observer != nullptr)
    observer (info, probe::g_observer_data.load ());

  int32_t taken;
  if (probe::g_stub.load (std::memory_order_relaxed)) {
    taken = 1;
  } else {
    probe::t_inside_player++;
    taken = real (info);
    probe::t_inside_player--;
  }
  probe::t_in_retry = taken == 0;

  /* The per-buffer timing turns the bookkeeping off: nothing but the call
   * itself on its path. */
  if (probe::g_record.load (std::memory_order_relaxed) && info != nullptr
      && info->u32Type < 2) {
    int64_t now = probe::now_ns ();
    std::lock_guard<std::mutex> lk (g_mu);
    probe::KindStats &k = g_kind[info->u32Type];
    k.calls++;
    if (taken) {
      k.taken++;
      if (k.first_taken_ns == 0)
        k.first_taken_ns = now;
    } else {
      k.refused++;
      k.last_refused_ns = now;
    }
  }
  return taken;
}

int32_t
QOVAESPlayer_GetIsSetAudioCodec (void)
{
  using Fn = int32_t (*) (void);
  static Fn real
      = probe::next_definition<Fn> ("QOVAESPlayer_GetIsSetAudioCodec");
  int64_t now = probe::now_ns ();
  {
    std::lock_guard<std::mutex> lk (g_mu);
    g_times.audio_queries++;
    if (g_times.first_query_ns == 0)
      g_times.first_query_ns = now;
  }
  probe::t_in_audio_wait = true;
  return real ();
}

int32_t
QOVAESPlayer_CreateMediaItem (void)
{
  using Fn = int32_t (*) (void);
  static Fn real = probe::next_definition<Fn> ("QOVAESPlayer_CreateMediaItem");
  probe::t_in_audio_wait = false;
  int64_t now = probe::now_ns ();
  {
    std::lock_guard<std::mutex> lk (g_mu);
    if (g_times.media_item_ns == 0)
      g_times.media_item_ns = now;
  }
  return real ();
}

int32_t
QOVAPlayer_Play (void)
{
  using Fn = int32_t (*) (void);
  static Fn real = probe::next_definition<Fn> ("QOVAPlayer_Play");
  int64_t now = probe::now_ns ();
  {
    std::lock_guard<std::mutex> lk (g_mu);
    if (g_times.play_ns == 0)
      g_times.play_ns = now;
  }
  return real ();
}

/* The plugin's notification callback, wrapped so that the moment INIT_OK
 * reaches it is known. */
static std::atomic<QOVAPLAYER_NOTIFY_CB> g_plugin_callback{ nullptr };

static int32_t
wrapped_callback (int32_t type, void *data)
{
  if (type == E_NOTIFY_INFO_INIT_OK) {
    int64_t now = probe::now_ns ();
    std::lock_guard<std::mutex> lk (g_mu);
    if (g_times.init_ok_ns == 0)
      g_times.init_ok_ns = now;
  }
  return g_plugin_callback.load () (type, data);
}

int32_t
QOVAPlayer_RegisterIoCallback (const QOVAPLAYER_IO_CALLBACK_CTX *ctx)
{
  using Fn = int32_t (*) (const QOVAPLAYER_IO_CALLBACK_CTX *);
  static Fn real = probe::next_definition<Fn> ("QOVAPlayer_RegisterIoCallback");
  if (ctx == nullptr || ctx->pfnNotifyInfo == nullptr)
    return real (ctx);
  /* One element registers one callback at a time in these benchmarks. */
  g_plugin_callback.store (ctx->pfnNotifyInfo);
  QOVAPLAYER_IO_CALLBACK_CTX wrapped = *ctx;
  wrapped.pfnNotifyInfo = wrapped_callback;
  return real (&wrapped);
}

/* The plugin's pauses: the audio-codec wait and the payload retry sleep in
 * slices, the PAUSED to PLAYING wait polls every 10 ms. */
int
usleep (useconds_t usec)
{
  using Fn = int (*) (useconds_t);
  static Fn real = probe::next_definition<Fn> ("usleep");
  int64_t start = probe::now_ns ();
  int r = real (usec);
  int64_t slept = probe::now_ns () - start;
  std::lock_guard<std::mutex> lk (g_mu);
  if (probe::t_in_audio_wait) {
    g_times.audio_wait_sleeps++;
    g_times.audio_wait_sleep_ns += slept;
  } else if (probe::t_in_retry) {
    g_times.retry_sleeps++;
    g_times.retry_sleep_ns += slept;
  } else {
    g_times.poll_sleeps++;
    g_times.poll_sleep_ns += slept;
  }
  return r;
}

} // extern "C"

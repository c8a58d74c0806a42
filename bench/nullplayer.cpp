/* qovaes benchmarks: a player library that costs next to nothing.
 *
 * It takes every payload at once and reads none of it, reports an audio
 * codec as set, and announces initialisation from a thread of its own once
 * the media item is created, as the device's player does.  Loaded in front
 * of the module's own player library (LD_PRELOAD), it leaves only the
 * plugin's and GStreamer's work in a whole-process count (process.sh).
 */
#include <atomic>
#include <mutex>
#include <thread>

#include "qovaplayer.h"

namespace {

std::atomic<QOVAPLAYER_NOTIFY_CB> g_callback{ nullptr };
std::mutex g_mu;
std::thread g_notifier; /* under g_mu */

void
join_notifier_locked ()
{
  if (g_notifier.joinable ())
    g_notifier.join ();
}

} // namespace

extern "C" {

int32_t
QOVAPlayer_System_Initialize (void)
{
  return 0;
}

int32_t
QOVAPlayer_Initialize (void)
{
  return 0;
}

int32_t
QOVAPlayer_RegisterIoCallback (const QOVAPLAYER_IO_CALLBACK_CTX *ctx)
{
  g_callback.store (ctx != nullptr ? ctx->pfnNotifyInfo : nullptr);
  return 0;
}

int32_t
QOVAPlayer_Play (void)
{
  return 0;
}

int32_t
QOVAPlayer_Pause (void)
{
  return 0;
}

int32_t
QOVAPlayer_Stop (void)
{
  return 0;
}

int32_t
QOVAPlayer_SetVideoMute (int32_t)
{
  return 0;
}

int32_t
QOVAPlayer_Finalize (void)
{
  std::lock_guard<std::mutex> lk (g_mu);
  join_notifier_locked ();
  g_callback.store (nullptr);
  return 0;
}

int32_t
QOVAPlayer_SetDisplayRectangle (uint32_t, uint32_t, uint32_t, uint32_t)
{
  return 0;
}

int32_t
QOVAESPlayer_SetVideoCodec (EN_QOVAESPLAYER_VIDEO)
{
  return 0;
}

int32_t
QOVAESPlayer_SetAudioCodec (EN_QOVAESPLAYER_AUDIO)
{
  return 0;
}

int32_t
QOVAESPlayer_SetAudioSampleRate (int32_t)
{
  return 0;
}

int32_t
QOVAESPlayer_GetIsSetAudioCodec (void)
{
  return 1;
}

int32_t
QOVAESPlayer_CreateMediaItem (void)
{
  std::lock_guard<std::mutex> lk (g_mu);
  join_notifier_locked ();
  g_notifier = std::thread ([] {
    QOVAPLAYER_NOTIFY_CB cb = g_callback.load ();
    if (cb != nullptr)
      cb (E_NOTIFY_INFO_INIT_OK, nullptr);
  });
  return 0;
}

int32_t
QOVAESPlayer_PushPayload (const QOVAESPLAYER_DATA_INFO *)
{
  return 1;
}

} // extern "C"

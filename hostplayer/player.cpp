/* qovaes host player model: the player library's entry points.
 *
 * Each call is one call of the model (model.cpp); C linkage as the device's
 * library has.  No exception leaves these functions.
 */
#include "model.h"

using qovasim::detail::Model;

namespace {

template <typename F>
int32_t
guarded (F call)
{
  try {
    return call (Model::get ());
  } catch (...) {
    /* Only an allocation failure can throw here; the caller sees a call
     * that did nothing (for PushPayload: not taken). */
    return 0;
  }
}

} // namespace

extern "C" {

int32_t
QOVAPlayer_System_Initialize (void)
{
  return guarded ([] (Model &m) { return m.system_initialize (); });
}

int32_t
QOVAPlayer_Initialize (void)
{
  return guarded ([] (Model &m) { return m.initialize (); });
}

int32_t
QOVAPlayer_RegisterIoCallback (const QOVAPLAYER_IO_CALLBACK_CTX *ctx)
{
  return guarded ([ctx] (Model &m) { return m.register_io_callback (ctx); });
}

int32_t
QOVAPlayer_Play (void)
{
  return guarded ([] (Model &m) { return m.play (); });
}

int32_t
QOVAPlayer_Pause (void)
{
  return guarded ([] (Model &m) { return m.pause (); });
}

int32_t
QOVAPlayer_Stop (void)
{
  return guarded ([] (Model &m) { return m.stop (); });
}

int32_t
QOVAPlayer_SetVideoMute (int32_t mute)
{
  return guarded ([mute] (Model &m) { return m.set_video_mute (mute); });
}

int32_t
QOVAPlayer_Finalize (void)
{
  return guarded ([] (Model &m) { return m.finalize (); });
}

int32_t
QOVAPlayer_SetDisplayRectangle (
    uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
  return guarded (
      [=] (Model &m) { return m.set_display_rectangle (x, y, width, height); });
}

int32_t
QOVAESPlayer_SetVideoCodec (EN_QOVAESPLAYER_VIDEO codec)
{
  return guarded ([codec] (Model &m) { return m.set_video_codec (codec); });
}

int32_t
QOVAESPlayer_SetAudioCodec (EN_QOVAESPLAYER_AUDIO codec)
{
  return guarded ([codec] (Model &m) { return m.set_audio_codec (codec); });
}

int32_t
QOVAESPlayer_SetAudioSampleRate (int32_t rate)
{
  return guarded ([rate] (Model &m) { return m.set_audio_sample_rate (rate); });
}

int32_t
QOVAESPlayer_GetIsSetAudioCodec (void)
{
  return guarded ([] (Model &m) { return m.get_is_set_audio_codec (); });
}

int32_t
QOVAESPlayer_CreateMediaItem (void)
{
  return guarded ([] (Model &m) { return m.create_media_item (); });
}

int32_t
QOVAESPlayer_PushPayload (const QOVAESPLAYER_DATA_INFO *info)
{
  return guarded ([info] (Model &m) { return m.push_payload (info); });
}

} // extern "C"

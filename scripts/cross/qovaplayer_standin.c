/* A stand-in for the device's libqovaplayer, built by scripts/cross.sh for
 * the -Dplayer=system link check only (never installed, never shipped): the
 * functions of qovaplayer.h with their declared types, doing nothing.  The
 * export map keeps every other symbol out of its dynamic symbol table. */
#include "qovaplayer.h"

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
  (void) ctx;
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
QOVAPlayer_SetVideoMute (int32_t mute)
{
  (void) mute;
  return 0;
}

int32_t
QOVAPlayer_Finalize (void)
{
  return 0;
}

int32_t
QOVAPlayer_SetDisplayRectangle (uint32_t x, uint32_t y, uint32_t width,
    uint32_t height)
{
  (void) x;
  (void) y;
  (void) width;
  (void) height;
  return 0;
}

int32_t
QOVAESPlayer_SetVideoCodec (EN_QOVAESPLAYER_VIDEO codec)
{
  (void) codec;
  return 0;
}

int32_t
QOVAESPlayer_SetAudioCodec (EN_QOVAESPLAYER_AUDIO codec)
{
  (void) codec;
  return 0;
}

int32_t
QOVAESPlayer_SetAudioSampleRate (int32_t rate)
{
  (void) rate;
  return 0;
}

int32_t
QOVAESPlayer_GetIsSetAudioCodec (void)
{
  return 0;
}

int32_t
QOVAESPlayer_CreateMediaItem (void)
{
  return 0;
}

int32_t
QOVAESPlayer_PushPayload (const QOVAESPLAYER_DATA_INFO *info)
{
  (void) info;
  return 0;
}

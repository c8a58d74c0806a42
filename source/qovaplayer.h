/* qovaes
 * Declarations of the hardware ES player library (libqovaplayer) as the
 * plugin uses it: the lifecycle calls, codec selection, media-item creation,
 * payload hand-over, the display window, and the notification callback.
 *
 * The device build links the device maker's library; the host build links
 * the host player model in hostplayer/, which implements the same calls.
 */
#ifndef QOVAPLAYER_H
#define QOVAPLAYER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The codec values travel as 32-bit integers, and a C caller may pass any
 * value.  C++ gives an enumeration without a fixed type only the values its
 * enumerators span, so reading any other is undefined there: C++ sees these
 * enumerations with a fixed 32-bit type, as wide as the C type. */
#ifdef __cplusplus
#define QOVAPLAYER_ENUM_TYPE : int32_t
#else
#define QOVAPLAYER_ENUM_TYPE
#endif

/* Audio codec values for QOVAESPlayer_SetAudioCodec. */
typedef enum QOVAPLAYER_ENUM_TYPE
{
  E_QOVAESPLAYER_AUDIO_NONE = -1,
  E_QOVAESPLAYER_AUDIO_MPEG_L3 = 2, /* "mpegversion" 3 */
  E_QOVAESPLAYER_AUDIO_MPEG = 3,    /* "mpegversion" 1 and 2: layers I to III */
  E_QOVAESPLAYER_AUDIO_AAC = 6      /* "mpegversion" 4: AAC in ADTS */
} EN_QOVAESPLAYER_AUDIO;

/* Video codec values for QOVAESPlayer_SetVideoCodec. */
typedef enum QOVAPLAYER_ENUM_TYPE
{
  E_QOVAESPLAYER_VIDEO_NONE = -1,
  E_QOVAESPLAYER_VIDEO_MPEG1 = 0,
  E_QOVAESPLAYER_VIDEO_MPEG2 = 1,
  E_QOVAESPLAYER_VIDEO_MPEG4 = 2,
  E_QOVAESPLAYER_VIDEO_H263 = 3,
  E_QOVAESPLAYER_VIDEO_H264 = 7,
  E_QOVAESPLAYER_VIDEO_MPEGTS = 16
} EN_QOVAESPLAYER_VIDEO;

/* Stream kind of a payload. */
enum
{
  QOVAESPLAYER_STREAM_AUDIO = 0,
  QOVAESPLAYER_STREAM_VIDEO = 1
};

/* Notification types delivered through the callback. */
typedef enum
{
  E_NOTIFY_INFO_NONE = 0,
  E_NOTIFY_INFO_PLAY_STAR = 1,
  E_NOTIFY_INFO_DECODE_ERROR = 2,
  E_NOTIFY_INFO_DECODE_DONE = 3,
  E_NOTIFY_INFO_INIT_OK = 4,
  E_NOTIFY_INFO_INIT_FAIL = 5,
  E_NOTIFY_INFO_RESERVED_6 = 6,
  E_NOTIFY_INFO_RESERVED_7 = 7,
  E_NOTIFY_INFO_RESERVED_8 = 8,
  E_NOTIFY_INFO_RESERVED_9 = 9,
  E_NOTIFY_DECODE_BACKWARD_TO_FILE_START = 10,
  E_NOTIFY_INFO_PLAYING_OK = 11
} EN_QOVAPLAYER_NOTIFY_INFO;

/* One elementary-stream payload. */
typedef struct
{
  const void *pData;  /* payload bytes, owned by the caller */
  uint32_t u32Size;   /* payload size in bytes */
  uint32_t u32Pts;    /* time stamp in milliseconds (low 32 bits) */
  uint32_t u32Type;   /* QOVAESPLAYER_STREAM_AUDIO or _VIDEO */
} QOVAESPLAYER_DATA_INFO;

/* Notification callback: the type and an untyped data pointer in, a 32-bit
 * boolean out.  Called on a thread of the library's own. */
typedef int32_t (*QOVAPLAYER_NOTIFY_CB) (int32_t type, void *data);

/* Callback-context record: six pointer-sized words, the fifth the
 * notification callback, the others zero.  The library copies what it keeps. */
typedef struct
{
  uintptr_t reserved0;
  uintptr_t reserved1;
  uintptr_t reserved2;
  uintptr_t reserved3;
  QOVAPLAYER_NOTIFY_CB pfnNotifyInfo;
  uintptr_t reserved5;
} QOVAPLAYER_IO_CALLBACK_CTX;

/* The device's library is built for a 32-bit target and reads both records
 * at fixed offsets: 16 bytes of payload record, 24 of callback context. */
#ifdef __cplusplus
#define QOVAPLAYER_STATIC_ASSERT static_assert
#else
#define QOVAPLAYER_STATIC_ASSERT _Static_assert
#endif
QOVAPLAYER_STATIC_ASSERT (
    sizeof (void *) != 4 || sizeof (QOVAESPLAYER_DATA_INFO) == 16,
    "the payload record is 16 bytes on a 32-bit target");
QOVAPLAYER_STATIC_ASSERT (
    sizeof (void *) != 4 || sizeof (QOVAPLAYER_IO_CALLBACK_CTX) == 24,
    "the callback context is 24 bytes on a 32-bit target");
QOVAPLAYER_STATIC_ASSERT (
    offsetof (QOVAPLAYER_IO_CALLBACK_CTX, pfnNotifyInfo) == 4 * sizeof (void *),
    "the notification callback is the callback context's fifth word");
#undef QOVAPLAYER_STATIC_ASSERT

int32_t QOVAPlayer_System_Initialize (void);
int32_t QOVAPlayer_Initialize (void);
int32_t QOVAPlayer_RegisterIoCallback (const QOVAPLAYER_IO_CALLBACK_CTX * ctx);
int32_t QOVAPlayer_Play (void);
int32_t QOVAPlayer_Pause (void);
int32_t QOVAPlayer_Stop (void);
int32_t QOVAPlayer_SetVideoMute (int32_t mute);
int32_t QOVAPlayer_Finalize (void);
int32_t QOVAPlayer_SetDisplayRectangle (uint32_t x, uint32_t y,
    uint32_t width, uint32_t height);

int32_t QOVAESPlayer_SetVideoCodec (EN_QOVAESPLAYER_VIDEO codec);
int32_t QOVAESPlayer_SetAudioCodec (EN_QOVAESPLAYER_AUDIO codec);
int32_t QOVAESPlayer_SetAudioSampleRate (int32_t rate);
int32_t QOVAESPlayer_GetIsSetAudioCodec (void);
int32_t QOVAESPlayer_CreateMediaItem (void);
int32_t QOVAESPlayer_PushPayload (const QOVAESPLAYER_DATA_INFO * info);

#ifdef __cplusplus
}
#endif

#endif /* QOVAPLAYER_H */

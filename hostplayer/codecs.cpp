/* qovaes host player model: the player library's codec values and
 * libavcodec's codecs (decoder.h), and the owned frame of parts.h. */
#include "decoder.h"

#include "qovaplayer.h"

namespace qovasim {
namespace detail {

namespace {

struct CodecEntry
{
  int32_t value;
  AVCodecID id;
};

constexpr CodecEntry kVideoCodecIds[] = {
  { E_QOVAESPLAYER_VIDEO_MPEG1, AV_CODEC_ID_MPEG1VIDEO },
  { E_QOVAESPLAYER_VIDEO_MPEG2, AV_CODEC_ID_MPEG2VIDEO },
  { E_QOVAESPLAYER_VIDEO_MPEG4, AV_CODEC_ID_MPEG4 },
  { E_QOVAESPLAYER_VIDEO_H263, AV_CODEC_ID_H263 },
  { E_QOVAESPLAYER_VIDEO_H264, AV_CODEC_ID_H264 },
};

/* One decoder takes MPEG audio layers I to III: it reads the layer from
 * each frame header. */
constexpr CodecEntry kAudioCodecIds[] = {
  { E_QOVAESPLAYER_AUDIO_MPEG_L3, AV_CODEC_ID_MP3 },
  { E_QOVAESPLAYER_AUDIO_MPEG, AV_CODEC_ID_MP3 },
  { E_QOVAESPLAYER_AUDIO_AAC, AV_CODEC_ID_AAC },
};

template <size_t N>
AVCodecID
lookup (const CodecEntry (&table)[N], int32_t value)
{
  for (const CodecEntry &e : table)
    if (e.value == value)
      return e.id;
  return AV_CODEC_ID_NONE;
}

} // namespace

void
AVFrameFree::operator() (AVFrame *f) const
{
  av_frame_free (&f);
}

AVCodecID
video_codec_id (int32_t value)
{
  return lookup (kVideoCodecIds, value);
}

AVCodecID
audio_codec_id (int32_t value)
{
  return lookup (kAudioCodecIds, value);
}

} // namespace detail
} // namespace qovasim

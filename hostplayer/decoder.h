/* qovaes host player model: decoding with FFmpeg.
 *
 * EsDecoder decodes one elementary stream: payload bytes go through an
 * AVCodecParser (payload boundaries need not be frame boundaries) and then
 * libavcodec.  TsDemuxer takes a whole MPEG transport stream through a
 * custom AVIOContext and decodes its first video and first audio stream.
 * Both are used by one thread at a time (the stream's decoder thread).
 */
#ifndef QOVASIM_DECODER_H
#define QOVASIM_DECODER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "parts.h"

namespace qovasim {
namespace detail {

/* A decoded picture or block of sound, with its time stamp in ms. */
struct Decoded
{
  FramePtr frame;
  bool has_pts = false;
  int64_t pts_ms = 0;
  bool corrupt = false; /* decoded, but the decoder flagged damage */
};

/* What one call produced: frames and the number of decoding failures. */
struct DecodeOutput
{
  std::vector<Decoded> frames;
  unsigned errors = 0;
  double frame_ms = 0; /* a picture's duration by the stream, 0: unknown */
};

/* libavcodec's codec for a codec value of the player library, or
 * AV_CODEC_ID_NONE. */
AVCodecID video_codec_id (int32_t value);
AVCodecID audio_codec_id (int32_t value);

class EsDecoder
{
public:
  ~EsDecoder ();

  /* A decoder for the codec, with a parser when with_parser (elementary
   * streams; packets from a demuxer are whole already).  Null when
   * libavcodec has no such decoder.  low_latency: pictures are wanted in
   * real time rather than as fast as the CPUs go (see open ()). */
  static std::unique_ptr<EsDecoder> create (AVCodecID id, bool with_parser,
      bool low_latency, const AVCodecParameters *par = nullptr);

  /* One payload's bytes, its time stamp in ms (has_pts false: untimed). */
  void feed (const uint8_t *data, size_t size, bool has_pts, int64_t pts_ms,
      DecodeOutput &out);
  /* A whole packet with its time stamp in ms. */
  void decode_packet (AVPacket *pkt, DecodeOutput &out);
  /* End of stream: decodes what the parser and the decoder still hold,
   * and readies the decoder for a new stream. */
  void drain (DecodeOutput &out);
  /* The input ran dry in mid-stream: as drain (), so that the last
   * pictures come out, and the stream may resume where it stopped.  The
   * pictures from the last key frame on are kept and, before the next one
   * is decoded, decoded again (their pictures dropped) to rebuild the
   * references that drain () let go of. */
  void drain_idle (DecodeOutput &out);
  /* Whether anything was fed since the last drain or flush. */
  bool fed () const { return fed_; }
  /* A new stretch of the stream: what the parser and the decoder hold is
   * dropped; the codec and what it learnt of the stream (parameter sets,
   * codec data) stay. */
  void flush ();

  AVMediaType type () const { return ctx_->codec_type; }

private:
  EsDecoder () = default;
  /* Keeps a picture's packet for a replay, then submits it. */
  void send (AVPacket *pkt, DecodeOutput &out);
  void submit (AVPacket *pkt, DecodeOutput &out);
  void keep_for_replay (const AVPacket *pkt);
  void replay ();
  void forget_replay ();
  /* Sends the frame the parser cut out, with its time stamps. */
  void send_parsed (uint8_t *frame_data, int frame_size, DecodeOutput &out);
  void receive (DecodeOutput &out);
  void reset_parser ();
  double frame_ms () const;
  /* Opens the codec, once (false when libavcodec refused it). */
  bool open ();

  AVCodecID id_ = AV_CODEC_ID_NONE;
  const AVCodec *codec_ = nullptr;
  bool opened_ = false;
  bool open_failed_ = false;
  bool low_latency_ = false;
  AVCodecContext *ctx_ = nullptr;
  AVCodecParserContext *parser_ = nullptr;
  AVPacket *pkt_ = nullptr;
  AVFrame *frame_ = nullptr;
  /* Bytes given since the decoder last produced a frame: input that never
   * yields a frame is a decoding failure, and the parser is not let to
   * gather it for ever. */
  uint64_t bytes_without_frame_ = 0;
  bool errored_since_frame_ = false;
  /* Pictures since the last key frame, for drain_idle's replay. */
  struct Kept
  {
    std::vector<uint8_t> bytes;
    int64_t pts, dts;
    int flags;
  };
  std::vector<Kept> replay_;
  size_t replay_bytes_ = 0;
  bool replay_ok_ = true;   /* replay_ holds all since the key frame */
  bool replay_due_ = false; /* before the next picture */
  bool fed_ = false;
  /* Pictures of a replay still to come out, and dropped. */
  int64_t skip_until_ = INT64_MIN;
  unsigned skip_untimed_ = 0;
};

/* The transport stream: read() hands over the next bytes (blocking until
 * there are some), returning 0 at the end of the stream. */
class TsDemuxer
{
public:
  using ReadFn = std::function<int (uint8_t *, int)>;

  TsDemuxer (ReadFn read, bool low_latency);
  ~TsDemuxer ();

  /* Reads and decodes one packet into out[QOVAESPLAYER_STREAM_AUDIO or
   * _VIDEO].
   * False at the end of the stream (everything held is then drained). */
  bool step (DecodeOutput out[2]);

private:
  static int read_packet (void *opaque, uint8_t *buf, int size);
  bool open (DecodeOutput out[2]);
  EsDecoder *decoder_for (int stream_index);
  void drain (DecodeOutput out[2]);

  ReadFn read_;
  bool low_latency_;
  AVFormatContext *fmt_ = nullptr;
  AVIOContext *io_ = nullptr;
  AVPacket *pkt_ = nullptr;
  bool opened_ = false;
  bool failed_ = false;
  bool ended_ = false;
  uint64_t bytes_read_ = 0;
  uint64_t packets_ = 0; /* packets of a decoded stream */
  int stream_of_kind_[2] = { -1, -1 };
  std::unique_ptr<EsDecoder> decoders_[2];
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_DECODER_H */

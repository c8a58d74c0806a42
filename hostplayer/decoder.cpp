/* qovaes host player model: decoding with FFmpeg (see decoder.h). */
#include "decoder.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavutil/cpu.h>
}

namespace qovasim {
namespace detail {

namespace {

/* Input that has yielded no frame for this long is reported as a decoding
 * failure and the parser and decoder start afresh, so garbage neither
 * goes unnoticed nor piles up in the parser's buffer. */
constexpr uint64_t kMaxBytesWithoutFrame = 8u << 20;

constexpr AVRational kMs = { 1, 1000 };

/* The most bytes kept since a key frame for a replay (see drain_idle). */
constexpr size_t kMaxReplayBytes = 32u << 20;

/* Pictures larger than this (SD) are decoded with libavcodec's threads. */
constexpr int64_t kThreadedArea = 720 * 576;

/* Frame threads when pictures are wanted in real time.  Each frame thread
 * beyond the first holds one more picture before the first comes out; the
 * clock waits for that first picture, so the threads cost latency: at the
 * start, after each seek, and at the end of a stream, whose last pictures
 * and sound an application stops the player before they are due.  Four
 * decode 1080p H.264 several times faster than real time. */
constexpr int kLowLatencyThreads = 4;

} // namespace

/* ---- EsDecoder ---- */

EsDecoder::~EsDecoder ()
{
  if (parser_)
    av_parser_close (parser_);
  avcodec_free_context (&ctx_);
  av_packet_free (&pkt_);
  av_frame_free (&frame_);
}

std::unique_ptr<EsDecoder>
EsDecoder::create (AVCodecID id, bool with_parser, bool low_latency,
    const AVCodecParameters *par)
{
  const AVCodec *codec = avcodec_find_decoder (id);
  if (!codec)
    return nullptr;
  std::unique_ptr<EsDecoder> d (new EsDecoder ());
  d->id_ = id;
  d->low_latency_ = low_latency;
  d->ctx_ = avcodec_alloc_context3 (codec);
  d->pkt_ = av_packet_alloc ();
  d->frame_ = av_frame_alloc ();
  if (!d->ctx_ || !d->pkt_ || !d->frame_)
    return nullptr;
  if (par && avcodec_parameters_to_context (d->ctx_, par) < 0)
    return nullptr;
  d->ctx_->pkt_timebase = kMs;
  d->codec_ = codec;
  if (with_parser)
    d->parser_ = av_parser_init (id);
  /* Pictures from an elementary stream: the decoder opens once the parser
   * has read the picture size from the stream's headers. */
  if (!(d->parser_ && d->ctx_->codec_type == AVMEDIA_TYPE_VIDEO) && !d->open ())
    return nullptr;
  return d;
}

bool
EsDecoder::open ()
{
  if (opened_ || open_failed_)
    return opened_;
  /* libavcodec's own threading as FFmpeg's tools use it (frame or slice
   * threads, as many as it picks for the CPUs this process may use; in
   * real time at most kLowLatencyThreads) for pictures larger than SD.
   * Smaller pictures take a fraction of one CPU: one thread decodes them
   * without the frame threads' delay, and with error concealment that
   * reports every damaged picture (frame threads can lose that report when
   * another thread finishes the picture). */
  int64_t area = int64_t (ctx_->width) * ctx_->height;
  if (parser_)
    area = std::max ({ area, int64_t (parser_->width) * parser_->height,
        int64_t (parser_->coded_width) * parser_->coded_height });
  const bool threads
      = ctx_->codec_type == AVMEDIA_TYPE_VIDEO && area > kThreadedArea;
  int count = threads ? 0 : 1;
  if (threads && low_latency_) {
    /* libavcodec's own choice, bounded: the CPUs this process may use plus
     * one, one on a single CPU. */
    const int cpus = av_cpu_count ();
    count = cpus > 1 ? std::min (cpus + 1, kLowLatencyThreads) : 1;
  }
  ctx_->thread_count = count;
  ctx_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  /* The parser names the codec it read in the stream's headers: MPEG-1
   * video where an MPEG-2 stream has no sequence extension.  The decoder
   * chosen decodes both (as every MPEG-2 decoder takes MPEG-1 streams), and
   * libavcodec opens a decoder only under its own codec id. */
  ctx_->codec_id = codec_->id;
  opened_ = avcodec_open2 (ctx_, codec_, nullptr) >= 0;
  open_failed_ = !opened_;
  return opened_;
}

double
EsDecoder::frame_ms () const
{
  /* The codec's frame rate, from the stream's headers (H.264 timing, the
   * MPEG-1/2 frame rate code, MPEG-4's time increment with a fixed rate);
   * one that makes no sense for pictures (over 1000 a second, or under one
   * in ten seconds) is no frame rate. */
  AVRational r = ctx_->framerate;
  if (ctx_->codec_type != AVMEDIA_TYPE_VIDEO || r.num <= 0 || r.den <= 0)
    return 0;
  double ms = 1000.0 * r.den / r.num;
  return ms >= 1 && ms <= 10000 ? ms : 0;
}

void
EsDecoder::reset_parser ()
{
  if (!parser_)
    return;
  av_parser_close (parser_);
  parser_ = av_parser_init (id_);
}

void
EsDecoder::receive (DecodeOutput &out)
{
  if (!opened_)
    return;
  for (;;) {
    int r = avcodec_receive_frame (ctx_, frame_);
    if (r == AVERROR (EAGAIN) || r == AVERROR_EOF)
      return;
    if (r < 0) {
      out.errors++;
      errored_since_frame_ = true;
      return;
    }
    Decoded d;
    int64_t ts = frame_->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE)
      ts = frame_->pts;
    /* A picture of a replay that comes out late (frame threads): it was
     * shown before the stream paused. */
    if (ts != AV_NOPTS_VALUE ? ts <= skip_until_ : skip_untimed_ > 0) {
      if (ts == AV_NOPTS_VALUE)
        skip_untimed_--;
      av_frame_unref (frame_);
      continue;
    }
    d.has_pts = ts != AV_NOPTS_VALUE;
    d.pts_ms = d.has_pts ? ts : 0;
    d.corrupt = frame_->decode_error_flags != 0
                || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    if (d.corrupt)
      out.errors++;

    d.frame.reset (av_frame_alloc ());
    if (!d.frame) {
      av_frame_unref (frame_);
      out.errors++;
      return;
    }
    av_frame_move_ref (d.frame.get (), frame_);
    out.frame_ms = frame_ms ();
    bytes_without_frame_ = 0;
    errored_since_frame_ = false;
    out.frames.push_back (std::move (d));
  }
}

void
EsDecoder::send (AVPacket *pkt, DecodeOutput &out)
{
  if (pkt && ctx_->codec_type == AVMEDIA_TYPE_VIDEO) {
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (key) {
      /* A key frame needs nothing before it. */
      replay_.clear ();
      replay_bytes_ = 0;
      replay_ok_ = true;
      replay_due_ = false;
    }
    if (replay_due_)
      replay ();
    keep_for_replay (pkt);
  }
  fed_ = fed_ || pkt != nullptr;
  submit (pkt, out);
}

void
EsDecoder::keep_for_replay (const AVPacket *pkt)
{
  if (!replay_ok_)
    return;
  replay_bytes_ += size_t (pkt->size);
  if (replay_bytes_ > kMaxReplayBytes) {
    /* No key frame for too long: a stream that pauses is not replayed. */
    replay_.clear ();
    replay_bytes_ = 0;
    replay_ok_ = false;
    return;
  }
  Kept k;
  k.bytes.assign (pkt->data, pkt->data + pkt->size);
  k.pts = pkt->pts;
  k.dts = pkt->dts;
  k.flags = pkt->flags;
  replay_.push_back (std::move (k));
}

void
EsDecoder::replay ()
{
  replay_due_ = false;
  DecodeOutput shown; /* pictures shown already: dropped */
  AVPacket *pkt = av_packet_alloc ();
  if (!pkt)
    return;
  for (Kept &k : replay_) {
    pkt->data = k.bytes.data ();
    pkt->size = int (k.bytes.size ());
    pkt->pts = k.pts;
    pkt->dts = k.dts;
    pkt->flags = k.flags;
    submit (pkt, shown);
    if (k.pts != AV_NOPTS_VALUE)
      skip_until_ = std::max (skip_until_, k.pts);
    else
      skip_untimed_++;
  }
  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free (&pkt);
}

void
EsDecoder::submit (AVPacket *pkt, DecodeOutput &out)
{
  if (!open ()) {
    out.errors++;
    errored_since_frame_ = true;
    return;
  }
  int r = avcodec_send_packet (ctx_, pkt);
  if (r == AVERROR (EAGAIN)) {
    receive (out);
    r = avcodec_send_packet (ctx_, pkt);
  }
  if (r < 0 && r != AVERROR_EOF) {
    out.errors++;
    errored_since_frame_ = true;
  }
  receive (out);
}

void
EsDecoder::decode_packet (AVPacket *pkt, DecodeOutput &out)
{
  bytes_without_frame_ += pkt->size;
  send (pkt, out);
}

void
EsDecoder::feed (const uint8_t *data, size_t size, bool has_pts, int64_t pts_ms,
    DecodeOutput &out)
{
  bytes_without_frame_ += size;
  if (!parser_) {
    /* No parser for this codec: each payload is taken as one packet. */
    av_packet_unref (pkt_);
    pkt_->data = const_cast<uint8_t *> (data);
    pkt_->size = int (std::min<size_t> (size, INT_MAX / 2));
    pkt_->pts = has_pts ? pts_ms : AV_NOPTS_VALUE;
    send (pkt_, out);
    pkt_->data = nullptr;
    pkt_->size = 0;
  } else {
    /* The time stamp goes with the payload's first byte; the parser hands
     * it to the frame that starts there. */
    int64_t pts = has_pts ? pts_ms : AV_NOPTS_VALUE;
    while (size > 0 && parser_) {
      uint8_t *frame_data = nullptr;
      int frame_size = 0;
      int chunk = int (std::min<size_t> (size, INT_MAX / 2));
      int used = av_parser_parse2 (parser_, ctx_, &frame_data, &frame_size,
          data, chunk, pts, AV_NOPTS_VALUE, 0);
      if (used < 0) {
        out.errors++;
        errored_since_frame_ = true;
        reset_parser ();
        break;
      }
      pts = AV_NOPTS_VALUE;
      data += used;
      size -= size_t (used);
      if (frame_size > 0) {
        send_parsed (frame_data, frame_size, out);
      } else if (used == 0) {
        break;
      }
    }
  }
  if (bytes_without_frame_ > kMaxBytesWithoutFrame) {
    out.errors++;
    reset_parser ();
    if (opened_)
      avcodec_flush_buffers (ctx_);
    bytes_without_frame_ = 0;
  }
}

void
EsDecoder::send_parsed (uint8_t *frame_data, int frame_size, DecodeOutput &out)
{
  av_packet_unref (pkt_);
  pkt_->data = frame_data;
  pkt_->size = frame_size;
  pkt_->pts = parser_->pts;
  pkt_->dts = parser_->dts;
  if (parser_->key_frame == 1)
    pkt_->flags |= AV_PKT_FLAG_KEY;
  send (pkt_, out);
  pkt_->data = nullptr;
  pkt_->size = 0;
}

void
EsDecoder::flush ()
{
  if (opened_)
    avcodec_flush_buffers (ctx_);
  reset_parser ();
  bytes_without_frame_ = 0;
  errored_since_frame_ = false;
  forget_replay ();
}

void
EsDecoder::drain_idle (DecodeOutput &out)
{
  std::vector<Kept> kept = std::move (replay_);
  const size_t kept_bytes = replay_bytes_;
  const bool ok = replay_ok_;
  drain (out);
  replay_ = std::move (kept);
  replay_bytes_ = kept_bytes;
  replay_ok_ = ok;
  replay_due_ = ok && !replay_.empty ();
}

void
EsDecoder::drain (DecodeOutput &out)
{
  if (parser_) {
    uint8_t *frame_data = nullptr;
    int frame_size = 0;
    av_parser_parse2 (parser_, ctx_, &frame_data, &frame_size, nullptr, 0,
        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (frame_size > 0)
      send_parsed (frame_data, frame_size, out);
  }
  if (opened_)
    send (nullptr, out);
  /* Bytes that ended without giving a frame, where the decoder had not
   * complained already: the stream's end was cut off or was not this
   * codec at all. */
  if (bytes_without_frame_ > 0 && !errored_since_frame_ && out.frames.empty ()
      && out.errors == 0)
    out.errors++;
  bytes_without_frame_ = 0;
  errored_since_frame_ = false;
  if (opened_)
    avcodec_flush_buffers (ctx_);
  reset_parser ();
  forget_replay ();
}

void
EsDecoder::forget_replay ()
{
  replay_.clear ();
  replay_bytes_ = 0;
  replay_ok_ = true;
  replay_due_ = false;
  fed_ = false;
  skip_until_ = INT64_MIN;
  skip_untimed_ = 0;
}

} // namespace detail
} // namespace qovasim

/* qovaes host player model: a whole MPEG transport stream, demultiplexed
 * and decoded with FFmpeg (TsDemuxer, decoder.h). */
#include "decoder.h"

#include "qovaplayer.h"

namespace qovasim {
namespace detail {

namespace {

/* Bytes the transport stream demuxer reads per call, and may read to find
 * its programme tables before the first packet. */
constexpr int kTsIoBuffer = 32768;
constexpr int64_t kTsProbeSize = 32768;

constexpr AVRational kMs = { 1, 1000 };

} // namespace

TsDemuxer::TsDemuxer (ReadFn read, bool low_latency)
    : read_ (std::move (read)), low_latency_ (low_latency)
{
  pkt_ = av_packet_alloc ();
}

TsDemuxer::~TsDemuxer ()
{
  if (fmt_)
    avformat_close_input (&fmt_);
  if (io_) {
    av_freep (&io_->buffer);
    avio_context_free (&io_);
  }
  av_packet_free (&pkt_);
}

int
TsDemuxer::read_packet (void *opaque, uint8_t *buf, int size)
{
  TsDemuxer *self = static_cast<TsDemuxer *> (opaque);
  int n = self->read_ (buf, size);
  if (n <= 0)
    return AVERROR_EOF;
  self->bytes_read_ += uint64_t (n);
  return n;
}

bool
TsDemuxer::open (DecodeOutput out[2])
{
  uint8_t *buf = static_cast<uint8_t *> (av_malloc (kTsIoBuffer));
  if (!buf)
    return false;
  io_ = avio_alloc_context (
      buf, kTsIoBuffer, 0, this, read_packet, nullptr, nullptr);
  if (!io_) {
    av_free (buf);
    return false;
  }
  fmt_ = avformat_alloc_context ();
  if (!fmt_)
    return false;
  fmt_->pb = io_;
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt_->probesize = kTsProbeSize;
  const AVInputFormat *ts = av_find_input_format ("mpegts");
  if (avformat_open_input (&fmt_, nullptr, ts, nullptr) < 0) {
    /* avformat_open_input freed the context. */
    fmt_ = nullptr;
    out[QOVAESPLAYER_STREAM_VIDEO].errors++;
    return false;
  }
  opened_ = true;
  return true;
}

EsDecoder *
TsDemuxer::decoder_for (int index)
{
  if (index < 0 || unsigned (index) >= fmt_->nb_streams)
    return nullptr;
  AVStream *st = fmt_->streams[index];
  int kind;
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      kind = QOVAESPLAYER_STREAM_VIDEO;
      break;
    case AVMEDIA_TYPE_AUDIO:
      kind = QOVAESPLAYER_STREAM_AUDIO;
      break;
    default:
      return nullptr;
  }
  if (stream_of_kind_[kind] < 0) {
    /* The first stream of each kind is the one shown or heard. */
    stream_of_kind_[kind] = index;
    decoders_[kind] = EsDecoder::create (
        st->codecpar->codec_id, false, low_latency_, st->codecpar);
  }
  if (stream_of_kind_[kind] != index)
    return nullptr;
  return decoders_[kind].get ();
}

void
TsDemuxer::drain (DecodeOutput out[2])
{
  for (int k = 0; k < 2; k++)
    if (decoders_[k])
      decoders_[k]->drain (out[k]);
}

bool
TsDemuxer::step (DecodeOutput out[2])
{
  if (ended_)
    return false;
  if (!opened_ && !open (out)) {
    ended_ = true;
    return false;
  }
  int r = av_read_frame (fmt_, pkt_);
  if (r < 0) {
    /* A read error, or a whole stream in which no packet of a stream
     * the model decodes was found. */
    if (r != AVERROR_EOF || (packets_ == 0 && bytes_read_ > 0))
      out[QOVAESPLAYER_STREAM_VIDEO].errors++;
    drain (out);
    ended_ = true;
    return false;
  }
  EsDecoder *d = decoder_for (pkt_->stream_index);
  if (d) {
    packets_++;
    AVRational tb = fmt_->streams[pkt_->stream_index]->time_base;
    if (pkt_->pts != AV_NOPTS_VALUE)
      pkt_->pts = av_rescale_q (pkt_->pts, tb, kMs);
    if (pkt_->dts != AV_NOPTS_VALUE)
      pkt_->dts = av_rescale_q (pkt_->dts, tb, kMs);
    pkt_->duration = av_rescale_q (pkt_->duration, tb, kMs);
    d->decode_packet (pkt_,
        out[d->type () == AVMEDIA_TYPE_VIDEO ? QOVAESPLAYER_STREAM_VIDEO
                                             : QOVAESPLAYER_STREAM_AUDIO]);
  }
  av_packet_unref (pkt_);
  return true;
}

} // namespace detail
} // namespace qovasim

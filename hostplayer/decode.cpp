/* qovaes host player model: a stream unit's decoder thread (stream.h).
 *
 * The decoder thread takes payloads off the unit's payload queue while its
 * frame queue has room, decodes them, and times each frame for the
 * presenter.  A transport stream is demultiplexed here too: its
 * pictures stay with the video unit, its sound goes to the audio unit.
 */
#include "stream.h"

#include <cmath>
#include <cstring>

#include "clock.h"
#include "decoder.h"
#include "session.h"

namespace qovasim {
namespace detail {

namespace {

/* Sound from a transport stream waits beside its pictures. */
constexpr size_t kTsAudioLookahead = 64;

/* No payload for this long while playing: the decoder hands out the
 * pictures it holds (longer than any gap between pictures of a stream
 * that plays on). */
constexpr auto kIdleDrain = std::chrono::milliseconds (500);

/* A picture's duration when neither the codec nor the time stamps tell. */
constexpr double kDefaultFrameMs = 40;

} // namespace

bool
StreamUnit::deliver_locked (DecodeOutput &out, bool ts_time, uint64_t serial)
{
  const bool sound = kind_ == QOVAESPLAYER_STREAM_AUDIO;
  bool started = false;
  /* A picture for the lookahead: the clock may have waited for it. */
  auto add = [&] (Frame &f) {
    if (!sound)
      started = sh_.clock.picture_decoded (f) || started;
    frames_.push (std::move (f));
  };
  const uint64_t current = payloads_.serial ();
  counters_.decode_errors += out.errors;
  sh_.session.decode_errors (out.errors);
  for (Decoded &d : out.frames) {
    counters_.frames_decoded++;
    if (serial != current) {
      /* Decoded from a stretch that a discontinuity ended. */
      counters_.frames_dropped++;
      continue;
    }
    Frame f;
    f.serial = serial;
    double step = 0;
    if (sound) {
      counters_.samples_decoded += uint64_t (d.frame->nb_samples);
      if (d.frame->sample_rate > 0)
        step = d.frame->nb_samples * 1000.0 / d.frame->sample_rate;
    } else if (d.frame->pkt_duration > 0) {
      step = double (d.frame->pkt_duration);
    } else if (out.frame_ms > 0) {
      step = out.frame_ms;
    }

    double t;
    if (d.has_pts) {
      t = double (d.pts_ms);
    } else if (have_next_) {
      /* Untimed: one frame after the one before it. */
      t = next_ms_;
    } else {
      uint32_t now = 0;
      if (ts_time || !sh_.clock.pts_now (now)) {
        /* Nothing to go by: due at once. */
        f.frame = std::move (d.frame);
        add (f);
        continue;
      }
      t = double (now);
    }
    if (!sound) {
      /* The spacing timed pictures show, per picture between them. */
      if (d.has_pts) {
        if (have_timed_ && since_timed_ > 0 && t > last_timed_ms_)
          timed_step_ms_ = (t - last_timed_ms_) / since_timed_;
        have_timed_ = true;
        last_timed_ms_ = t;
        since_timed_ = 0;
      }
      since_timed_++;
      if (step <= 0)
        step = timed_step_ms_;
    }
    if (step <= 0)
      step = have_next_ && t > prev_ms_ ? t - prev_ms_ : last_step_ms_;
    if (step <= 0 && !sound)
      step = kDefaultFrameMs;
    have_next_ = true;
    prev_ms_ = t;
    next_ms_ = t + step;
    last_step_ms_ = step;
    if (ts_time) {
      f.time = Frame::Time::Stream;
      f.stream_ms = sh_.clock.ts_stream_ms (int64_t (std::llround (t)));
    } else {
      f.time = Frame::Time::Payload;
      f.pts = uint32_t (int64_t (std::llround (t)));
    }
    f.frame = std::move (d.frame);
    add (f);
  }
  /* An undecoded unit's presenter waits on its payloads: a transport
   * stream's sound comes to it decoded all the same. */
  if (!decoding_ && !out.frames.empty ())
    payloads_.wake ();
  drained_cv_.notify_all ();
  return started;
}

int
StreamUnit::read_ts (uint64_t gen, uint64_t epoch, uint64_t serial,
    Payload &partial, size_t &offset, uint8_t *buf, int size)
{
  for (;;) {
    if (offset < partial.size) {
      size_t n = std::min (partial.size - offset, size_t (size));
      std::memcpy (buf, partial.bytes.get () + offset, n);
      offset += n;
      return int (n);
    }
    const uint64_t events = payloads_.events ();
    {
      std::lock_guard<std::mutex> lk (mu_);
      /* A discontinuity ends this demuxer's stream: a new one takes the
       * new stretch. */
      if (gen_ != gen || epoch_ != epoch || payloads_.serial () != serial)
        return 0;
      if (payloads_.take (partial, PayloadQueue::Use::Decoded)) {
        offset = 0;
        if (sh_.faults.take_decode_failure ()) {
          counters_.decode_errors++;
          sh_.session.decode_errors (1);
          offset = partial.size;
        } else if (partial.size == 0) {
          counters_.decode_errors++;
          sh_.session.decode_errors (1);
        }
        continue;
      }
      if (drain_)
        return 0;
      /* Waiting for bytes is idle time: wait_idle may return. */
      busy_ = false;
      drained_cv_.notify_all ();
    }
    payloads_.wait (events);
    std::lock_guard<std::mutex> lk (mu_);
    busy_ = true;
  }
}

void
StreamUnit::decoder_thread (uint64_t gen)
{
  mark_model_thread ();
  std::unique_ptr<EsDecoder> dec;
  std::unique_ptr<TsDemuxer> ts;
  uint64_t epoch = 0;
  uint64_t serial = 0; /* the stretch the decoder holds */
  bool built = false;
  Payload partial; /* transport stream bytes not read yet */
  size_t offset = 0;
  StreamUnit &audio = *sh_.units[QOVAESPLAYER_STREAM_AUDIO];
  const bool video = kind_ == QOVAESPLAYER_STREAM_VIDEO;

  for (;;) {
    /* The queues' events first, then what to wait for (queues.h). */
    const uint64_t payload_events = payloads_.events ();
    const uint64_t frame_events = frames_.events ();
    std::unique_lock<std::mutex> lk (mu_);
    if (gen_ != gen)
      break;
    if (!built || epoch != epoch_) {
      /* Decoding starts afresh: a decoder for the epoch's codec. */
      epoch = epoch_;
      serial = payloads_.serial ();
      built = true;
      bool decoding = decoding_;
      int32_t codec = codec_;
      /* The real clock wants pictures in time, the free one as fast as
       * they come. */
      const bool low_latency = !cfg_.free_clock;
      lk.unlock ();
      dec.reset ();
      ts.reset ();
      partial = Payload ();
      offset = 0;
      if (decoding && video && codec == E_QOVAESPLAYER_VIDEO_MPEGTS) {
        ts.reset (new TsDemuxer (
            [this, gen, epoch, serial, &partial, &offset] (
                uint8_t *buf, int size) {
              return read_ts (gen, epoch, serial, partial, offset, buf, size);
            },
            low_latency));
      } else if (decoding) {
        dec = EsDecoder::create (
            video ? video_codec_id (codec) : audio_codec_id (codec), true,
            low_latency);
      }
      lk.lock ();
      if (epoch == epoch_ && decoding && !dec && !ts) {
        /* libavcodec refused the codec after all: play out undecoded, and
         * the clock waits for no picture. */
        decoding_ = false;
        wake ();
        if (video) {
          sh_.clock.set_picture_wait (false);
          wake_others ();
        }
      }
      continue;
    }
    if (!decoding_ || (!dec && !ts)) {
      if (drain_) {
        drain_ = false;
        drained_cv_.notify_all ();
      }
      lk.unlock ();
      payloads_.wait (payload_events);
      continue;
    }

    DecodeOutput out;
    bool started = false;
    if (ts) {
      if (serial != payloads_.serial ()) {
        built = false;
        continue;
      }
      if (!frames_.has_room ()) {
        lk.unlock ();
        frames_.wait (frame_events);
        continue;
      }
      /* The audio unit's lock is never taken under this one. */
      lk.unlock ();
      const bool audio_full = audio.lookahead_size () >= kTsAudioLookahead;
      const uint64_t audio_epoch = audio.epoch ();
      /* While the clock waits for the first picture, the sound before it
       * waits in the lookahead, however much there is. */
      if (audio_full && !sh_.clock.awaiting_picture ()) {
        frames_.wait (frame_events, std::chrono::milliseconds (10));
        continue;
      }
      lk.lock ();
      busy_ = true;
      lk.unlock ();
      DecodeOutput both[2];
      bool more = ts->step (both);
      audio.deliver_ts_sound (both[QOVAESPLAYER_STREAM_AUDIO], audio_epoch);
      lk.lock ();
      busy_ = false;
      if (epoch == epoch_) {
        started
            = deliver_locked (both[QOVAESPLAYER_STREAM_VIDEO], true, serial);
        if (!more) {
          /* The stream ended (drained, or not a transport stream): a new
           * demuxer takes whatever comes next. */
          drain_ = false;
          built = false;
        }
      }
    } else if (payloads_.empty ()) {
      const bool idle = !drain_;
      if (idle) {
        /* Playing in real time, the decoder holds its last few pictures
         * (frame threads, reordering) until more input comes: when none
         * has come for a while, they come out (the stream may resume). */
        const bool may_drain
            = video && dec->fed () && !cfg_.free_clock && sh_.clock.playing ();
        lk.unlock ();
        if (!may_drain) {
          payloads_.wait (payload_events);
          continue;
        }
        payloads_.wait (payload_events, kIdleDrain);
        lk.lock ();
        if (payloads_.events () != payload_events || gen_ != gen
            || epoch != epoch_)
          continue;
      }
      busy_ = true;
      lk.unlock ();
      if (idle)
        dec->drain_idle (out);
      else
        dec->drain (out);
      lk.lock ();
      busy_ = false;
      drain_ = false;
      started = epoch == epoch_ && deliver_locked (out, false, serial);
    } else {
      Payload p;
      if (!frames_.has_room ()) {
        lk.unlock ();
        frames_.wait (frame_events);
        continue;
      }
      if (!payloads_.take (p, PayloadQueue::Use::Decoded))
        continue;
      /* The first payload of a new stretch: what the decoder holds of the
       * old one goes (it keeps the codec and its codec data). */
      const bool flush = p.serial != serial;
      serial = p.serial;
      const bool fail = sh_.faults.take_decode_failure ();
      busy_ = true;
      lk.unlock ();
      if (flush)
        dec->flush ();
      if (fail || p.size == 0)
        out.errors++;
      else
        dec->feed (p.bytes.get (), p.size, p.pts != kUntimedPts, p.pts, out);
      lk.lock ();
      busy_ = false;
      started = epoch == epoch_ && deliver_locked (out, false, serial);
    }
    drained_cv_.notify_all ();
    if (started)
      wake_others ();
  }
}

} // namespace detail
} // namespace qovasim

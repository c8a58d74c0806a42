/* qovaes host player model: the sound device that plays the sound on the
 * model's clock (desktop.h). */
#include "desktop.h"
#include "desktop_sdl.h"

#if QOVASIM_HAVE_SDL

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace qovasim {
namespace detail {

namespace {

/* The device's own buffer, in sample frames: 5 ms at 48 kHz (a whole
 * number of milliseconds, which SDL's drivers that pace themselves by
 * sleeping, such as its disk driver, keep to). */
constexpr Uint16 kDeviceFrames = 240;
/* Sound kept queued ahead of the device whenever it runs dry, so that the
 * presenter's wake-ups may come a little late without a gap. */
constexpr int kCushionMs = 15;
/* Just before a block comes, the device holds the cushion (give or take
 * what its buffer takes at once).  Holding this much more, the device has
 * fallen behind the model's clock (its own clock runs slow): the excess is
 * dropped from the next block, so the latency stays put. */
constexpr int kDriftMs = 10;
/* A block whose time stamp is this far from where the last one ended
 * starts a new stretch (a seek): what the device holds is dropped. */
constexpr int64_t kJumpMs = 500;

} // namespace

struct SoundDevice::Impl
{
  std::mutex mu;
  bool tried = false;
  SDL_AudioDeviceID dev = 0;
  SDL_AudioSpec spec{};
  int frame_bytes = 0;
  SwrContext *swr = nullptr;
  int in_format = -1, in_rate = 0, in_channels = 0;
  std::vector<uint8_t> buf;
  bool have_next = false;
  int64_t next_pts_ms = 0;
  bool fresh = true; /* the next block starts a stretch */

  ~Impl ()
  {
    if (dev)
      SDL_CloseAudioDevice (dev);
    swr_free (&swr);
  }
  uint32_t bytes_for_ms (int ms) const
  {
    return uint32_t (uint64_t (spec.freq) * ms / 1000) * frame_bytes;
  }
};

SoundDevice::SoundDevice () : impl_ (new Impl ()) {}
SoundDevice::~SoundDevice () = default;

bool
SoundDevice::open ()
{
  std::lock_guard<std::mutex> lk (impl_->mu);
  Impl &d = *impl_;
  if (d.tried)
    return d.dev != 0;
  d.tried = true;
  if (!sdl_init (SDL_INIT_AUDIO)) {
    std::fprintf (stderr,
        "qovaplayer: no sound device (%s); playing on without sound\n",
        SDL_GetError ());
    return false;
  }
  SDL_AudioSpec want;
  SDL_zero (want);
  want.freq = 48000;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = kDeviceFrames;
  want.callback = nullptr; /* queued with SDL_QueueAudio */
  d.dev = SDL_OpenAudioDevice (nullptr, 0, &want, &d.spec, 0);
  if (d.dev == 0) {
    std::fprintf (stderr,
        "qovaplayer: no sound device (%s); playing on without sound\n",
        SDL_GetError ());
    return false;
  }
  d.frame_bytes = d.spec.channels * 2;
  SDL_PauseAudioDevice (d.dev, 0);
  return true;
}

void
SoundDevice::silence ()
{
  std::lock_guard<std::mutex> lk (impl_->mu);
  Impl &d = *impl_;
  if (!d.dev)
    return;
  SDL_ClearQueuedAudio (d.dev);
  d.fresh = true;
  d.have_next = false;
  std::lock_guard<std::mutex> tlk (timing_mu);
  timing.flushes++;
}

void
SoundDevice::play (const AVFrame *sound)
{
  const Clock::time_point presented = Clock::now ();
  std::lock_guard<std::mutex> lk (impl_->mu);
  Impl &d = *impl_;
  if (!d.dev || sound->nb_samples <= 0 || sound->sample_rate <= 0
      || sound->ch_layout.nb_channels <= 0)
    return;

  /* A jump in time (a seek the stream carries, or a new stream): the old
   * stretch's sound still queued is not heard. */
  if (sound->pts != AV_NOPTS_VALUE) {
    int64_t pts = sound->pts;
    if (d.have_next
        && (pts > d.next_pts_ms + kJumpMs || pts < d.next_pts_ms - kJumpMs)) {
      SDL_ClearQueuedAudio (d.dev);
      d.fresh = true;
      std::lock_guard<std::mutex> tlk (timing_mu);
      timing.flushes++;
    }
    d.have_next = true;
    d.next_pts_ms
        = pts + int64_t (sound->nb_samples) * 1000 / sound->sample_rate;
  }

  if (!d.swr || sound->format != d.in_format || sound->sample_rate != d.in_rate
      || sound->ch_layout.nb_channels != d.in_channels) {
    swr_free (&d.swr);
    AVChannelLayout out_layout;
    av_channel_layout_default (&out_layout, d.spec.channels);
    if (swr_alloc_set_opts2 (&d.swr, &out_layout, AV_SAMPLE_FMT_S16,
            d.spec.freq, const_cast<AVChannelLayout *> (&sound->ch_layout),
            AVSampleFormat (sound->format), sound->sample_rate, 0, nullptr)
            < 0
        || swr_init (d.swr) < 0) {
      swr_free (&d.swr);
      d.in_format = -1;
      return;
    }
    d.in_format = sound->format;
    d.in_rate = sound->sample_rate;
    d.in_channels = sound->ch_layout.nb_channels;
  }
  int room = swr_get_out_samples (d.swr, sound->nb_samples);
  if (room <= 0)
    return;
  d.buf.resize (size_t (room) * d.frame_bytes);
  uint8_t *out[1] = { d.buf.data () };
  int n = swr_convert (d.swr, out, room,
      const_cast<const uint8_t **> (sound->extended_data), sound->nb_samples);
  if (n <= 0)
    return;
  uint32_t bytes = uint32_t (n) * d.frame_bytes;
  const uint8_t *data = d.buf.data ();

  uint32_t queued = SDL_GetQueuedAudioSize (d.dev);
  const uint32_t cushion = d.bytes_for_ms (kCushionMs);
  uint64_t dropped = 0;
  if (queued == 0) {
    /* Run dry (a start, or the presenter came late): a cushion of silence
     * first, so that the next block arrives before this one is out. */
    std::vector<uint8_t> zeros (cushion, 0);
    SDL_QueueAudio (d.dev, zeros.data (), cushion);
    queued = cushion;
  } else if (queued > cushion + d.bytes_for_ms (kDriftMs)) {
    /* The device's clock runs slower than the model's: the latency is
     * kept bounded by not playing the excess. */
    uint32_t excess = std::min (queued - cushion, bytes);
    excess -= excess % d.frame_bytes;
    data += excess;
    bytes -= excess;
    queued -= excess;
    dropped = excess / d.frame_bytes;
  }
  if (bytes > 0)
    SDL_QueueAudio (d.dev, data, bytes);

  /* Heard after what was queued before it and the device's own buffer. */
  uint64_t lag = uint64_t (queued) / d.frame_bytes * 1000000 / d.spec.freq
                 + uint64_t (d.spec.samples) * 1000000 / d.spec.freq
                 + micros (Clock::now () - presented);
  std::lock_guard<std::mutex> tlk (timing_mu);
  if (d.fresh)
    timing.first_sound_lag_us = lag;
  d.fresh = false;
  timing.blocks_played++;
  timing.sound_lag_us_sum += lag;
  timing.sound_lag_us_max = std::max (timing.sound_lag_us_max, lag);
  timing.sound_lag_us_min = std::min (timing.sound_lag_us_min, lag);
  timing.samples_dropped += dropped;
}

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_HAVE_SDL */

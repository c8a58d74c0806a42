/* qovaes host player model: a stream unit's lifecycle, the payloads it
 * takes and the control functions (stream.h; its decoder thread is in
 * decode.cpp, its presenter thread in present.cpp).
 */
#include "stream.h"

#include <algorithm>
#include <cstring>

#include "clock.h"
#include "journal.h"
#include "output.h"
#include "session.h"

namespace qovasim {
namespace detail {

void
StreamUnit::configure (const StreamConfig &c)
{
  std::lock_guard<std::mutex> lk (mu_);
  cfg_ = c;
  payloads_.set_capacity (c.capacity);
  wake ();
}

void
StreamUnit::set_codec_value (int32_t codec)
{
  std::lock_guard<std::mutex> lk (mu_);
  counters_.codec = codec;
}

void
StreamUnit::wake ()
{
  payloads_.wake ();
  frames_.wake ();
}

void
StreamUnit::wake_others ()
{
  for (StreamUnit *u : sh_.units)
    if (u != this)
      u->wake ();
}

/* What is queued and decoded goes, each payload and frame counted. */
void
StreamUnit::drop_held_locked ()
{
  payloads_.drop_all ();
  counters_.frames_dropped += frames_.clear ();
  drained_cv_.notify_all ();
}

void
StreamUnit::new_epoch_locked ()
{
  ++epoch_;
  counters_.frames_dropped += frames_.clear ();
  payloads_.new_epoch ();
  drain_ = false;
  have_next_ = false;
  have_timed_ = false;
  wake ();
  drained_cv_.notify_all ();
}

void
StreamUnit::start ()
{
  std::lock_guard<std::mutex> lk (mu_);
  payloads_.start ();
  counters_.frames_dropped += frames_.clear ();
  running_ = true;
  uint64_t gen = ++gen_;
  media_item_ = false;
  decoding_ = false;
  codec_ = -1;
  new_epoch_locked ();
  threads_.emplace_back (&StreamUnit::decoder_thread, this, gen);
  threads_.emplace_back (&StreamUnit::presenter_thread, this, gen);
}

void
StreamUnit::end (std::vector<std::thread> &threads)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!running_)
    return;
  running_ = false;
  ++gen_;
  drop_held_locked ();
  new_epoch_locked ();
  for (std::thread &t : threads_)
    threads.push_back (std::move (t));
  threads_.clear ();
}

void
StreamUnit::restart ()
{
  std::lock_guard<std::mutex> lk (mu_);
  drop_held_locked ();
  new_epoch_locked ();
}

void
StreamUnit::open (int32_t codec, bool decoding, bool media_item)
{
  std::lock_guard<std::mutex> lk (mu_);
  media_item_ = media_item;
  codec_ = codec;
  decoding_ = decoding;
  new_epoch_locked ();
}

void
StreamUnit::forget ()
{
  std::lock_guard<std::mutex> lk (mu_);
  payloads_.forget ();
  frames_.clear ();
  counters_ = StreamCounters ();
  media_item_ = false;
  decoding_ = false;
  codec_ = -1;
  have_next_ = false;
  have_timed_ = false;
}

/* ---- the queue ---- */

void
StreamUnit::jump_locked (uint32_t pts)
{
  payloads_.new_stretch (pts);
  counters_.frames_dropped += frames_.clear ();
  have_next_ = false;
  have_timed_ = false;
  counters_.stretch_frames_presented = 0;
  counters_.stretch_frames_timed = 0;
  counters_.stretch_first_late_ms = 0;
  counters_.stretch_late_sum_ms = 0;
  counters_.stretch_late_max_ms = 0;
  drained_cv_.notify_all ();
}

int32_t
StreamUnit::push (const QOVAESPLAYER_DATA_INFO &info)
{
  const uint32_t size = info.u32Size;
  const uint32_t pts = info.u32Pts;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lk (mu_);
    if (!running_) {
      /* No player session (an audio-only pipeline never initialises the
       * player): the payload is taken and dropped. */
      payloads_.discard (size);
      sh_.dump.write (kind_, info.pData, size);
      return 1;
    }
    const bool refuse = sh_.faults.take_refusal ();
    if (!payloads_.admit (size, refuse))
      return 0;
    gen = gen_;
  }

  /* The copy is made without the unit's lock, so that its threads are not
   * held up by it.  Only this kind's streaming thread pushes here, so the
   * room found above is still there. */
  Payload p;
  p.pts = pts;
  p.size = size;
  p.bytes.reset (new uint8_t[size_t (size) + kPayloadPadding]);
  if (size)
    std::memcpy (p.bytes.get (), info.pData, size);
  std::memset (p.bytes.get () + size, 0, kPayloadPadding);

  bool rebased = false;
  {
    std::lock_guard<std::mutex> lk (mu_);
    if (gen != gen_) {
      /* Finalized meanwhile: taken, and dropped with the rest. */
      payloads_.discard (size);
      return 1;
    }
    if (pts != kUntimedPts) {
      if (payloads_.note_pts (pts)) {
        jump_locked (pts);
        rebased = sh_.clock.rebase (kind_, pts);
        wake ();
      }
      sh_.clock.offer_base (pts);
    }
    payloads_.put (std::move (p));
    sh_.dump.write (kind_, info.pData, size);
    /* The other kind's frames are due against the new base too. */
    if (rebased)
      wake_others ();
  }
  return 1;
}

/* ---- control ---- */

bool
StreamUnit::idle_locked ()
{
  return !busy_ && !presenting_ && payloads_.empty () && frames_.empty ();
}

bool
StreamUnit::idle ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return idle_locked ();
}

bool
StreamUnit::wait_idle (Clock::time_point deadline)
{
  std::unique_lock<std::mutex> lk (mu_);
  return drained_cv_.wait_until (
      lk, deadline, [this] { return idle_locked (); });
}

bool
StreamUnit::begin_stop_drain ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!decoding_ || !payloads_.empty () || drain_)
    return false;
  drain_ = true;
  wake ();
  return true;
}

void
StreamUnit::request_drain ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (decoding_)
    drain_ = true;
  wake ();
}

bool
StreamUnit::wait_drain_done (Clock::time_point deadline)
{
  std::unique_lock<std::mutex> lk (mu_);
  return drained_cv_.wait_until (lk, deadline, [this] {
    return !drain_ && !(decoding_ && (!payloads_.empty () || busy_));
  });
}

StreamCounters
StreamUnit::counters ()
{
  std::lock_guard<std::mutex> lk (mu_);
  StreamCounters c = counters_;
  payloads_.fill (c);
  return c;
}

uint64_t
StreamUnit::epoch ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return epoch_;
}

size_t
StreamUnit::lookahead_size ()
{
  return frames_.size ();
}

void
StreamUnit::deliver_ts_sound (DecodeOutput &out, uint64_t epoch)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (epoch == epoch_)
    deliver_locked (out, true, payloads_.serial ());
}

} // namespace detail
} // namespace qovasim

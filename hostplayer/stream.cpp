/* qovaes host player model: a stream unit's queue, lifecycle and
 * presentation (stream.h; its decoder thread is in decode.cpp).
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
  work_cv_.notify_all ();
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
  std::lock_guard<std::mutex> lk (mu_);
  work_cv_.notify_all ();
}

void
StreamUnit::wake_others ()
{
  for (StreamUnit *u : sh_.units)
    if (u != this)
      u->wake ();
}

void
StreamUnit::wake_others_unlocked (std::unique_lock<std::mutex> &lk)
{
  lk.unlock ();
  wake_others ();
  lk.lock ();
}

/* What is queued and decoded goes, each payload and frame counted. */
void
StreamUnit::drop_held_locked ()
{
  counters_.dropped += queue_.size ();
  counters_.dropped_bytes += counters_.queued_bytes;
  queue_.clear ();
  counters_.queued = 0;
  counters_.queued_bytes = 0;
  counters_.frames_dropped += lookahead_.size ();
  lookahead_.clear ();
  drained_cv_.notify_all ();
}

void
StreamUnit::new_epoch_locked ()
{
  ++epoch_;
  counters_.frames_dropped += lookahead_.size ();
  lookahead_.clear ();
  drain_ = false;
  have_next_ = false;
  have_timed_ = false;
  have_top_ = false;
  work_cv_.notify_all ();
  drained_cv_.notify_all ();
}

void
StreamUnit::start ()
{
  std::lock_guard<std::mutex> lk (mu_);
  drop_held_locked ();
  running_ = true;
  uint64_t gen = ++gen_;
  media_item_ = false;
  decoding_ = false;
  codec_ = -1;
  counters_.have_stretch = false;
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
  queue_.clear ();
  lookahead_.clear ();
  counters_ = StreamCounters ();
  media_item_ = false;
  decoding_ = false;
  codec_ = -1;
  have_top_ = false;
  have_next_ = false;
  have_timed_ = false;
}

/* ---- the queue ---- */

void
StreamUnit::jump_locked (uint32_t pts)
{
  counters_.discontinuities++;
  if (counters_.jumps.size () < kMaxJumps)
    counters_.jumps.push_back (Jump{ top_pts_, pts });
  drop_held_locked ();
  ++serial_;
  top_pts_ = pts;
  have_next_ = false;
  have_timed_ = false;
  counters_.have_stretch = true;
  counters_.stretch_first_pts = pts;
  counters_.stretch_frames_presented = 0;
  counters_.stretch_frames_timed = 0;
  counters_.stretch_first_late_ms = 0;
  counters_.stretch_late_sum_ms = 0;
  counters_.stretch_late_max_ms = 0;
  work_cv_.notify_all ();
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
      counters_.payloads++;
      counters_.bytes += size;
      counters_.discarded++;
      counters_.discarded_bytes += size;
      sh_.dump.write (kind_, info.pData, size);
      return 1;
    }
    /* A payload larger than the whole queue is taken when the queue is
     * empty, so that it is not refused for ever. */
    bool refused = sh_.faults.take_refusal ()
                   || (!queue_.empty ()
                       && counters_.queued_bytes + size > cfg_.capacity);
    if (refused) {
      counters_.refusals++;
      return 0;
    }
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
    counters_.payloads++;
    counters_.bytes += size;
    if (gen != gen_) {
      /* Finalized meanwhile: taken, and dropped with the rest. */
      counters_.discarded++;
      counters_.discarded_bytes += size;
      return 1;
    }
    if (pts != kUntimedPts) {
      if (!counters_.have_pts)
        counters_.first_pts = pts;
      counters_.have_pts = true;
      counters_.last_pts = pts;
      if (!counters_.have_stretch) {
        counters_.have_stretch = true;
        counters_.stretch_first_pts = pts;
      }
      if (!have_top_) {
        have_top_ = true;
        top_pts_ = pts;
      } else {
        int32_t step = static_cast<int32_t> (pts - top_pts_);
        if (step < -kJumpBackMs || step > kJumpForwardMs) {
          jump_locked (pts);
          rebased = sh_.clock.rebase (kind_, pts);
        } else if (step > 0) {
          top_pts_ = pts;
        }
      }
      sh_.clock.offer_base (pts);
    }
    p.serial = serial_;
    const bool was_empty = queue_.empty ();
    queue_.push_back (std::move (p));
    counters_.queued++;
    counters_.queued_bytes += size;
    counters_.queue_high_water
        = std::max (counters_.queue_high_water, counters_.queued_bytes);
    sh_.dump.write (kind_, info.pData, size);
    /* The unit's threads wait for a payload only when the queue is empty:
     * waking them for every payload would only make them contend. */
    if (was_empty)
      work_cv_.notify_all ();
  }
  /* The other kind's frames are due against the new base too. */
  if (rebased)
    wake_others ();
  return 1;
}

/* ---- presentation ---- */

int64_t
StreamUnit::due_in_ms (const Frame &f)
{
  switch (f.time) {
    case Frame::Time::AtOnce:
      return 0;
    case Frame::Time::Payload:
      return sh_.clock.due_in_ms (f.pts);
    case Frame::Time::Stream:
      return sh_.clock.due_in_stream_ms (f.stream_ms);
  }
  return 0;
}

int64_t
StreamUnit::stream_ms (const Frame &f)
{
  switch (f.time) {
    case Frame::Time::Stream:
      return f.stream_ms;
    case Frame::Time::Payload:
      return sh_.clock.stream_ms (f.pts);
    case Frame::Time::AtOnce:
      break;
  }
  return int64_t (sh_.clock.now_ms ());
}

/* How far behind its time a frame due at stream time at_ms is presented
 * now. */
void
StreamUnit::count_lateness_locked (int64_t at_ms)
{
  int64_t late = int64_t (sh_.clock.now_ms ()) - std::max<int64_t> (at_ms, 0);
  StreamCounters &c = counters_;
  if (c.stretch_frames_timed == 0) {
    c.stretch_first_late_ms = late;
    c.stretch_late_max_ms = late;
  }
  c.stretch_frames_timed++;
  c.stretch_late_sum_ms += late;
  c.stretch_late_max_ms = std::max (c.stretch_late_max_ms, late);
}

void
StreamUnit::presenter_thread (uint64_t gen)
{
  mark_model_thread ();
  const bool video = kind_ == QOVAESPLAYER_STREAM_VIDEO;
  std::unique_lock<std::mutex> lk (mu_);
  while (gen_ == gen) {
    const bool free = cfg_.free_clock;
    const bool playing = sh_.clock.playing ();

    if (!lookahead_.empty ()) {
      if (!free && !playing) {
        work_cv_.wait (lk);
        continue;
      }
      int64_t wait = free ? 0 : due_in_ms (lookahead_.front ());
      if (wait > 0) {
        work_cv_.wait_for (lk, std::chrono::milliseconds (wait));
        continue;
      }
      Frame f = std::move (lookahead_.front ());
      lookahead_.pop_front ();
      counters_.frames_presented++;
      counters_.stretch_frames_presented++;
      const bool new_stretch = f.serial != presented_serial_;
      presented_serial_ = f.serial;
      int64_t at_ms = stream_ms (f);
      if (!free && playing && f.time != Frame::Time::AtOnce)
        count_lateness_locked (at_ms);
      if (video && playing)
        sh_.session.first_picture ();
      /* The decoder may take the next payload now. */
      work_cv_.notify_all ();
      /* Screen and sound outside the unit's lock: the streaming thread
       * goes on pushing meanwhile.  presenting_ keeps wait_idle from
       * returning before the picture is on the screen. */
      presenting_ = true;
      lk.unlock ();
      if (video)
        sh_.screen.present (f.frame.get (), at_ms, new_stretch);
      else
        sh_.wav.write (f.frame.get ());
      f.frame.reset ();
      lk.lock ();
      presenting_ = false;
      drained_cv_.notify_all ();
      continue;
    }

    if (!decoding_ && !queue_.empty ()) {
      /* Before the media item the decoders do not exist yet: what comes
       * early (the sound, while the video element still waits for it)
       * waits for them, as in the hardware's ES buffer. */
      if (cfg_.decode && !media_item_) {
        work_cv_.wait (lk);
        continue;
      }
      /* Undecoded: the payload itself comes due by its time stamp. */
      if (!free) {
        if (!playing) {
          work_cv_.wait (lk);
          continue;
        }
        int64_t wait = sh_.clock.due_in_ms (queue_.front ().pts);
        if (wait > 0) {
          work_cv_.wait_for (lk, std::chrono::milliseconds (wait));
          continue;
        }
      }
      const size_t size = queue_.front ().size;
      queue_.pop_front ();
      counters_.queued--;
      counters_.queued_bytes -= size;
      counters_.undecoded++;
      counters_.undecoded_bytes += size;
      if (video && playing)
        sh_.session.first_picture ();
      drained_cv_.notify_all ();
      continue;
    }
    work_cv_.wait (lk);
  }
}

/* ---- control ---- */

bool
StreamUnit::idle_locked () const
{
  return queue_.empty () && lookahead_.empty () && !busy_ && !presenting_;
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
  if (!decoding_ || !queue_.empty () || drain_)
    return false;
  drain_ = true;
  work_cv_.notify_all ();
  return true;
}

void
StreamUnit::request_drain ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (decoding_)
    drain_ = true;
  work_cv_.notify_all ();
}

bool
StreamUnit::wait_drain_done (Clock::time_point deadline)
{
  std::unique_lock<std::mutex> lk (mu_);
  return drained_cv_.wait_until (lk, deadline, [this] {
    return !drain_ && !(decoding_ && (!queue_.empty () || busy_));
  });
}

StreamCounters
StreamUnit::counters ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return counters_;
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
  std::lock_guard<std::mutex> lk (mu_);
  return lookahead_.size ();
}

void
StreamUnit::deliver_ts_sound (DecodeOutput &out, uint64_t epoch)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (epoch == epoch_)
    deliver_locked (out, true, serial_);
}

} // namespace detail
} // namespace qovasim

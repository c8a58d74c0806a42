/* qovaes host player model: a stream unit's two queues (queues.h). */
#include "queues.h"

#include <algorithm>

namespace qovasim {
namespace detail {

namespace {

/* Waits on cv until events differs from seen (or the timeout passes),
 * counted as a waiter so that the queue notifies only when someone waits. */
void
wait_event (std::unique_lock<std::mutex> &lk, std::condition_variable &cv,
    unsigned &waiters, const uint64_t &events, uint64_t seen,
    Clock::duration timeout)
{
  // The count changes only with lk held, so a notifier holding the same mutex can skip notify_all
  // when it reads zero without missing a sleeper.
  waiters++;
  auto changed = [&] { return events != seen; };
  // A zero timeout waits without limit. Both forms test the predicate before sleeping and again
  // after a spurious wake-up.
  if (timeout > Clock::duration::zero ())
    cv.wait_for (lk, timeout, changed);
  else
    cv.wait (lk, changed);
  waiters--;
}

} // namespace

/* ---- PayloadQueue ---- */

void
PayloadQueue::set_capacity (uint64_t bytes)
{
  std::lock_guard<std::mutex> lk (mu_);
  capacity_ = bytes;
}

bool
PayloadQueue::admit (uint32_t size, bool refuse_anyway)
{
  std::lock_guard<std::mutex> lk (mu_);
  // With a capacity of 100 and 80 bytes queued, 20 more fit and 21 are refused. Nothing is
  // reserved here: the bytes count only once put () runs.
  if (refuse_anyway
      || (!queue_.empty () && c_.queued_bytes + size > capacity_)) {
    c_.refusals++;
    return false;
  }
  return true;
}

void
PayloadQueue::discard (uint32_t size)
{
  std::lock_guard<std::mutex> lk (mu_);
  // Both the total and the discarded counters rise, which keeps the sum in StreamCounters balanced
  // although the payload is never queued.
  c_.payloads++;
  c_.bytes += size;
  c_.discarded++;
  c_.discarded_bytes += size;
}

bool
PayloadQueue::note_pts (uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!c_.have_pts)
    c_.first_pts = pts;
  c_.have_pts = true;
  c_.last_pts = pts;
  // new_epoch () leaves have_stretch set, so the stretch keeps its first time stamp when only the
  // top is forgotten.
  if (!c_.have_stretch) {
    c_.have_stretch = true;
    c_.stretch_first_pts = pts;
  }
  if (!have_top_) {
    have_top_ = true;
    top_pts_ = pts;
    return false;
  }
  // The difference is taken modulo 2^32 and read as signed, so a wrap is a small step: from
  // 0xFFFFFFFB to 5 gives 10.
  int32_t step = static_cast<int32_t> (pts - top_pts_);
  // The top stays as it was on a jump, because new_stretch () still records it as the jump's
  // origin.
  if (step < -kJumpBackMs || step > kJumpForwardMs)
    return true;
  // The top only moves forward: for 100, 180, 140, with steps inside the limits, it stays at 180.
  if (step > 0)
    top_pts_ = pts;
  return false;
}

void
PayloadQueue::new_stretch (uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  c_.discontinuities++;
  // This must precede the change of top_pts_ below. Past kMaxJumps only the counter goes on.
  if (c_.jumps.size () < kMaxJumps)
    c_.jumps.push_back (Jump{ top_pts_, pts });
  drop_locked ();
  ++serial_;
  have_top_ = true;
  top_pts_ = pts;
  c_.have_stretch = true;
  c_.stretch_first_pts = pts;
}

void
PayloadQueue::put (Payload &&p)
{
  std::lock_guard<std::mutex> lk (mu_);
  const uint64_t size = p.size;
  c_.payloads++;
  c_.bytes += size;
  // Stamped under the lock that new_stretch () raises the serial under, so the serial always
  // matches the stretch the payload is queued in.
  p.serial = serial_;
  queue_.push_back (std::move (p));
  c_.queued++;
  c_.queued_bytes += size;
  c_.queue_high_water = std::max (c_.queue_high_water, c_.queued_bytes);
  ++events_;
  if (waiters_)
    cv_.notify_all ();
}

bool
PayloadQueue::take (Payload &p, Use use)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (queue_.empty ())
    return false;
  p = std::move (queue_.front ());
  queue_.pop_front ();
  // No event is raised here, so a payload leaving does not end a wait () on this queue.
  c_.queued--;
  c_.queued_bytes -= p.size;
  if (use == Use::Decoded) {
    c_.decoded++;
    c_.decoded_bytes += p.size;
  } else {
    c_.undecoded++;
    c_.undecoded_bytes += p.size;
  }
  return true;
}

void
PayloadQueue::drop_locked ()
{
  // The totals must be added before the queue and its byte count are cleared.
  c_.dropped += queue_.size ();
  c_.dropped_bytes += c_.queued_bytes;
  queue_.clear ();
  c_.queued = 0;
  c_.queued_bytes = 0;
}

void
PayloadQueue::drop_all ()
{
  std::lock_guard<std::mutex> lk (mu_);
  drop_locked ();
}

void
PayloadQueue::new_epoch ()
{
  std::lock_guard<std::mutex> lk (mu_);
  // Queue, serial and counters stay; the next note_pts () returns false whatever its time stamp.
  have_top_ = false;
}

void
PayloadQueue::start ()
{
  std::lock_guard<std::mutex> lk (mu_);
  drop_locked ();
  c_.have_stretch = false;
  have_top_ = false;
}

void
PayloadQueue::forget ()
{
  std::lock_guard<std::mutex> lk (mu_);
  // Not counted as dropped, since the counters are zeroed too. serial_ and events_ keep counting.
  queue_.clear ();
  c_ = StreamCounters ();
  have_top_ = false;
}

bool
PayloadQueue::empty ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return queue_.empty ();
}

uint64_t
PayloadQueue::serial ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return serial_;
}

bool
PayloadQueue::front_pts (uint32_t &pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (queue_.empty ())
    return false;
  pts = queue_.front ().pts;
  return true;
}

uint64_t
PayloadQueue::events ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return events_;
}

void
PayloadQueue::wake ()
{
  std::lock_guard<std::mutex> lk (mu_);
  ++events_;
  if (waiters_)
    cv_.notify_all ();
}

void
PayloadQueue::wait (uint64_t seen, Clock::duration timeout)
{
  std::unique_lock<std::mutex> lk (mu_);
  wait_event (lk, cv_, waiters_, events_, seen, timeout);
}

void
PayloadQueue::fill (StreamCounters &c)
{
  std::lock_guard<std::mutex> lk (mu_);
  // Copied field by field: assigning c_ whole would overwrite the caller's frame counters with
  // unused defaults.
  c.payloads = c_.payloads;
  c.bytes = c_.bytes;
  c.refusals = c_.refusals;
  c.decoded = c_.decoded;
  c.decoded_bytes = c_.decoded_bytes;
  c.undecoded = c_.undecoded;
  c.undecoded_bytes = c_.undecoded_bytes;
  c.discarded = c_.discarded;
  c.discarded_bytes = c_.discarded_bytes;
  c.dropped = c_.dropped;
  c.dropped_bytes = c_.dropped_bytes;
  c.queued = c_.queued;
  c.queued_bytes = c_.queued_bytes;
  c.queue_high_water = c_.queue_high_water;
  c.have_pts = c_.have_pts;
  c.first_pts = c_.first_pts;
  c.last_pts = c_.last_pts;
  c.discontinuities = c_.discontinuities;
  c.jumps = c_.jumps;
  c.have_stretch = c_.have_stretch;
  c.stretch_first_pts = c_.stretch_first_pts;
}

/* ---- FrameQueue ---- */

bool
FrameQueue::has_room ()
{
  std::lock_guard<std::mutex> lk (mu_);
  // push () does not check the depth itself, so the caller has to ask here first.
  return frames_.size () < depth_;
}

void
FrameQueue::push (Frame &&f)
{
  std::lock_guard<std::mutex> lk (mu_);
  frames_.push_back (std::move (f));
  ++events_;
  if (waiters_)
    cv_.notify_all ();
}

bool
FrameQueue::front (Frame &time)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (frames_.empty ())
    return false;
  // Only the time fields and serial are copied; present_front () compares them with the front
  // again before it pops.
  const Frame &f = frames_.front ();
  time.time = f.time;
  time.pts = f.pts;
  time.stream_ms = f.stream_ms;
  time.serial = f.serial;
  return true;
}

bool
FrameQueue::pop (Frame &f)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (frames_.empty ())
    return false;
  f = std::move (frames_.front ());
  frames_.pop_front ();
  // Unlike PayloadQueue::take (), a removal is an event, as has_room () may now be true.
  ++events_;
  if (waiters_)
    cv_.notify_all ();
  return true;
}

size_t
FrameQueue::clear ()
{
  std::lock_guard<std::mutex> lk (mu_);
  size_t n = frames_.size ();
  frames_.clear ();
  ++events_;
  if (waiters_)
    cv_.notify_all ();
  return n;
}

size_t
FrameQueue::size ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return frames_.size ();
}

uint64_t
FrameQueue::events ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return events_;
}

void
FrameQueue::wake ()
{
  std::lock_guard<std::mutex> lk (mu_);
  ++events_;
  if (waiters_)
    cv_.notify_all ();
}

void
FrameQueue::wait (uint64_t seen, Clock::duration timeout)
{
  std::unique_lock<std::mutex> lk (mu_);
  // A timeout is not reported, so the caller has to look at the queue again.
  wait_event (lk, cv_, waiters_, events_, seen, timeout);
}

} // namespace detail
} // namespace qovasim

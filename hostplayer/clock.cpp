/* qovaes host player model: the clock (clock.h). */
#include "clock.h"

namespace qovasim {
namespace detail {

uint64_t
PlayClock::now_ms_locked (Clock::time_point now) const
{
  uint64_t ms = played_ms_;
  if (playing_)
    ms += uint64_t (std::chrono::duration_cast<std::chrono::milliseconds> (
        now - play_start_)
                        .count ());
  return ms;
}

void
PlayClock::restart_locked ()
{
  have_base_ = false;
  played_ms_ = 0;
  play_start_ = Clock::now ();
  have_ts_base_ = false;
}

void
PlayClock::play ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!playing_) {
    playing_ = true;
    play_start_ = Clock::now ();
  }
}

void
PlayClock::pause ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (playing_) {
    played_ms_ = now_ms_locked (Clock::now ());
    playing_ = false;
  }
}

void
PlayClock::restart ()
{
  std::lock_guard<std::mutex> lk (mu_);
  restart_locked ();
}

void
PlayClock::stop ()
{
  std::lock_guard<std::mutex> lk (mu_);
  playing_ = false;
  restart_locked ();
}

bool
PlayClock::playing ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return playing_;
}

uint64_t
PlayClock::now_ms ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return now_ms_locked (Clock::now ());
}

bool
PlayClock::has_base ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return have_base_;
}

void
PlayClock::offer_base (uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!have_base_) {
    have_base_ = true;
    base_pts_ = pts;
  }
}

bool
PlayClock::rebase (uint32_t kind, uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  auto now = Clock::now ();
  if (have_base_ && serial_ > followed_[kind & 1]) {
    int64_t off = int64_t (static_cast<int32_t> (pts - base_pts_))
                  - int64_t (now_ms_locked (now));
    if (off > -kJumpBackMs && off < kJumpForwardMs) {
      followed_[kind & 1] = serial_;
      return false;
    }
  }
  have_base_ = true;
  base_pts_ = pts;
  played_ms_ = 0;
  play_start_ = now;
  /* A transport stream's demuxer starts afresh too: its next time is the
   * new stream time 0. */
  have_ts_base_ = false;
  followed_[kind & 1] = ++serial_;
  return true;
}

int64_t
PlayClock::due_in_ms (uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (pts == kUntimedPts || !have_base_)
    return 0;
  /* Time stamps are the low 32 bits of milliseconds: the difference is
   * taken modulo 2^32, so a stream may wrap.  One a little before the base
   * (reordered pictures) is due at once. */
  int64_t offset = static_cast<int32_t> (pts - base_pts_);
  return offset - int64_t (now_ms_locked (Clock::now ()));
}

int64_t
PlayClock::stream_ms (uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (have_base_ && pts != kUntimedPts)
    return static_cast<int32_t> (pts - base_pts_);
  return int64_t (now_ms_locked (Clock::now ()));
}

bool
PlayClock::pts_now (uint32_t &pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!have_base_)
    return false;
  pts = base_pts_ + uint32_t (now_ms_locked (Clock::now ()));
  return true;
}

int64_t
PlayClock::ts_stream_ms (int64_t ts_ms)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!have_ts_base_) {
    have_ts_base_ = true;
    ts_base_ms_ = ts_ms;
  }
  return ts_ms - ts_base_ms_;
}

} // namespace detail
} // namespace qovasim

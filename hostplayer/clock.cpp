/* qovaes host player model: the clock (clock.h). */
#include "clock.h"

#include <algorithm>

namespace qovasim {
namespace detail {

namespace {

int64_t
whole_ms (Clock::duration d)
{
  return int64_t (
      std::chrono::duration_cast<std::chrono::milliseconds> (d).count ());
}

/* Milliseconds, rounded up: a wait that began reads at least 1. */
uint64_t
started_ms (Clock::duration d, bool began)
{
  auto ms = std::chrono::ceil<std::chrono::milliseconds> (d).count ();
  return std::max<uint64_t> (uint64_t (std::max<int64_t> (ms, 0)), began);
}

} // namespace

uint64_t
PlayClock::now_ms_locked (Clock::time_point now) const
{
  uint64_t ms = played_ms_;
  if (running_locked ())
    ms += uint64_t (whole_ms (now - play_start_));
  return ms;
}

void
PlayClock::set_locked (bool playing, bool waiting, Clock::time_point now)
{
  if (running_locked ())
    played_ms_ = now_ms_locked (now);
  if (playing_ && waiting_)
    waited_ += now - wait_start_;
  playing_ = playing;
  waiting_ = waiting;
  if (running_locked ())
    play_start_ = now;
  if (playing_ && waiting_)
    wait_start_ = now;
}

void
PlayClock::start_running_locked (Clock::time_point at, bool by_picture)
{
  const bool waited_playing = playing_ || waited_ > Clock::duration::zero ();
  if (playing_)
    waited_ += at - wait_start_;
  waiting_ = false;
  if (playing_)
    play_start_ = at;
  if (starts_.size () < kMaxClockStarts) {
    ClockStart s;
    s.have_base = have_base_;
    s.base_pts = base_pts_;
    s.waited_ms = started_ms (waited_, waited_playing);
    s.by_picture = by_picture;
    starts_.push_back (s);
  }
}

void
PlayClock::update_locked (Clock::time_point now)
{
  if (!playing_ || !waiting_)
    return;
  const Clock::duration limit = std::chrono::milliseconds (kPictureWaitMs);
  if (waited_ + (now - wait_start_) >= limit)
    start_running_locked (wait_start_ + (limit - waited_), false);
}

void
PlayClock::new_stretch_locked (Clock::time_point now)
{
  played_ms_ = 0;
  play_start_ = now;
  waiting_ = picture_wait_;
  waited_ = Clock::duration::zero ();
  wait_start_ = now;
  at_sound_ = false;
  /* A transport stream's demuxer starts afresh too: its next time is the
   * new stream time 0. */
  have_ts_base_ = false;
}

void
PlayClock::restart_locked (Clock::time_point now)
{
  have_base_ = false;
  new_stretch_locked (now);
}

void
PlayClock::play ()
{
  std::lock_guard<std::mutex> lk (mu_);
  set_locked (true, waiting_, Clock::now ());
}

void
PlayClock::pause ()
{
  std::lock_guard<std::mutex> lk (mu_);
  auto now = Clock::now ();
  update_locked (now);
  set_locked (false, waiting_, now);
}

void
PlayClock::restart ()
{
  std::lock_guard<std::mutex> lk (mu_);
  restart_locked (Clock::now ());
}

void
PlayClock::stop ()
{
  std::lock_guard<std::mutex> lk (mu_);
  auto now = Clock::now ();
  set_locked (false, false, now);
  restart_locked (now);
}

void
PlayClock::forget ()
{
  std::lock_guard<std::mutex> lk (mu_);
  auto now = Clock::now ();
  set_locked (false, false, now);
  picture_wait_ = false;
  restart_locked (now);
  starts_.clear ();
}

void
PlayClock::set_picture_wait (bool wait)
{
  std::lock_guard<std::mutex> lk (mu_);
  picture_wait_ = wait;
  if (!wait && waiting_)
    start_running_locked (Clock::now (), false);
}

bool
PlayClock::picture_decoded (const Frame &f)
{
  std::lock_guard<std::mutex> lk (mu_);
  update_locked (Clock::now ());
  if (!waiting_)
    return false;
  int64_t at = 0; /* the stretch's start: the clock stands there */
  if (f.time == Frame::Time::Stream)
    at = f.stream_ms;
  else if (f.time == Frame::Time::Payload && have_base_ && f.pts != kUntimedPts)
    at = static_cast<int32_t> (f.pts - base_pts_);
  /* A picture due well before the start (the old stretch's last ones, or
   * those from a key frame before the sound) is not shown: it does not
   * start the clock. */
  if (at <= (at_sound_ ? -kEarlyPictureMs : -kJumpBackMs)
      || at >= kJumpForwardMs)
    return false;
  /* Nothing timed was presented while waiting: the stretch may start at
   * its first picture instead, so that it is not shown late. */
  if (at < 0 && f.time == Frame::Time::Payload)
    base_pts_ += uint32_t (at);
  start_running_locked (Clock::now (), true);
  return true;
}

bool
PlayClock::before_start (uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  return at_sound_ && have_base_ && pts != kUntimedPts
         && static_cast<int32_t> (pts - base_pts_) < 0;
}

bool
PlayClock::awaiting_picture ()
{
  std::lock_guard<std::mutex> lk (mu_);
  update_locked (Clock::now ());
  return waiting_;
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
  auto now = Clock::now ();
  update_locked (now);
  return now_ms_locked (now);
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
  update_locked (now);
  const bool sound = kind == QOVAESPLAYER_STREAM_AUDIO;
  if (have_base_ && serial_ > followed_[kind & 1]) {
    int64_t off = int64_t (static_cast<int32_t> (pts - base_pts_))
                  - int64_t (now_ms_locked (now));
    /* The sound of a seek starts after the pictures (an accurate seek:
     * the pictures from the key frame before the target): the clock starts
     * at the sound, with the first picture due there.  Both kinds are in
     * the new stretch. */
    if (sound && picture_wait_ && off > 0 && off < kSeekGapMs) {
      base_pts_ = pts;
      new_stretch_locked (now);
      at_sound_ = true;
      followed_[0] = followed_[1] = ++serial_;
      return true;
    }
    /* The pictures of a seek start before its sound: the clock stays at
     * the sound, and the pictures before it are decoded and not shown. */
    const bool before_sound
        = !sound && waiting_ && off < 0 && off > -kSeekGapMs;
    if (before_sound || (off > -kJumpBackMs && off < kJumpForwardMs)) {
      followed_[kind & 1] = serial_;
      at_sound_ = at_sound_ || before_sound;
      return false;
    }
  }
  have_base_ = true;
  base_pts_ = pts;
  new_stretch_locked (now);
  followed_[kind & 1] = ++serial_;
  return true;
}

int64_t
PlayClock::due_in_locked (int64_t at_ms, Clock::time_point now) const
{
  int64_t wait = at_ms - int64_t (now_ms_locked (now));
  if (waiting_) {
    /* Nothing is due before the clock runs: at the latest when the wait
     * runs out. */
    Clock::duration waited = waited_;
    if (playing_)
      waited += now - wait_start_;
    wait = std::max<int64_t> (wait, 0) + kPictureWaitMs - whole_ms (waited);
  }
  return wait;
}

int64_t
PlayClock::due_in_ms (uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (pts == kUntimedPts || !have_base_)
    return 0;
  auto now = Clock::now ();
  update_locked (now);
  /* Time stamps are the low 32 bits of milliseconds: the difference is
   * taken modulo 2^32, so a stream may wrap.  One a little before the base
   * (reordered pictures) is due at once. */
  return due_in_locked (static_cast<int32_t> (pts - base_pts_), now);
}

int64_t
PlayClock::due_in_stream_ms (int64_t at_ms)
{
  std::lock_guard<std::mutex> lk (mu_);
  auto now = Clock::now ();
  update_locked (now);
  return due_in_locked (at_ms, now);
}

int64_t
PlayClock::stream_ms (uint32_t pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (have_base_ && pts != kUntimedPts)
    return static_cast<int32_t> (pts - base_pts_);
  auto now = Clock::now ();
  update_locked (now);
  return int64_t (now_ms_locked (now));
}

bool
PlayClock::pts_now (uint32_t &pts)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!have_base_)
    return false;
  auto now = Clock::now ();
  update_locked (now);
  pts = base_pts_ + uint32_t (now_ms_locked (now));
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

std::vector<ClockStart>
PlayClock::starts ()
{
  std::lock_guard<std::mutex> lk (mu_);
  update_locked (Clock::now ());
  return starts_;
}

} // namespace detail
} // namespace qovasim

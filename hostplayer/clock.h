/* qovaes host player model: the clock that paces presentation.
 *
 * Stream time runs while playing: the milliseconds played before the last
 * Play, plus the wall time since.  A payload time stamp maps to stream time
 * through the base, the first time stamp of the current stretch: stream
 * time = pts - base.  Both stream kinds share the one clock, so that they
 * stay in step, also when a discontinuity re-bases it.
 *
 * Threads: the state thread plays, pauses and restarts it; the streaming
 * threads set and re-base the base; the presenters and the control
 * functions read it.  Everything is under mu_; the clock calls nothing.
 */
#ifndef QOVASIM_CLOCK_H
#define QOVASIM_CLOCK_H

#include <mutex>

#include "parts.h"

namespace qovasim {
namespace detail {

class PlayClock
{
public:
  void play ();
  void pause ();
  /* Stream time 0 again and no base (media item, Stop, Initialize,
   * Finalize); stop also pauses. */
  void restart ();
  void stop ();

  bool playing ();
  uint64_t now_ms ();
  bool has_base ();
  /* The first timed payload queued since the restart sets the base. */
  void offer_base (uint32_t pts);
  /* A discontinuity of one kind's stream, the new stretch starting at pts.
   * When the other kind re-based the clock since this kind last followed
   * it, and pts lies where the clock is now, the clock stays (both kinds
   * jumped alike: a seek); otherwise stream time starts again at pts.
   * True when the clock was re-based. */
  bool rebase (uint32_t kind, uint32_t pts);

  /* Milliseconds until a payload time stamp is due (<= 0: due).  Untimed,
   * or with no base yet: due at once. */
  int64_t due_in_ms (uint32_t pts);
  /* The stream time of a time stamp, or of now when there is no base or
   * the time stamp is untimed. */
  int64_t stream_ms (uint32_t pts);
  /* The time stamp due now (false without a base). */
  bool pts_now (uint32_t &pts);
  /* Transport streams: the stream time of a demuxer time in ms; its first
   * time since the restart is stream time 0. */
  int64_t ts_stream_ms (int64_t ts_ms);

private:
  uint64_t now_ms_locked (Clock::time_point now) const;
  void restart_locked ();

  std::mutex mu_;
  bool playing_ = false;
  Clock::time_point play_start_;
  uint64_t played_ms_ = 0;
  bool have_base_ = false;
  uint32_t base_pts_ = 0;
  /* Re-bases so far, and the last one each kind followed. */
  uint64_t serial_ = 0;
  uint64_t followed_[2] = { 0, 0 };
  bool have_ts_base_ = false;
  int64_t ts_base_ms_ = 0;
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_CLOCK_H */

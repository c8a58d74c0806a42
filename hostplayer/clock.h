/* qovaes host player model: the clock that paces presentation.
 *
 * Stream time runs while playing: the milliseconds played before the last
 * Play, plus the wall time since.  A payload time stamp maps to stream time
 * through the base, the first time stamp of the current stretch: stream
 * time = pts - base.  Both stream kinds share the one clock, so that they
 * stay in step, also when a discontinuity re-bases it.
 *
 * With pictures to decode, each stretch of the clock (from the media item,
 * Stop or a re-base) waits for its first picture, as a hardware player's
 * system time clock waits for the first picture decoded: the decoder holds
 * a few pictures before the first comes out (frame threads, reordering,
 * the parser), and payloads that arrive just in time would otherwise have
 * their pictures shown that much behind the sound.  Waiting, the clock
 * stands at the stretch's start and nothing timed comes due; it runs once
 * the first picture is decoded, or after kPictureWaitMs of play without
 * one (no picture of the stretch is coming).  Pictures and sound then stay
 * in step whatever the decoder's delay.
 *
 * Threads: the state thread plays, pauses and restarts it; the streaming
 * threads set and re-base the base; the presenters and the control
 * functions read it.  Everything is under mu_; the clock calls nothing.
 */
#ifndef QOVASIM_CLOCK_H
#define QOVASIM_CLOCK_H

#include <mutex>
#include <vector>

#include "parts.h"
#include "qovasim.h"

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
  /* reset: stopped, no picture wait, no starts recorded. */
  void forget ();

  /* Whether stretches wait for their first picture: the session decodes
   * pictures (set at the media item; false when the decoder fails). */
  void set_picture_wait (bool wait);
  /* A picture decoded, timed for the presenter.  A waiting clock starts on
   * the first one of its stretch (one due within the jump thresholds of
   * the stretch's start, so that the old stretch's last pictures do not
   * count); one due a little before the start moves the start to it, so
   * that it is not shown late.  A stretch that starts at a seek's sound
   * after its pictures takes only one due at most kEarlyPictureMs before
   * the sound.  True when the clock started. */
  bool picture_decoded (const Frame &f);
  bool awaiting_picture ();
  /* Whether a payload time stamp is due before the start of a stretch that
   * starts at a seek's sound: such a picture is late from the start, and
   * not shown. */
  bool before_start (uint32_t pts);

  bool playing ();
  uint64_t now_ms ();
  bool has_base ();
  /* The first timed payload queued since the restart sets the base. */
  void offer_base (uint32_t pts);
  /* A discontinuity of one kind's stream, the new stretch starting at pts.
   * When the other kind re-based the clock since this kind last followed
   * it, and pts lies where the clock is now, the clock stays (both kinds
   * jumped alike: a seek); so it does for pictures that start before the
   * sound of a stretch that waits for its first picture.  Sound that
   * starts after the pictures of such a seek re-bases the clock at the
   * sound.  Otherwise stream time starts again at pts.  True when the
   * clock was re-based. */
  bool rebase (uint32_t kind, uint32_t pts);

  /* Milliseconds until a payload time stamp is due (<= 0: due).  Untimed,
   * or with no base yet: due at once. */
  int64_t due_in_ms (uint32_t pts);
  /* The stream time of a time stamp, or of now when there is no base or
   * the time stamp is untimed. */
  int64_t stream_ms (uint32_t pts);
  /* Milliseconds until stream time at_ms is due (<= 0: due). */
  int64_t due_in_stream_ms (int64_t at_ms);
  /* The time stamp due now (false without a base). */
  bool pts_now (uint32_t &pts);
  /* Transport streams: the stream time of a demuxer time in ms; its first
   * time since the restart is stream time 0. */
  int64_t ts_stream_ms (int64_t ts_ms);

  /* The clock's starts so far (the first kMaxClockStarts). */
  std::vector<ClockStart> starts ();

  /* Play time a stretch waits for its first picture at most. */
  static constexpr int64_t kPictureWaitMs = 2000;
  /* A picture less than a frame before the sound of a seek starts the
   * clock there: it is the picture shown when the sound begins. */
  static constexpr int64_t kEarlyPictureMs = 40;
  /* The most that a seek's pictures and sound start apart (an accurate
   * seek's key frame before its target). */
  static constexpr int64_t kSeekGapMs = 10000;

private:
  bool running_locked () const { return playing_ && !waiting_; }
  /* Ends a wait whose time ran out; call before reading the clock. */
  void update_locked (Clock::time_point now);
  /* Play or pause, waiting or not: the time run or waited so far is kept. */
  void set_locked (bool playing, bool waiting, Clock::time_point now);
  void start_running_locked (Clock::time_point at, bool by_picture);
  uint64_t now_ms_locked (Clock::time_point now) const;
  int64_t due_in_locked (int64_t at_ms, Clock::time_point now) const;
  void restart_locked (Clock::time_point now);
  void new_stretch_locked (Clock::time_point now);

  std::mutex mu_;
  bool playing_ = false;
  Clock::time_point play_start_; /* when it last began to run */
  uint64_t played_ms_ = 0;       /* run before play_start_ */
  bool picture_wait_ = false;
  bool waiting_ = false;         /* the stretch waits for its first picture */
  Clock::time_point wait_start_; /* when it last began to wait playing */
  Clock::duration waited_{};     /* waited playing before wait_start_ */
  std::vector<ClockStart> starts_;
  bool have_base_ = false;
  uint32_t base_pts_ = 0;
  /* The stretch starts at a seek's sound, after its first pictures: those
   * before it are not shown. */
  bool at_sound_ = false;
  /* Re-bases so far, and the last one each kind followed. */
  uint64_t serial_ = 0;
  uint64_t followed_[2] = { 0, 0 };
  bool have_ts_base_ = false;
  int64_t ts_base_ms_ = 0;
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_CLOCK_H */

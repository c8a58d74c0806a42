/* qovaes-play: the rules by which every run ends by itself.
 *
 * A played stream that brings nothing while the other kind has been
 * reaching the player for 10 s is left out (the caller ends it, so that the
 * rest plays on); nothing reaching the player for 20 s, not paused, ends
 * the run (longer than qvds's own waits: 4 s for the audio codec, 10 s for
 * the player's initialisation); a live stream that brought data and then
 * nothing for --live-timeout has stopped, which ends the run as the end of
 * the stream.
 */
#include "play.h"

namespace qovaes_play {

namespace {
constexpr gint64 kStreamWaitUs = 10 * G_USEC_PER_SEC;
constexpr gint64 kStallUs = 20 * G_USEC_PER_SEC;
} // namespace

int
Watch::starved (
    const Counts c[2], const bool played[2], bool paused, gint64 now_us)
{
  for (int k = 0; k < 2; k++) {
    const Counts &other = c[1 - k];
    if (!paused && played[k] && !starved_[k] && !c[k].payloads && other.first_us
        && now_us - other.first_us >= kStreamWaitUs) {
      starved_[k] = true;
      return k;
    }
  }
  return -1;
}

Watch::End
Watch::check (const Counts c[2], bool paused, bool live, gint64 now_us)
{
  const guint64 activity = c[0].payloads + c[1].payloads;
  if (paused || activity != last_activity_ || !since_us_) {
    last_activity_ = activity;
    since_us_ = now_us;
    return End::None;
  }
  const gint64 idle = now_us - since_us_;
  if (live && activity)
    return idle >= live_timeout_us_ ? End::LiveStopped : End::None;
  if (idle < kStallUs)
    return End::None;
  return activity ? End::Stalled : End::NothingCame;
}

} // namespace qovaes_play

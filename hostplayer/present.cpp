/* qovaes host player model: a stream unit's presenter thread (stream.h).
 *
 * The presenter shows or plays each decoded frame when the clock says it
 * is due, or, undecoded, takes each payload off the queue at its time.
 */
#include "stream.h"

#include <algorithm>
#include <vector>

#include "clock.h"
#include "output.h"
#include "session.h"

namespace qovasim {
namespace detail {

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
StreamUnit::present_front (
    uint64_t gen, const Frame &looked_at, bool free, bool late)
{
  const bool video = kind_ == QOVAESPLAYER_STREAM_VIDEO;
  std::unique_lock<std::mutex> lk (mu_);
  Frame f;
  /* A Stop or a discontinuity may have replaced the frames meanwhile. */
  if (gen_ != gen || !frames_.front (f) || f.serial != looked_at.serial
      || f.pts != looked_at.pts || f.stream_ms != looked_at.stream_ms
      || !frames_.pop (f))
    return;
  if (late) {
    counters_.frames_dropped++;
    drained_cv_.notify_all ();
    return;
  }
  const bool playing = sh_.clock.playing ();
  counters_.frames_presented++;
  counters_.stretch_frames_presented++;
  const bool new_stretch = f.serial != presented_serial_;
  presented_serial_ = f.serial;
  int64_t at_ms = stream_ms (f);
  if (!free && playing && f.time != Frame::Time::AtOnce)
    count_lateness_locked (at_ms);
  if (video && playing)
    sh_.session.first_picture ();
  /* Screen and sound outside the unit's lock: the streaming thread goes on
   * pushing meanwhile.  presenting_ keeps wait_idle from returning before
   * the picture is on the screen. */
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
}

void
StreamUnit::show_last ()
{
  std::unique_lock<std::mutex> lk (mu_);
  /* With the free clock every frame is due: all go on the screen, in
   * order; with the real clock only the last. */
  const bool all = cfg_.free_clock;
  Frame f;
  std::vector<Frame> shown;
  while (frames_.pop (f)) {
    if (!all && !shown.empty ()) {
      counters_.frames_dropped++;
      shown.clear ();
    }
    shown.push_back (std::move (f));
  }
  if (shown.empty () || kind_ != QOVAESPLAYER_STREAM_VIDEO) {
    counters_.frames_dropped += shown.size ();
    return;
  }
  presenting_ = true;
  for (Frame &s : shown) {
    counters_.frames_presented++;
    counters_.stretch_frames_presented++;
    const bool new_stretch = s.serial != presented_serial_;
    presented_serial_ = s.serial;
    const int64_t at_ms = stream_ms (s);
    lk.unlock ();
    sh_.screen.present (s.frame.get (), at_ms, new_stretch);
    s.frame.reset ();
    lk.lock ();
  }
  presenting_ = false;
  drained_cv_.notify_all ();
}

void
StreamUnit::present_undecoded (uint64_t gen)
{
  std::lock_guard<std::mutex> lk (mu_);
  Payload p;
  if (gen_ != gen || !payloads_.take (p, PayloadQueue::Use::Undecoded))
    return;
  if (kind_ == QOVAESPLAYER_STREAM_VIDEO && sh_.clock.playing ())
    sh_.session.first_picture ();
  drained_cv_.notify_all ();
}

void
StreamUnit::presenter_thread (uint64_t gen)
{
  mark_model_thread ();
  const bool video = kind_ == QOVAESPLAYER_STREAM_VIDEO;
  for (;;) {
    /* The queues' events first, then what to wait for (queues.h). */
    const uint64_t frame_events = frames_.events ();
    const uint64_t payload_events = payloads_.events ();
    bool free, decoding, waits_for_decoder;
    {
      std::lock_guard<std::mutex> lk (mu_);
      if (gen_ != gen)
        return;
      free = cfg_.free_clock;
      decoding = decoding_;
      waits_for_decoder = cfg_.decode && !media_item_;
    }
    const bool playing = sh_.clock.playing ();

    Frame next;
    if (frames_.front (next)) {
      /* A picture due before the stretch's start (from the key frame
       * before a seek's sound) is decoded and not shown, as a hardware
       * player drops the pictures due before its clock: at once, also
       * while the clock waits for the first picture due at its start. */
      if (video && !free && next.time == Frame::Time::Payload
          && sh_.clock.before_start (next.pts)) {
        present_front (gen, next, free, true);
        continue;
      }
      if (!free && !playing) {
        frames_.wait (frame_events);
        continue;
      }
      int64_t wait = free ? 0 : due_in_ms (next);
      if (wait > 0) {
        frames_.wait (frame_events, std::chrono::milliseconds (wait));
        continue;
      }
      present_front (gen, next, free, false);
      continue;
    }
    if (decoding) {
      frames_.wait (frame_events);
      continue;
    }

    /* Undecoded: the payload itself comes due by its time stamp.  Before
     * the media item the decoders do not exist yet: what comes early (the
     * sound, while the video element still waits for it) waits for them,
     * as in the hardware's ES buffer. */
    uint32_t pts;
    if (!payloads_.front_pts (pts) || waits_for_decoder
        || (!free && !playing)) {
      payloads_.wait (payload_events);
      continue;
    }
    int64_t wait = free ? 0 : sh_.clock.due_in_ms (pts);
    if (wait > 0) {
      payloads_.wait (payload_events, std::chrono::milliseconds (wait));
      continue;
    }
    present_undecoded (gen);
  }
}

} // namespace detail
} // namespace qovasim

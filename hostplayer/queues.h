/* qovaes host player model: a stream unit's two queues.
 *
 * PayloadQueue holds the payloads that PushPayload copied, with the
 * back-pressure of the hardware's ES buffer (a capacity in bytes and the
 * refusals), the stretch the stream is in (its serial number and the
 * highest time stamp, against which a jump is measured) and the counters
 * of where every payload went.  FrameQueue holds the decoded frames waiting
 * for their time, a few at most.  In the manner of a player made of parts:
 * the decoder thread and the presenter thread meet only here.
 *
 * Each queue has its own lock and one condition, and calls nothing.  A
 * queue counts its events (a payload or frame put in, a frame taken out,
 * a wake () for a change elsewhere: a new epoch, the clock).  A thread
 * first reads events (), then looks at what it waits for (in the queue or
 * elsewhere), then waits with that value: an event in between ends the
 * wait at once, so no wake-up is lost.
 */
#ifndef QOVASIM_QUEUES_H
#define QOVASIM_QUEUES_H

#include <condition_variable>
#include <deque>
#include <mutex>

#include "parts.h"
#include "qovasim.h"

namespace qovasim {
namespace detail {

class PayloadQueue
{
public:
  /* Where a taken payload went, for the counters. */
  enum class Use
  {
    Decoded,
    Undecoded
  };

  void set_capacity (uint64_t bytes);

  /* Whether a payload of size bytes may go in now; a refusal is counted.
   * A payload larger than the whole queue is taken when the queue is
   * empty, so that it is not refused for ever. */
  bool admit (uint32_t size, bool refuse_anyway);
  /* Taken and dropped unqueued (no player session, or finalized while it
   * was copied). */
  void discard (uint32_t size);
  /* A time stamp of a payload about to be queued: true when it jumps out of
   * the stretch (parts.h says how far), which the caller ends with
   * new_stretch () before it puts the payload. */
  bool note_pts (uint32_t pts);
  /* A discontinuity at pts: what is queued is dropped, the serial goes up
   * and pts is the top of the new stretch. */
  void new_stretch (uint32_t pts);
  /* Queues the payload under the current serial. */
  void put (Payload &&p);
  /* The front payload, if any, counted as used. */
  bool take (Payload &p, Use use);
  /* What is queued goes, counted as dropped. */
  void drop_all ();
  /* Decoding starts afresh: the next time stamp is the stretch's top. */
  void new_epoch ();
  /* Initialize: what is queued is dropped; no stretch, no top.  forget
   * (reset) also zeroes the counters. */
  void start ();
  void forget ();

  bool empty ();
  uint64_t serial ();
  /* The front payload's time stamp; false when empty. */
  bool front_pts (uint32_t &pts);

  uint64_t events ();
  void wake ();
  /* Until an event after seen was read; with a timeout (> 0), that long
   * at most. */
  void wait (uint64_t seen, Clock::duration timeout = Clock::duration::zero ());

  /* The payload counters, into c. */
  void fill (StreamCounters &c);

private:
  void drop_locked ();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Payload> queue_;
  uint64_t capacity_ = 0;
  uint64_t serial_ = 1;
  uint64_t events_ = 0;
  unsigned waiters_ = 0;
  bool have_top_ = false;
  uint32_t top_pts_ = 0;
  StreamCounters c_; /* only the payload fields are used */
};

class FrameQueue
{
public:
  explicit FrameQueue (size_t depth) : depth_ (depth) {}

  /* Room for one more frame. */
  bool has_room ();
  void push (Frame &&f);
  /* The front frame's time (its picture stays queued); false when empty. */
  bool front (Frame &time);
  bool pop (Frame &f);
  /* How many frames were dropped. */
  size_t clear ();
  size_t size ();
  bool empty () { return size () == 0; }

  uint64_t events ();
  void wake ();
  void wait (uint64_t seen, Clock::duration timeout = Clock::duration::zero ());

private:
  const size_t depth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  uint64_t events_ = 0;
  unsigned waiters_ = 0;
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_QUEUES_H */

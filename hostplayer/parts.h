/* qovaes host player model: what its parts share.
 *
 * The model is made of a few parts, each with its own lock:
 *  - Session (session.h): the lifecycle calls, the outcome of
 *    initialisation and the notification thread;
 *  - PlayClock (clock.h): play, pause and re-base;
 *  - PayloadQueue and FrameQueue (queues.h), two per stream kind: the
 *    payloads with their back-pressure and stretches, the decoded frames;
 *  - StreamUnit (stream.h), one per stream kind: its two queues, the
 *    decoder thread and the presenter thread, the frames' timing;
 *  - the decoders (decoder.h, tsdemux.cpp): FFmpeg, which no other part's
 *    header sees (a frame is an opaque AVFrame here);
 *  - the outputs: Journal and Dump (journal.h), Screen and Wav (output.h),
 *    the report (journal.h);
 *  - Model (model.h) holds the parts and routes the library's calls.
 * Locks are taken in this order only: a stream unit's, then the clock's,
 * the session's, the faults', an output's or a queue's (its own or, to wake
 * them, the other unit's); none of those calls back, and a queue's lock is
 * the last taken.  No thread waits on a stream unit's lock: the decoder and
 * the presenter wait on the queues.
 */
#ifndef QOVASIM_PARTS_H
#define QOVASIM_PARTS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

struct AVFrame;

namespace qovasim {
namespace detail {

using Clock = std::chrono::steady_clock;

/* A decoded picture or block of sound, owned (freed in decoder.cpp). */
struct AVFrameFree
{
  void operator() (AVFrame *f) const;
};
using FramePtr = std::unique_ptr<AVFrame, AVFrameFree>;

/* The time stamp an untimed buffer carries: (2^64-1)/1e6 mod 2^32. */
constexpr uint32_t kUntimedPts = 4154504685u;

/* A stream's time stamps jump when a payload's is more than kJumpBackMs
 * before the highest of its stretch (frame reordering brings time stamps
 * back by a few frames only: 16 frames at 24 per second are 667 ms), or
 * more than kJumpForwardMs after it (no stream of pictures or sound leaves
 * such a gap between payloads in decode order). */
constexpr int32_t kJumpBackMs = 1000;
constexpr int32_t kJumpForwardMs = 1000;

/* Set on the model's own threads, so that Finalize called from inside a
 * callback does not wait for the thread it runs on. */
void mark_model_thread ();
bool on_model_thread ();

/* Zeroed bytes after each payload's own: libavcodec's parsers may read a
 * little past the end. */
constexpr size_t kPayloadPadding = 64;

struct Payload
{
  /* size bytes, then kPayloadPadding zeros; only the padding is cleared,
   * the payload's own bytes are copied over once. */
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  uint32_t pts = 0;
  uint64_t serial = 0; /* the stretch of the stream it belongs to */
};

/* A decoded picture or block of sound waiting for its time. */
struct Frame
{
  enum class Time
  {
    AtOnce,  /* nothing to time it by */
    Payload, /* pts: a payload time stamp, due against the clock's base */
    Stream   /* stream_ms: due at this stream time (transport streams) */
  };
  FramePtr frame;
  Time time = Time::AtOnce;
  uint32_t pts = 0;
  int64_t stream_ms = 0;
  uint64_t serial = 0;
};

/* The faults a test or the environment sets: refuse the next N payloads,
 * fail the next N decodes (-1: all).  Its own lock; calls nothing. */
class Faults
{
public:
  void set (int64_t refuse, int64_t decode_fail)
  {
    std::lock_guard<std::mutex> lk (mu_);
    refuse_left_ = refuse;
    decode_fail_left_ = decode_fail;
  }
  bool take_refusal () { return take (refuse_left_); }
  bool take_decode_failure () { return take (decode_fail_left_); }

private:
  bool take (int64_t &left)
  {
    std::lock_guard<std::mutex> lk (mu_);
    if (left == 0)
      return false;
    if (left > 0)
      left--;
    return true;
  }

  std::mutex mu_;
  int64_t refuse_left_ = 0;
  int64_t decode_fail_left_ = 0;
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_PARTS_H */

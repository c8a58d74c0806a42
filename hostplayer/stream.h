/* qovaes host player model: one stream kind (sound or pictures).
 *
 * A stream unit holds the kind's two queues (queues.h: the payloads with
 * their back-pressure, the decoded frames), the decoder thread that takes
 * payloads off the one and decodes them into the other while it has room,
 * and the presenter thread that shows or plays each frame when the clock
 * says it is due.  Between them, where every frame went is counted here,
 * where every payload went in the payload queue.
 *
 * A stream's time stamps that jump (parts.h says how far) start a new
 * stretch: the payload queue's serial number goes up, what is queued or
 * decoded of the old stretch is dropped where it is met, the decoder is
 * flushed before the first payload of the new one, and the clock re-bases
 * on it.
 *
 * Threads: the streaming thread of this kind pushes; the state thread
 * (through Model) starts, stops and restarts the unit; the control
 * functions read counters and wait.  The decoder and the presenter wait on
 * the queues only, never on the unit's lock: mu_ guards the unit's state
 * (its lifecycle, the frame counters, the frames' timing) and is held only
 * briefly.  With it held the unit takes its queues', the clock's, the
 * session's, the faults' and the dump's locks, and wakes the other unit's
 * queues.  A transport stream's video decoder hands its sound to the audio
 * unit, with no lock of its own held.
 */
#ifndef QOVASIM_STREAM_H
#define QOVASIM_STREAM_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "parts.h"
#include "qovasim.h"
#include "queues.h"

namespace qovasim {
namespace detail {

class PlayClock;
class Session;
class Dump;
class Screen;
class Wav;
class StreamUnit;

struct DecodeOutput;

/* Decoded frames held ahead of presentation: the queues drain only as
 * frames are presented, as a hardware decoder's few frame buffers make
 * its ES buffer fill. */
constexpr size_t kAudioLookahead = 16;
constexpr size_t kVideoLookahead = 4;

/* What the units use of the rest of the model. */
struct Shared
{
  PlayClock &clock;
  Session &session;
  Faults &faults;
  Dump &dump;
  Screen &screen;
  Wav &wav;
  StreamUnit *units[2]; /* by QOVAESPLAYER_STREAM_AUDIO / _VIDEO */
};

/* The settings a unit goes by. */
struct StreamConfig
{
  uint64_t capacity = 0; /* queue capacity in bytes */
  bool free_clock = false;
  bool decode = true;
};

class StreamUnit
{
public:
  StreamUnit (uint32_t kind, Shared &shared) : kind_ (kind), sh_ (shared) {}

  void configure (const StreamConfig &c);
  /* Set{Video,Audio}Codec: the value the counters show. */
  void set_codec_value (int32_t codec);

  /* Initialize: an empty unit with no decoder; its threads start. */
  void start ();
  /* Finalize: what is held is dropped; the threads are told to end and
   * handed to the caller to join. */
  void end (std::vector<std::thread> &threads);
  /* Stop: what is held is dropped; decoding starts afresh. */
  void restart ();
  /* The media item: decoders for the codec (or none: undecoded); what is
   * queued stays, for the new decoder. */
  void open (int32_t codec, bool decoding, bool media_item);
  /* Counters and everything else back to a new unit (reset). */
  void forget ();
  /* Wakes both threads: the clock changed (no lock of the unit's taken). */
  void wake ();

  /* PushPayload of this kind (its streaming thread). */
  int32_t push (const QOVAESPLAYER_DATA_INFO &info);

  /* Stop: a decoder with nothing left to read hands out what it holds;
   * true when that drain began. */
  bool begin_stop_drain ();
  /* Stop, after the drain: the last picture decoded goes on the screen at
   * once (the screen's last state), the others are dropped; with the free
   * clock all of them go on the screen, in order. */
  void show_last ();
  /* drain_decoders: the decoder is to drain once its queue is empty. */
  void request_drain ();
  bool wait_drain_done (Clock::time_point deadline);
  bool wait_idle (Clock::time_point deadline);
  bool idle ();

  StreamCounters counters ();
  /* A transport stream's sound, decoded by the video unit's demuxer; epoch:
   * this unit's epoch when the demuxer began the step. */
  void deliver_ts_sound (DecodeOutput &out, uint64_t epoch);
  uint64_t epoch ();
  size_t lookahead_size ();

private:
  void drop_held_locked ();
  void new_epoch_locked ();
  bool idle_locked ();
  void jump_locked (uint32_t pts);
  /* True when a picture started the clock: the other unit is to be
   * woken. */
  bool deliver_locked (DecodeOutput &out, bool ts_time, uint64_t serial);
  int64_t due_in_ms (const Frame &f);
  int64_t stream_ms (const Frame &f);
  void count_lateness_locked (int64_t at_ms);
  void wake_others ();
  /* The presenter shows or plays the front frame (or, late, drops it),
   * when it is still the one whose time was looked at. */
  void present_front (
      uint64_t gen, const Frame &looked_at, bool free, bool late);
  void present_undecoded (uint64_t gen);
  void decoder_thread (uint64_t gen);
  void presenter_thread (uint64_t gen);
  int read_ts (uint64_t gen, uint64_t epoch, uint64_t serial, Payload &partial,
      size_t &offset, uint8_t *buf, int size);

  const uint32_t kind_;
  Shared &sh_;
  PayloadQueue payloads_;
  FrameQueue frames_{ kind_ == QOVAESPLAYER_STREAM_VIDEO ? kVideoLookahead
                                                         : kAudioLookahead };

  /* The rest is under mu_. */
  std::mutex mu_;
  std::condition_variable drained_cv_; /* the unit may have gone idle */
  StreamConfig cfg_;
  /* The unit runs while gen_ is the value its threads were started with. */
  bool running_ = false;
  uint64_t gen_ = 0;
  std::vector<std::thread> threads_;
  /* epoch_ changes when decoding starts afresh (media item, Stop,
   * Initialize, Finalize): the decoder thread rebuilds its decoder and
   * drops what an older epoch decoded. */
  uint64_t epoch_ = 0;
  bool media_item_ = false;
  int32_t codec_ = -1;    /* decoded since the media item */
  bool decoding_ = false; /* the decoder thread takes the payloads */
  bool busy_ = false;     /* the decoder thread works on a payload */
  bool presenting_ = false;
  bool drain_ = false; /* the decoder is to hand out all it holds */

  StreamCounters counters_; /* the frame fields; the rest are the queue's */
  uint64_t presented_serial_ = 0;
  /* Time for frames that come without one (the decoder thread's): the
   * previous one's plus a frame's duration. */
  bool have_next_ = false;
  double prev_ms_ = 0;
  double next_ms_ = 0;
  double last_step_ms_ = 0;
  /* Pictures since the last timed one, and the spacing that timed ones
   * showed per picture: the frame duration when the codec tells none. */
  bool have_timed_ = false;
  double last_timed_ms_ = 0;
  unsigned since_timed_ = 0;
  double timed_step_ms_ = 0;
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_STREAM_H */

/* qovaes host player model: the model's inner state.
 *
 * One Model object stands for the device's player.  The C entry points in
 * player.cpp and the control functions in control.cpp both call into it.
 *
 * Threads:
 *  - the plugin's threads call the entry points (state thread, two
 *    streaming threads, the application thread for the display rectangle);
 *  - the notification thread delivers queued notifications through the
 *    registered callback, with no lock held;
 *  - one worker thread per stream kind takes payloads off its queue as
 *    they come due against the model's clock.
 * Every field below is protected by mu_ unless its comment says otherwise.
 */
#ifndef QOVASIM_MODEL_H
#define QOVASIM_MODEL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "output.h"
#include "qovasim.h"

namespace qovasim {
namespace detail {

using Clock = std::chrono::steady_clock;

/* The time stamp an untimed buffer carries: (2^64-1)/1e6 mod 2^32. */
constexpr uint32_t kUntimedPts = 4154504685u;

/* Reads the QOVASIM_* variables.  A value that cannot be read is reported
 * with one line on stderr and the default kept. */
Settings settings_from_env ();

/* The journal: lines in memory, and appended to a file when one is set. */
class Journal
{
public:
  void open_file (const std::string &path);
  void add (std::string line);
  std::vector<std::string> lines ();
  void clear ();

private:
  /* A long run keeps only the newest lines in memory; the file gets all. */
  static constexpr size_t kMaxLines = 262144;

  std::mutex mu_;
  std::deque<std::string> lines_; /* protected by mu_ */
  FILE *file_ = nullptr;          /* protected by mu_ */
};

/* Writes accepted payloads to DIR/video.es and DIR/audio.es. */
class Dump
{
public:
  void open_dir (const std::string &dir);
  void write (uint32_t kind, const void *data, size_t size);
  void flush ();

private:
  std::mutex mu_;
  std::string dir_; /* protected by mu_ */
  FILE *files_[2] = { nullptr, nullptr };
  bool failed_[2] = { false, false };
};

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
};

/* A decoded picture or block of sound waiting for its time, or (frame
 * null) a payload presented undecoded. */
struct Frame
{
  enum class Time
  {
    AtOnce,  /* no time stamp */
    Payload, /* pts: a payload time stamp, due against base_pts_ */
    Stream   /* stream_ms: due at this stream time (transport streams) */
  };
  FramePtr frame;
  Time time = Time::AtOnce;
  uint32_t pts = 0;
  int64_t stream_ms = 0;
};

struct Stream
{
  std::deque<Payload> queue;
  std::deque<Frame> lookahead; /* decoded, not yet presented */
  StreamCounters counters;
  int32_t codec = -1;      /* the codec decoded since the media item */
  bool decoding = false;   /* the decoder thread takes the payloads */
  bool busy = false;       /* the decoder thread works on a payload */
  bool presenting = false; /* the presenter shows or plays a frame */
  bool drain = false;      /* drain_decoders asked for the stream's end */
  /* Time stamps for frames that come without one (sound blocks after the
   * first of a payload): the previous one plus its duration. */
  bool have_next = false;
  double prev_ms = 0;
  double next_ms = 0;
  double last_step_ms = 0;
};

class Model
{
public:
  static Model &get ();

  /* Entry points of the player library, one for one. */
  int32_t system_initialize ();
  int32_t initialize ();
  int32_t register_io_callback (const QOVAPLAYER_IO_CALLBACK_CTX *ctx);
  int32_t play ();
  int32_t pause ();
  int32_t stop ();
  int32_t set_video_mute (int32_t mute);
  int32_t finalize ();
  int32_t set_display_rectangle (
      uint32_t x, uint32_t y, uint32_t w, uint32_t h);
  int32_t set_video_codec (int32_t codec);
  int32_t set_audio_codec (int32_t codec);
  int32_t set_audio_sample_rate (int32_t rate);
  int32_t get_is_set_audio_codec ();
  int32_t create_media_item ();
  int32_t push_payload (const QOVAESPLAYER_DATA_INFO *info);

  /* Control functions (qovasim.h). */
  void reset (bool from_env);
  Settings settings ();
  void set_settings (const Settings &s);
  std::vector<std::string> journal () { return journal_.lines (); }
  void clear_journal () { journal_.clear (); }
  StreamCounters counters (uint32_t kind);
  Status status ();
  bool notify (int32_t type, void *data);
  bool wait_notifications (unsigned timeout_ms);
  bool wait_drained (unsigned timeout_ms);
  bool drain_decoders (unsigned timeout_ms);
  std::vector<uint8_t> screen (unsigned &width, unsigned &height)
  {
    return screen_.canvas (width, height);
  }
  std::string report_json ();
  /* At process exit: the report and the WAV header, if Finalize did not
   * write them. */
  void at_exit ();

private:
  Model ();

  struct Note
  {
    int32_t type;
    void *data;
  };

  void apply_settings_locked (const Settings &s);
  void finalize_locked (std::unique_lock<std::mutex> &lk);
  void write_outputs ();
  std::string report_json_locked ();
  void queue_note_locked (int32_t type, Clock::time_point due);
  void queue_init_result_locked (Clock::time_point due);
  void decode_errors_locked (Stream &st, unsigned n);
  void clear_queues_locked ();
  void new_epoch_locked ();
  void restart_stream_time_locked ();
  uint64_t clock_ms_locked (Clock::time_point now) const;
  /* Milliseconds until a payload with this time stamp is due (<= 0: due). */
  int64_t due_in_ms_locked (uint32_t pts, Clock::time_point now) const;
  int64_t frame_due_in_ms_locked (const Frame &f, Clock::time_point now) const;
  int64_t stream_ms_locked (const Frame &f, Clock::time_point now) const;
  bool idle_locked (const Stream &st) const;
  void deliver_locked (uint32_t kind, DecodeOutput &out, bool ts_time);
  bool on_model_thread () const;

  void notification_thread (uint64_t gen);
  void decoder_thread (uint64_t gen, uint32_t kind);
  void presenter_thread (uint64_t gen, uint32_t kind);
  /* Hands the transport stream's bytes to its demuxer (decoder thread). */
  int read_ts_locked (std::unique_lock<std::mutex> &lk, uint64_t gen,
      uint64_t epoch, Payload &partial, size_t &offset, uint8_t *buf, int size);

  Journal journal_;                   /* has its own lock */
  bool journal_file_unopened_ = true; /* open it even if the name is the same */
  Dump dump_;                         /* has its own lock */
  Screen screen_;                     /* has its own lock and takes no other */
  Wav wav_;                           /* has its own lock and takes no other */

  std::mutex mu_;
  Settings settings_;
  int64_t refuse_left_ = 0;      /* -1: refuse all */
  int64_t decode_fail_left_ = 0; /* -1: fail all */

  /* Lifecycle.  gen_ changes at every Initialize and Finalize; a model
   * thread runs while gen_ equals the value it was started with. */
  bool initialized_ = false;
  uint64_t gen_ = 0;
  std::vector<std::thread> threads_;
  unsigned joining_ = 0; /* Finalize calls joining threads now */
  std::condition_variable joined_cv_;
  bool stopping_ = false;       /* Stop waits for the decoders to drain */
  bool report_pending_ = false; /* ran since the report was last written */

  /* epoch_ changes when decoding starts afresh (media item, Stop,
   * Initialize, Finalize): the decoder threads then rebuild their decoders
   * and drop what an older epoch decoded. */
  uint64_t epoch_ = 0;
  bool have_ts_base_ = false;
  int64_t ts_base_ms_ = 0; /* transport stream time of stream time 0 */

  Status status_; /* the remembered calls; clock_ms filled on reading */
  QOVAPLAYER_NOTIFY_CB callback_ = nullptr;
  bool playing_ok_sent_ = false; /* since the media item or Stop */

  /* Notifications, ordered by due time, then by the order queued. */
  std::multimap<Clock::time_point, Note> notes_;
  bool delivering_ = false;
  uint64_t notes_dropped_ = 0;      /* due while no callback was registered */
  std::condition_variable note_cv_; /* wakes the notification thread */
  std::condition_variable notes_done_cv_;
  /* DECODE_ERROR notifications sent in the current one-second window. */
  Clock::time_point error_window_;
  unsigned errors_in_window_ = 0;

  /* The model's clock: played_ms_ plus the time since play_start_ while
   * playing.  Stream time 0 is base_pts_, the first time stamp queued after
   * the media item was created or the player stopped. */
  bool playing_ = false;
  Clock::time_point play_start_;
  uint64_t played_ms_ = 0;
  bool have_base_ = false;
  uint32_t base_pts_ = 0;

  Stream streams_[2]; /* indexed by QOVAESPLAYER_STREAM_AUDIO / _VIDEO */
  std::condition_variable work_cv_;    /* wakes decoders and presenters */
  std::condition_variable drained_cv_; /* a queue or lookahead shrank */
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_MODEL_H */

/* qovaes host player model: control interface.
 *
 * For tests and tools only; the plugin never includes this header.  It lets
 * a caller reset the model, read its journal and counters, send any
 * notification, and set the faults that the QOVASIM_* environment variables
 * also set.
 */
#ifndef QOVASIM_H
#define QOVASIM_H

#include <cstdint>
#include <string>
#include <vector>

#include "qovaplayer.h"

namespace qovasim {

/* How initialisation ends after QOVAESPlayer_CreateMediaItem. */
enum class InitMode
{
  Ok,        /* INIT_OK (INIT_FAIL for a video codec the model cannot take) */
  Fail,      /* INIT_FAIL */
  Never,     /* no notification at all */
  Delay,     /* as Ok, after init_delay_ms */
  OnRegister /* INIT_OK as soon as the callback is registered: lets a test
                take qvds to PLAYING before any caps arrive.  CreateMediaItem
                then notifies only INIT_FAIL, for a video codec the model
                cannot take */
};

enum class ClockMode
{
  Real, /* payloads come due by their time stamps once playing */
  Free  /* the queues drain as fast as payloads arrive, playing or not */
};

struct Settings
{
  InitMode init = InitMode::Ok;
  unsigned init_delay_ms = 0;
  int64_t refuse = 0; /* refuse the next N payloads; -1: refuse all
                         (payloads pushed before Initialize are
                         discarded, never refused) */
  /* Each stream kind's queue capacity.  The elements offer a refused
   * payload again a second later: the queue must keep the decoder busy for
   * longer than that, also when it decodes faster than real time (the free
   * clock).  32 MiB is 33 s of an 8 Mbit/s stream at its own pace, and
   * over a second of 1080p H.264 decoded as fast as 16 threads do. */
  unsigned queue_kb = 32768;
  ClockMode clock = ClockMode::Real;
  std::string journal_file; /* QOVASIM_JOURNAL, empty: none */
  std::string dump_dir;     /* QOVASIM_DUMP, empty: none */
  bool decode = true;       /* QOVASIM_DECODE: false leaves the payloads
                               undecoded; the queues then drain by time
                               stamp alone */
  int64_t decode_fail = 0;  /* QOVASIM_DECODE_FAIL: the next N payloads
                               taken by a decoder fail; -1: all */
  unsigned screen_width = 1920, screen_height = 1080; /* QOVASIM_SCREEN_SIZE */
  std::string screen_dir;  /* QOVASIM_SCREEN: PNG snapshots, empty: none,
                              "window": a live desktop window instead */
  std::string wav_file;    /* QOVASIM_WAV: the sound played, empty: none */
  bool audio_device = false; /* QOVASIM_AUDIO=device: the sound played on
                                the desktop's sound device too */
  std::string report_file; /* QOVASIM_REPORT: JSON at Finalize and exit */
};

/* A discontinuity: the time stamp of the stream before it (the highest of
 * its stretch) and the first time stamp after it. */
struct Jump
{
  uint32_t from = 0, to = 0;
};

/* Every payload taken ends in exactly one of decoded, undecoded, discarded
 * or dropped, or is still queued:
 *   payloads = decoded + undecoded + discarded + dropped + queued
 * and the same for their bytes. */
struct StreamCounters
{
  uint64_t payloads = 0; /* payloads accepted (also those discarded before
                            Initialize) */
  uint64_t bytes = 0;    /* bytes of accepted payloads */
  uint64_t refusals = 0; /* PushPayload calls that returned 0 */
  uint64_t decoded = 0;  /* payloads parsed and sent to the decoder (also
                            those a decoding fault failed) */
  uint64_t decoded_bytes = 0;
  uint64_t undecoded = 0; /* payloads played out without decoding
                             (decoding off, or a codec the model does not
                             decode) */
  uint64_t undecoded_bytes = 0;
  uint64_t discarded = 0; /* payloads taken and dropped with no player
                             session (before Initialize) */
  uint64_t discarded_bytes = 0;
  uint64_t dropped = 0; /* payloads taken and dropped unplayed by Stop,
                           Finalize or a discontinuity */
  uint64_t dropped_bytes = 0;
  uint64_t queued = 0;           /* payloads waiting in the queue now */
  uint64_t queued_bytes = 0;     /* bytes waiting in the queue now */
  uint64_t queue_high_water = 0; /* most bytes ever waiting at once */
  int32_t codec = -1;            /* as last set by Set{Video,Audio}Codec */
  uint64_t frames_decoded = 0;   /* pictures, or blocks of sound */
  uint64_t frames_presented = 0; /* shown, or played */
  uint64_t frames_dropped = 0;   /* decoded, then dropped unpresented by Stop,
                                    Finalize or a discontinuity, or (pictures)
                                    due before the clock's stretch began */
  uint64_t samples_decoded = 0;  /* sound: samples per channel */
  uint64_t decode_errors = 0;    /* failures, each one counted (the
                                    notifications are rate-limited) */
  bool have_pts = false;         /* first_pts/last_pts hold time stamps of
                                    accepted payloads (untimed ones aside) */
  uint32_t first_pts = 0, last_pts = 0;
  /* Discontinuities: the time stamps jumped and what followed was taken as
   * a new stretch of the stream.  jumps keeps the first kMaxJumps. */
  uint64_t discontinuities = 0;
  std::vector<Jump> jumps;
  /* The current stretch: its first time stamp, and the frames presented
   * since it began (all of them when there was no discontinuity). */
  bool have_stretch = false;
  uint32_t stretch_first_pts = 0;
  uint64_t stretch_frames_presented = 0;
  /* Presentation against the clock in the current stretch (real clock,
   * decoded frames with a time): how many frames, and how far behind its
   * time each was presented, in ms of the clock (a frame due before the
   * clock's stretch began counts from that start): the stretch's first
   * frame, the sum and the most. */
  uint64_t stretch_frames_timed = 0;
  int64_t stretch_first_late_ms = 0;
  int64_t stretch_late_sum_ms = 0;
  int64_t stretch_late_max_ms = 0;
};

constexpr size_t kMaxJumps = 64;

/* A start of the model's clock after waiting: with pictures to decode, a
 * stretch of stream time (from the media item, Stop or a re-base) waits
 * for its first picture before it runs.  Stretches that had no picture to
 * wait for, or ended before they ran, are not listed. */
struct ClockStart
{
  bool have_base = false; /* base_pts holds the stretch's first time stamp */
  uint32_t base_pts = 0;
  uint64_t waited_ms = 0;  /* play time it waited for the first picture,
                              rounded up: 0 only when it waited in pause */
  bool by_picture = false; /* started by the first picture; false: without
                              one (none to wait for, or none came in time) */
};

constexpr size_t kMaxClockStarts = 64;

/* What the model holds now, as the calls left it. */
struct Status
{
  bool initialized = false;
  bool playing = false;
  bool media_item = false;
  int32_t video_codec = -1;
  int32_t audio_codec = -1;
  int32_t audio_sample_rate = 0;
  bool audio_codec_set = false;
  uint32_t rect_x = 0, rect_y = 0, rect_width = 0, rect_height = 0;
  bool rect_set = false;
  bool video_muted = false;
  bool callback_registered = false;
  QOVAPLAYER_IO_CALLBACK_CTX callback_ctx = {};
  uint64_t clock_ms = 0; /* the model's clock: ms played since Play */
  bool clock_awaiting_picture = false;  /* its stretch waits for the first
                                           picture */
  std::vector<ClockStart> clock_starts; /* the first kMaxClockStarts since
                                           reset */
  uint64_t notifications_dropped = 0;   /* came due while no callback was
                                           registered */
  unsigned snapshots = 0;               /* PNG snapshots written */
};

/* Finalizes the model if it runs, then clears the journal, the counters and
 * the callback, and sets the settings (as read from the environment when
 * from_env, the built-in defaults otherwise). */
void reset (bool from_env = false);

Settings settings ();
void set_settings (const Settings &s);

/* The journal: one line per call, one "notify(T) = R" line per delivered
 * notification, in the order they happened.  Lines starting with "# " are
 * the model's notes (e.g. an Initialize while already running), not calls.
 * Memory keeps the newest 262144 lines; QOVASIM_JOURNAL's file gets all. */
std::vector<std::string> journal ();
void clear_journal ();

StreamCounters counters (uint32_t kind);
Status status ();

/* Queues a notification on the model's notification thread.  Returns false
 * (and drops it) when the model is not initialised. */
bool notify (int32_t type, void *data = nullptr);

/* Waits until every queued notification has been delivered; false when
 * timeout_ms passed first. */
bool wait_notifications (unsigned timeout_ms);

/* Waits until both queues are empty, and with decoding until every
 * decoded frame was presented too; false when timeout_ms passed first. */
bool wait_drained (unsigned timeout_ms);

/* End of stream for the decoders: what their parsers and decoders hold
 * (reordered pictures, a last frame with no successor) is decoded and
 * queued for presentation.  Returns once both decoders took all queued
 * payloads and finished (presentation may still be waiting for the clock:
 * wait_drained for that); false when timeout_ms passed first. */
bool drain_decoders (unsigned timeout_ms);

/* The virtual screen as it looks now: RGB24 rows of width * 3 bytes. */
std::vector<uint8_t> screen (unsigned &width, unsigned &height);

/* The report, as QOVASIM_REPORT receives it (JSON). */
std::string report_json ();

} // namespace qovasim

#endif /* QOVASIM_H */

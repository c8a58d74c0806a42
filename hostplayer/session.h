/* qovaes host player model: the session.
 *
 * The session is the player's lifecycle as the calls leave it (running or
 * not, the remembered calls of Status), the outcome of initialisation, and
 * the notifications: queued by due time and delivered through the
 * registered callback from the session's own thread, never from inside a
 * call of the plugin.
 *
 * Threads: the state thread starts and ends the session; any thread may
 * queue a notification (the stream units do for decoding errors and the
 * first picture); the notification thread delivers them with no lock
 * held, so that the callback may call the library.  Everything is under
 * mu_; the session calls nothing of the model but the callback.
 */
#ifndef QOVASIM_SESSION_H
#define QOVASIM_SESSION_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "parts.h"
#include "qovasim.h"

namespace qovasim {
namespace detail {

class Journal;

class Session
{
public:
  explicit Session (Journal &journal) : journal_ (journal) {}

  /* Initialize: false when the session runs already. */
  bool start ();
  /* Finalize: false when it did not run.  Queued notifications are
   * dropped, the callback let go of, and the notification thread told to
   * end: the caller joins it (or, on that very thread, detaches it). */
  bool end (std::thread &thread);
  bool running ();

  /* The remembered calls, changed under the session's lock. */
  template <typename F> void update (F change)
  {
    std::lock_guard<std::mutex> lk (mu_);
    change (status_);
  }
  Status status ();
  void forget (); /* reset: the calls, the callback, the counts */

  void register_callback (
      const QOVAPLAYER_IO_CALLBACK_CTX &ctx, bool init_on_register);
  /* CreateMediaItem: false when not running.  Queues the outcome of
   * initialisation as the mode says; video_ok: the model takes the video
   * codec. */
  bool create_media_item (InitMode mode, unsigned delay_ms, bool video_ok);

  /* Queues a notification due now; false when not running. */
  bool notify (int32_t type, void *data = nullptr);
  /* Decoding failures: at most a few notifications a second, and none
   * while quiet (Stop waits for the decoders). */
  void decode_errors (unsigned n);
  void set_quiet (bool quiet);
  /* PLAYING_OK once per run of pictures (since the media item or Stop). */
  void first_picture ();
  void new_run ();

  bool wait_notifications (unsigned timeout_ms);

private:
  struct Note
  {
    int32_t type;
    void *data;
  };

  void queue_locked (int32_t type, Clock::time_point due, void *data = nullptr);
  void notification_thread (uint64_t gen);

  Journal &journal_;
  std::mutex mu_;
  bool running_ = false;
  /* gen_ changes at every start and end; the notification thread runs
   * while gen_ equals the value it was started with. */
  uint64_t gen_ = 0;
  std::thread thread_;
  Status status_; /* initialized, playing and clock_ms are filled on reading */
  QOVAPLAYER_NOTIFY_CB callback_ = nullptr;
  bool quiet_ = false;
  bool playing_ok_sent_ = false;

  /* Ordered by due time, then by the order queued. */
  std::multimap<Clock::time_point, Note> notes_;
  bool delivering_ = false;
  uint64_t notes_dropped_ = 0; /* due while no callback was registered */
  std::condition_variable note_cv_;
  std::condition_variable notes_done_cv_;
  /* DECODE_ERROR notifications sent in the current one-second window. */
  Clock::time_point error_window_;
  unsigned errors_in_window_ = 0;
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_SESSION_H */

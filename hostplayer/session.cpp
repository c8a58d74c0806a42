/* qovaes host player model: the session (session.h). */
#include "session.h"

#include "journal.h"

namespace qovasim {
namespace detail {

namespace {

thread_local bool t_model_thread = false;

/* DECODE_ERROR notifications per second at most; the counter stays exact. */
constexpr unsigned kErrorsPerSecond = 4;

} // namespace

void
mark_model_thread ()
{
  t_model_thread = true;
}

bool
on_model_thread ()
{
  return t_model_thread;
}

bool
Session::start ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (running_)
    return false;
  running_ = true;
  uint64_t gen = ++gen_;
  status_.media_item = false;
  status_.audio_codec_set = false;
  playing_ok_sent_ = false;
  notes_.clear ();
  thread_ = std::thread (&Session::notification_thread, this, gen);
  return true;
}

bool
Session::end (std::thread &thread)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!running_)
    return false;
  running_ = false;
  ++gen_;
  notes_.clear ();
  callback_ = nullptr;
  status_.callback_registered = false;
  status_.callback_ctx = {};
  note_cv_.notify_all ();
  notes_done_cv_.notify_all ();
  thread = std::move (thread_);
  return true;
}

bool
Session::running ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return running_;
}

Status
Session::status ()
{
  std::lock_guard<std::mutex> lk (mu_);
  Status s = status_;
  s.initialized = running_;
  s.notifications_dropped = notes_dropped_;
  return s;
}

void
Session::forget ()
{
  std::lock_guard<std::mutex> lk (mu_);
  status_ = Status ();
  callback_ = nullptr;
  notes_dropped_ = 0;
  errors_in_window_ = 0;
  error_window_ = Clock::time_point ();
}

void
Session::register_callback (
    const QOVAPLAYER_IO_CALLBACK_CTX &ctx, bool init_on_register)
{
  std::lock_guard<std::mutex> lk (mu_);
  /* The record is valid only during the call: keep a copy. */
  status_.callback_ctx = ctx;
  status_.callback_registered = true;
  callback_ = ctx.pfnNotifyInfo;
  if (running_ && init_on_register)
    queue_locked (E_NOTIFY_INFO_INIT_OK, Clock::now ());
}

bool
Session::create_media_item (InitMode mode, unsigned delay_ms, bool video_ok)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!running_)
    return false;
  status_.media_item = true;
  playing_ok_sent_ = false;
  const int32_t outcome
      = video_ok ? E_NOTIFY_INFO_INIT_OK : E_NOTIFY_INFO_INIT_FAIL;
  auto now = Clock::now ();
  switch (mode) {
    case InitMode::Ok:
      queue_locked (outcome, now);
      break;
    case InitMode::Fail:
      queue_locked (E_NOTIFY_INFO_INIT_FAIL, now);
      break;
    case InitMode::Never:
      break;
    case InitMode::Delay:
      queue_locked (outcome, now + std::chrono::milliseconds (delay_ms));
      break;
    case InitMode::OnRegister:
      /* INIT_OK went out at registration; only a codec the model cannot
       * take is still reported. */
      if (!video_ok)
        queue_locked (E_NOTIFY_INFO_INIT_FAIL, now);
      break;
  }
  return true;
}

void
Session::queue_locked (int32_t type, Clock::time_point due, void *data)
{
  notes_.emplace (due, Note{ type, data });
  note_cv_.notify_all ();
}

bool
Session::notify (int32_t type, void *data)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!running_)
    return false;
  queue_locked (type, Clock::now (), data);
  return true;
}

void
Session::decode_errors (unsigned n)
{
  std::lock_guard<std::mutex> lk (mu_);
  /* What the decoders hand out while Stop waits for them is counted, not
   * told: the application asked the player to stop. */
  if (n == 0 || quiet_ || !running_)
    return;
  /* A broken stream fails on every frame: a few notifications a second
   * tell the application as much without flooding its bus. */
  auto now = Clock::now ();
  if (now - error_window_ >= std::chrono::seconds (1)) {
    error_window_ = now;
    errors_in_window_ = 0;
  }
  for (unsigned i = 0; i < n && errors_in_window_ < kErrorsPerSecond; i++) {
    errors_in_window_++;
    queue_locked (E_NOTIFY_INFO_DECODE_ERROR, now);
  }
}

void
Session::set_quiet (bool quiet)
{
  std::lock_guard<std::mutex> lk (mu_);
  quiet_ = quiet;
}

void
Session::first_picture ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (playing_ok_sent_ || !running_)
    return;
  playing_ok_sent_ = true;
  queue_locked (E_NOTIFY_INFO_PLAYING_OK, Clock::now ());
}

void
Session::new_run ()
{
  std::lock_guard<std::mutex> lk (mu_);
  playing_ok_sent_ = false;
}

bool
Session::wait_notifications (unsigned timeout_ms)
{
  std::unique_lock<std::mutex> lk (mu_);
  return notes_done_cv_.wait_for (lk, std::chrono::milliseconds (timeout_ms),
      [this] { return notes_.empty () && !delivering_; });
}

void
Session::notification_thread (uint64_t gen)
{
  mark_model_thread ();
  std::unique_lock<std::mutex> lk (mu_);
  while (gen_ == gen) {
    if (notes_.empty ()) {
      note_cv_.wait (lk);
      continue;
    }
    auto it = notes_.begin ();
    if (it->first > Clock::now ()) {
      /* A copy: the note (and its key) may be gone when the wait ends, once
       * end () or a new run has cleared the notes meanwhile. */
      const Clock::time_point due = it->first;
      note_cv_.wait_until (lk, due);
      continue;
    }
    Note note = it->second;
    notes_.erase (it);
    QOVAPLAYER_NOTIFY_CB cb = callback_;
    if (!cb) {
      notes_dropped_++;
      notes_done_cv_.notify_all ();
      continue;
    }
    delivering_ = true;
    /* No lock while the callback runs: it may call into the library. */
    lk.unlock ();
    int32_t result = cb (note.type, note.data);
    journal_.add ("notify(" + std::to_string (note.type)
                  + ") = " + std::to_string (result));
    lk.lock ();
    delivering_ = false;
    notes_done_cv_.notify_all ();
  }
}

} // namespace detail
} // namespace qovasim

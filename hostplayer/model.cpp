/* qovaes host player model: lifecycle, notifications, payload queues and
 * the model's clock.
 */
#include "model.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qovasim
{
namespace detail
{

namespace
{

/* Set on the model's own threads, so that Finalize called from inside a
 * callback does not wait for the thread it runs on. */
thread_local bool t_model_thread = false;

constexpr int32_t kVideoCodecs[] = { 0, 1, 2, 3, 7, 16 };
constexpr int32_t kAudioCodecs[] = { 2, 3, 6 };

template <size_t N>
bool
contains (const int32_t (&table)[N], int32_t v)
{
  return std::find (std::begin (table), std::end (table), v) != std::end (table);
}

/* mkdir -p */
bool
make_dirs (const std::string & dir)
{
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find ('/', pos + 1);
    path = dir.substr (0, pos);
    if (path.empty ())
      continue;
    if (::mkdir (path.c_str (), 0777) != 0 && errno != EEXIST)
      return false;
  }
  struct stat st;
  return ::stat (dir.c_str (), &st) == 0 && S_ISDIR (st.st_mode);
}

}  // namespace

/* ---- Journal ---- */

void
Journal::open_file (const std::string & path)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (file_) {
    std::fclose (file_);
    file_ = nullptr;
  }
  if (path.empty ())
    return;
  file_ = std::fopen (path.c_str (), "a");
  if (!file_) {
    std::fprintf (stderr, "qovaplayer: cannot open journal \"%s\": %s\n",
        path.c_str (), std::strerror (errno));
    return;
  }
  std::setvbuf (file_, nullptr, _IOLBF, 0);
}

void
Journal::add (std::string line)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (file_) {
    std::fputs (line.c_str (), file_);
    std::fputc ('\n', file_);
    std::fflush (file_);
  }
  lines_.push_back (std::move (line));
}

std::vector<std::string>
Journal::lines ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return lines_;
}

void
Journal::clear ()
{
  std::lock_guard<std::mutex> lk (mu_);
  lines_.clear ();
}

/* ---- Dump ---- */

void
Dump::open_dir (const std::string & dir)
{
  std::lock_guard<std::mutex> lk (mu_);
  for (int k = 0; k < 2; k++) {
    if (files_[k])
      std::fclose (files_[k]);
    files_[k] = nullptr;
    failed_[k] = false;
  }
  dir_ = dir;
}

void
Dump::write (uint32_t kind, const void *data, size_t size)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (dir_.empty () || kind > 1 || failed_[kind])
    return;
  if (!files_[kind]) {
    /* Opened on the first payload of the run, so that a run writes the
     * files afresh. */
    std::string path = dir_ + (kind ? "/video.es" : "/audio.es");
    if (make_dirs (dir_))
      files_[kind] = std::fopen (path.c_str (), "wb");
    if (!files_[kind]) {
      std::fprintf (stderr, "qovaplayer: cannot write \"%s\": %s\n",
          path.c_str (), std::strerror (errno));
      failed_[kind] = true;
      return;
    }
  }
  if (size)
    std::fwrite (data, 1, size, files_[kind]);
}

void
Dump::flush ()
{
  std::lock_guard<std::mutex> lk (mu_);
  for (FILE *f : files_)
    if (f)
      std::fflush (f);
}

/* ---- Model ---- */

Model &
Model::get ()
{
  /* Never destroyed: a thread left running at exit (a process that never
   * called Finalize) must not find a destroyed model. */
  static Model *model = new Model ();
  return *model;
}

Model::Model ()
{
  std::unique_lock<std::mutex> lk (mu_);
  apply_settings_locked (settings_from_env ());
}

bool
Model::on_model_thread () const
{
  return t_model_thread;
}

void
Model::apply_settings_locked (const Settings & s)
{
  if (s.journal_file != settings_.journal_file || journal_file_unopened_)
    journal_.open_file (s.journal_file);
  if (s.dump_dir != settings_.dump_dir)
    dump_.open_dir (s.dump_dir);
  journal_file_unopened_ = false;
  settings_ = s;
  refuse_left_ = s.refuse;
  work_cv_.notify_all ();
}

uint64_t
Model::clock_ms_locked (Clock::time_point now) const
{
  uint64_t ms = played_ms_;
  if (playing_)
    ms += std::chrono::duration_cast<std::chrono::milliseconds> (
        now - play_start_).count ();
  return ms;
}

int64_t
Model::due_in_ms_locked (uint32_t pts, Clock::time_point now) const
{
  if (pts == kUntimedPts || !have_base_)
    return 0;
  /* Time stamps are the low 32 bits of milliseconds: the difference is
   * taken modulo 2^32, so a stream may wrap.  One a little before the base
   * (reordered pictures) is due at once. */
  int64_t offset = static_cast<int32_t> (pts - base_pts_);
  return offset - static_cast<int64_t> (clock_ms_locked (now));
}

void
Model::restart_stream_time_locked ()
{
  have_base_ = false;
  played_ms_ = 0;
  play_start_ = Clock::now ();
}

void
Model::clear_queues_locked ()
{
  for (Stream & st : streams_) {
    st.queue.clear ();
    st.counters.queued_bytes = 0;
  }
  drained_cv_.notify_all ();
}

void
Model::queue_note_locked (int32_t type, Clock::time_point due)
{
  notes_.emplace (due, Note { type, nullptr });
  note_cv_.notify_all ();
}

void
Model::queue_init_result_locked (Clock::time_point due)
{
  bool ok = contains (kVideoCodecs, status_.video_codec);
  queue_note_locked (ok ? E_NOTIFY_INFO_INIT_OK : E_NOTIFY_INFO_INIT_FAIL,
      due);
}

/* ---- entry points ---- */

int32_t
Model::system_initialize ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_System_Initialize()");
  return 0;
}

int32_t
Model::initialize ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_Initialize()");
  if (initialized_) {
    /* A second video element initialises the shared player again: the
     * player keeps running as it is. */
    journal_.add ("# QOVAPlayer_Initialize(): already running, kept running");
    return 0;
  }
  initialized_ = true;
  uint64_t gen = ++gen_;
  status_.media_item = false;
  status_.audio_codec_set = false;
  playing_ = false;
  restart_stream_time_locked ();
  clear_queues_locked ();
  notes_.clear ();
  threads_.emplace_back (&Model::notification_thread, this, gen);
  threads_.emplace_back (&Model::worker_thread, this, gen,
      uint32_t (QOVAESPLAYER_STREAM_AUDIO));
  threads_.emplace_back (&Model::worker_thread, this, gen,
      uint32_t (QOVAESPLAYER_STREAM_VIDEO));
  return 0;
}

int32_t
Model::register_io_callback (const QOVAPLAYER_IO_CALLBACK_CTX * ctx)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_RegisterIoCallback()");
  if (!ctx)
    return -1;
  /* The record is valid only during this call: keep a copy. */
  status_.callback_ctx = *ctx;
  status_.callback_registered = true;
  callback_ = ctx->pfnNotifyInfo;
  if (initialized_ && settings_.init == InitMode::OnRegister)
    queue_note_locked (E_NOTIFY_INFO_INIT_OK, Clock::now ());
  return 0;
}

int32_t
Model::play ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_Play()");
  if (!initialized_)
    return -1;
  if (!playing_) {
    playing_ = true;
    play_start_ = Clock::now ();
  }
  queue_note_locked (E_NOTIFY_INFO_PLAY_STAR, Clock::now ());
  work_cv_.notify_all ();
  return 0;
}

int32_t
Model::pause ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_Pause()");
  if (playing_) {
    played_ms_ = clock_ms_locked (Clock::now ());
    playing_ = false;
  }
  work_cv_.notify_all ();
  return 0;
}

int32_t
Model::stop ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_Stop()");
  playing_ = false;
  restart_stream_time_locked ();
  clear_queues_locked ();
  work_cv_.notify_all ();
  return 0;
}

int32_t
Model::set_video_mute (int32_t mute)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_SetVideoMute(" + std::to_string (mute) + ")");
  status_.video_muted = mute != 0;
  return 0;
}

int32_t
Model::finalize ()
{
  std::unique_lock<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_Finalize()");
  finalize_locked (lk);
  return 0;
}

void
Model::finalize_locked (std::unique_lock<std::mutex> & lk)
{
  if (!initialized_) {
    /* Another thread may be finalizing right now: return only once its
     * threads are gone, so that nothing is delivered after this returns.
     * A model thread cannot wait for that (it may be one of them). */
    if (!on_model_thread ())
      joined_cv_.wait (lk, [this] { return joining_ == 0; });
    return;
  }
  initialized_ = false;
  ++gen_;
  playing_ = false;
  restart_stream_time_locked ();
  clear_queues_locked ();
  notes_.clear ();
  callback_ = nullptr;
  status_.callback_registered = false;
  status_.callback_ctx = {};
  note_cv_.notify_all ();
  notes_done_cv_.notify_all ();
  work_cv_.notify_all ();
  std::vector<std::thread> threads;
  threads.swap (threads_);
  ++joining_;
  lk.unlock ();
  /* A notification being delivered now finishes before its thread ends.
   * Finalize called from the callback itself cannot wait for its own
   * thread: that thread ends on its own once the callback returns, and
   * delivers nothing more (its generation is over). */
  for (std::thread & t : threads) {
    if (t.get_id () == std::this_thread::get_id ())
      t.detach ();
    else
      t.join ();
  }
  dump_.flush ();
  lk.lock ();
  --joining_;
  joined_cv_.notify_all ();
}

int32_t
Model::set_display_rectangle (uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_SetDisplayRectangle(" + std::to_string (x) + ", "
      + std::to_string (y) + ", " + std::to_string (w) + ", "
      + std::to_string (h) + ")");
  status_.rect_x = x;
  status_.rect_y = y;
  status_.rect_width = w;
  status_.rect_height = h;
  status_.rect_set = true;
  return 0;
}

int32_t
Model::set_video_codec (int32_t codec)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAESPlayer_SetVideoCodec(" + std::to_string (codec) + ")");
  status_.video_codec = codec;
  return 0;
}

int32_t
Model::set_audio_codec (int32_t codec)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAESPlayer_SetAudioCodec(" + std::to_string (codec) + ")");
  status_.audio_codec = codec;
  if (contains (kAudioCodecs, codec))
    status_.audio_codec_set = true;
  return 0;
}

int32_t
Model::set_audio_sample_rate (int32_t rate)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAESPlayer_SetAudioSampleRate(" + std::to_string (rate)
      + ")");
  status_.audio_sample_rate = rate;
  return 0;
}

int32_t
Model::get_is_set_audio_codec ()
{
  std::lock_guard<std::mutex> lk (mu_);
  int32_t r = status_.audio_codec_set ? 1 : 0;
  journal_.add ("QOVAESPlayer_GetIsSetAudioCodec() = " + std::to_string (r));
  return r;
}

int32_t
Model::create_media_item ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAESPlayer_CreateMediaItem()");
  if (!initialized_)
    return -1;
  status_.media_item = true;
  /* A new media item starts its own stream time; what is queued stays. */
  restart_stream_time_locked ();
  auto now = Clock::now ();
  switch (settings_.init) {
    case InitMode::Ok:
      queue_init_result_locked (now);
      break;
    case InitMode::Fail:
      queue_note_locked (E_NOTIFY_INFO_INIT_FAIL, now);
      break;
    case InitMode::Never:
      break;
    case InitMode::Delay:
      queue_init_result_locked (now
          + std::chrono::milliseconds (settings_.init_delay_ms));
      break;
    case InitMode::OnRegister:
      /* INIT_OK went out at registration; only a codec the model cannot
       * take is still reported. */
      if (!contains (kVideoCodecs, status_.video_codec))
        queue_note_locked (E_NOTIFY_INFO_INIT_FAIL, now);
      break;
  }
  work_cv_.notify_all ();
  return 0;
}

int32_t
Model::push_payload (const QOVAESPLAYER_DATA_INFO * info)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!info) {
    journal_.add ("QOVAESPlayer_PushPayload(null) = 0");
    return 0;
  }
  uint32_t kind = info->u32Type;
  uint32_t size = info->u32Size;
  std::string line = "QOVAESPlayer_PushPayload(kind=" + std::to_string (kind)
      + ", size=" + std::to_string (size) + ", pts="
      + std::to_string (info->u32Pts) + ") = ";
  if (kind > 1 || (size > 0 && !info->pData)) {
    journal_.add (line + "0");
    return 0;
  }
  Stream & st = streams_[kind];

  if (!initialized_) {
    /* No player session (an audio-only pipeline never initialises the
     * player): the payload is taken and dropped. */
    st.counters.payloads++;
    st.counters.bytes += size;
    st.counters.discarded++;
    dump_.write (kind, info->pData, size);
    journal_.add (line + "1");
    return 1;
  }

  bool refused = refuse_left_ != 0;
  if (refused) {
    if (refuse_left_ > 0)
      refuse_left_--;
  } else {
    /* A payload larger than the whole queue is taken when the queue is
     * empty, so that it is not refused for ever. */
    uint64_t capacity = uint64_t (settings_.queue_kb) * 1024;
    refused = !st.queue.empty () && st.counters.queued_bytes + size > capacity;
  }
  if (refused) {
    st.counters.refusals++;
    journal_.add (line + "0");
    return 0;
  }

  Payload p;
  p.pts = info->u32Pts;
  const uint8_t *bytes = static_cast<const uint8_t *> (info->pData);
  p.bytes.assign (bytes, bytes + size);
  st.queue.push_back (std::move (p));
  st.counters.payloads++;
  st.counters.bytes += size;
  st.counters.queued_bytes += size;
  st.counters.queue_high_water =
      std::max (st.counters.queue_high_water, st.counters.queued_bytes);
  if (!have_base_ && info->u32Pts != kUntimedPts) {
    have_base_ = true;
    base_pts_ = info->u32Pts;
  }
  dump_.write (kind, info->pData, size);
  journal_.add (line + "1");
  work_cv_.notify_all ();
  return 1;
}

/* ---- threads ---- */

void
Model::notification_thread (uint64_t gen)
{
  t_model_thread = true;
  std::unique_lock<std::mutex> lk (mu_);
  while (gen_ == gen) {
    if (notes_.empty ()) {
      note_cv_.wait (lk);
      continue;
    }
    auto it = notes_.begin ();
    if (it->first > Clock::now ()) {
      note_cv_.wait_until (lk, it->first);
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
    journal_.add ("notify(" + std::to_string (note.type) + ") = "
        + std::to_string (result));
    lk.lock ();
    delivering_ = false;
    notes_done_cv_.notify_all ();
  }
}

void
Model::worker_thread (uint64_t gen, uint32_t kind)
{
  t_model_thread = true;
  std::unique_lock<std::mutex> lk (mu_);
  Stream & st = streams_[kind];
  while (gen_ == gen) {
    if (st.queue.empty ()) {
      work_cv_.wait (lk);
      continue;
    }
    if (settings_.clock == ClockMode::Real) {
      if (!playing_) {
        work_cv_.wait (lk);
        continue;
      }
      int64_t wait = due_in_ms_locked (st.queue.front ().pts, Clock::now ());
      if (wait > 0) {
        work_cv_.wait_for (lk, std::chrono::milliseconds (wait));
        continue;
      }
    }
    st.counters.queued_bytes -= st.queue.front ().bytes.size ();
    st.queue.pop_front ();
    drained_cv_.notify_all ();
  }
}

/* ---- control ---- */

void
Model::reset (bool from_env)
{
  Settings s = from_env ? settings_from_env () : Settings ();
  std::unique_lock<std::mutex> lk (mu_);
  finalize_locked (lk);
  journal_.clear ();
  for (Stream & st : streams_)
    st.counters = StreamCounters ();
  status_ = Status ();
  callback_ = nullptr;
  notes_dropped_ = 0;
  /* Reopen the outputs even when the names stay the same, so that a reset
   * starts the dump files afresh. */
  journal_file_unopened_ = true;
  settings_.dump_dir.clear ();
  dump_.open_dir ("");
  apply_settings_locked (s);
}

Settings
Model::settings ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return settings_;
}

void
Model::set_settings (const Settings & s)
{
  std::lock_guard<std::mutex> lk (mu_);
  apply_settings_locked (s);
}

StreamCounters
Model::counters (uint32_t kind)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (kind > 1)
    return StreamCounters ();
  return streams_[kind].counters;
}

Status
Model::status ()
{
  std::lock_guard<std::mutex> lk (mu_);
  Status s = status_;
  s.initialized = initialized_;
  s.playing = playing_;
  s.clock_ms = clock_ms_locked (Clock::now ());
  s.notifications_dropped = notes_dropped_;
  return s;
}

bool
Model::notify (int32_t type, void *data)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!initialized_)
    return false;
  notes_.emplace (Clock::now (), Note { type, data });
  note_cv_.notify_all ();
  return true;
}

bool
Model::wait_notifications (unsigned timeout_ms)
{
  std::unique_lock<std::mutex> lk (mu_);
  return notes_done_cv_.wait_for (lk, std::chrono::milliseconds (timeout_ms),
      [this] { return notes_.empty () && !delivering_; });
}

bool
Model::wait_drained (unsigned timeout_ms)
{
  std::unique_lock<std::mutex> lk (mu_);
  return drained_cv_.wait_for (lk, std::chrono::milliseconds (timeout_ms),
      [this] {
        return streams_[0].queue.empty () && streams_[1].queue.empty ();
      });
}

}  // namespace detail
}  // namespace qovasim

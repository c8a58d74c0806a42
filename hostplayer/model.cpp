/* qovaes host player model: lifecycle, notifications, payload queues and
 * the model's clock.
 */
#include "model.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace qovasim {
namespace detail {

namespace {

/* Set on the model's own threads, so that Finalize called from inside a
 * callback does not wait for the thread it runs on. */
thread_local bool t_model_thread = false;

constexpr int32_t kVideoCodecs[] = { 0, 1, 2, 3, 7, 16 };
constexpr int32_t kAudioCodecs[] = { 2, 3, 6 };
constexpr int32_t kVideoTs = E_QOVAESPLAYER_VIDEO_MPEGTS;

/* Decoded frames held ahead of presentation: the queues drain only as
 * frames are presented, as a hardware decoder's few frame buffers make
 * its ES buffer fill. */
constexpr size_t kLookahead[2] = { 16, 4 }; /* audio, video */
/* Sound from a transport stream waits beside its pictures. */
constexpr size_t kTsAudioLookahead = 64;

/* DECODE_ERROR notifications per second at most; the counter stays exact. */
constexpr unsigned kErrorsPerSecond = 4;

template <size_t N>
bool
contains (const int32_t (&table)[N], int32_t v)
{
  return std::find (std::begin (table), std::end (table), v)
         != std::end (table);
}

} // namespace

/* ---- Journal ---- */

void
Journal::open_file (const std::string &path)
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
  if (lines_.size () > kMaxLines)
    lines_.pop_front ();
}

std::vector<std::string>
Journal::lines ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return std::vector<std::string> (lines_.begin (), lines_.end ());
}

void
Journal::clear ()
{
  std::lock_guard<std::mutex> lk (mu_);
  lines_.clear ();
}

/* ---- Dump ---- */

void
Dump::open_dir (const std::string &dir)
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
  /* Decoding failures are counted and notified; FFmpeg's own account of
   * them would only clutter the application's stderr. */
  av_log_set_level (AV_LOG_FATAL);
  std::unique_lock<std::mutex> lk (mu_);
  apply_settings_locked (settings_from_env ());
  /* A run that never initialises the player (no video element) still
   * leaves its report at exit. */
  report_pending_ = !settings_.report_file.empty ();
}

bool
Model::on_model_thread () const
{
  return t_model_thread;
}

void
Model::apply_settings_locked (const Settings &s)
{
  if (s.journal_file != settings_.journal_file || journal_file_unopened_)
    journal_.open_file (s.journal_file);
  journal_file_unopened_ = false;
  if (s.dump_dir != settings_.dump_dir)
    dump_.open_dir (s.dump_dir);
  /* Screen and Wav take their own locks only: never mu_ inside them. */
  if (s.screen_dir != settings_.screen_dir
      || s.screen_width != settings_.screen_width
      || s.screen_height != settings_.screen_height)
    screen_.configure (s.screen_width, s.screen_height, s.screen_dir);
  if (s.wav_file != settings_.wav_file)
    wav_.open (s.wav_file);
  settings_ = s;
  refuse_left_ = s.refuse;
  decode_fail_left_ = s.decode_fail;
  work_cv_.notify_all ();
}

uint64_t
Model::clock_ms_locked (Clock::time_point now) const
{
  uint64_t ms = played_ms_;
  if (playing_)
    ms += std::chrono::duration_cast<std::chrono::milliseconds> (
        now - play_start_)
              .count ();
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

int64_t
Model::frame_due_in_ms_locked (const Frame &f, Clock::time_point now) const
{
  switch (f.time) {
    case Frame::Time::AtOnce:
      return 0;
    case Frame::Time::Payload:
      return due_in_ms_locked (f.pts, now);
    case Frame::Time::Stream:
      return f.stream_ms - static_cast<int64_t> (clock_ms_locked (now));
  }
  return 0;
}

int64_t
Model::stream_ms_locked (const Frame &f, Clock::time_point now) const
{
  if (f.time == Frame::Time::Stream)
    return f.stream_ms;
  if (f.time == Frame::Time::Payload && have_base_ && f.pts != kUntimedPts)
    return static_cast<int32_t> (f.pts - base_pts_);
  return static_cast<int64_t> (clock_ms_locked (now));
}

void
Model::restart_stream_time_locked ()
{
  have_base_ = false;
  played_ms_ = 0;
  play_start_ = Clock::now ();
}

void
Model::new_epoch_locked ()
{
  ++epoch_;
  have_ts_base_ = false;
  for (Stream &st : streams_) {
    st.lookahead.clear ();
    st.drain = false;
    st.have_next = false;
  }
  playing_ok_sent_ = false;
  work_cv_.notify_all ();
  drained_cv_.notify_all ();
}

void
Model::clear_queues_locked ()
{
  for (Stream &st : streams_) {
    st.queue.clear ();
    st.lookahead.clear ();
    st.counters.queued_bytes = 0;
  }
  drained_cv_.notify_all ();
}

bool
Model::idle_locked (const Stream &st) const
{
  return st.queue.empty () && st.lookahead.empty () && !st.busy
         && !st.presenting;
}

void
Model::queue_note_locked (int32_t type, Clock::time_point due)
{
  notes_.emplace (due, Note{ type, nullptr });
  note_cv_.notify_all ();
}

void
Model::queue_init_result_locked (Clock::time_point due)
{
  bool ok = contains (kVideoCodecs, status_.video_codec);
  queue_note_locked (ok ? E_NOTIFY_INFO_INIT_OK : E_NOTIFY_INFO_INIT_FAIL, due);
}

void
Model::decode_errors_locked (Stream &st, unsigned n)
{
  if (n == 0)
    return;
  st.counters.decode_errors += n;
  /* What the decoders hand out while Stop waits for them is counted, not
   * told: the application asked the player to stop. */
  if (stopping_)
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
    queue_note_locked (E_NOTIFY_INFO_DECODE_ERROR, now);
  }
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
  report_pending_ = true;
  uint64_t gen = ++gen_;
  status_.media_item = false;
  status_.audio_codec_set = false;
  for (Stream &st : streams_) {
    st.decoding = false;
    st.codec = -1;
  }
  playing_ = false;
  restart_stream_time_locked ();
  clear_queues_locked ();
  new_epoch_locked ();
  notes_.clear ();
  threads_.emplace_back (&Model::notification_thread, this, gen);
  for (uint32_t kind : { uint32_t (QOVAESPLAYER_STREAM_AUDIO),
           uint32_t (QOVAESPLAYER_STREAM_VIDEO) }) {
    threads_.emplace_back (&Model::decoder_thread, this, gen, kind);
    threads_.emplace_back (&Model::presenter_thread, this, gen, kind);
  }
  return 0;
}

int32_t
Model::register_io_callback (const QOVAPLAYER_IO_CALLBACK_CTX *ctx)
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
  {
    std::unique_lock<std::mutex> lk (mu_);
    journal_.add ("QOVAPlayer_Stop()");
    /* A decoder with nothing left to read still holds the pictures it
     * reorders: let it hand them out, so that a stream played to its end
     * counts every frame as decoded.  Bounded, and skipped while payloads
     * wait, so that stopping stays prompt. */
    bool draining = false;
    for (Stream &st : streams_)
      if (st.decoding && st.queue.empty () && !st.drain) {
        st.drain = true;
        draining = true;
      }
    if (draining) {
      stopping_ = true;
      work_cv_.notify_all ();
      drained_cv_.wait_for (lk, std::chrono::milliseconds (500), [this] {
        for (const Stream &st : streams_)
          if (st.drain)
            return false;
        return true;
      });
      stopping_ = false;
    }
    playing_ = false;
    restart_stream_time_locked ();
    clear_queues_locked ();
    new_epoch_locked ();
  }
  screen_.finish ();
  return 0;
}

int32_t
Model::set_video_mute (int32_t mute)
{
  {
    std::lock_guard<std::mutex> lk (mu_);
    journal_.add ("QOVAPlayer_SetVideoMute(" + std::to_string (mute) + ")");
    status_.video_muted = mute != 0;
  }
  screen_.set_muted (mute != 0);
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
Model::finalize_locked (std::unique_lock<std::mutex> &lk)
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
  new_epoch_locked ();
  notes_.clear ();
  callback_ = nullptr;
  status_.callback_registered = false;
  status_.callback_ctx = {};
  note_cv_.notify_all ();
  notes_done_cv_.notify_all ();
  std::vector<std::thread> threads;
  threads.swap (threads_);
  ++joining_;
  lk.unlock ();
  /* A notification being delivered now finishes before its thread ends.
   * Finalize called from the callback itself cannot wait for its own
   * thread: that thread ends on its own once the callback returns, and
   * delivers nothing more (its generation is over). */
  for (std::thread &t : threads) {
    if (t.get_id () == std::this_thread::get_id ())
      t.detach ();
    else
      t.join ();
  }
  write_outputs ();
  lk.lock ();
  --joining_;
  joined_cv_.notify_all ();
}

void
Model::write_outputs ()
{
  screen_.finish ();
  wav_.update_header ();
  dump_.flush ();
  std::string path, json;
  {
    std::lock_guard<std::mutex> lk (mu_);
    report_pending_ = false;
    path = settings_.report_file;
    if (!path.empty ())
      json = report_json_locked ();
  }
  if (path.empty ())
    return;
  FILE *f = std::fopen (path.c_str (), "w");
  if (!f) {
    std::fprintf (stderr, "qovaplayer: cannot write report \"%s\": %s\n",
        path.c_str (), std::strerror (errno));
    return;
  }
  std::fputs (json.c_str (), f);
  std::fclose (f);
}

void
Model::at_exit ()
{
  bool pending;
  {
    std::lock_guard<std::mutex> lk (mu_);
    pending = report_pending_;
  }
  if (pending)
    write_outputs ();
  wav_.close ();
}

int32_t
Model::set_display_rectangle (uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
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
  }
  screen_.set_rect (x, y, w, h);
  return 0;
}

int32_t
Model::set_video_codec (int32_t codec)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAESPlayer_SetVideoCodec(" + std::to_string (codec) + ")");
  status_.video_codec = codec;
  streams_[QOVAESPLAYER_STREAM_VIDEO].counters.codec = codec;
  return 0;
}

int32_t
Model::set_audio_codec (int32_t codec)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAESPlayer_SetAudioCodec(" + std::to_string (codec) + ")");
  status_.audio_codec = codec;
  streams_[QOVAESPLAYER_STREAM_AUDIO].counters.codec = codec;
  if (contains (kAudioCodecs, codec))
    status_.audio_codec_set = true;
  return 0;
}

int32_t
Model::set_audio_sample_rate (int32_t rate)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add (
      "QOVAESPlayer_SetAudioSampleRate(" + std::to_string (rate) + ")");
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
  /* A new media item starts its own stream time and decoders; what is
   * queued stays, for the new decoders. */
  restart_stream_time_locked ();
  new_epoch_locked ();

  Stream &video = streams_[QOVAESPLAYER_STREAM_VIDEO];
  Stream &audio = streams_[QOVAESPLAYER_STREAM_AUDIO];
  video.codec = status_.video_codec;
  audio.codec = status_.audio_codec;
  video.decoding = settings_.decode
                   && (video.codec == kVideoTs
                       || avcodec_find_decoder (video_codec_id (video.codec)));
  audio.decoding
      = settings_.decode && avcodec_find_decoder (audio_codec_id (audio.codec));
  if (settings_.decode && !audio.decoding && audio.codec != -1) {
    /* Said once per codec value: the sound then plays out undecoded. */
    static std::set<int32_t> told;
    if (told.insert (audio.codec).second)
      std::fprintf (stderr,
          "qovaplayer: audio codec %d is not decoded; its payloads are "
          "counted as undecoded\n",
          int (audio.codec));
  }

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
      queue_init_result_locked (
          now + std::chrono::milliseconds (settings_.init_delay_ms));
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
Model::push_payload (const QOVAESPLAYER_DATA_INFO *info)
{
  if (!info) {
    journal_.add ("QOVAESPlayer_PushPayload(null) = 0");
    return 0;
  }
  const uint32_t kind = info->u32Type;
  const uint32_t size = info->u32Size;
  const uint32_t pts = info->u32Pts;
  /* Once per payload: formatted by hand, printf would cost more than the
   * rest of the call. */
  auto journal_result = [&] (int32_t result) {
    char line[112];
    char *at = line, *const end = line + sizeof line;
    auto text = [&] (const char *t) {
      size_t n = std::min (std::strlen (t), size_t (end - at));
      std::memcpy (at, t, n);
      at += n;
    };
    auto number = [&] (uint32_t v) { at = std::to_chars (at, end, v).ptr; };
    text ("QOVAESPlayer_PushPayload(kind=");
    number (kind);
    text (", size=");
    number (size);
    text (", pts=");
    number (pts);
    text (result ? ") = 1" : ") = 0");
    journal_.add (std::string (line, at));
    return result;
  };
  if (kind > 1 || (size > 0 && !info->pData))
    return journal_result (0);

  uint64_t gen;
  {
    std::lock_guard<std::mutex> lk (mu_);
    Stream &st = streams_[kind];
    if (!initialized_) {
      /* No player session (an audio-only pipeline never initialises the
       * player): the payload is taken and dropped. */
      st.counters.payloads++;
      st.counters.bytes += size;
      st.counters.discarded++;
      dump_.write (kind, info->pData, size);
      return journal_result (1);
    }

    bool refused = refuse_left_ != 0;
    if (refused) {
      if (refuse_left_ > 0)
        refuse_left_--;
    } else {
      /* A payload larger than the whole queue is taken when the queue is
       * empty, so that it is not refused for ever. */
      uint64_t capacity = uint64_t (settings_.queue_kb) * 1024;
      refused
          = !st.queue.empty () && st.counters.queued_bytes + size > capacity;
    }
    if (refused) {
      st.counters.refusals++;
      return journal_result (0);
    }
    gen = gen_;
  }

  /* The copy is made without the model's lock, so that the model's own
   * threads are not held up by it.  Only this stream's streaming thread
   * pushes this kind, so the room found above is still there. */
  Payload p;
  p.pts = pts;
  p.size = size;
  p.bytes.reset (new uint8_t[size_t (size) + kPayloadPadding]);
  if (size)
    std::memcpy (p.bytes.get (), info->pData, size);
  std::memset (p.bytes.get () + size, 0, kPayloadPadding);

  {
    std::lock_guard<std::mutex> lk (mu_);
    Stream &st = streams_[kind];
    st.counters.payloads++;
    st.counters.bytes += size;
    if (gen != gen_) {
      /* Finalized meanwhile: taken, and dropped with the rest. */
      st.counters.discarded++;
      return journal_result (1);
    }
    const bool was_empty = st.queue.empty ();
    st.queue.push_back (std::move (p));
    st.counters.queued_bytes += size;
    st.counters.queue_high_water
        = std::max (st.counters.queue_high_water, st.counters.queued_bytes);
    if (pts != kUntimedPts) {
      if (!st.counters.have_pts)
        st.counters.first_pts = pts;
      st.counters.have_pts = true;
      st.counters.last_pts = pts;
      if (!have_base_) {
        have_base_ = true;
        base_pts_ = pts;
      }
    }
    dump_.write (kind, info->pData, size);
    /* The model's threads wait for a payload only when the queue is empty:
     * waking them for every payload would only make them contend. */
    if (was_empty)
      work_cv_.notify_all ();
    journal_result (1);
  }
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
    journal_.add ("notify(" + std::to_string (note.type)
                  + ") = " + std::to_string (result));
    lk.lock ();
    delivering_ = false;
    notes_done_cv_.notify_all ();
  }
}

void
Model::deliver_locked (uint32_t kind, DecodeOutput &out, bool ts_time)
{
  Stream &st = streams_[kind];
  decode_errors_locked (st, out.errors);
  for (Decoded &d : out.frames) {
    st.counters.frames_decoded++;
    Frame f;
    double step = 0;
    if (kind == QOVAESPLAYER_STREAM_AUDIO) {
      st.counters.samples_decoded += uint64_t (d.frame->nb_samples);
      if (d.frame->sample_rate > 0)
        step = d.frame->nb_samples * 1000.0 / d.frame->sample_rate;
    } else if (d.frame->pkt_duration > 0) {
      step = double (d.frame->pkt_duration);
    }
    if (!d.has_pts && !st.have_next) {
      /* Nothing to go by: due at once. */
      f.frame = std::move (d.frame);
      st.lookahead.push_back (std::move (f));
      continue;
    }
    double t = d.has_pts ? double (d.pts_ms) : st.next_ms;
    if (step <= 0)
      step = st.have_next && t > st.prev_ms ? t - st.prev_ms : st.last_step_ms;
    st.have_next = true;
    st.prev_ms = t;
    st.next_ms = t + step;
    st.last_step_ms = step;
    if (ts_time) {
      if (!have_ts_base_) {
        have_ts_base_ = true;
        ts_base_ms_ = int64_t (t);
      }
      f.time = Frame::Time::Stream;
      f.stream_ms = int64_t (std::llround (t)) - ts_base_ms_;
    } else {
      f.time = Frame::Time::Payload;
      f.pts = uint32_t (int64_t (std::llround (t)));
    }
    f.frame = std::move (d.frame);
    st.lookahead.push_back (std::move (f));
  }
  work_cv_.notify_all ();
  drained_cv_.notify_all ();
}

int
Model::read_ts_locked (std::unique_lock<std::mutex> &lk, uint64_t gen,
    uint64_t epoch, Payload &partial, size_t &offset, uint8_t *buf, int size)
{
  Stream &st = streams_[QOVAESPLAYER_STREAM_VIDEO];
  for (;;) {
    if (gen_ != gen || epoch_ != epoch)
      return 0;
    if (offset < partial.size) {
      size_t n = std::min (partial.size - offset, size_t (size));
      std::memcpy (buf, partial.bytes.get () + offset, n);
      offset += n;
      return int (n);
    }
    if (!st.queue.empty ()) {
      partial = std::move (st.queue.front ());
      st.queue.pop_front ();
      st.counters.queued_bytes -= partial.size;
      offset = 0;
      drained_cv_.notify_all ();
      if (decode_fail_left_ != 0) {
        if (decode_fail_left_ > 0)
          decode_fail_left_--;
        decode_errors_locked (st, 1);
        offset = partial.size;
      } else if (partial.size == 0) {
        decode_errors_locked (st, 1);
      }
      continue;
    }
    if (st.drain)
      return 0;
    /* Waiting for bytes is idle time: wait_drained may return. */
    st.busy = false;
    drained_cv_.notify_all ();
    work_cv_.wait (lk);
    st.busy = true;
  }
}

void
Model::decoder_thread (uint64_t gen, uint32_t kind)
{
  t_model_thread = true;
  std::unique_ptr<EsDecoder> dec;
  std::unique_ptr<TsDemuxer> ts;
  uint64_t epoch = 0;
  bool built = false;
  Payload partial; /* transport stream bytes not read yet */
  size_t offset = 0;
  std::unique_lock<std::mutex> lk (mu_);
  Stream &st = streams_[kind];
  Stream &audio = streams_[QOVAESPLAYER_STREAM_AUDIO];

  while (gen_ == gen) {
    if (!built || epoch != epoch_) {
      /* Decoding starts afresh: a decoder for the epoch's codec. */
      epoch = epoch_;
      built = true;
      bool decoding = st.decoding;
      int32_t codec = st.codec;
      lk.unlock ();
      dec.reset ();
      ts.reset ();
      partial = Payload ();
      offset = 0;
      if (decoding && kind == QOVAESPLAYER_STREAM_VIDEO && codec == kVideoTs) {
        ts.reset (new TsDemuxer (
            [this, gen, epoch, &partial, &offset] (uint8_t *buf, int size) {
              std::unique_lock<std::mutex> l (mu_);
              return read_ts_locked (l, gen, epoch, partial, offset, buf, size);
            }));
      } else if (decoding) {
        AVCodecID id = kind == QOVAESPLAYER_STREAM_VIDEO
                           ? video_codec_id (codec)
                           : audio_codec_id (codec);
        dec = EsDecoder::create (id, true);
      }
      lk.lock ();
      if (epoch == epoch_ && decoding && !dec && !ts) {
        /* libavcodec refused the codec after all: play out undecoded. */
        st.decoding = false;
        work_cv_.notify_all ();
      }
      continue;
    }
    if (!st.decoding || (!dec && !ts)) {
      st.drain = false;
      work_cv_.wait (lk);
      continue;
    }

    if (ts) {
      if (st.lookahead.size () >= kLookahead[kind]
          || audio.lookahead.size () >= kTsAudioLookahead) {
        work_cv_.wait (lk);
        continue;
      }
      st.busy = true;
      lk.unlock ();
      DecodeOutput out[2];
      bool more = ts->step (out);
      lk.lock ();
      st.busy = false;
      if (epoch == epoch_) {
        deliver_locked (QOVAESPLAYER_STREAM_AUDIO, out[0], true);
        deliver_locked (QOVAESPLAYER_STREAM_VIDEO, out[1], true);
        if (!more) {
          /* The stream ended (drained, or not a transport stream): a new
           * demuxer takes whatever comes next. */
          st.drain = false;
          built = false;
        }
      }
      drained_cv_.notify_all ();
      continue;
    }

    if (st.queue.empty ()) {
      if (st.drain) {
        st.busy = true;
        lk.unlock ();
        DecodeOutput out;
        dec->drain (out);
        lk.lock ();
        st.busy = false;
        st.drain = false;
        if (epoch == epoch_)
          deliver_locked (kind, out, false);
        drained_cv_.notify_all ();
        continue;
      }
      work_cv_.wait (lk);
      continue;
    }
    if (st.lookahead.size () >= kLookahead[kind]) {
      work_cv_.wait (lk);
      continue;
    }
    Payload p = std::move (st.queue.front ());
    st.queue.pop_front ();
    st.counters.queued_bytes -= p.size;
    drained_cv_.notify_all ();
    bool fail = decode_fail_left_ != 0;
    if (fail && decode_fail_left_ > 0)
      decode_fail_left_--;
    st.busy = true;
    lk.unlock ();
    DecodeOutput out;
    if (fail || p.size == 0)
      out.errors++;
    else
      dec->feed (p.bytes.get (), p.size, p.pts != kUntimedPts, p.pts, out);
    lk.lock ();
    st.busy = false;
    if (epoch == epoch_)
      deliver_locked (kind, out, false);
    drained_cv_.notify_all ();
  }
}

void
Model::presenter_thread (uint64_t gen, uint32_t kind)
{
  t_model_thread = true;
  std::unique_lock<std::mutex> lk (mu_);
  Stream &st = streams_[kind];
  const bool video = kind == QOVAESPLAYER_STREAM_VIDEO;
  while (gen_ == gen) {
    auto now = Clock::now ();
    bool free = settings_.clock == ClockMode::Free;

    if (!st.lookahead.empty ()) {
      int64_t wait
          = free ? 0 : frame_due_in_ms_locked (st.lookahead.front (), now);
      if (!free && !playing_) {
        work_cv_.wait (lk);
        continue;
      }
      if (wait > 0) {
        work_cv_.wait_for (lk, std::chrono::milliseconds (wait));
        continue;
      }
      Frame f = std::move (st.lookahead.front ());
      st.lookahead.pop_front ();
      st.counters.frames_presented++;
      int64_t stream_ms = stream_ms_locked (f, now);
      if (video && playing_ && !playing_ok_sent_) {
        playing_ok_sent_ = true;
        queue_note_locked (E_NOTIFY_INFO_PLAYING_OK, now);
      }
      /* The decoder may take the next payload now. */
      work_cv_.notify_all ();
      /* Screen and sound outside the model's lock: the streaming threads
       * go on pushing meanwhile.  busy keeps wait_drained from returning
       * before the picture is on the screen. */
      st.presenting = true;
      lk.unlock ();
      if (video)
        screen_.present (f.frame.get (), stream_ms);
      else
        wav_.write (f.frame.get ());
      f.frame.reset ();
      lk.lock ();
      st.presenting = false;
      drained_cv_.notify_all ();
      continue;
    }

    if (!st.decoding && !st.queue.empty ()) {
      /* Before the media item the decoders do not exist yet: what comes
       * early (the sound, while the video element still waits for it)
       * waits for them, as in the hardware's ES buffer. */
      if (settings_.decode && !status_.media_item) {
        work_cv_.wait (lk);
        continue;
      }
      /* Undecoded: the payload itself comes due by its time stamp. */
      if (!free) {
        if (!playing_) {
          work_cv_.wait (lk);
          continue;
        }
        int64_t wait = due_in_ms_locked (st.queue.front ().pts, now);
        if (wait > 0) {
          work_cv_.wait_for (lk, std::chrono::milliseconds (wait));
          continue;
        }
      }
      st.counters.queued_bytes -= st.queue.front ().size;
      st.queue.pop_front ();
      st.counters.undecoded++;
      if (video && playing_ && !playing_ok_sent_) {
        playing_ok_sent_ = true;
        queue_note_locked (E_NOTIFY_INFO_PLAYING_OK, now);
      }
      drained_cv_.notify_all ();
      continue;
    }
    work_cv_.wait (lk);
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
  for (Stream &st : streams_)
    st = Stream ();
  status_ = Status ();
  callback_ = nullptr;
  notes_dropped_ = 0;
  errors_in_window_ = 0;
  error_window_ = Clock::time_point ();
  report_pending_ = false;
  /* Start every output afresh, even under the same names. */
  journal_file_unopened_ = true;
  settings_.dump_dir.clear ();
  dump_.open_dir ("");
  lk.unlock ();
  wav_.open (s.wav_file);
  screen_.configure (s.screen_width, s.screen_height, s.screen_dir);
  lk.lock ();
  settings_.wav_file = s.wav_file;
  settings_.screen_dir = s.screen_dir;
  settings_.screen_width = s.screen_width;
  settings_.screen_height = s.screen_height;
  apply_settings_locked (s);
  report_pending_ = from_env && !settings_.report_file.empty ();
}

Settings
Model::settings ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return settings_;
}

void
Model::set_settings (const Settings &s)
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
  Status s;
  {
    std::lock_guard<std::mutex> lk (mu_);
    s = status_;
    s.initialized = initialized_;
    s.playing = playing_;
    s.clock_ms = clock_ms_locked (Clock::now ());
    s.notifications_dropped = notes_dropped_;
  }
  s.snapshots = screen_.snapshots ();
  return s;
}

bool
Model::notify (int32_t type, void *data)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!initialized_)
    return false;
  notes_.emplace (Clock::now (), Note{ type, data });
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
  return drained_cv_.wait_for (
      lk, std::chrono::milliseconds (timeout_ms), [this] {
        return idle_locked (streams_[0]) && idle_locked (streams_[1]);
      });
}

bool
Model::drain_decoders (unsigned timeout_ms)
{
  std::unique_lock<std::mutex> lk (mu_);
  for (Stream &st : streams_)
    if (st.decoding)
      st.drain = true;
  work_cv_.notify_all ();
  return drained_cv_.wait_for (
      lk, std::chrono::milliseconds (timeout_ms), [this] {
        for (const Stream &st : streams_)
          if (st.drain || (st.decoding && (!st.queue.empty () || st.busy)))
            return false;
        return true;
      });
}

std::string
Model::report_json ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return report_json_locked ();
}

std::string
Model::report_json_locked ()
{
  std::ostringstream o;
  auto stream = [&] (const char *name, const StreamCounters &c, bool audio) {
    o << "  \"" << name << "\": {\n"
      << "    \"codec\": " << c.codec << ",\n"
      << "    \"payloads\": " << c.payloads << ",\n"
      << "    \"bytes\": " << c.bytes << ",\n"
      << "    \"discarded\": " << c.discarded << ",\n"
      << "    \"frames_decoded\": " << c.frames_decoded << ",\n"
      << "    \"frames_presented\": " << c.frames_presented << ",\n";
    if (audio)
      o << "    \"samples_decoded\": " << c.samples_decoded << ",\n";
    o << "    \"decode_errors\": " << c.decode_errors << ",\n"
      << "    \"undecoded\": " << c.undecoded << ",\n"
      << "    \"refusals\": " << c.refusals << ",\n"
      << "    \"queue_high_water\": " << c.queue_high_water << ",\n";
    if (c.have_pts)
      o << "    \"first_pts\": " << c.first_pts << ",\n"
        << "    \"last_pts\": " << c.last_pts << "\n";
    else
      o << "    \"first_pts\": null,\n    \"last_pts\": null\n";
    o << "  }";
  };
  o << "{\n";
  stream ("video", streams_[QOVAESPLAYER_STREAM_VIDEO].counters, false);
  o << ",\n";
  stream ("audio", streams_[QOVAESPLAYER_STREAM_AUDIO].counters, true);
  /* Screen takes only its own lock: safe under mu_. */
  o << ",\n  \"snapshots\": " << screen_.snapshots () << "\n}\n";
  return o.str ();
}

} // namespace detail
} // namespace qovasim

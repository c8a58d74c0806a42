/* qovaes host player model: the entry points and control functions, routed
 * to the model's parts (model.h).
 */
#include "model.h"

#include "decoder.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <set>

namespace qovasim {
namespace detail {

namespace {

/* The codecs the model takes (the device's player takes these). */
constexpr int32_t kVideoCodecs[]
    = { E_QOVAESPLAYER_VIDEO_MPEG1, E_QOVAESPLAYER_VIDEO_MPEG2,
        E_QOVAESPLAYER_VIDEO_MPEG4, E_QOVAESPLAYER_VIDEO_H263,
        E_QOVAESPLAYER_VIDEO_H264, E_QOVAESPLAYER_VIDEO_MPEGTS };
constexpr int32_t kAudioCodecs[] = { E_QOVAESPLAYER_AUDIO_MPEG_L3,
  E_QOVAESPLAYER_AUDIO_MPEG, E_QOVAESPLAYER_AUDIO_AAC };

/* Stop lets the decoders hand out what they hold for this long at most. */
constexpr auto kStopDrain = std::chrono::milliseconds (500);

template <size_t N>
bool
contains (const int32_t (&table)[N], int32_t v)
{
  return std::find (std::begin (table), std::end (table), v)
         != std::end (table);
}

} // namespace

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

void
Model::apply_settings_locked (const Settings &s)
{
  if (s.journal_file != settings_.journal_file || journal_file_unopened_)
    journal_.open_file (s.journal_file);
  journal_file_unopened_ = false;
  if (s.dump_dir != settings_.dump_dir)
    dump_.open_dir (s.dump_dir);
  if (s.screen_dir != settings_.screen_dir
      || s.screen_width != settings_.screen_width
      || s.screen_height != settings_.screen_height)
    screen_.configure (s.screen_width, s.screen_height, s.screen_dir);
  if (s.wav_file != settings_.wav_file)
    wav_.open (s.wav_file);
  if (s.audio_device != settings_.audio_device)
    wav_.set_device (s.audio_device);
  settings_ = s;
  faults_.set (s.refuse, s.decode_fail);
  StreamConfig c;
  c.capacity = uint64_t (s.queue_kb) * 1024;
  c.free_clock = s.clock == ClockMode::Free;
  c.decode = s.decode;
  for (StreamUnit *u : units_)
    u->configure (c);
}

void
Model::wake_units ()
{
  for (StreamUnit *u : units_)
    u->wake ();
}

/* ---- entry points ---- */

int32_t
Model::system_initialize ()
{
  journal_.add ("QOVAPlayer_System_Initialize()");
  return 0;
}

int32_t
Model::initialize ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_Initialize()");
  if (!session_.start ()) {
    /* A second video element initialises the shared player again: the
     * player keeps running as it is. */
    journal_.add ("# QOVAPlayer_Initialize(): already running, kept running");
    return 0;
  }
  report_pending_ = true;
  /* No pictures to wait for before a media item. */
  clock_.set_picture_wait (false);
  clock_.stop ();
  for (StreamUnit *u : units_)
    u->start ();
  return 0;
}

int32_t
Model::register_io_callback (const QOVAPLAYER_IO_CALLBACK_CTX *ctx)
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_RegisterIoCallback()");
  if (!ctx)
    return -1;
  session_.register_callback (*ctx, settings_.init == InitMode::OnRegister);
  return 0;
}

int32_t
Model::play ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_Play()");
  if (!session_.running ())
    return -1;
  clock_.play ();
  session_.notify (E_NOTIFY_INFO_PLAY_STAR);
  wake_units ();
  return 0;
}

int32_t
Model::pause ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAPlayer_Pause()");
  clock_.pause ();
  wav_.silence ();
  wake_units ();
  return 0;
}

int32_t
Model::stop ()
{
  {
    std::lock_guard<std::mutex> lk (mu_);
    journal_.add ("QOVAPlayer_Stop()");
    /* A decoder with nothing left to read still holds the pictures it
     * reorders: let it hand them out, so that a stream played to its end
     * counts every frame as decoded.  Bounded, and skipped while payloads
     * wait, so that stopping stays prompt. */
    bool draining[2];
    for (int k = 0; k < 2; k++)
      draining[k] = units_[k]->begin_stop_drain ();
    if (draining[0] || draining[1]) {
      session_.set_quiet (true);
      auto deadline = Clock::now () + kStopDrain;
      for (int k = 0; k < 2; k++)
        if (draining[k])
          units_[k]->wait_drain_done (deadline);
      session_.set_quiet (false);
    }
    /* The input had run dry: the screen keeps the stream's last picture,
     * not one that was still waiting for its time. */
    if (draining[QOVAESPLAYER_STREAM_VIDEO])
      video_.show_last ();
    clock_.stop ();
    session_.new_run ();
    for (StreamUnit *u : units_)
      u->restart ();
  }
  screen_.finish ();
  wav_.silence ();
  return 0;
}

int32_t
Model::set_video_mute (int32_t mute)
{
  journal_.add ("QOVAPlayer_SetVideoMute(" + std::to_string (mute) + ")");
  session_.update ([&] (Status &s) { s.video_muted = mute != 0; });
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
  std::vector<std::thread> threads (1);
  if (!session_.end (threads[0])) {
    /* Another thread may be finalizing right now: return only once its
     * threads are gone, so that nothing is delivered after this returns.
     * A model thread cannot wait for that (it may be one of them). */
    if (!on_model_thread ())
      joined_cv_.wait (lk, [this] { return joining_ == 0; });
    return;
  }
  clock_.stop ();
  for (StreamUnit *u : units_)
    u->end (threads);
  ++joining_;
  lk.unlock ();
  /* A notification being delivered now finishes before its thread ends.
   * Finalize called from the callback itself cannot wait for its own
   * thread: that thread ends on its own once the callback returns, and
   * delivers nothing more (its generation is over). */
  for (std::thread &t : threads) {
    if (!t.joinable ())
      continue;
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
  std::string path;
  {
    std::lock_guard<std::mutex> lk (mu_);
    report_pending_ = false;
    path = settings_.report_file;
  }
  if (path.empty ())
    return;
  std::string json = report_json ();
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
  journal_.add ("QOVAPlayer_SetDisplayRectangle(" + std::to_string (x) + ", "
                + std::to_string (y) + ", " + std::to_string (w) + ", "
                + std::to_string (h) + ")");
  session_.update ([&] (Status &s) {
    s.rect_x = x;
    s.rect_y = y;
    s.rect_width = w;
    s.rect_height = h;
    s.rect_set = true;
  });
  screen_.set_rect (x, y, w, h);
  return 0;
}

int32_t
Model::set_video_codec (int32_t codec)
{
  journal_.add ("QOVAESPlayer_SetVideoCodec(" + std::to_string (codec) + ")");
  session_.update ([&] (Status &s) { s.video_codec = codec; });
  video_.set_codec_value (codec);
  return 0;
}

int32_t
Model::set_audio_codec (int32_t codec)
{
  journal_.add ("QOVAESPlayer_SetAudioCodec(" + std::to_string (codec) + ")");
  session_.update ([&] (Status &s) {
    s.audio_codec = codec;
    if (contains (kAudioCodecs, codec))
      s.audio_codec_set = true;
  });
  audio_.set_codec_value (codec);
  return 0;
}

int32_t
Model::set_audio_sample_rate (int32_t rate)
{
  journal_.add (
      "QOVAESPlayer_SetAudioSampleRate(" + std::to_string (rate) + ")");
  session_.update ([&] (Status &s) { s.audio_sample_rate = rate; });
  return 0;
}

int32_t
Model::get_is_set_audio_codec ()
{
  int32_t r = session_.status ().audio_codec_set ? 1 : 0;
  journal_.add ("QOVAESPlayer_GetIsSetAudioCodec() = " + std::to_string (r));
  return r;
}

int32_t
Model::create_media_item ()
{
  std::lock_guard<std::mutex> lk (mu_);
  journal_.add ("QOVAESPlayer_CreateMediaItem()");
  if (!session_.running ())
    return -1;
  Status st = session_.status ();
  const int32_t vcodec = st.video_codec, acodec = st.audio_codec;
  const bool vdecode = settings_.decode
                       && (vcodec == E_QOVAESPLAYER_VIDEO_MPEGTS
                           || avcodec_find_decoder (video_codec_id (vcodec)));
  const bool adecode
      = settings_.decode && avcodec_find_decoder (audio_codec_id (acodec));
  if (settings_.decode && !adecode && acodec != E_QOVAESPLAYER_AUDIO_NONE) {
    /* Said once per codec value: the sound then plays out undecoded. */
    static std::set<int32_t> told;
    if (told.insert (acodec).second)
      std::fprintf (stderr,
          "qovaplayer: audio codec %d is not decoded; its payloads are "
          "counted as undecoded\n",
          int (acodec));
  }
  /* A new media item starts its own stream time and decoders; what is
   * queued stays, for the new decoders.  Then the outcome of
   * initialisation, after which the plugin pushes. */
  clock_.set_picture_wait (vdecode);
  clock_.restart ();
  /* The sound unit first: a whole transport stream's demuxer runs on the
   * video unit's thread and hands its sound to the sound unit of the epoch
   * it began with, so that epoch must be the new one already. */
  audio_.open (acodec, adecode, true);
  video_.open (vcodec, vdecode, true);
  session_.create_media_item (
      settings_.init, settings_.init_delay_ms, contains (kVideoCodecs, vcodec));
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
  int32_t result = 0;
  if (kind <= QOVAESPLAYER_STREAM_VIDEO && (info->u32Size == 0 || info->pData))
    result = units_[kind]->push (*info);

  /* Once per payload: formatted by hand, printf would cost more than the
   * rest of the call. */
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
  number (info->u32Size);
  text (", pts=");
  number (info->u32Pts);
  text (result ? ") = 1" : ") = 0");
  journal_.add (std::string (line, at));
  return result;
}

} // namespace detail
} // namespace qovasim

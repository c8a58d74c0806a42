/* qovaes host player model: the window and the sound device (desktop.h). */
#include "desktop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if QOVASIM_HAVE_SDL
#include <SDL.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#endif

namespace qovasim {
namespace detail {

namespace {

std::mutex timing_mu;
DesktopTiming timing; /* protected by timing_mu */

} // namespace

DesktopTiming
desktop_timing ()
{
  std::lock_guard<std::mutex> lk (timing_mu);
  return timing;
}

void
desktop_timing_reset ()
{
  std::lock_guard<std::mutex> lk (timing_mu);
  DesktopTiming fresh;
  std::memcpy (fresh.renderer, timing.renderer, sizeof fresh.renderer);
  timing = fresh;
}

DesktopWindow &
DesktopWindow::get ()
{
  /* Never destroyed: its thread runs until the process ends. */
  static DesktopWindow *window = new DesktopWindow ();
  return *window;
}

#if QOVASIM_HAVE_SDL

namespace {

uint64_t
micros (Clock::duration d)
{
  auto us = std::chrono::duration_cast<std::chrono::microseconds> (d).count ();
  return us > 0 ? uint64_t (us) : 0;
}

/* SDL's subsystems are started from two threads (the window's, and the
 * one that opens the sound); SDL_InitSubSystem itself is not safe for
 * that. */
std::mutex sdl_init_mu;

bool
sdl_init (Uint32 flags)
{
  std::lock_guard<std::mutex> lk (sdl_init_mu);
  /* The application owns its signals: SDL would turn SIGINT and SIGTERM
   * into a quit event of its own. */
  SDL_SetHint (SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  return SDL_InitSubSystem (flags) == 0;
}

/* The part of a picture of sw x sh shown in rectangle (x, y, w, h) of a
 * canvas of cw x ch: the source crop and where it goes on the canvas.
 * False when none of it is on the canvas. */
bool
visible_part (const Scene &s, int sw, int sh, SDL_Rect &src, double dst[4])
{
  double x = s.x, y = s.y, w = s.w, h = s.h;
  if (s.w == 0 || s.h == 0) {
    x = y = 0;
    w = s.width;
    h = s.height;
  }
  double vx0 = std::min<double> (x, s.width),
         vy0 = std::min<double> (y, s.height);
  double vx1 = std::min<double> (x + w, s.width);
  double vy1 = std::min<double> (y + h, s.height);
  if (vx1 <= vx0 || vy1 <= vy0)
    return false;
  /* Whole source pixels, and the canvas area they cover exactly: a
   * rectangle far larger than the canvas costs no more than the canvas. */
  int cx0 = int ((vx0 - x) * sw / w), cy0 = int ((vy0 - y) * sh / h);
  int cx1 = int (std::ceil ((vx1 - x) * sw / w));
  int cy1 = int (std::ceil ((vy1 - y) * sh / h));
  cx1 = std::max (std::min (cx1, sw), cx0 + 1);
  cy1 = std::max (std::min (cy1, sh), cy0 + 1);
  src = SDL_Rect{ cx0, cy0, cx1 - cx0, cy1 - cy0 };
  dst[0] = x + cx0 * w / sw;
  dst[1] = y + cy0 * h / sh;
  dst[2] = (cx1 - cx0) * w / sw;
  dst[3] = (cy1 - cy0) * h / sh;
  return true;
}

} // namespace

struct DesktopWindow::Impl
{
  /* Shared with the posting threads, under mu. */
  std::mutex mu;
  Scene scene;
  bool changed = false;
  bool hide = false; /* hide the window until the next scene */
  std::atomic<Uint32> wake_event{ 0 };
  std::atomic<bool> open{ false };
  std::atomic<bool> gone{ false }; /* closed, or never opened */
  std::thread thread;

  /* The window thread's own. */
  SDL_Window *window = nullptr;
  SDL_Renderer *renderer = nullptr;
  SDL_Texture *texture = nullptr;
  int tex_w = 0, tex_h = 0;
  SwsContext *to_yuv = nullptr;
  std::vector<uint8_t> yuv;

  void run ();
  bool create (const Scene &first);
  void destroy ();
  void render (Scene &s, bool upload);
  bool upload_picture (const AVFrame *pic);
  void wake ()
  {
    Uint32 type = wake_event.load ();
    if (type == 0)
      return;
    SDL_Event ev;
    SDL_zero (ev);
    ev.type = type;
    SDL_PushEvent (&ev);
  }
};

void
DesktopWindow::show (Scene scene)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!impl_) {
    impl_ = new Impl ();
    impl_->scene = std::move (scene);
    impl_->changed = true;
    impl_->thread = std::thread (&Impl::run, impl_);
    impl_->thread.detach ();
    return;
  }
  if (impl_->gone.load ())
    return;
  {
    std::lock_guard<std::mutex> slk (impl_->mu);
    /* A scene not shown yet still brings its picture: the next upload
     * must not miss it. */
    bool pending = impl_->changed && impl_->scene.new_picture;
    impl_->scene = std::move (scene);
    impl_->scene.new_picture = impl_->scene.new_picture || pending;
    impl_->changed = true;
    impl_->hide = false;
  }
  impl_->wake ();
}

void
DesktopWindow::hide ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!impl_)
    return;
  {
    std::lock_guard<std::mutex> slk (impl_->mu);
    impl_->hide = true;
  }
  impl_->wake ();
}

bool
DesktopWindow::is_open ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return impl_ && impl_->open.load ();
}

bool
DesktopWindow::Impl::create (const Scene &first)
{
  /* No desktop session: SDL would try the console's own display (KMS) or
   * fail with a less telling message. */
  const char *driver = std::getenv ("SDL_VIDEODRIVER");
  const char *x11 = std::getenv ("DISPLAY");
  const char *wayland = std::getenv ("WAYLAND_DISPLAY");
  if ((!driver || !*driver) && (!x11 || !*x11) && (!wayland || !*wayland)) {
    std::fprintf (stderr, "qovaplayer: no window for the screen (neither "
                          "DISPLAY nor WAYLAND_DISPLAY is set); playing on "
                          "without it\n");
    return false;
  }
  if (!sdl_init (SDL_INIT_VIDEO)) {
    std::fprintf (stderr,
        "qovaplayer: no window for the screen (%s); playing on without it\n",
        SDL_GetError ());
    return false;
  }
  /* The canvas at its own size where the display has room for it, else
   * as large as fits with its aspect. */
  int cw = int (std::max (first.width, 1u)),
      ch = int (std::max (first.height, 1u));
  SDL_Rect room{ 0, 0, cw, ch };
  if (SDL_GetDisplayUsableBounds (0, &room) != 0)
    room = SDL_Rect{ 0, 0, cw, ch };
  double fit = std::min ({ 1.0, double (room.w) / cw, double (room.h) / ch });
  int ww = std::max (1, int (cw * fit)), wh = std::max (1, int (ch * fit));
  window = SDL_CreateWindow ("qovaes host player model", SDL_WINDOWPOS_CENTERED,
      SDL_WINDOWPOS_CENTERED, ww, wh, SDL_WINDOW_RESIZABLE);
  if (window)
    renderer = SDL_CreateRenderer (window, -1, SDL_RENDERER_ACCELERATED);
  if (window && !renderer)
    renderer = SDL_CreateRenderer (window, -1, SDL_RENDERER_SOFTWARE);
  if (!window || !renderer) {
    std::fprintf (stderr,
        "qovaplayer: no window for the screen (%s); playing on without it\n",
        SDL_GetError ());
    destroy ();
    return false;
  }
  return true;
}

void
DesktopWindow::Impl::destroy ()
{
  if (texture)
    SDL_DestroyTexture (texture);
  if (renderer)
    SDL_DestroyRenderer (renderer);
  if (window)
    SDL_DestroyWindow (window);
  texture = nullptr;
  renderer = nullptr;
  window = nullptr;
  tex_w = tex_h = 0;
  sws_freeContext (to_yuv);
  to_yuv = nullptr;
  open = false;
  gone = true;
}

bool
DesktopWindow::Impl::upload_picture (const AVFrame *pic)
{
  if (!texture || tex_w != pic->width || tex_h != pic->height) {
    if (texture)
      SDL_DestroyTexture (texture);
    texture = SDL_CreateTexture (renderer, SDL_PIXELFORMAT_IYUV,
        SDL_TEXTUREACCESS_STREAMING, pic->width, pic->height);
    tex_w = texture ? pic->width : 0;
    tex_h = texture ? pic->height : 0;
    if (!texture)
      return false;
  }
  AVPixelFormat fmt = AVPixelFormat (pic->format);
  if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
    /* What the decoders of the set-top box's codecs give: no conversion. */
    return SDL_UpdateYUVTexture (texture, nullptr, pic->data[0],
               pic->linesize[0], pic->data[1], pic->linesize[1], pic->data[2],
               pic->linesize[2])
           == 0;
  }
  int w = pic->width, h = pic->height;
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  to_yuv = sws_getCachedContext (to_yuv, w, h, fmt, w, h, AV_PIX_FMT_YUV420P,
      SWS_POINT, nullptr, nullptr, nullptr);
  if (!to_yuv)
    return false;
  yuv.resize (size_t (w) * h + 2 * size_t (cw) * ch + 64);
  uint8_t *planes[4] = { yuv.data (), yuv.data () + size_t (w) * h,
    yuv.data () + size_t (w) * h + size_t (cw) * ch, nullptr };
  int strides[4] = { w, cw, cw, 0 };
  sws_scale (to_yuv, pic->data, pic->linesize, 0, h, planes, strides);
  return SDL_UpdateYUVTexture (
             texture, nullptr, planes[0], w, planes[1], cw, planes[2], cw)
         == 0;
}

void
DesktopWindow::Impl::render (Scene &s, bool upload)
{
  int ow = 0, oh = 0;
  if (SDL_GetRendererOutputSize (renderer, &ow, &oh) != 0 || ow <= 0 || oh <= 0)
    return;
  SDL_SetRenderDrawColor (renderer, 0, 0, 0, 255);
  SDL_RenderClear (renderer);
  const AVFrame *pic = s.picture.get ();
  bool have
      = pic && pic->width > 0 && pic->height > 0 && s.width > 0 && s.height > 0;
  if (have && upload && !upload_picture (pic))
    tex_w = tex_h = 0;
  if (have && !s.muted && texture && tex_w == pic->width
      && tex_h == pic->height) {
    /* The canvas letterboxed in the window, the picture's visible part on
     * it. */
    double scale = std::min (double (ow) / s.width, double (oh) / s.height);
    double offx = (ow - s.width * scale) / 2,
           offy = (oh - s.height * scale) / 2;
    SDL_Rect src;
    double d[4];
    if (visible_part (s, pic->width, pic->height, src, d)) {
      SDL_FRect dst{ float (offx + d[0] * scale), float (offy + d[1] * scale),
        float (d[2] * scale), float (d[3] * scale) };
      SDL_RenderCopyF (renderer, texture, &src, &dst);
    }
  }
  SDL_RenderPresent (renderer);
  if (upload && have) {
    uint64_t lag = micros (Clock::now () - s.posted);
    std::lock_guard<std::mutex> lk (timing_mu);
    if (timing.pictures_shown == 0)
      timing.first_picture_lag_us = lag;
    timing.pictures_shown++;
    timing.picture_lag_us_sum += lag;
    timing.picture_lag_us_max = std::max (timing.picture_lag_us_max, lag);
  }
}

void
DesktopWindow::Impl::run ()
{
  Scene first;
  {
    std::lock_guard<std::mutex> lk (mu);
    first.width = scene.width;
    first.height = scene.height;
  }
  if (!create (first)) {
    gone = true;
    return;
  }
  wake_event = SDL_RegisterEvents (1);
  open = true;
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo (renderer, &info) == 0 && info.name) {
    std::lock_guard<std::mutex> lk (timing_mu);
    std::snprintf (timing.renderer, sizeof timing.renderer, "%s", info.name);
  }
  Scene current;
  bool redraw = true;
  bool hidden = false;
  bool closed = false; /* by its close button */
  for (;;) {
    SDL_Event ev;
    int got = SDL_WaitEventTimeout (&ev, 250);
    while (got) {
      if (ev.type == SDL_WINDOWEVENT) {
        switch (ev.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            /* The window's own close button: the window goes from the
             * desktop for good, the model plays on.  It is hidden rather
             * than destroyed, so that SDL keeps what it made for it until
             * the process ends. */
            SDL_HideWindow (window);
            closed = true;
            gone = true;
            open = false;
            break;
          case SDL_WINDOWEVENT_EXPOSED:
          case SDL_WINDOWEVENT_SIZE_CHANGED:
          case SDL_WINDOWEVENT_RESTORED:
            redraw = true;
            break;
          default:
            break;
        }
      } else if (ev.type == SDL_RENDER_TARGETS_RESET
                 || ev.type == SDL_RENDER_DEVICE_RESET) {
        /* The texture's contents are lost: upload the picture again. */
        tex_w = tex_h = 0;
        current.new_picture = true;
        redraw = true;
      }
      got = SDL_PollEvent (&ev);
    }
    if (closed)
      continue;
    bool upload = false;
    {
      std::lock_guard<std::mutex> lk (mu);
      if (hide && !hidden) {
        SDL_HideWindow (window);
        hidden = true;
      }
      if (changed && hidden && !hide) {
        SDL_ShowWindow (window);
        hidden = false;
      }
      if (changed) {
        upload = scene.new_picture || !scene.picture;
        FramePtr pic;
        if (scene.picture) {
          pic.reset (av_frame_alloc ());
          if (pic && av_frame_ref (pic.get (), scene.picture.get ()) < 0)
            pic.reset ();
        }
        current.picture = std::move (pic);
        current.width = scene.width;
        current.height = scene.height;
        current.x = scene.x;
        current.y = scene.y;
        current.w = scene.w;
        current.h = scene.h;
        current.muted = scene.muted;
        current.posted = scene.posted;
        scene.new_picture = false;
        changed = false;
        redraw = true;
      }
    }
    if (redraw) {
      /* A picture not uploaded yet (the texture was lost) goes up too. */
      render (current, upload || current.new_picture || tex_w == 0);
      current.new_picture = false;
      redraw = false;
    }
  }
}

/* ---- SoundDevice ---- */

namespace {

/* The device's own buffer, in sample frames: 5 ms at 48 kHz (a whole
 * number of milliseconds, which SDL's drivers that pace themselves by
 * sleeping, such as its disk driver, keep to). */
constexpr Uint16 kDeviceFrames = 240;
/* Sound kept queued ahead of the device whenever it runs dry, so that the
 * presenter's wake-ups may come a little late without a gap. */
constexpr int kCushionMs = 15;
/* Just before a block comes, the device holds the cushion (give or take
 * what its buffer takes at once).  Holding this much more, the device has
 * fallen behind the model's clock (its own clock runs slow): the excess is
 * dropped from the next block, so the latency stays put. */
constexpr int kDriftMs = 10;
/* A block whose time stamp is this far from where the last one ended
 * starts a new stretch (a seek): what the device holds is dropped. */
constexpr int64_t kJumpMs = 500;

} // namespace

struct SoundDevice::Impl
{
  std::mutex mu;
  bool tried = false;
  SDL_AudioDeviceID dev = 0;
  SDL_AudioSpec spec{};
  int frame_bytes = 0;
  SwrContext *swr = nullptr;
  int in_format = -1, in_rate = 0, in_channels = 0;
  std::vector<uint8_t> buf;
  bool have_next = false;
  int64_t next_pts_ms = 0;
  bool fresh = true; /* the next block starts a stretch */

  ~Impl ()
  {
    if (dev)
      SDL_CloseAudioDevice (dev);
    swr_free (&swr);
  }
  uint32_t bytes_for_ms (int ms) const
  {
    return uint32_t (uint64_t (spec.freq) * ms / 1000) * frame_bytes;
  }
};

SoundDevice::SoundDevice () : impl_ (new Impl ()) {}
SoundDevice::~SoundDevice () = default;

bool
SoundDevice::open ()
{
  std::lock_guard<std::mutex> lk (impl_->mu);
  Impl &d = *impl_;
  if (d.tried)
    return d.dev != 0;
  d.tried = true;
  if (!sdl_init (SDL_INIT_AUDIO)) {
    std::fprintf (stderr,
        "qovaplayer: no sound device (%s); playing on without sound\n",
        SDL_GetError ());
    return false;
  }
  SDL_AudioSpec want;
  SDL_zero (want);
  want.freq = 48000;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = kDeviceFrames;
  want.callback = nullptr; /* queued with SDL_QueueAudio */
  d.dev = SDL_OpenAudioDevice (nullptr, 0, &want, &d.spec, 0);
  if (d.dev == 0) {
    std::fprintf (stderr,
        "qovaplayer: no sound device (%s); playing on without sound\n",
        SDL_GetError ());
    return false;
  }
  d.frame_bytes = d.spec.channels * 2;
  SDL_PauseAudioDevice (d.dev, 0);
  return true;
}

void
SoundDevice::silence ()
{
  std::lock_guard<std::mutex> lk (impl_->mu);
  Impl &d = *impl_;
  if (!d.dev)
    return;
  SDL_ClearQueuedAudio (d.dev);
  d.fresh = true;
  d.have_next = false;
  std::lock_guard<std::mutex> tlk (timing_mu);
  timing.flushes++;
}

void
SoundDevice::play (const AVFrame *sound)
{
  const Clock::time_point presented = Clock::now ();
  std::lock_guard<std::mutex> lk (impl_->mu);
  Impl &d = *impl_;
  if (!d.dev || sound->nb_samples <= 0 || sound->sample_rate <= 0
      || sound->ch_layout.nb_channels <= 0)
    return;

  /* A jump in time (a seek the stream carries, or a new stream): the old
   * stretch's sound still queued is not heard. */
  if (sound->pts != AV_NOPTS_VALUE) {
    int64_t pts = sound->pts;
    if (d.have_next
        && (pts > d.next_pts_ms + kJumpMs || pts < d.next_pts_ms - kJumpMs)) {
      SDL_ClearQueuedAudio (d.dev);
      d.fresh = true;
      std::lock_guard<std::mutex> tlk (timing_mu);
      timing.flushes++;
    }
    d.have_next = true;
    d.next_pts_ms
        = pts + int64_t (sound->nb_samples) * 1000 / sound->sample_rate;
  }

  if (!d.swr || sound->format != d.in_format || sound->sample_rate != d.in_rate
      || sound->ch_layout.nb_channels != d.in_channels) {
    swr_free (&d.swr);
    AVChannelLayout out_layout;
    av_channel_layout_default (&out_layout, d.spec.channels);
    if (swr_alloc_set_opts2 (&d.swr, &out_layout, AV_SAMPLE_FMT_S16,
            d.spec.freq, const_cast<AVChannelLayout *> (&sound->ch_layout),
            AVSampleFormat (sound->format), sound->sample_rate, 0, nullptr)
            < 0
        || swr_init (d.swr) < 0) {
      swr_free (&d.swr);
      d.in_format = -1;
      return;
    }
    d.in_format = sound->format;
    d.in_rate = sound->sample_rate;
    d.in_channels = sound->ch_layout.nb_channels;
  }
  int room = swr_get_out_samples (d.swr, sound->nb_samples);
  if (room <= 0)
    return;
  d.buf.resize (size_t (room) * d.frame_bytes);
  uint8_t *out[1] = { d.buf.data () };
  int n = swr_convert (d.swr, out, room,
      const_cast<const uint8_t **> (sound->extended_data), sound->nb_samples);
  if (n <= 0)
    return;
  uint32_t bytes = uint32_t (n) * d.frame_bytes;
  const uint8_t *data = d.buf.data ();

  uint32_t queued = SDL_GetQueuedAudioSize (d.dev);
  const uint32_t cushion = d.bytes_for_ms (kCushionMs);
  uint64_t dropped = 0;
  if (queued == 0) {
    /* Run dry (a start, or the presenter came late): a cushion of silence
     * first, so that the next block arrives before this one is out. */
    std::vector<uint8_t> zeros (cushion, 0);
    SDL_QueueAudio (d.dev, zeros.data (), cushion);
    queued = cushion;
  } else if (queued > cushion + d.bytes_for_ms (kDriftMs)) {
    /* The device's clock runs slower than the model's: the latency is
     * kept bounded by not playing the excess. */
    uint32_t excess = std::min (queued - cushion, bytes);
    excess -= excess % d.frame_bytes;
    data += excess;
    bytes -= excess;
    queued -= excess;
    dropped = excess / d.frame_bytes;
  }
  if (bytes > 0)
    SDL_QueueAudio (d.dev, data, bytes);

  /* Heard after what was queued before it and the device's own buffer. */
  uint64_t lag = uint64_t (queued) / d.frame_bytes * 1000000 / d.spec.freq
                 + uint64_t (d.spec.samples) * 1000000 / d.spec.freq
                 + micros (Clock::now () - presented);
  std::lock_guard<std::mutex> tlk (timing_mu);
  if (d.fresh)
    timing.first_sound_lag_us = lag;
  d.fresh = false;
  timing.blocks_played++;
  timing.sound_lag_us_sum += lag;
  timing.sound_lag_us_max = std::max (timing.sound_lag_us_max, lag);
  timing.sound_lag_us_min = std::min (timing.sound_lag_us_min, lag);
  timing.samples_dropped += dropped;
}

#else /* !QOVASIM_HAVE_SDL */

struct DesktopWindow::Impl
{
};

void
DesktopWindow::show (Scene)
{
  std::lock_guard<std::mutex> lk (mu_);
  if (impl_)
    return;
  impl_ = new Impl ();
  std::fprintf (stderr, "qovaplayer: no window for the screen (this build "
                        "has no SDL2); playing on without it\n");
}

void
DesktopWindow::hide ()
{
}

bool
DesktopWindow::is_open ()
{
  return false;
}

struct SoundDevice::Impl
{
  bool tried = false;
};

SoundDevice::SoundDevice () : impl_ (new Impl ()) {}
SoundDevice::~SoundDevice () = default;

bool
SoundDevice::open ()
{
  if (!impl_->tried)
    std::fprintf (stderr, "qovaplayer: no sound device (this build has no "
                          "SDL2); playing on without sound\n");
  impl_->tried = true;
  return false;
}

void
SoundDevice::play (const AVFrame *)
{
}

void
SoundDevice::silence ()
{
}

#endif

} // namespace detail
} // namespace qovasim

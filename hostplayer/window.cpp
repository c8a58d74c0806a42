/* qovaes host player model: the window that shows the virtual screen
 * live (desktop.h), on a thread of its own. */
#include "desktop.h"
#include "desktop_sdl.h"

#if QOVASIM_HAVE_SDL

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace qovasim {
namespace detail {

namespace {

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

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_HAVE_SDL */

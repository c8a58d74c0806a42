/* qovaes host player model: the window and the sound device (desktop.h):
 * what they share, and what a build without SDL2 has in their place. */
#include "desktop.h"
#include "desktop_sdl.h"

#include <cstdio>
#include <cstring>

namespace qovasim {
namespace detail {

std::mutex timing_mu;
DesktopTiming timing;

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

uint64_t
micros (Clock::duration d)
{
  auto us = std::chrono::duration_cast<std::chrono::microseconds> (d).count ();
  return us > 0 ? uint64_t (us) : 0;
}

/* SDL's subsystems are started from two threads (the window's, and the
 * one that opens the sound); SDL_InitSubSystem itself is not safe for
 * that. */
static std::mutex sdl_init_mu;

bool
sdl_init (Uint32 flags)
{
  std::lock_guard<std::mutex> lk (sdl_init_mu);
  /* The application owns its signals: SDL would turn SIGINT and SIGTERM
   * into a quit event of its own. */
  SDL_SetHint (SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  return SDL_InitSubSystem (flags) == 0;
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

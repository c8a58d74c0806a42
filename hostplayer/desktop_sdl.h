/* qovaes host player model: what the window (window.cpp) and the sound
 * device (sound.cpp) share, in a build with SDL2. */
#ifndef QOVASIM_DESKTOP_SDL_H
#define QOVASIM_DESKTOP_SDL_H

#include <cstdint>
#include <mutex>

#include "desktop.h"

#if QOVASIM_HAVE_SDL
#include <SDL.h>
#endif

namespace qovasim {
namespace detail {

/* How far the outputs lag the model's presentation (desktop_timing ()). */
extern std::mutex timing_mu;
extern DesktopTiming timing; /* protected by timing_mu */

#if QOVASIM_HAVE_SDL
/* A duration in whole microseconds, 0 when negative. */
uint64_t micros (Clock::duration d);
/* SDL_InitSubSystem from any thread, with the application's signals left
 * to the application. */
bool sdl_init (Uint32 flags);
#endif

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_DESKTOP_SDL_H */

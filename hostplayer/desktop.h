/* qovaes host player model: the virtual screen and the sound, live on the
 * desktop (SDL2).
 *
 * DesktopWindow shows the virtual screen in a window: the canvas scaled to
 * the window with its aspect kept, black around it and around the display
 * rectangle, the current picture in the rectangle.  The window and its
 * events live on a thread of their own, started on first use; Screen
 * hands it each change (a picture at its presentation time, the display
 * rectangle, mute) as a Scene and returns at once.  The window's close
 * button closes the window only: the model plays on, unseen.
 *
 * SoundDevice plays the sound through the desktop's audio output.  Wav
 * hands it each block at the block's presentation time; the device keeps
 * only a small cushion queued, so what is heard follows the model's clock
 * by a short, bounded latency (measured: see DesktopTiming).
 *
 * Without a display or an audio device (or in a build without SDL2), one
 * line on stderr says so and the model runs on without them.
 */
#ifndef QOVASIM_DESKTOP_H
#define QOVASIM_DESKTOP_H

#include <cstdint>
#include <memory>
#include <mutex>

#include "parts.h"

struct SwrContext;

namespace qovasim {
namespace detail {

/* What the window shows: the canvas, the display rectangle on it (a width
 * or height of 0: the whole canvas) and the picture in it. */
struct Scene
{
  FramePtr picture;         /* null: nothing shown yet */
  bool new_picture = false; /* picture arrived with this scene */
  unsigned width = 0, height = 0;
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool muted = false;
  Clock::time_point posted;
};

/* How far the desktop outputs lag the model's presentation, so far. */
struct DesktopTiming
{
  /* Pictures shown in the window, and how long after Screen::present each
   * was on the window (the buffer swapped), in microseconds. */
  uint64_t pictures_shown = 0;
  uint64_t first_picture_lag_us = 0; /* of the first one counted */
  uint64_t picture_lag_us_sum = 0;
  uint64_t picture_lag_us_max = 0;
  /* Sound blocks queued on the device, and how long after its
   * presentation each block starts to be heard: the sound the device
   * held before it plus the device's own buffer, in microseconds. */
  uint64_t blocks_played = 0;
  uint64_t sound_lag_us_sum = 0;
  uint64_t sound_lag_us_max = 0;
  uint64_t sound_lag_us_min = UINT64_MAX;
  uint64_t first_sound_lag_us = 0; /* of the first block after a start */
  uint64_t samples_dropped = 0;    /* to keep the latency bounded */
  uint64_t flushes = 0;            /* pause, stop or a jump in time */
  char renderer[32] = "";          /* SDL's renderer of the window */
};

/* The window (one per process).  show () opens it on first use. */
class DesktopWindow
{
public:
  static DesktopWindow &get ();
  /* The scene to show from now on. */
  void show (Scene scene);
  /* Hides the window until the next scene (the screen is no longer shown
   * there). */
  void hide ();
  /* Whether the window is up (false before it opened, after its close
   * button, without a display). */
  bool is_open ();

private:
  DesktopWindow () = default;
  struct Impl;
  Impl *impl_ = nullptr;
  std::mutex mu_;
};

class SoundDevice
{
public:
  SoundDevice ();
  ~SoundDevice ();
  /* Opens the desktop's audio output; false (said once on stderr) when
   * there is none. */
  bool open ();
  /* A block of sound at its presentation time. */
  void play (const AVFrame *sound);
  /* Silence at once: what the device holds is dropped (pause, stop). */
  void silence ();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

DesktopTiming desktop_timing ();
void desktop_timing_reset ();

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_DESKTOP_H */

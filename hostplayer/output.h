/* qovaes host player model: what the player shows and plays.
 *
 * Screen is the virtual screen: a canvas on which the current picture is
 * scaled into the display rectangle, written as PNG snapshots or shown
 * live in a desktop window (desktop.h).  Wav writes the sound as it is
 * played, and plays it on the desktop's sound device when asked.  Each has its
 * own lock, so neither is used under the model's lock.
 */
#ifndef QOVASIM_OUTPUT_H
#define QOVASIM_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "parts.h"
#include "desktop.h"

struct SwsContext;
struct SwrContext;

namespace qovasim {
namespace detail {

/* mkdir -p */
bool make_dirs (const std::string &dir);

class Screen
{
public:
  ~Screen ();

  /* Size of the canvas, and where snapshots go (empty: nowhere; "window":
   * into a desktop window, live, instead).  Forgets the picture and the
   * snapshots taken. */
  void configure (unsigned width, unsigned height, const std::string &dir);
  /* The display rectangle; a width or height of 0 means the whole canvas. */
  void set_rect (uint32_t x, uint32_t y, uint32_t w, uint32_t h);
  /* Muting first writes the snapshot of a picture not yet in one, so that
   * the last snapshot shows the last picture. */
  void set_muted (bool muted);
  /* A picture reaches the screen at a stream time: the first picture, the
   * first of each new stretch of the stream (after a discontinuity, or
   * where stream time went back) and one per second of stream time go to
   * snapshots, whatever the pictures' sizes. */
  void present (const AVFrame *picture, int64_t stream_ms, bool new_stretch);
  /* Stop or Finalize: the last picture's snapshot, if not taken yet; the
   * next picture counts as a first one again. */
  void finish ();

  unsigned snapshots ();
  /* The canvas as it looks now, RGB24, width * height * 3 bytes. */
  std::vector<uint8_t> canvas (unsigned &width, unsigned &height);

private:
  void compose_locked (std::vector<uint8_t> &rgb);
  void snapshot_locked ();
  /* Hands the screen as it is now to the window. */
  void show_locked (bool new_picture);

  std::mutex mu_;
  unsigned width_ = 1920, height_ = 1080;
  std::string dir_;
  bool window_ = false;
  uint32_t rx_ = 0, ry_ = 0, rw_ = 0, rh_ = 0;
  bool muted_ = false;
  FramePtr current_;
  bool dirty_ = false;      /* current_ is in no snapshot yet */
  bool have_first_ = false; /* the run's first picture was snapshotted */
  int64_t next_snapshot_ms_ = 0;
  unsigned count_ = 0;
  SwsContext *to_rgb_ = nullptr;
  SwsContext *scale_ = nullptr;
};

class Wav
{
public:
  ~Wav ();
  /* Where the sound goes (empty: nowhere); the file is written from the
   * first sound on. */
  void open (const std::string &path);
  void write (const AVFrame *sound);
  /* Also plays the sound on the desktop's sound device, or no longer. */
  void set_device (bool on);
  /* Pause or stop: the device is silent at once. */
  void silence ();
  /* Brings the header up to date; the file stays open for more. */
  void update_header ();
  void close ();

private:
  void header_locked ();

  std::mutex mu_;
  std::string path_;
  FILE *file_ = nullptr;
  bool failed_ = false;
  SwrContext *swr_ = nullptr;
  int in_format_ = -1, in_rate_ = 0, in_channels_ = 0;
  int rate_ = 0, channels_ = 0;
  uint64_t data_bytes_ = 0;
  std::vector<uint8_t> buf_;
  /* Created on first use, kept: it says once if there is no device. */
  std::unique_ptr<SoundDevice> device_;
  bool device_on_ = false;
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_OUTPUT_H */

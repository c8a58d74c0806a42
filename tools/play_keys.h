/* qovaes-play: keys on a terminal, as gst-play-1.0 reads them, and the
 * signals that stop playback.  KeyReader::start puts the terminal on stdin
 * into a mode that hands over each key at once, unechoed (Ctrl-C and Ctrl-Z
 * still work); its own mode comes back on every way out: stop, exit, a
 * signal that ends or stops the process (and SIGCONT takes it again).
 */
#ifndef QOVAES_PLAY_KEYS_H
#define QOVAES_PLAY_KEYS_H

#include <string>

namespace qovaes_play {

enum class Key
{
  Pause,   /* space: pause or resume */
  Forward, /* right arrow: seek 10 s forwards */
  Back,    /* left arrow: seek 10 s back */
  Audio,   /* 'a': the next audio track */
  Video,   /* 'v': the next video track */
  Quit     /* 'q' */
};

class KeyReader
{
public:
  /* start is false (and changes nothing) unless stdin is a terminal in the
   * foreground. */
  static bool start ();
  static void stop ();
  /* A byte read from stdin; true with the key it completes (an arrow is
   * three bytes, which may come in parts). */
  bool feed (char c, Key &key);

private:
  std::string pending_;
};

/* SIGINT and SIGTERM are noted for the player to stop by itself
 * (stop_signal), once; a second one ends the process at once, with the
 * terminal restored. */
void catch_stop_signals ();
/* The signal that asked to stop, or 0. */
int stop_signal ();

} // namespace qovaes_play

#endif /* QOVAES_PLAY_KEYS_H */

/* qovaes-play: keys on a terminal, and the signals that stop playback. */
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "play.h"

namespace qovaes_play {

namespace {

/* Written before the handlers are installed; read by them. */
struct termios saved_mode, key_mode;
volatile sig_atomic_t keys_on = 0;
volatile sig_atomic_t stop_signum = 0;

void
restore_mode ()
{
  if (keys_on)
    tcsetattr (STDIN_FILENO, TCSANOW, &saved_mode);
}

/* Async-signal-safe.  The first SIGINT or SIGTERM is only noted; any other
 * signal that ends or stops the process gives the terminal back first.
 * After a stop, SIGCONT takes the key mode again. */
void
on_signal (int signum)
{
  if ((signum == SIGINT || signum == SIGTERM) && !stop_signum) {
    stop_signum = signum;
    return;
  }
  if (signum == SIGCONT) {
    if (keys_on)
      tcsetattr (STDIN_FILENO, TCSANOW, &key_mode);
    signal (SIGTSTP, on_signal);
    return;
  }
  restore_mode ();
  if (signum != SIGTSTP)
    keys_on = 0;
  signal (signum, SIG_DFL);
  raise (signum);
}

void
catch_signal (int signum)
{
  struct sigaction action = {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset (&action.sa_mask);
  sigaction (signum, &action, nullptr);
}

} // namespace

bool
KeyReader::start ()
{
  if (!isatty (STDIN_FILENO) || tcgetpgrp (STDIN_FILENO) != getpgrp ()
      || tcgetattr (STDIN_FILENO, &saved_mode) != 0)
    return false;
  key_mode = saved_mode;
  key_mode.c_lflag &= ~tcflag_t (ICANON | ECHO);
  key_mode.c_cc[VMIN] = 1;
  key_mode.c_cc[VTIME] = 0;
  atexit (restore_mode);
  for (int s : { SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
           SIGTSTP, SIGCONT })
    catch_signal (s);
  if (tcsetattr (STDIN_FILENO, TCSANOW, &key_mode) != 0)
    return false;
  keys_on = 1;
  return true;
}

void
KeyReader::stop ()
{
  restore_mode ();
  keys_on = 0;
}

bool
KeyReader::feed (char c, Key &key)
{
  pending_ += c;
  if (pending_[0] == '\033') {
    /* ESC [ C and ESC [ D; any other sequence is dropped once it cannot be
     * one of them. */
    if (pending_.size () == 1 || (pending_.size () == 2 && c == '['))
      return false;
    bool arrow
        = pending_.size () == 3 && pending_[1] == '[' && (c == 'C' || c == 'D');
    pending_.clear ();
    key = c == 'C' ? Key::Forward : Key::Back;
    return arrow;
  }
  pending_.clear ();
  static constexpr struct
  {
    char c;
    Key key;
  } keys[] = { { ' ', Key::Pause }, { 'a', Key::Audio }, { 'v', Key::Video },
    { 'q', Key::Quit }, { 'Q', Key::Quit } };
  for (const auto &k : keys)
    if (k.c == c) {
      key = k.key;
      return true;
    }
  return false;
}

void
catch_stop_signals ()
{
  catch_signal (SIGINT);
  catch_signal (SIGTERM);
}

int
stop_signal ()
{
  return stop_signum;
}

} // namespace qovaes_play

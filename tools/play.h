/* qovaes-play: what its parts share.  The main file is the front end over
 * GStreamer's player library (GstPlay); beside it the command line
 * (play_options), the keys and signals (play_keys), the console, input and
 * plugins (play_setup), the watch that sees to it that every run ends
 * (play_watch), and the player library's own side of the run: its
 * settings, its drain and its report lines (play_host with the host player
 * model, play_device with the device's).
 */
#ifndef QOVAES_PLAY_H
#define QOVAES_PLAY_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

namespace qovaes_play {

/* ---- the command line (play_options) ---- */

struct Options
{
  std::vector<std::string> inputs;   /* FILE or URI..., as given */
  bool rect_set = false;             /* --rect given */
  uint32_t rect[4] = { 0, 0, 0, 0 }; /* x, y, width, height */
  std::string screen_dir;            /* --screen */
  std::string dump_dir;              /* --dump */
  std::string report_file;           /* --report */
  bool no_sync = false;
  bool audio_only = false;
  bool video_only = false;
  bool ts_whole = false;
  bool quiet = false;
  double live_timeout = 10; /* --live-timeout, seconds */
  bool window = false;      /* --window: host model, a desktop window */
  bool sound = false;       /* --sound: host model, the sound played */
};

enum class ParseResult
{
  Run,  /* options read, at least one input given */
  Help, /* --help: print usage () and exit 0 */
  Error /* error holds the line to show; exit 2 */
};

/* Reads argv into Options.  It prints nothing: a bad command line comes
 * back as an error text for the caller to show (exit code 2). */
ParseResult parse_options (
    int argc, char **argv, Options &options, std::string &error);
/* The --help text. */
const char *usage ();
/* Reads "X,Y,W,H": four whole numbers from 0 to 4294967295.  False for
 * anything else (signs, spaces, missing or extra parts, overflow). */
bool parse_rect (const std::string &text, uint32_t out[4]);

/* ---- keys on a terminal and the stop signals (play_keys) ---- */

enum class Key
{
  Pause,   /* space: pause or resume */
  Forward, /* right arrow: seek 10 s forwards */
  Back,    /* left arrow: seek 10 s back */
  Audio,   /* 'a': the next audio track */
  Video,   /* 'v': the next video track */
  Quit     /* 'q' */
};

/* Keys as gst-play-1.0 reads them.  start puts the terminal on stdin into a
 * mode that hands over each key at once, unechoed (Ctrl-C and Ctrl-Z still
 * work), and is false (changing nothing) unless stdin is a terminal in the
 * foreground; its own mode comes back on every way out: stop, exit, a
 * signal that ends or stops the process (and SIGCONT takes it again). */
class KeyReader
{
public:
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

/* ---- the run ---- */

enum ExitCode
{
  kExitOk = 0,
  kExitFailed = 1,
  kExitUnplayable = 2,
  kExitInterrupted = 130,
  kExitTerminated = 143
};

/* The tool's lines go to stderr: say always, note unless --quiet.  Both
 * end a progress line shown in place first. */
void say (const char *format, ...) G_GNUC_PRINTF (1, 2);
void note (const char *format, ...) G_GNUC_PRINTF (1, 2);
/* H:MM:SS.T, or -:--:--.- when unknown. */
std::string format_time (gint64 ns);
/* The console's state, under console_mu; end_progress_line with it held. */
extern std::mutex console_mu;
extern bool console_quiet, console_tty, progress_shown;
void end_progress_line ();
/* The progress line: in place on a terminal, else a line every 5 s. */
void progress (const std::string &text, bool now_anyway = false);

/* The input: as given, the URI played, and a local file's path. */
struct Input
{
  std::string shown, uri, path;
};
/* A local file must exist, be readable and not be a directory. */
bool resolve_input (const std::string &given, Input &in, std::string &error);
/* --ts-whole: a local file must be a TS of 188-byte packets. */
bool check_transport_stream (const Input &in, std::string &error);
bool load_plugins (std::string &error);

/* What a sink bin passed on to the player, from its "stats" property. */
struct Counts
{
  guint64 payloads = 0, bytes = 0;
  guint64 last_end = GST_CLOCK_TIME_NONE; /* stream time, ns */
  gint64 first_us = 0; /* monotonic time of the first payload; 0: none */
  int rate = 0;        /* audio: the "clock-rate" qads got */
};

/* The rules by which a run always ends, fed once per tick (main thread). */
class Watch
{
public:
  enum class End
  {
    None,
    NothingCame, /* no stream brought data within 20 s */
    Stalled,     /* nothing reached the player for 20 s */
    LiveStopped  /* a live stream brought nothing for --live-timeout */
  };
  explicit Watch (gint64 live_timeout_us) : live_timeout_us_ (live_timeout_us)
  {
  }
  /* The kind (0 video, 1 audio) played but without data 10 s after the
   * other kind's first payload; -1 when none.  Each kind once. */
  int starved (
      const Counts c[2], const bool played[2], bool paused, gint64 now_us);
  End check (const Counts c[2], bool paused, bool live, gint64 now_us);

private:
  const gint64 live_timeout_us_;
  bool starved_[2] = { false, false };
  guint64 last_activity_ = 0;
  gint64 since_us_ = 0;
};

/* The player library's side of a run (host model or device). */
bool check_player_options (const Options &opt, std::string &error);
/* Before the player is first used. */
void apply_player_settings (const Options &opt);
/* At the start of each file: what the report counts from. */
void player_mark ();
/* At the end of the stream: lets the player play out what it holds. */
void player_drain ();
/* The player's line below a stream's report line (video: true). */
void player_line (bool video);
/* The report's last lines. */
void player_end (const Options &opt, guint64 bus_decode_errors);

} // namespace qovaes_play

#endif /* QOVAES_PLAY_H */

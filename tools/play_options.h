/* qovaes-play: the command line.
 *
 * parse_options reads argv into Options.  It prints nothing: a bad command
 * line comes back as an error text for the caller to show (exit code 2).
 */
#ifndef QOVAES_PLAY_OPTIONS_H
#define QOVAES_PLAY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace qovaes_play {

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

ParseResult parse_options (
    int argc, char **argv, Options &options, std::string &error);

/* The --help text. */
const char *usage ();

/* Reads "X,Y,W,H": four whole numbers from 0 to 4294967295.  False for
 * anything else (signs, spaces, missing or extra parts, overflow). */
bool parse_rect (const std::string &text, uint32_t out[4]);

} // namespace qovaes_play

#endif /* QOVAES_PLAY_OPTIONS_H */

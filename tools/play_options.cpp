/* qovaes-play: the command line. */
#include "play.h"

#include <algorithm>
#include <glib.h>
#include <iterator>

namespace qovaes_play {

namespace {

/* A switch sets flag, an option with a value sets text; --rect,
 * --live-timeout and --help (neither) are read apart. */
struct OptionRow
{
  const char *name;
  // Pointers to members of Options, so that one loop can fill whichever field the row names. A row
  // sets one of the two at most, and a null flag is also what tells parse_options that the option
  // takes a value (--help excepted).
  bool Options::*flag;
  std::string Options::*text;
};

// Looked up by exact name, so abbreviations are not accepted. A new row with neither pointer needs
// its own branch in parse_options, or its value would be read as a rectangle.
constexpr OptionRow option_rows[] = {
  { "--rect", nullptr, nullptr },
  { "--screen", nullptr, &Options::screen_dir },
  { "--dump", nullptr, &Options::dump_dir },
  { "--report", nullptr, &Options::report_file },
  { "--no-sync", &Options::no_sync, nullptr },
  { "--audio-only", &Options::audio_only, nullptr },
  { "--video-only", &Options::video_only, nullptr },
  { "--ts-whole", &Options::ts_whole, nullptr },
  { "--quiet", &Options::quiet, nullptr },
  { "--live-timeout", nullptr, nullptr },
  { "--window", &Options::window, nullptr },
  { "--sound", &Options::sound, nullptr },
  { "--help", nullptr, nullptr },
};

} // namespace

// out is written only once all four parts have passed, so a refused text leaves the caller's
// rectangle as it was.
bool
parse_rect (const std::string &text, uint32_t out[4])
{
  // Split without a limit, so that "1,2,3,4,5" gives five parts and is refused; "1,2,3," gives
  // four, and the empty last one fails the conversion. The vector is freed on every return.
  g_auto (GStrv) parts = g_strsplit (text.c_str (), ",", -1);
  if (g_strv_length (parts) != 4)
    return false;
  // The GLib call stores 64-bit values; its upper bound of G_MAXUINT32 is what keeps the narrowing
  // copy below from losing bits.
  guint64 values[4];
  for (int i = 0; i < 4; i++)
    if (!g_ascii_string_to_unsigned (
            parts[i], 10, 0, G_MAXUINT32, &values[i], nullptr))
      return false;
  std::copy (values, values + 4, out);
  return true;
}

// Stops at the first fault or at --help, with options filled only as far as it got: "--help
// --bogus" gives Help, "--bogus --help" an error.
ParseResult
parse_options (int argc, char **argv, Options &options, std::string &error)
{
  auto fail = [&error] (const std::string &line) {
    error = line;
    return ParseResult::Error;
  };
  bool options_end = false;

  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // After "--" everything is an input, even "-x" or a second "--". Before it, "-x" is refused,
    // while an empty argument is taken as an input.
    if (options_end || arg.size () < 2 || arg.compare (0, 2, "--") != 0) {
      /* A lone "-" or anything not starting with "--" is the input. */
      if (!options_end && arg.size () > 1 && arg[0] == '-')
        return fail ("unknown option " + arg + " (see --help)");
      options.inputs.push_back (arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }

    std::string name = arg, value;
    bool have_value = false;
    // Cut at the first '=' only, so "--report=a=b" has the value "a=b".
    size_t eq = arg.find ('=');
    if (eq != std::string::npos) {
      name = arg.substr (0, eq);
      value = arg.substr (eq + 1);
      have_value = true;
    }
    const OptionRow *row
        = std::find_if (std::begin (option_rows), std::end (option_rows),
            [&name] (const OptionRow &r) { return name == r.name; });
    if (row == std::end (option_rows))
      return fail ("unknown option " + name + " (see --help)");
    const bool takes_value = !row->flag && name != "--help";
    if (takes_value && !have_value) {
      if (i + 1 >= argc)
        return fail (name + " needs a value (see --help)");
      // The next argument is taken whatever it looks like: "--dump --quiet" sets the directory to
      // "--quiet" and leaves quiet off.
      value = argv[++i];
    } else if (!takes_value && have_value)
      return fail (name + " takes no value");
    // An empty string in Options means "not given", so "--dump=" would otherwise be silently
    // ignored.
    if (takes_value && value.empty ())
      return fail (name + " needs a value that is not empty");

    // A repeated option is no error; the last value wins.
    if (row->flag)
      options.*row->flag = true;
    else if (row->text)
      options.*row->text = value;
    else if (!takes_value)
      return ParseResult::Help;
    else if (name == "--live-timeout") {
      char *end = nullptr;
      options.live_timeout = g_ascii_strtod (value.c_str (), &end);
      // *end refuses trailing text such as "10s". The range is tested as a negated "inside" so
      // that NaN, for which every comparison is false, is refused too.
      if (*end || !(options.live_timeout > 0 && options.live_timeout <= 3600))
        return fail ("--live-timeout wants seconds, more than 0 and at most "
                     "3600, not \""
                     + value + "\"");
    } else if (parse_rect (value, options.rect))
      options.rect_set = true;
    else
      return fail ("--rect wants X,Y,W,H: four whole numbers from 0 to "
                   "4294967295, not \""
                   + value + "\"");
  }

  // Conflicts are checked after the loop, so the order of the options does not matter.
  if (options.audio_only && options.video_only)
    return fail ("--audio-only and --video-only cannot be used together");
  if (options.ts_whole && options.audio_only)
    return fail ("--ts-whole hands the whole stream to the video element; it "
                 "cannot be used with --audio-only");
  if (options.inputs.empty ())
    return fail ("no FILE or URI given (see --help)");
  return ParseResult::Run;
}

// clang-format off
const char *
usage ()
{
  // Kept apart from option_rows: an option added there has to be described here by hand.
  return R"(Usage: qovaes-play [OPTION...] FILE|URI...
Plays media files, one after another, through the qovaes elements (qvds,
qads) onto the player library.

  --rect X,Y,W,H  show the video in this display window
  --screen DIR    host player model: write screen snapshots (PNG) to DIR
  --dump DIR      host player model: write the payloads it receives to
                  DIR/video.es and DIR/audio.es
  --report FILE   host player model: write its counters (JSON) to FILE
  --no-sync       do not keep to real time: hand the streams over as fast
                  as the player takes them (host player model: free clock
                  unless QOVASIM_CLOCK is set)
  --audio-only    play the first audio stream only
  --video-only    play the first video stream only
  --ts-whole      hand an MPEG transport stream to the player whole
  --live-timeout S  a live stream that brings nothing for S seconds
                  (default 10) after it brought data has stopped: the run
                  ends as at the end of the stream
  --window        host player model: show the screen in a desktop window,
                  and play the sound (unless QOVASIM_AUDIO says otherwise)
  --sound         host player model: play the sound on the sound device
  --quiet         no progress line and no report (errors still shown)
  --help          show this text

Keys, on a terminal: space pause/resume, right/left arrow seek 10 s
forwards/back, a next audio track, v next video track, q quit.

Exit status: 0 played to the end, 1 playback failed, 2 bad command line
or a file it cannot play (with several files: the first file's that did
not end well), 130 interrupted (Ctrl-C), 143 terminated.
)";
}

// clang-format on

} // namespace qovaes_play

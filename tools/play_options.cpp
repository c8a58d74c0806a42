/* qovaes-play: the command line. */
#include "play_options.h"

#include <cstring>
#include <vector>

namespace qovaes_play {

namespace {

enum class Opt
{
  Rect,
  Screen,
  Dump,
  Report,
  NoSync,
  AudioOnly,
  VideoOnly,
  TsWhole,
  Quiet,
  Help
};

struct OptionRow
{
  const char *name;
  Opt opt;
  bool takes_value;
};

constexpr OptionRow option_rows[] = {
  { "--rect", Opt::Rect, true },
  { "--screen", Opt::Screen, true },
  { "--dump", Opt::Dump, true },
  { "--report", Opt::Report, true },
  { "--no-sync", Opt::NoSync, false },
  { "--audio-only", Opt::AudioOnly, false },
  { "--video-only", Opt::VideoOnly, false },
  { "--ts-whole", Opt::TsWhole, false },
  { "--quiet", Opt::Quiet, false },
  { "--help", Opt::Help, false },
};

const OptionRow *
find_option (const std::string &name)
{
  for (const OptionRow &row : option_rows)
    if (name == row.name)
      return &row;
  return nullptr;
}

bool
parse_uint32 (const std::string &text, uint32_t &out)
{
  if (text.empty () || text.size () > 10)
    return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + uint64_t (c - '0');
  }
  if (v > UINT32_MAX)
    return false;
  out = uint32_t (v);
  return true;
}

} // namespace

bool
parse_rect (const std::string &text, uint32_t out[4])
{
  uint32_t values[4];
  size_t start = 0;
  for (int i = 0; i < 4; i++) {
    size_t comma = text.find (',', start);
    if ((i < 3) != (comma != std::string::npos))
      return false;
    std::string part = text.substr (
        start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!parse_uint32 (part, values[i]))
      return false;
    start = comma + 1;
  }
  std::memcpy (out, values, sizeof values);
  return true;
}

ParseResult
parse_options (int argc, char **argv, Options &options, std::string &error)
{
  std::vector<std::string> inputs;
  bool options_end = false;

  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (options_end || arg.size () < 2 || arg.compare (0, 2, "--") != 0) {
      /* A lone "-" or anything not starting with "--" is the input. */
      if (!options_end && arg.size () > 1 && arg[0] == '-') {
        error = "unknown option " + arg + " (see --help)";
        return ParseResult::Error;
      }
      inputs.push_back (arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }

    std::string name = arg, value;
    bool have_value = false;
    size_t eq = arg.find ('=');
    if (eq != std::string::npos) {
      name = arg.substr (0, eq);
      value = arg.substr (eq + 1);
      have_value = true;
    }
    const OptionRow *row = find_option (name);
    if (!row) {
      error = "unknown option " + name + " (see --help)";
      return ParseResult::Error;
    }
    if (row->takes_value && !have_value) {
      if (i + 1 >= argc) {
        error = name + " needs a value (see --help)";
        return ParseResult::Error;
      }
      value = argv[++i];
      have_value = true;
    } else if (!row->takes_value && have_value) {
      error = name + " takes no value";
      return ParseResult::Error;
    }
    if (row->takes_value && value.empty ()) {
      error = name + " needs a value that is not empty";
      return ParseResult::Error;
    }

    switch (row->opt) {
      case Opt::Rect:
        if (!parse_rect (value, options.rect)) {
          error = "--rect wants X,Y,W,H: four whole numbers from 0 to "
                  "4294967295, not \""
                  + value + "\"";
          return ParseResult::Error;
        }
        options.rect_set = true;
        break;
      case Opt::Screen:
        options.screen_dir = value;
        break;
      case Opt::Dump:
        options.dump_dir = value;
        break;
      case Opt::Report:
        options.report_file = value;
        break;
      case Opt::NoSync:
        options.no_sync = true;
        break;
      case Opt::AudioOnly:
        options.audio_only = true;
        break;
      case Opt::VideoOnly:
        options.video_only = true;
        break;
      case Opt::TsWhole:
        options.ts_whole = true;
        break;
      case Opt::Quiet:
        options.quiet = true;
        break;
      case Opt::Help:
        return ParseResult::Help;
    }
  }

  if (options.audio_only && options.video_only) {
    error = "--audio-only and --video-only cannot be used together";
    return ParseResult::Error;
  }
  if (options.ts_whole && options.audio_only) {
    error = "--ts-whole hands the whole stream to the video element; it "
            "cannot be used with --audio-only";
    return ParseResult::Error;
  }
  if (inputs.empty ()) {
    error = "no FILE or URI given (see --help)";
    return ParseResult::Error;
  }
  if (inputs.size () > 1) {
    error = "one FILE or URI only, not " + std::to_string (inputs.size ())
            + " (\"" + inputs[0] + "\", \"" + inputs[1] + "\"...)";
    return ParseResult::Error;
  }
  options.input = inputs[0];
  return ParseResult::Run;
}

const char *
usage ()
{
  return "Usage: qovaes-play [OPTION...] FILE|URI\n"
         "Plays a media file through the qovaes elements (qvds, qads) onto "
         "the\n"
         "player library.\n"
         "\n"
         "  --rect X,Y,W,H  show the video in this display window\n"
         "  --screen DIR    host player model: write screen snapshots (PNG) to "
         "DIR\n"
         "  --dump DIR      host player model: write the payloads it receives "
         "to\n"
         "                  DIR/video.es and DIR/audio.es\n"
         "  --report FILE   host player model: write its counters (JSON) to "
         "FILE\n"
         "  --no-sync       do not keep to real time: hand the streams over as "
         "fast\n"
         "                  as the player takes them (host player model: free "
         "clock\n"
         "                  unless QOVASIM_CLOCK is set)\n"
         "  --audio-only    play the first audio stream only\n"
         "  --video-only    play the first video stream only\n"
         "  --ts-whole      hand an MPEG transport stream to the player whole\n"
         "  --quiet         no progress line and no report (errors still "
         "shown)\n"
         "  --help          show this text\n"
         "\n"
         "Exit status: 0 played to the end, 1 playback failed, 2 bad command "
         "line\n"
         "or a file it cannot play, 130 interrupted (Ctrl-C).\n";
}

} // namespace qovaes_play

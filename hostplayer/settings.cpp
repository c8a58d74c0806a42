/* qovaes host player model: the QOVASIM_* environment variables.
 *
 * Each variable is read on its own; a value that cannot be read leaves the
 * default in place and says so in one line on stderr, naming the variable
 * and the value.  An empty value counts as unset.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"

namespace qovasim {
namespace detail {

namespace {

/* A whole decimal number in [0, max], nothing else around it. */
bool
parse_uint (const std::string &text, uint64_t max, uint64_t &out)
{
  // The first character must be a digit because strtoull itself skips leading white space and
  // accepts a sign: "-1" would come back as a huge number instead of an error. The empty test
  // comes first, so "" is refused too.
  if (text.empty () || text[0] < '0' || text[0] > '9')
    return false;
  // strtoull reports overflow through errno and doesn't clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull (text.c_str (), &end, 10);
  // end stops at the first character that is not a digit, so "12k" is refused. out is written only
  // on success.
  if (errno != 0 || *end != '\0' || v > max)
    return false;
  out = v;
  return true;
}

void
refuse_value (const char *name, const std::string &value, const char *why)
{
  std::fprintf (stderr, "qovaplayer: ignoring %s=\"%s\": %s\n", name,
      value.c_str (), why);
}

/* Calls parse (value) for a set, non-empty variable; refuses the value
 * when parse returns false. */
template <typename F>
void
read_var (const char *name, const char *why, F parse)
{
  const char *raw = std::getenv (name);
  if (!raw || !*raw)
    return;
  std::string value (raw);
  // A refusal keeps the default only because the parsers below store into the settings after their
  // checks have passed; a new one must do the same.
  if (!parse (value))
    refuse_value (name, value, why);
}

} // namespace

Settings
settings_from_env ()
{
  Settings s;

  read_var ("QOVASIM_JOURNAL", "", [&] (const std::string &v) {
    s.journal_file = v;
    return true;
  });

  read_var ("QOVASIM_INIT", "not one of ok, fail, never, register, delay:MS",
      [&] (const std::string &v) {
        if (v == "ok")
          s.init = InitMode::Ok;
        else if (v == "fail")
          s.init = InitMode::Fail;
        else if (v == "never")
          s.init = InitMode::Never;
        else if (v == "register")
          s.init = InitMode::OnRegister;
        else if (v.compare (0, 6, "delay:") == 0) {
          // "delay:250" leaves "250" to parse, while a bare "delay:" leaves an empty string, which
          // is refused. The limit is one day, 86400000 ms, which fits the unsigned field.
          uint64_t ms;
          if (!parse_uint (v.substr (6), 24u * 3600 * 1000, ms))
            return false;
          s.init = InitMode::Delay;
          s.init_delay_ms = static_cast<unsigned> (ms);
        } else
          return false;
        return true;
      });

  read_var ("QOVASIM_REFUSE", "not a number of payloads or \"all\"",
      [&] (const std::string &v) {
        if (v == "all") {
          // -1 stands for "all" and can't clash with a count, since parse_uint takes no sign.
          s.refuse = -1;
          return true;
        }
        uint64_t n;
        // The INT64_MAX limit keeps the cast below from turning a large count negative, which
        // could read as "all".
        if (!parse_uint (v, INT64_MAX, n))
          return false;
        s.refuse = static_cast<int64_t> (n);
        return true;
      });

  read_var (
      "QOVASIM_QUEUE_KB", "not a number of KiB", [&] (const std::string &v) {
        uint64_t kb;
        /* At least 1 KiB, at most 4 GiB per queue. */
        if (!parse_uint (v, 4u * 1024 * 1024, kb) || kb == 0)
          return false;
        // The value stays in KiB. The largest, 4194304, is 2^32 bytes, one more than 32 bits hold,
        // so a conversion to bytes needs 64-bit arithmetic.
        s.queue_kb = static_cast<unsigned> (kb);
        return true;
      });

  read_var (
      "QOVASIM_CLOCK", "not \"real\" or \"free\"", [&] (const std::string &v) {
        if (v == "real")
          s.clock = ClockMode::Real;
        else if (v == "free")
          s.clock = ClockMode::Free;
        else
          return false;
        return true;
      });

  read_var ("QOVASIM_DUMP", "", [&] (const std::string &v) {
    s.dump_dir = v;
    return true;
  });

  read_var ("QOVASIM_DECODE", "not 0 or 1", [&] (const std::string &v) {
    if (v != "0" && v != "1")
      return false;
    s.decode = v == "1";
    return true;
  });

  read_var ("QOVASIM_DECODE_FAIL", "not a number of payloads or \"all\"",
      [&] (const std::string &v) {
        if (v == "all") {
          s.decode_fail = -1;
          return true;
        }
        uint64_t n;
        if (!parse_uint (v, INT64_MAX, n))
          return false;
        s.decode_fail = static_cast<int64_t> (n);
        return true;
      });

  read_var ("QOVASIM_SCREEN_SIZE", "not WIDTHxHEIGHT (1 to 8192 each)",
      [&] (const std::string &v) {
        // The split is at the first 'x': "1280x720" gives 1280 and 720, while "1280x720x2" leaves
        // "720x2" for the height and is refused.
        size_t x = v.find ('x');
        // Both start unset; the zero tests are reached only after both parses have succeeded.
        uint64_t w, h;
        if (x == std::string::npos || !parse_uint (v.substr (0, x), 8192, w)
            || !parse_uint (v.substr (x + 1), 8192, h) || w == 0 || h == 0)
          return false;
        s.screen_width = static_cast<unsigned> (w);
        s.screen_height = static_cast<unsigned> (h);
        return true;
      });

  read_var ("QOVASIM_SCREEN", "", [&] (const std::string &v) {
    s.screen_dir = v;
    return true;
  });

  read_var ("QOVASIM_WAV", "", [&] (const std::string &v) {
    s.wav_file = v;
    return true;
  });

  read_var ("QOVASIM_AUDIO", "not \"device\" or \"none\"",
      [&] (const std::string &v) {
        if (v != "device" && v != "none")
          return false;
        s.audio_device = v == "device";
        return true;
      });

  read_var ("QOVASIM_REPORT", "", [&] (const std::string &v) {
    s.report_file = v;
    return true;
  });

  return s;
}

} // namespace detail
} // namespace qovasim

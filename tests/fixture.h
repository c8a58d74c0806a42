/* qovaes tests: what every test binary shares.
 *
 * The plugin is registered statically; the host player model is steered and
 * read through its control header; console lines and debug-log lines are
 * captured and compared whole.
 */
#ifndef QOVAES_TESTS_FIXTURE_H
#define QOVAES_TESTS_FIXTURE_H

#include <string>
#include <vector>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "gstqovaesads.h"
#include "gstqovaesvds.h"
#include "qovasim.h"

namespace qovaes_test {

/* Captures everything written to stdout (g_print, g_printf, printf, puts)
 * between construction and stop(). */
class ConsoleCapture
{
public:
  ConsoleCapture ();
  ~ConsoleCapture ();
  /* Ends the capture and returns what was written. */
  std::string stop ();
  /* Ends the capture and returns what was written, split into lines. */
  std::vector<std::string> lines ();

private:
  int saved_fd_ = -1;
  FILE *file_ = nullptr;
  std::string text_;
  bool stopped_ = false;
};

struct LogLine
{
  std::string category;
  GstDebugLevel level;
  std::string file;
  std::string function;
  int line;
  bool has_object;
  std::string object_name;
  std::string message;
};

/* Collects the debug-log lines of the qvds and qads categories at DEBUG and
 * below while it lives. */
class LogCapture
{
public:
  LogCapture ();
  ~LogCapture ();
  std::vector<LogLine> lines ();
  /* The lines with the given message text. */
  std::vector<LogLine> with_message (const std::string &message);

private:
  static void log_function (GstDebugCategory *category, GstDebugLevel level,
      const gchar *file, const gchar *function, gint line, GObject *object,
      GstDebugMessage *message, gpointer user_data);
  GMutex lock_;
  std::vector<LogLine> lines_;
};

/* The console text without the notification callback's banners, which the
 * player's thread prints at its own moment. */
std::string without_callback_banners (const std::string &text);

/* The player calls in the model's journal, without the notification lines
 * that the model's thread adds at its own moment. */
std::vector<std::string> player_calls ();

/* The model's journal lines that start with prefix. */
std::vector<std::string> journal_with (const std::string &prefix);

/* The banner the elements print: source path, function, line. */
std::string banner (const char *source, const char *function, int line);

/* The banner with a text before the closing hashes. */
std::string banner_with (const char *source, const char *function, int line,
    const std::string &text);

/* Caps made from a structure built by the test.  Structure names like
 * "video/x-raw-yuv" are built through quarks, as the elements do. */
GstCaps *caps_from (GstStructure *s);

/* A buffer of size bytes, each the low byte of its index plus seed, with a
 * PTS. */
GstBuffer *make_buffer (gsize size, GstClockTime pts, guint8 seed = 0);

/* Waits up to timeout_ms for cond() to hold, checking every few ms. */
template <typename Cond>
bool
wait_for (Cond cond, unsigned timeout_ms)
{
  gint64 end = g_get_monotonic_time () + (gint64) timeout_ms * 1000;
  while (!cond ()) {
    if (g_get_monotonic_time () > end)
      return false;
    g_usleep (2000);
  }
  return true;
}

/* Resets the host model to the built-in defaults, with initialisation done
 * as soon as the callback is registered (so a harness can take qvds to
 * PLAYING before caps), a free clock, and no decoding. */
void reset_model_for_harness ();

/* Base fixture: resets the model before and after each test. */
class ModelTest : public ::testing::Test
{
protected:
  void SetUp () override;
  void TearDown () override;
};

} // namespace qovaes_test

#endif /* QOVAES_TESTS_FIXTURE_H */

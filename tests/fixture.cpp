/* qovaes tests: shared helpers and the test main. */
#include "fixture.h"

#include <stdio.h>
#include <unistd.h>

#include <glib/gprintf.h>

extern "C" {
// Declares the registration function that GST_PLUGIN_STATIC_REGISTER calls in main; the C linkage
// has to match the plugin's definition or the link fails.
GST_PLUGIN_STATIC_DECLARE (qovaes);
}

namespace qovaes_test {

ConsoleCapture::ConsoleCapture ()
{
  // Text still in the stdio buffer belongs to the time before the capture, so it goes out before
  // descriptor 1 is redirected.
  fflush (stdout);
  file_ = tmpfile ();
  saved_fd_ = dup (STDOUT_FILENO);
  dup2 (fileno (file_), STDOUT_FILENO);
}

ConsoleCapture::~ConsoleCapture () { stop (); }

std::string
ConsoleCapture::stop ()
{
  if (stopped_)
    return text_;
  // Set first, so that the destructor or a second call returns the kept text and does not restore
  // and close the descriptors again.
  stopped_ = true;
  // Captured text may still sit in the stdio buffer; flushed after the dup2 below, it would reach
  // the real stdout and be missing from the result.
  fflush (stdout);
  dup2 (saved_fd_, STDOUT_FILENO);
  close (saved_fd_);
  // The duplicated descriptor shares its file offset with file_, which stands at the end of the
  // written text, so reading has to start over.
  rewind (file_);
  char chunk[4096];
  size_t n;
  while ((n = fread (chunk, 1, sizeof chunk, file_)) > 0)
    text_.append (chunk, n);
  fclose (file_);
  return text_;
}

std::vector<std::string>
ConsoleCapture::lines ()
{
  // A final newline adds no empty entry, but empty lines in between are kept: "a\n\nb\n" gives
  // "a", "", "b". One banner gives two entries, the coloured line and a single space.
  std::string text = stop ();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size ()) {
    size_t end = text.find ('\n', start);
    if (end == std::string::npos) {
      out.push_back (text.substr (start));
      break;
    }
    out.push_back (text.substr (start, end - start));
    start = end + 1;
  }
  return out;
}

LogCapture::LogCapture ()
{
  g_mutex_init (&lock_);
  gst_debug_set_threshold_for_name ("qvds", GST_LEVEL_DEBUG);
  gst_debug_set_threshold_for_name ("qads", GST_LEVEL_DEBUG);
  gst_debug_add_log_function (log_function, this, NULL);
}

LogCapture::~LogCapture ()
{
  // The log function uses lock_ and lines_, so it is taken out before the mutex is cleared.
  gst_debug_remove_log_function_by_data (this);
  gst_debug_unset_threshold_for_name ("qvds");
  gst_debug_unset_threshold_for_name ("qads");
  g_mutex_clear (&lock_);
}

void
LogCapture::log_function (GstDebugCategory *category, GstDebugLevel level,
    const gchar *file, const gchar *function, gint line, GObject *object,
    GstDebugMessage *message, gpointer user_data)
{
  const char *name = gst_debug_category_get_name (category);
  // A log function receives the admitted lines of every category, so those of other categories are
  // dropped here.
  if (g_strcmp0 (name, "qvds") != 0 && g_strcmp0 (name, "qads") != 0)
    return;
  LogCapture *self = static_cast<LogCapture *> (user_data);
  LogLine entry;
  entry.category = name;
  entry.level = level;
  entry.file = file;
  entry.function = function;
  entry.line = line;
  entry.has_object = object != NULL;
  // The object may be null, no GstObject or unnamed; object_name then stays empty, as a
  // std::string cannot be made from a null pointer.
  if (object != NULL && GST_IS_OBJECT (object) && GST_OBJECT_NAME (object))
    entry.object_name = GST_OBJECT_NAME (object);
  entry.message = gst_debug_message_get (message);
  // Lines arrive on whichever thread logs, streaming threads included; the entry is built before
  // the lock is taken, so it is held only for the append.
  g_mutex_lock (&self->lock_);
  self->lines_.push_back (entry);
  g_mutex_unlock (&self->lock_);
}

std::vector<LogLine>
LogCapture::lines ()
{
  g_mutex_lock (&lock_);
  std::vector<LogLine> copy = lines_;
  g_mutex_unlock (&lock_);
  return copy;
}

std::vector<LogLine>
LogCapture::with_message (const std::string &message)
{
  std::vector<LogLine> out;
  for (const LogLine &l : lines ())
    if (l.message == message)
      out.push_back (l);
  return out;
}

/* The console text without the notification callback's banners, which come
 * from the player's thread at their own moment. */
std::string
without_callback_banners (const std::string &text)
{
  std::string out, needle = "qvds_CbNotifyInfo]";
  std::string b = banner ("../source/gstqovaesvds", "qvds_CbNotifyInfo", 0);
  size_t b_len = b.size ();
  size_t pos = 0;
  while (pos < text.size ()) {
    size_t hit = text.find (needle, pos);
    if (hit == std::string::npos) {
      out += text.substr (pos);
      break;
    }
    // The needle lies inside the banner: the search goes back to the colour code that opens it,
    // keeps the text before that, and skips b_len bytes, the trailing "\n \n" included.
    size_t start = text.rfind ("\033[0;33m", hit);
    out += text.substr (pos, start - pos);
    pos = start + b_len;
  }
  return out;
}

std::vector<std::string>
player_calls ()
{
  return journal_with ("QOVA");
}

std::vector<std::string>
journal_with (const std::string &prefix)
{
  std::vector<std::string> out;
  for (const std::string &line : qovasim::journal ())
    if (line.compare (0, prefix.size (), prefix) == 0)
      out.push_back (line);
  return out;
}

std::string
banner (const char *source, const char *function, int line)
{
  return banner_with (source, function, line, "");
}

std::string
banner_with (
    const char *source, const char *function, int line, const std::string &text)
{
  gchar *s = g_strdup_printf ("\033[0;33m###### [%s - %s][%06d]%s ######"
                              "\033[0m\n \n",
      source, function, line, text.c_str ());
  std::string out (s);
  g_free (s);
  return out;
}

GstCaps *
caps_from (GstStructure *s)
{
  // The caps take ownership of s; the caller must not free it and owns the returned caps.
  return gst_caps_new_full (s, NULL);
}

GstBuffer *
make_buffer (gsize size, GstClockTime pts, guint8 seed)
{
  GstBuffer *buffer = gst_buffer_new_allocate (NULL, size, NULL);
  GstMapInfo map;
  gst_buffer_map (buffer, &map, GST_MAP_WRITE);
  // The pattern wraps at 256: with seed 3, byte 0 is 3 and byte 253 is 0. The DTS is left unset.
  for (gsize i = 0; i < size; i++)
    map.data[i] = (guint8) (i + seed);
  gst_buffer_unmap (buffer, &map);
  GST_BUFFER_PTS (buffer) = pts;
  return buffer;
}

void
reset_model_for_harness ()
{
  qovasim::reset (false);
  // Starts from the settings that the reset left, so fields not named below keep their values.
  qovasim::Settings s = qovasim::settings ();
  s.init = qovasim::InitMode::OnRegister;
  s.clock = qovasim::ClockMode::Free;
  /* The element tests push made-up bytes: no decoding, so no decode-error
   * notifications at the model's own moment. */
  s.decode = false;
  qovasim::set_settings (s);
}

void
ModelTest::SetUp ()
{
  qovasim::reset (false);
}

void
ModelTest::TearDown ()
{
  qovasim::reset (false);
}

} // namespace qovaes_test

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  gst_init (&argc, &argv);
  /* Debug lines go to the tests' own log function, not to stderr. */
  if (g_getenv ("GST_DEBUG") == NULL)
    gst_debug_remove_log_function (gst_debug_log_default);
  // Needs an initialised GStreamer, and has to come before the tests create elements by name.
  GST_PLUGIN_STATIC_REGISTER (qovaes);
  int result = RUN_ALL_TESTS ();
  qovasim::reset (false);
  gst_deinit ();
  return result;
}

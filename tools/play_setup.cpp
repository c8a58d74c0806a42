/* qovaes-play: the console, the input and the plugins. */
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gst/base/base.h>

#include "play.h"
#include "play_config.h"

namespace qovaes_play {

std::mutex console_mu;
bool console_quiet = false, console_tty = false, progress_shown = false;

void
end_progress_line ()
{
  if (progress_shown)
    fputc ('\n', stderr);
  progress_shown = false;
}

namespace {
void
vsay (bool always, const char *format, va_list args)
{
  std::lock_guard<std::mutex> lk (console_mu);
  if (!always && console_quiet)
    return;
  end_progress_line ();
  fputs ("qovaes-play: ", stderr);
  vfprintf (stderr, format, args);
  fputc ('\n', stderr);
}
} // namespace

void
say (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  vsay (true, format, args);
  va_end (args);
}

void
note (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  vsay (false, format, args);
  va_end (args);
}

/* In place on a terminal (when it changed); otherwise a line every 5 s. */
void
progress (const std::string &text, bool now_anyway)
{
  static std::string last;
  static gint64 last_us = 0;
  const gint64 now = g_get_monotonic_time ();
  std::lock_guard<std::mutex> lk (console_mu);
  if (!last_us)
    last_us = now;
  if (console_quiet
      || (!now_anyway
          && (console_tty ? text == last : now - last_us < 5 * G_USEC_PER_SEC)))
    return;
  fprintf (stderr,
      console_tty ? "\rqovaes-play: %s \033[K" : "qovaes-play: %s\n",
      text.c_str ());
  progress_shown = console_tty;
  last = text;
  last_us = now;
}

std::string
format_time (gint64 ns)
{
  /* Unknown, or nonsense from a demuxer (beyond 1000 hours). */
  if (ns < 0 || ns > gint64 (1000) * 3600 * GST_SECOND)
    return "-:--:--.-";
  guint64 t = guint64 (ns) / (GST_SECOND / 10);
  g_autofree gchar *text
      = g_strdup_printf ("%" G_GUINT64_FORMAT ":%02u:%02u.%u", t / 36000,
          unsigned (t / 600 % 60), unsigned (t / 10 % 60), unsigned (t % 10));
  return text;
}

/* ---- the input ---- */

/* A local file must exist, be readable and not be a directory; a URI is
 * left to its GStreamer source.  An existing file wins over a reading as
 * a URI, so that a file name with a colon is still a file. */
bool
resolve_input (const std::string &given, Input &in, std::string &error)
{
  in.shown = given;
  std::string path = given;
  struct stat st;
  if (::stat (given.c_str (), &st) != 0 && gst_uri_is_valid (given.c_str ())) {
    g_autofree gchar *scheme = gst_uri_get_protocol (given.c_str ());
    if (g_ascii_strcasecmp (scheme, "file") != 0) {
      in.uri = given;
      return true;
    }
    g_autoptr (GError) err = nullptr;
    g_autofree gchar *file
        = g_filename_from_uri (given.c_str (), nullptr, &err);
    if (!file) {
      error = "cannot read " + given + ": " + err->message;
      return false;
    }
    path = file;
  }
  int fd = ::open (path.c_str (), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + given + ": " + g_strerror (errno);
    return false;
  }
  bool is_dir = ::fstat (fd, &st) == 0 && S_ISDIR (st.st_mode);
  ::close (fd);
  if (is_dir) {
    error = "cannot play " + given + ": it is a directory";
    return false;
  }
  g_autofree gchar *uri = gst_filename_to_uri (path.c_str (), nullptr);
  in.path = path;
  in.uri = uri;
  return true;
}

/* --ts-whole takes a transport stream of 188-byte packets only: a local
 * file is typefound here.  (A URI is taken as it comes.) */
bool
check_transport_stream (const Input &in, std::string &error)
{
  std::vector<guint8> head (256 * 1024);
  FILE *f = in.path.empty () ? nullptr : fopen (in.path.c_str (), "rb");
  if (!f)
    return true;
  size_t got = fread (head.data (), 1, head.size (), f);
  fclose (f);
  g_autoptr (GstCaps) caps = got ? gst_type_find_helper_for_data (
                                 nullptr, head.data (), got, nullptr)
                                 : nullptr;
  const GstStructure *s = caps && !gst_caps_is_empty (caps)
                              ? gst_caps_get_structure (caps, 0)
                              : nullptr;
  int size = 0;
  if (s && gst_structure_has_name (s, "video/mpegts")
      && gst_structure_get_int (s, "packetsize", &size) && size == 188)
    return true;
  g_autofree gchar *found = caps ? gst_caps_to_string (caps) : nullptr;
  error = "cannot play " + in.shown
          + " with --ts-whole: it is not an MPEG transport stream of "
            "188-byte packets (GStreamer finds "
          + (found ? found : "no known type") + ")";
  return false;
}

/* ---- the plugins ---- */

/* Run from the build tree, the tool plays with the plugins built beside
 * it; installed, with those GStreamer's registry knows, or else those
 * installed with the tool.  qovaes holds the elements, qovaesbin the sink
 * bins. */
bool
load_plugins (std::string &error)
{
  /* GstPlay words each report it hands on with GStreamer's text for the
   * error's domain, which has none for the player's: GStreamer says so on
   * every decoding error.  That line is dropped. */
  g_log_set_handler (
      "GStreamer", G_LOG_LEVEL_WARNING,
      [] (const gchar *domain, GLogLevelFlags level, const gchar *message,
          gpointer) {
        if (!g_str_has_prefix (message, "No error messages for domain "))
          g_log_default_handler (domain, level, message, nullptr);
      },
      nullptr);
  g_autofree gchar *exe = g_file_read_link ("/proc/self/exe", nullptr);
  g_autofree gchar *dir = exe ? g_path_get_dirname (exe) : nullptr;
  char built_dir[PATH_MAX], here[PATH_MAX];
  const bool built = dir && realpath (QOVAES_PLAY_BUILD_DIR, built_dir)
                     && realpath (dir, here) && !strcmp (built_dir, here);
  const struct
  {
    const char *name, *built, *installed, *element;
  } rows[] = {
    { "qovaes", QOVAES_PLAY_BUILD_PLUGIN,
        QOVAES_PLAY_PLUGIN_DIR "/libgstqovaes.so", "qvds" },
    { "qovaesbin", QOVAES_PLAY_BUILD_BIN_PLUGIN,
        QOVAES_PLAY_PLUGIN_DIR "/libgstqovaesbin.so", "qovaesvideosink" },
  };
  for (const auto &row : rows) {
    GstPlugin *plugin
        = built ? nullptr
                : gst_registry_find_plugin (gst_registry_get (), row.name);
    g_autoptr (GError) err = nullptr;
    if (!plugin)
      plugin = gst_plugin_load_file (built ? row.built : row.installed, &err);
    if (!plugin) {
      error = std::string ("cannot load the ") + row.name + " plugin from "
              + (built ? row.built : row.installed) + ": "
              + (err ? err->message : "unknown error");
      return false;
    }
    gst_object_unref (plugin);
    g_autoptr (GstElementFactory) f = gst_element_factory_find (row.element);
    if (!f) {
      error = std::string ("the ") + row.name + " plugin has no " + row.element;
      return false;
    }
  }
  return true;
}

} // namespace qovaes_play

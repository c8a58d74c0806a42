/* qovaes benchmarks: shared helpers (common.h). */
#include "common.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Prepares the process for a benchmark and gives it buffers, figures and a place for its results.
// init has to come first: it takes the rows option out of the arguments, then starts GStreamer and
// registers the plugin, on which the pipelines built later depend. Rows go to the one stream init
// may have opened. Errors end the process through fail, so callers get no error value to check.
GST_PLUGIN_STATIC_DECLARE (qovaes);
}

namespace bench {

namespace {

FILE *g_rows = nullptr;

} // namespace

void
init (int *argc, char ***argv)
{
  /* Only GStreamer's own plugins come from disk; qovaes is linked in.  A
   * private registry keeps the user's own plugins out of the figures. */
  g_setenv ("GST_PLUGIN_SYSTEM_PATH_1_0", QOVAES_BENCH_SYSTEM_PLUGINS, FALSE);
  // FALSE leaves a variable that is already set alone, so the caller's environment wins. GStreamer
  // reads these while initialising, hence their place before gst_init.
  g_setenv ("GST_PLUGIN_PATH_1_0", "", FALSE);
  g_setenv ("GST_REGISTRY_1_0", QOVAES_BENCH_REGISTRY, FALSE);

  // Arguments kept are moved down over those taken out, starting after the program name: with
  // "prog --rows=f --runs=3", argc becomes 2 and argv[1] is "--runs=3".
  int kept = 1;
  for (int i = 1; i < *argc; i++) {
    const char *arg = (*argv)[i];
    if (strncmp (arg, "--rows=", 7) == 0) {
      g_rows = std::fopen (arg + 7, "a");
      if (g_rows == nullptr)
        fail (format ("cannot append to %s", arg + 7));
    } else {
      (*argv)[kept++] = (*argv)[i];
    }
  }
  *argc = kept;
  (*argv)[kept] = nullptr;

  gst_init (argc, argv);
  GST_PLUGIN_STATIC_REGISTER (qovaes);
}

GstBuffer *
make_buffer (gsize size, GstClockTime pts)
{
  GstBuffer *buffer = gst_buffer_new_allocate (NULL, size, NULL);
  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_WRITE))
    fail ("cannot map a new buffer");
  // The cast wraps modulo 256, giving 1, 8, 15 and so on, repeating every 256 bytes.
  for (gsize i = 0; i < size; i++)
    map.data[i] = guint8 (i * 7 + 1);
  gst_buffer_unmap (buffer, &map);
  GST_BUFFER_PTS (buffer) = pts;
  return buffer;
}

Stats
stats (std::vector<double> values)
{
  Stats s;
  s.n = values.size ();
  if (values.empty ())
    return s;
  std::sort (values.begin (), values.end ());
  s.min = values.front ();
  s.max = values.back ();
  // Of 4 sorted values mid is 2, so the median averages values[1] and values[2]; of 5 it is
  // values[2].
  size_t mid = values.size () / 2;
  s.median
      = values.size () % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  return s;
}

std::string
format (const char *fmt, ...)
{
  va_list ap;
  va_start (ap, fmt);
  char *text = g_strdup_vprintf (fmt, ap);
  va_end (ap);
  std::string out (text);
  g_free (text);
  return out;
}

// Only exact multiples get the larger unit: 65536 gives "64 KiB", but 1536 stays "1536 B".
std::string
size_name (size_t size)
{
  if (size >= (1u << 20) && size % (1u << 20) == 0)
    return format ("%zu MiB", size >> 20);
  if (size >= 1024 && size % 1024 == 0)
    return format ("%zu KiB", size >> 10);
  return format ("%zu B", size);
}

void
row (const std::string &benchmark, const std::string &name,
    const std::string &result, const std::string &target,
    const std::string &verdict)
{
  FILE *out = g_rows ? g_rows : stderr;
  std::fprintf (out, "| %s | %s | %s | %s | %s |\n", benchmark.c_str (),
      name.c_str (), result.c_str (), target.c_str (), verdict.c_str ());
  std::fflush (out);
}

void
fail (const std::string &message)
{
  std::fprintf (stderr, "benchmark failed: %s\n", message.c_str ());
  std::exit (1);
}

GstElement *
launch (const std::string &description)
{
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch (description.c_str (), &error);
  if (pipeline == nullptr)
    fail (error ? error->message : "no pipeline");
  // A pipeline can come back with an error set as well; that error is dropped here.
  g_clear_error (&error);
  return pipeline;
}

GstElement *
av_mp4_pipeline (const char *file)
{
  return launch (
      format ("filesrc location=\"%s\" ! qtdemux name=d "
              "d.video_0 ! queue ! h264parse ! "
              "video/x-h264,stream-format=byte-stream,alignment=au ! "
              "capssetter join=false caps=video/x-h264-es ! qvds ! "
              "fakesink sync=true "
              "d.audio_0 ! queue ! aacparse ! "
              "audio/mpeg,stream-format=adts ! capssetter join=false "
              "caps=\"audio/mpeg-es,mpegversion=(int)4,"
              "clock-rate=(int)48000\" ! qads ! fakesink sync=true",
          file));
}

} // namespace bench

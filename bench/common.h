/* qovaes benchmarks: what every benchmark executable shares.
 *
 * GStreamer set up with the plugin registered statically (and GStreamer's
 * own plugins from the system directory), buffers, simple statistics, and
 * the rows of the results table.
 */
#ifndef QOVAES_BENCH_COMMON_H
#define QOVAES_BENCH_COMMON_H

#include <cstdint>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "qovasim.h"

namespace bench {

/* gst_init with the plugin registered statically.  Takes "--rows=FILE"
 * out of the arguments: where this executable's table rows go (stderr
 * without it). */
void init (int *argc, char ***argv);

/* A buffer of size bytes in one memory, filled with a pattern, with a
 * PTS. */
GstBuffer *make_buffer (gsize size, GstClockTime pts);

/* Queues far larger than anything a benchmark pushes: 4 GiB each. */
constexpr unsigned kLargeQueueKb = 4u * 1024 * 1024;

struct Stats
{
  double median = 0, min = 0, max = 0;
  size_t n = 0;
};
Stats stats (std::vector<double> values);

/* printf into a std::string. */
std::string format (const char *fmt, ...) G_GNUC_PRINTF (1, 2);

/* "188 B", "4 KiB", "1 MiB". */
std::string size_name (size_t size);

/* One row of the results table: benchmark, case, result, target, and
 * whether the target is met ("met", "missed", or "-" without a target). */
void row (const std::string &benchmark, const std::string &name,
    const std::string &result, const std::string &target,
    const std::string &verdict);

/* Waits up to timeout_ms for cond () to hold, looking every millisecond. */
template <typename Cond>
bool
wait_until (Cond cond, unsigned timeout_ms)
{
  gint64 end = g_get_monotonic_time () + gint64 (timeout_ms) * 1000;
  while (!cond ()) {
    if (g_get_monotonic_time () > end)
      return false;
    g_usleep (1000);
  }
  return true;
}

/* Prints the message on stderr and ends the process with status 1. */
[[noreturn]] void fail (const std::string &message);

/* gst_parse_launch, or fail with GStreamer's reason. */
GstElement *launch (const std::string &description);

/* An MP4 file's H.264 and AAC (48 kHz) streams through qvds and qads into
 * synchronised fakesinks. */
GstElement *av_mp4_pipeline (const char *file);

} // namespace bench

#endif /* QOVAES_BENCH_COMMON_H */

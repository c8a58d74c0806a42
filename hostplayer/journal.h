/* qovaes host player model: the journal, the dump and the report.
 *
 * Journal keeps one line per call (and per notification delivered), in
 * memory and in a file when one is set; Dump writes the accepted payloads
 * to files; report_json formats the counters.  Journal and Dump each have
 * their own lock and call nothing, so that any part may use them under its
 * own lock.
 */
#ifndef QOVASIM_JOURNAL_H
#define QOVASIM_JOURNAL_H

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "qovasim.h"

namespace qovasim {
namespace detail {

/* The journal: lines in memory, and appended to a file when one is set. */
class Journal
{
public:
  void open_file (const std::string &path);
  void add (std::string line);
  std::vector<std::string> lines ();
  void clear ();

private:
  /* A long run keeps only the newest lines in memory; the file gets all. */
  static constexpr size_t kMaxLines = 262144;

  std::mutex mu_;
  std::deque<std::string> lines_; /* protected by mu_ */
  FILE *file_ = nullptr;          /* protected by mu_ */
};

/* Writes accepted payloads to DIR/video.es and DIR/audio.es. */
class Dump
{
public:
  void open_dir (const std::string &dir);
  void write (uint32_t kind, const void *data, size_t size);
  void flush ();

private:
  std::mutex mu_;
  std::string dir_; /* protected by mu_ */
  FILE *files_[2] = { nullptr, nullptr };
  bool failed_[2] = { false, false };
};

/* The report: both streams' counters, the clock's starts and the
 * snapshots taken, as JSON. */
std::string report_json (const StreamCounters &video,
    const StreamCounters &audio, const std::vector<ClockStart> &starts,
    unsigned snapshots);

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_JOURNAL_H */

/* qovaes host player model: journal, dump and report (journal.h). */
#include "journal.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "output.h"

namespace qovasim {
namespace detail {

/* ---- Journal ---- */

void
Journal::open_file (const std::string &path)
{
  std::lock_guard<std::mutex> lk (mu_);
  // The old file is closed before the path is looked at, so an empty path just turns the file off.
  // If the open below fails, file_ stays null and add () goes on in memory alone.
  if (file_) {
    std::fclose (file_);
    file_ = nullptr;
  }
  if (path.empty ())
    return;
  // Append mode keeps what earlier runs wrote, unlike the dump files, which are truncated.
  file_ = std::fopen (path.c_str (), "a");
  if (!file_) {
    std::fprintf (stderr, "qovaplayer: cannot open journal \"%s\": %s\n",
        path.c_str (), std::strerror (errno));
    return;
  }
  std::setvbuf (file_, nullptr, _IOLBF, 0);
}

void
Journal::add (std::string line)
{
  std::lock_guard<std::mutex> lk (mu_);
  // The file is written first because the line is moved into lines_ below and is no longer usable
  // after that.
  if (file_) {
    std::fputs (line.c_str (), file_);
    std::fputc ('\n', file_);
    std::fflush (file_);
  }
  lines_.push_back (std::move (line));
  // Each call adds one line, so removing one from the front is enough to hold the limit.
  if (lines_.size () > kMaxLines)
    lines_.pop_front ();
}

std::vector<std::string>
Journal::lines ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return std::vector<std::string> (lines_.begin (), lines_.end ());
}

// Empties the memory only; lines already in the file stay there.
void
Journal::clear ()
{
  std::lock_guard<std::mutex> lk (mu_);
  lines_.clear ();
}

/* ---- Dump ---- */

void
Dump::open_dir (const std::string &dir)
{
  std::lock_guard<std::mutex> lk (mu_);
  // Clearing failed_ along with the handles lets the next payload of each kind try to open its
  // file in the new directory, even if the old one could not be written.
  for (int k = 0; k < 2; k++) {
    if (files_[k])
      std::fclose (files_[k]);
    files_[k] = nullptr;
    failed_[k] = false;
  }
  dir_ = dir;
}

void
Dump::write (uint32_t kind, const void *data, size_t size)
{
  std::lock_guard<std::mutex> lk (mu_);
  // The range check on kind must come before failed_[kind], which has only two entries.
  if (dir_.empty () || kind > 1 || failed_[kind])
    return;
  if (!files_[kind]) {
    /* Opened on the first payload of the run, so that a run writes the
     * files afresh. */
    std::string path = dir_ + (kind ? "/video.es" : "/audio.es");
    // When make_dirs fails the handle stays null, so the branch below reports both kinds of
    // failure.
    if (make_dirs (dir_))
      files_[kind] = std::fopen (path.c_str (), "wb");
    if (!files_[kind]) {
      std::fprintf (stderr, "qovaplayer: cannot write \"%s\": %s\n",
          path.c_str (), std::strerror (errno));
      // Remembered so that the message appears once per kind, not once per payload, until open_dir
      // () is called again.
      failed_[kind] = true;
      return;
    }
  }
  // An empty payload still gets this far, so it creates the file without adding bytes.
  if (size)
    std::fwrite (data, 1, size, files_[kind]);
}

void
Dump::flush ()
{
  std::lock_guard<std::mutex> lk (mu_);
  for (FILE *f : files_)
    if (f)
      std::fflush (f);
}

/* ---- report ---- */

namespace {

std::string
ms_text (double ms)
{
  char text[32];
  std::snprintf (text, sizeof text, "%.1f", ms);
  return text;
}

/* How late the current stretch's timed frames were presented, on average. */
double
late_mean (const StreamCounters &c)
{
  // Callers must check that stretch_frames_timed is above 0: dividing by zero here would put a nan
  // or inf into the report, which JSON does not allow. A sum of 100 ms over 3 frames gives 33.3
  // once formatted.
  return double (c.stretch_late_sum_ms) / double (c.stretch_frames_timed);
}

} // namespace

std::string
report_json (const StreamCounters &video, const StreamCounters &audio,
    const std::vector<ClockStart> &starts, unsigned snapshots)
{
  std::ostringstream o;
  auto stream = [&] (const char *name, const StreamCounters &c, bool sound) {
    // Every line written through field ends in a comma, so something must always follow it; the
    // pts pair at the end of the object closes without one.
    auto field = [&] (const char *key, uint64_t v) {
      o << "    \"" << key << "\": " << v << ",\n";
    };
    o << "  \"" << name << "\": {\n"
      << "    \"codec\": " << c.codec << ",\n";
    field ("payloads", c.payloads);
    field ("bytes", c.bytes);
    field ("decoded", c.decoded);
    field ("decoded_bytes", c.decoded_bytes);
    field ("undecoded", c.undecoded);
    field ("undecoded_bytes", c.undecoded_bytes);
    field ("discarded", c.discarded);
    field ("discarded_bytes", c.discarded_bytes);
    field ("dropped", c.dropped);
    field ("dropped_bytes", c.dropped_bytes);
    field ("queued", c.queued);
    field ("queued_bytes", c.queued_bytes);
    field ("frames_decoded", c.frames_decoded);
    field ("frames_presented", c.frames_presented);
    field ("frames_dropped", c.frames_dropped);
    if (sound)
      field ("samples_decoded", c.samples_decoded);
    field ("decode_errors", c.decode_errors);
    field ("refusals", c.refusals);
    field ("queue_high_water", c.queue_high_water);
    field ("discontinuities", c.discontinuities);
    o << "    \"jumps\": [";
    for (size_t i = 0; i < c.jumps.size (); i++)
      o << (i ? ", " : "") << "{ \"from\": " << c.jumps[i].from
        << ", \"to\": " << c.jumps[i].to << " }";
    o << "],\n";
    if (c.have_stretch)
      o << "    \"stretch_first_pts\": " << c.stretch_first_pts << ",\n";
    else
      o << "    \"stretch_first_pts\": null,\n";
    field ("stretch_frames_presented", c.stretch_frames_presented);
    field ("stretch_frames_timed", c.stretch_frames_timed);
    if (c.stretch_frames_timed > 0)
      o << "    \"stretch_first_late_ms\": " << c.stretch_first_late_ms << ",\n"
        << "    \"stretch_late_mean_ms\": " << ms_text (late_mean (c)) << ",\n"
        << "    \"stretch_late_max_ms\": " << c.stretch_late_max_ms << ",\n";
    else
      o << "    \"stretch_first_late_ms\": null,\n"
        << "    \"stretch_late_mean_ms\": null,\n"
        << "    \"stretch_late_max_ms\": null,\n";
    // Must stay the last members of the object, since neither branch writes a trailing comma.
    if (c.have_pts)
      o << "    \"first_pts\": " << c.first_pts << ",\n"
        << "    \"last_pts\": " << c.last_pts << "\n";
    else
      o << "    \"first_pts\": null,\n    \"last_pts\": null\n";
    o << "  }";
  };
  o << "{\n";
  stream ("video", video, false);
  o << ",\n";
  stream ("audio", audio, true);
  o << ",\n  \"av_offset_ms\": ";
  // Positive when pictures run later than sound: means of 50 ms for video and 20 ms for audio give
  // 30.0. Without timed frames in both streams there is nothing to compare, hence null.
  if (video.stretch_frames_timed > 0 && audio.stretch_frames_timed > 0)
    o << ms_text (late_mean (video) - late_mean (audio));
  else
    o << "null";
  o << ",\n  \"clock_starts\": [";
  for (size_t i = 0; i < starts.size (); i++) {
    o << (i ? ", " : "") << "{ \"base\": ";
    if (starts[i].have_base)
      o << starts[i].base_pts;
    else
      o << "null";
    o << ", \"waited_ms\": " << starts[i].waited_ms
      << ", \"by_picture\": " << (starts[i].by_picture ? "true" : "false")
      << " }";
  }
  o << "],\n  \"snapshots\": " << snapshots << "\n}\n";
  return o.str ();
}

} // namespace detail
} // namespace qovasim

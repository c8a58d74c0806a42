/* qovaes benchmarks: the cost of one buffer through qvds and qads, against
 * GStreamer's identity and against a direct link.
 *
 * The same source pad, the same fakesink and the same pre-built buffers
 * (a pool of 16 per size) for every path; buffer sizes 188 B, 4 KiB,
 * 64 KiB and 1 MiB.  qvds and qads run twice: into the host model, and with
 * the player call stubbed out by the probe (the plugin's own cost).
 *
 *   bench_perbuffer [--rows=FILE] [--instr-results=FILE] [benchmark flags]
 *       Google Benchmark: nanoseconds per buffer, the median of 5
 *       repetitions, real time.  Then one table row per path and size, with
 *       the instructions per buffer that callgrind counted (the file
 *       run.sh writes: "path<TAB>size<TAB>instructions per buffer").
 *   bench_perbuffer --instr PATH SIZE N
 *       For callgrind: builds the path, pushes 64 buffers to warm it up,
 *       then N buffers inside qovaes_bench_measured, the function that
 *       callgrind's --toggle-collect names.
 *
 * PATH is direct, identity, qvds, qvds-stub, qads or qads-stub.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "common.h"
#include "probe.h"
#include "rig.h"

namespace {

using bench::Variant;

constexpr size_t kSizes[] = { 188, 4096, 65536, 1048576 };
constexpr size_t kPoolSize = 16; /* a power of two */

struct Path
{
  const char *name;
  Variant variant;
  bool stub;
};

constexpr Path kPaths[] = {
  { "direct", Variant::Direct, false },
  { "identity", Variant::Identity, false },
  { "qvds", Variant::Qvds, false },
  { "qvds-stub", Variant::Qvds, true },
  { "qads", Variant::Qads, false },
  { "qads-stub", Variant::Qads, true },
};

const Path *
find_path (const char *name)
{
  for (const Path &p : kPaths)
    if (strcmp (p.name, name) == 0)
      return &p;
  return nullptr;
}

/* The buffers of one size, made once, shared by every path. */
std::vector<GstBuffer *> &
pool (size_t size)
{
  static std::map<size_t, std::vector<GstBuffer *> > pools;
  std::vector<GstBuffer *> &p = pools[size];
  if (p.empty ())
    for (size_t i = 0; i < kPoolSize; i++)
      p.push_back (bench::make_buffer (size, i * 40 * GST_MSECOND));
  return p;
}

void
bm_push (benchmark::State &state, const Path *path, size_t size)
{
  std::vector<GstBuffer *> &buffers = pool (size);
  probe::set_stub (path->stub);
  probe::set_record (false);
  {
    bench::Rig rig (path->variant);
    size_t i = 0;
    struct rusage before, after;
    getrusage (RUSAGE_SELF, &before);
    for (auto _ : state) {
      if (G_UNLIKELY (
              rig.push (buffers[i++ & (kPoolSize - 1)]) != GST_FLOW_OK)) {
        state.SkipWithError ("a push did not return GST_FLOW_OK");
        break;
      }
    }
    getrusage (RUSAGE_SELF, &after);
    /* Every thread of the process: the model's threads included. */
    double switches = double (
        after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw);
    state.counters["switches"]
        = benchmark::Counter (switches, benchmark::Counter::kAvgIterations);
    /* How far the model's consumer fell behind: the most bytes waiting. */
    uint32_t kind = path->variant == Variant::Qads ? QOVAESPLAYER_STREAM_AUDIO
                                                   : QOVAESPLAYER_STREAM_VIDEO;
    state.counters["queue_kib"]
        = double (qovasim::counters (kind).queue_high_water) / 1024;
  }
  probe::set_stub (false);
  probe::set_record (true);
  state.SetItemsProcessed (state.iterations ());
  state.SetBytesProcessed (state.iterations () * int64_t (size));
}

} // namespace

/* What callgrind counts: N pushes, nothing else. */
extern "C" __attribute__ ((noinline)) GstFlowReturn
qovaes_bench_measured (bench::Rig *rig, GstBuffer **buffers, size_t n)
{
  GstFlowReturn ret = GST_FLOW_OK;
  for (size_t i = 0; i < n; i++)
    if (rig->push (buffers[i & (kPoolSize - 1)]) != GST_FLOW_OK)
      ret = GST_FLOW_ERROR;
  return ret;
}

namespace {

int
run_instr (int argc, char **argv)
{
  if (argc != 5)
    bench::fail ("usage: bench_perbuffer --instr PATH SIZE N");
  const Path *path = find_path (argv[2]);
  size_t size = strtoull (argv[3], nullptr, 10);
  size_t n = strtoull (argv[4], nullptr, 10);
  if (path == nullptr || size == 0 || n == 0)
    bench::fail ("usage: bench_perbuffer --instr PATH SIZE N");
  std::vector<GstBuffer *> &buffers = pool (size);
  probe::set_stub (path->stub);
  probe::set_record (false);
  bench::Rig rig (path->variant);
  /* Warm up outside the measured function: first-buffer work is not the
   * per-buffer cost. */
  for (size_t i = 0; i < 64; i++)
    if (rig.push (buffers[i & (kPoolSize - 1)]) != GST_FLOW_OK)
      bench::fail ("a push did not return GST_FLOW_OK");
  if (qovaes_bench_measured (&rig, buffers.data (), n) != GST_FLOW_OK)
    bench::fail ("a push did not return GST_FLOW_OK");
  return 0;
}

/* Keeps the median real time of each benchmark as well as printing it. */
class Collector : public benchmark::ConsoleReporter
{
public:
  std::map<std::string, double> median_ns;
  std::map<std::string, double> switches;
  std::map<std::string, double> queue_kib;

  void ReportRuns (const std::vector<Run> &reports) override
  {
    ConsoleReporter::ReportRuns (reports);
    for (const Run &r : reports) {
      if (r.error_occurred || r.run_type != Run::RT_Aggregate)
        continue;
      if (r.aggregate_name != "median")
        continue;
      const std::string &name = r.run_name.function_name;
      median_ns[name] = r.GetAdjustedRealTime ();
      auto it = r.counters.find ("switches");
      if (it != r.counters.end ())
        switches[name] = it->second.value;
      it = r.counters.find ("queue_kib");
      if (it != r.counters.end ())
        queue_kib[name] = it->second.value;
    }
  }
};

std::string
bench_name (const Path &p, size_t size)
{
  return bench::format ("perbuffer/%s/%zu", p.name, size);
}

/* path name and size -> instructions per buffer. */
std::map<std::string, double>
read_instr (const char *file)
{
  std::map<std::string, double> out;
  if (file == nullptr)
    return out;
  FILE *f = std::fopen (file, "r");
  if (f == nullptr)
    return out;
  char name[64];
  size_t size;
  double ir;
  while (std::fscanf (f, "%63s %zu %lf", name, &size, &ir) == 3)
    out[bench::format ("%s/%zu", name, size)] = ir;
  std::fclose (f);
  return out;
}

void
write_rows (const Collector &c, const std::map<std::string, double> &instr)
{
  auto find
      = [] (const std::map<std::string, double> &m, const std::string &key) {
          auto it = m.find (key);
          return it == m.end () ? -1.0 : it->second;
        };
  auto ns = [&] (const char *path, size_t size) {
    return find (c.median_ns, bench_name (*find_path (path), size));
  };
  auto ir = [&] (const char *path, size_t size) {
    return find (instr, bench::format ("%s/%zu", path, size));
  };
  auto switches = [&] (const char *path, size_t size) {
    return find (c.switches, bench_name (*find_path (path), size));
  };
  auto queue_kib = [&] (const char *path, size_t size) {
    return find (c.queue_kib, bench_name (*find_path (path), size));
  };
  /* "1234 ns, 5678 Ir", a missing figure as "n/a". */
  auto figures = [] (double t, double i) {
    return (t >= 0 ? bench::format ("%.0f ns", t) : std::string ("n/a ns"))
           + (i >= 0 ? bench::format (", %.0f Ir", i)
                     : std::string (", n/a Ir"));
  };
  auto ratio = [] (double a, double b) {
    return a >= 0 && b > 0 ? bench::format ("%.2fx", a / b)
                           : std::string ("n/a");
  };
  auto within = [] (double a, double b) { return a >= 0 && b > 0 && a <= b; };

  for (size_t size : kSizes) {
    std::string sz = bench::size_name (size);
    double id_ns = ns ("identity", size), id_ir = ir ("identity", size);
    if (id_ns < 0)
      continue;
    bench::row ("1 per buffer", "identity, " + sz, figures (id_ns, id_ir),
        "reference", "-");
    bench::row ("1 per buffer", "direct link, " + sz,
        figures (ns ("direct", size), ir ("direct", size)), "reference", "-");
    for (const char *element : { "qvds", "qads" }) {
      std::string stub = std::string (element) + "-stub";
      double t = ns (element, size), i = ir (element, size);
      double ts = ns (stub.c_str (), size), is = ir (stub.c_str (), size);
      if (t < 0 || ts < 0)
        continue;
      bench::row ("1 per buffer",
          std::string (element) + ", " + sz + ", into the host model",
          figures (t, i) + " = " + ratio (t, id_ns) + " / " + ratio (i, id_ir)
              + " identity"
              + bench::format ("; of which the player call %.0f ns, %.0f Ir; "
                               "%.2f context switches per buffer; the "
                               "model's queue held up to %.0f KiB",
                  t - ts, i - is, switches (element, size),
                  queue_kib (element, size)),
          "<= 1.00x identity",
          within (t, id_ns) && within (i, id_ir) ? "met" : "missed");
      bench::row ("1 per buffer",
          std::string (element) + ", " + sz
              + ", player call stubbed (the plugin alone)",
          figures (ts, is) + " = " + ratio (ts, id_ns) + " / "
              + ratio (is, id_ir) + " identity",
          "<= 1.00x identity",
          within (ts, id_ns) && within (is, id_ir) ? "met" : "missed");
    }
  }
}

} // namespace

int
main (int argc, char **argv)
{
  bench::init (&argc, &argv);
  if (argc > 1 && strcmp (argv[1], "--instr") == 0)
    return run_instr (argc, argv);

  const char *instr_file = nullptr;
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    if (strncmp (argv[i], "--instr-results=", 16) == 0)
      instr_file = argv[i] + 16;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;

  /* Sizes outside, paths inside: every path meets the machine in the same
   * state for a given size. */
  for (size_t size : kSizes)
    for (const Path &p : kPaths)
      benchmark::RegisterBenchmark (
          bench_name (p, size).c_str (), bm_push, &p, size)
          ->Unit (benchmark::kNanosecond)
          ->UseRealTime ()
          ->MinTime (0.3)
          ->Repetitions (5)
          ->ReportAggregatesOnly (true);

  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 2;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks (&collector);
  benchmark::Shutdown ();
  write_rows (collector, read_instr (instr_file));
  return 0;
}

/* qovaes benchmarks: the host model's decoding throughput.
 *
 * A 1080p H.264 elementary stream (made by run.sh at bench time) decoded
 *  - by FFmpeg alone: the file through libavcodec's H.264 parser and
 *    decoder with FFmpeg's default thread count (frame threads, as many
 *    as it picks for the CPUs this process may use), which is the count
 *    the model's decoders use, and for comparison on one thread;
 *  - through qvds into the host model (clock free, decoding on):
 *    filesrc ! h264parse ! capssetter ! qvds ! fakesink, timed from the
 *    first payload the model takes to the moment its decoder has drained,
 *    once with queues larger than the stream and once with the model's
 *    default queue (refused payloads offered again each second).
 * Frames per second, the median of the runs.  With --fps=F the model's
 * rows are also held against F frames a second (real time for a stream of
 * F pictures a second); --label=TEXT names the case (e.g. the CPUs used).
 *
 *   bench_decode --stream=FILE [--rows=FILE] [--runs=N] [--fps=F]
 *                [--label=TEXT]   (N: 5)
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common.h"
#include "probe.h"

namespace {

constexpr double kTarget = 0.95; /* within 5 % of FFmpeg alone */

struct Decoded
{
  double seconds = 0;
  uint64_t frames = 0;
  uint64_t errors = 0;
  uint64_t refusals = 0;
  double retry_sleep_ms = 0;
  int threads = 0; /* the thread count libavcodec chose */
};

std::vector<uint8_t>
read_file (const char *path)
{
  FILE *f = std::fopen (path, "rb");
  if (f == nullptr)
    bench::fail (bench::format ("cannot read %s", path));
  std::vector<uint8_t> data;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread (chunk, 1, sizeof chunk, f)) > 0)
    data.insert (data.end (), chunk, chunk + n);
  std::fclose (f);
  return data;
}

void
receive_all (AVCodecContext *ctx, AVFrame *frame, Decoded &d)
{
  for (;;) {
    int r = avcodec_receive_frame (ctx, frame);
    if (r == AVERROR (EAGAIN) || r == AVERROR_EOF)
      return;
    if (r < 0) {
      d.errors++;
      return;
    }
    d.frames++;
    av_frame_unref (frame);
  }
}

void
send (AVCodecContext *ctx, AVPacket *pkt, AVFrame *frame, Decoded &d)
{
  if (avcodec_send_packet (ctx, pkt) < 0)
    d.errors++;
  receive_all (ctx, frame, d);
}

/* FFmpeg alone: parser and decoder over the whole file, in 64 KiB reads.
 * threads 0: FFmpeg's own choice. */
Decoded
ffmpeg_alone (const std::vector<uint8_t> &stream, int threads)
{
  const AVCodec *codec = avcodec_find_decoder (AV_CODEC_ID_H264);
  AVCodecContext *ctx = avcodec_alloc_context3 (codec);
  ctx->thread_count = threads;
  if (avcodec_open2 (ctx, codec, nullptr) < 0)
    bench::fail ("libavcodec refuses H.264");
  int chosen = ctx->thread_count;
  AVCodecParserContext *parser = av_parser_init (AV_CODEC_ID_H264);
  AVPacket *pkt = av_packet_alloc ();
  AVFrame *frame = av_frame_alloc ();

  Decoded d;
  int64_t start = probe::now_ns ();
  const uint8_t *data = stream.data ();
  size_t left = stream.size ();
  while (left > 0) {
    int chunk = int (std::min<size_t> (left, 1 << 16));
    uint8_t *out = nullptr;
    int out_size = 0;
    int used = av_parser_parse2 (parser, ctx, &out, &out_size, data, chunk,
        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0)
      bench::fail ("the H.264 parser failed");
    data += used;
    left -= size_t (used);
    if (out_size > 0) {
      pkt->data = out;
      pkt->size = out_size;
      send (ctx, pkt, frame, d);
    }
  }
  uint8_t *out = nullptr;
  int out_size = 0;
  av_parser_parse2 (parser, ctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE,
      AV_NOPTS_VALUE, 0);
  if (out_size > 0) {
    pkt->data = out;
    pkt->size = out_size;
    send (ctx, pkt, frame, d);
  }
  send (ctx, nullptr, frame, d);
  d.seconds = double (probe::now_ns () - start) / 1e9;
  d.threads = chosen;

  pkt->data = nullptr;
  pkt->size = 0;
  av_packet_free (&pkt);
  av_frame_free (&frame);
  av_parser_close (parser);
  avcodec_free_context (&ctx);
  return d;
}

Decoded
through_qvds (const char *path, unsigned queue_kb)
{
  qovasim::reset (false);
  qovasim::Settings s;
  s.clock = qovasim::ClockMode::Free;
  s.decode = true;
  s.queue_kb = queue_kb;
  qovasim::set_settings (s);
  probe::reset ();

  GstElement *pipeline = bench::launch (
      bench::format ("filesrc location=\"%s\" ! h264parse "
                     "! video/x-h264,stream-format=byte-stream,alignment=au "
                     "! capssetter join=false caps=video/x-h264-es ! qvds "
                     "! fakesink sync=false",
          path));

  /* The audio codec selected as qads would have done first, so that
   * qvds's caps do not wait four seconds for it (that wait lies before the
   * first payload, outside the time measured, either way). */
  if (gst_element_set_state (pipeline, GST_STATE_READY)
      == GST_STATE_CHANGE_FAILURE)
    bench::fail ("set_state (READY) failed");
  QOVAESPlayer_SetAudioCodec (E_QOVAESPLAYER_AUDIO_MPEG);
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE)
    bench::fail ("set_state (PLAYING) failed");
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered (bus, 300 * GST_SECOND,
      GstMessageType (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (m == nullptr || GST_MESSAGE_TYPE (m) != GST_MESSAGE_EOS)
    bench::fail ("the stream did not play to its end through qvds");
  gst_message_unref (m);
  gst_object_unref (bus);
  if (!qovasim::drain_decoders (300000))
    bench::fail ("the model's decoder did not drain");
  int64_t end = probe::now_ns ();

  Decoded d;
  int64_t first = probe::kind (QOVAESPLAYER_STREAM_VIDEO).first_taken_ns;
  d.seconds = double (end - first) / 1e9;
  qovasim::StreamCounters c = qovasim::counters (QOVAESPLAYER_STREAM_VIDEO);
  d.frames = c.frames_decoded;
  d.errors = c.decode_errors;
  d.refusals = c.refusals;
  d.retry_sleep_ms = probe::times ().retry_sleep_ns / 1e6;

  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return d;
}

struct Summary
{
  double fps = 0; /* median */
  double fps_min = 0, fps_max = 0;
  uint64_t frames = 0, errors = 0, refusals = 0;
  double retry_sleep_ms = 0;
  int threads = 0;
};

/* The runs of one way of decoding. */
struct Series
{
  std::vector<double> fps;
  Summary s;

  void add (const Decoded &d)
  {
    fps.push_back (d.frames / d.seconds);
    s.frames = d.frames;
    s.errors = std::max (s.errors, d.errors);
    s.refusals = std::max (s.refusals, d.refusals);
    s.retry_sleep_ms = std::max (s.retry_sleep_ms, d.retry_sleep_ms);
    s.threads = d.threads;
  }

  Summary summary () const
  {
    bench::Stats st = bench::stats (fps);
    Summary out = s;
    out.fps = st.median;
    out.fps_min = st.min;
    out.fps_max = st.max;
    return out;
  }
};

std::string
describe (const Summary &s)
{
  return bench::format ("%.1f frames/s (%.1f to %.1f), %llu frames, %llu "
                        "decoding errors",
      s.fps, s.fps_min, s.fps_max, (unsigned long long) s.frames,
      (unsigned long long) s.errors);
}

} // namespace

int
main (int argc, char **argv)
{
  bench::init (&argc, &argv);
  const char *stream_path = nullptr;
  int runs = 5;
  double fps_target = 0;
  std::string label;
  for (int i = 1; i < argc; i++) {
    if (strncmp (argv[i], "--stream=", 9) == 0)
      stream_path = argv[i] + 9;
    else if (strncmp (argv[i], "--runs=", 7) == 0)
      runs = std::max (1, atoi (argv[i] + 7));
    else if (strncmp (argv[i], "--fps=", 6) == 0)
      fps_target = atof (argv[i] + 6);
    else if (strncmp (argv[i], "--label=", 8) == 0)
      label = argv[i] + 8;
  }
  if (stream_path == nullptr)
    bench::fail ("usage: bench_decode --stream=FILE [--rows=FILE] [--runs=N] "
                 "[--fps=F] [--label=TEXT]");
  std::vector<uint8_t> stream = read_file (stream_path);
  unsigned stream_kb = unsigned (stream.size () / 1024 + 1);
  const unsigned default_kb = qovasim::Settings ().queue_kb;

  /* One run of each way in turn, so that a change in the machine's load
   * falls on all of them alike. */
  Series s_one, s_alone, s_large, s_normal;
  unsigned large_kb = std::max (stream_kb * 2, default_kb * 2);
  for (int i = 0; i < runs; i++) {
    s_alone.add (ffmpeg_alone (stream, 0));
    s_large.add (through_qvds (stream_path, large_kb));
    s_normal.add (through_qvds (stream_path, default_kb));
    s_one.add (ffmpeg_alone (stream, 1));
  }
  Summary one = s_one.summary (), alone = s_alone.summary ();
  Summary large = s_large.summary (), normal = s_normal.summary ();

  const std::string bench_name = "5 host model decoding";
  std::string what = bench::format ("%s1080p H.264, %.1f MiB, %d runs",
      label.empty () ? "" : (label + ", ").c_str (), stream.size () / 1048576.0,
      runs);
  bench::row (bench_name,
      bench::format ("FFmpeg alone, its default thread count (%d), the "
                     "model's count (%s)",
          alone.threads, what.c_str ()),
      describe (alone), "reference", "-");
  bench::row (bench_name, "FFmpeg alone, 1 thread (for comparison)",
      describe (one), "-", "-");

  auto model_row = [&] (const std::string &name, const Summary &m,
                       const std::string &extra) {
    double r = m.fps / alone.fps;
    bool met = r >= kTarget && m.frames == alone.frames;
    std::string target = bench::format (">= %.2fx FFmpeg alone", kTarget);
    if (fps_target > 0) {
      target += bench::format (", >= %.0f frames/s (real time)", fps_target);
      met = met && m.fps >= fps_target;
    }
    bench::row (bench_name, name,
        describe (m) + bench::format (" = %.2fx FFmpeg alone", r) + extra,
        target, met ? "met" : "missed");
  };
  model_row ("qvds into the host model, queue larger than the stream", large,
      bench::format ("; %llu refusals", (unsigned long long) large.refusals));
  /* How long the default queue keeps the decoder busy at this speed: a
   * refused payload comes again a second later. */
  double bytes_per_frame = double (stream.size ()) / double (alone.frames);
  double queue_s = default_kb * 1024.0 / (bytes_per_frame * large.fps);
  model_row (bench::format ("qvds into the host model, default queue (%u KiB)",
                 default_kb),
      normal,
      bench::format ("; up to %llu refusals and %.0f ms slept between offers "
                     "in a run; the queue holds %.1f s of decoding at the "
                     "speed of the row above",
          (unsigned long long) normal.refusals, normal.retry_sleep_ms,
          queue_s));
  return 0;
}

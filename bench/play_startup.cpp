/* qovaes benchmarks: qovaes-play's start-up, as a user sees it.
 *
 * Runs the qovaes-play program on a short file made here (real clock, the
 * host model's defaults) and reads the model's journal through a FIFO as it
 * is written, so that each line is timed when the player call happens: from
 * starting the process to the first video payload the player takes, and the
 * audio-codec queries of qvds before it.  The run is then stopped (SIGINT).
 *
 *   bench_play_startup --play=QOVAES_PLAY --media=DIR [--rows=FILE]
 *       [--runs=N]   (N: runs per file, 5; the files are interleaved)
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace {

struct Clip
{
  const char *name;
  const char *label;
  const char *description; /* gst-launch-1.0 pipeline, writing to %s; with
                              a source, reading that clip's %s first */
  bool video, audio;
  const char *source; /* a clip made before, or null */
};

/* Three seconds each, made as the end-to-end tests make theirs. */
#define QOVAES_VIDEO(W, H)                                                     \
  "videotestsrc num-buffers=75 ! video/x-raw,format=I420,width=" #W            \
  ",height=" #H ",framerate=25/1 ! "
#define QOVAES_AUDIO(BLOCKS, SPB, RATE)                                        \
  " audiotestsrc num-buffers=" #BLOCKS " samplesperbuffer=" #SPB               \
  " ! audio/x-raw,rate=" #RATE ",channels=2 ! "
const Clip clips[] = {
  { "av.mp4", "A/V MP4 (H.264 + AAC)",
      QOVAES_VIDEO (640, 360) "x264enc ! h264parse ! mp4mux name=m ! "
                              "filesink location=%s" QOVAES_AUDIO (
                                  141, 1024, 48000) "avenc_aac ! aacparse ! m.",
      true, true, nullptr },
  { "av.ts", "A/V MPEG-TS (H.264 + AAC)",
      QOVAES_VIDEO (640, 360) "x264enc ! h264parse ! mpegtsmux name=m ! "
                              "filesink location=%s" QOVAES_AUDIO (
                                  130, 1024, 44100) "avenc_aac ! aacparse ! m.",
      true, true, nullptr },
  /* avenc_mpeg4 writes time stamps near 2^63 ns, which Matroska keeps and
   * AVI does not: the Matroska clip is the AVI's streams remuxed. */
  { "av.avi", "A/V AVI (MPEG-4 video + MP3)",
      QOVAES_VIDEO (640, 360) "avenc_mpeg4 ! mpeg4videoparse ! avimux name=m ! "
                              "filesink location=%s" QOVAES_AUDIO (117, 1152,
                                  44100) "lamemp3enc ! mpegaudioparse ! m.",
      true, true, nullptr },
  { "av.mkv", "A/V Matroska (MPEG-4 video + MP3)",
      "filesrc location=%s ! avidemux name=d d.video_0 ! queue ! "
      "mpeg4videoparse ! matroskamux name=m ! filesink location=%s d.audio_0 "
      "! queue ! mpegaudioparse ! m.",
      true, true, "av.avi" },
  { "av.mpg", "A/V MPEG-PS (MPEG-2 video + MPEG audio layer II)",
      QOVAES_VIDEO (
          352, 288) "mpeg2enc format=3 ! mpegvideoparse ! "
                    "mpegpsmux name=m ! filesink location=%s" QOVAES_AUDIO (
                        125, 1152, 48000) "avenc_mp2 ! "
                                          "mpegaudioparse ! m.",
      true, true, nullptr },
  { "video.mp4", "video only (H.264 MP4)",
      QOVAES_VIDEO (640, 360) "x264enc ! h264parse ! mp4mux ! "
                              "filesink location=%s",
      true, false, nullptr },
};
#undef QOVAES_VIDEO
#undef QOVAES_AUDIO

struct Run
{
  double first_video_ms = -1, first_audio_ms = -1;
  unsigned queries = 0; /* GetIsSetAudioCodec before the first video payload */
};

std::string
make_clip (const std::string &dir, const Clip &clip)
{
  std::string path = dir + "/" + clip.name;
  struct stat st;
  if (stat (path.c_str (), &st) == 0 && st.st_size > 0)
    return path;
  std::string part = path + ".part";
  std::string line = clip.source
                         ? bench::format (clip.description,
                             (dir + "/" + clip.source).c_str (), part.c_str ())
                         : bench::format (clip.description, part.c_str ());
  std::string command = "gst-launch-1.0 -q " + line + " >/dev/null";
  if (std::system (command.c_str ()) != 0
      || rename (part.c_str (), path.c_str ()))
    bench::fail ("cannot make " + path);
  return path;
}

double
ms_since (gint64 t0)
{
  return double (g_get_monotonic_time () - t0) / 1000.0;
}

Run
run_once (
    const std::string &play, const std::string &file, const std::string &fifo)
{
  unlink (fifo.c_str ());
  if (mkfifo (fifo.c_str (), 0600) != 0)
    bench::fail ("mkfifo " + fifo);
  /* Read and write: never blocks and never reads an end of file, so that
   * the journal can be drained for as long as the program runs. */
  int fd = open (fifo.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    bench::fail ("open " + fifo);

  /* The model's settings from outside would change what is measured. */
  std::vector<std::string> env_text = { "QOVASIM_JOURNAL=" + fifo };
  for (char **e = environ; *e; e++)
    if (strncmp (*e, "QOVASIM_", 8) != 0)
      env_text.push_back (*e);
  std::vector<char *> env;
  for (std::string &e : env_text)
    env.push_back (&e[0]);
  env.push_back (nullptr);
  char *args[] = { const_cast<char *> (play.c_str ()),
    const_cast<char *> (file.c_str ()), nullptr };

  gint64 t0 = g_get_monotonic_time ();
  pid_t pid = fork ();
  if (pid == 0) {
    int null = open ("/dev/null", O_WRONLY);
    dup2 (null, 1);
    dup2 (null, 2);
    execve (args[0], args, env.data ());
    _exit (127);
  }

  Run r;
  std::string pending;
  bool stopped = false;
  int status = 0;
  gint64 give_up = t0 + 30 * G_USEC_PER_SEC;
  for (;;) {
    if (waitpid (pid, &status, WNOHANG) == pid)
      break;
    struct pollfd p = { fd, POLLIN, 0 };
    poll (&p, 1, 10);
    char chunk[4096];
    ssize_t n;
    while ((n = read (fd, chunk, sizeof chunk)) > 0)
      pending.append (chunk, size_t (n));
    double now = ms_since (t0);
    size_t eol;
    while ((eol = pending.find ('\n')) != std::string::npos) {
      std::string line = pending.substr (0, eol);
      pending.erase (0, eol + 1);
      if (r.first_video_ms < 0
          && line.rfind ("QOVAESPlayer_GetIsSetAudioCodec", 0) == 0)
        r.queries++;
      if (r.first_video_ms < 0
          && line.rfind ("QOVAESPlayer_PushPayload(kind=1,", 0) == 0)
        r.first_video_ms = now;
      if (r.first_audio_ms < 0
          && line.rfind ("QOVAESPlayer_PushPayload(kind=0,", 0) == 0)
        r.first_audio_ms = now;
    }
    if (!stopped && r.first_video_ms >= 0) {
      kill (pid, SIGINT);
      stopped = true;
    }
    if (g_get_monotonic_time () > give_up) {
      kill (pid, SIGKILL);
      waitpid (pid, &status, 0);
      bench::fail ("qovaes-play did not get to its first video payload in "
                   "30 s: "
                   + file);
    }
  }
  close (fd);
  unlink (fifo.c_str ());
  if (r.first_video_ms < 0)
    bench::fail ("qovaes-play ended before its first video payload: " + file);
  return r;
}

std::string
ms (const std::vector<double> &v)
{
  bench::Stats s = bench::stats (v);
  return bench::format ("%.0f ms [%.0f-%.0f]", s.median, s.min, s.max);
}

} // namespace

int
main (int argc, char **argv)
{
  bench::init (&argc, &argv);
  std::string play, dir;
  int runs = 5;
  for (int i = 1; i < argc; i++) {
    if (strncmp (argv[i], "--play=", 7) == 0)
      play = argv[i] + 7;
    else if (strncmp (argv[i], "--media=", 8) == 0)
      dir = argv[i] + 8;
    else if (strncmp (argv[i], "--runs=", 7) == 0)
      runs = std::max (1, atoi (argv[i] + 7));
  }
  if (play.empty () || dir.empty ())
    bench::fail ("usage: bench_play_startup --play=PROGRAM --media=DIR");
  g_mkdir_with_parents (dir.c_str (), 0755);

  constexpr size_t n = sizeof clips / sizeof clips[0];
  std::string files[n];
  for (size_t c = 0; c < n; c++)
    files[c] = make_clip (dir, clips[c]);
  std::string fifo = dir + "/journal.fifo";
  /* One run unmeasured: GStreamer's registry and the page cache. */
  run_once (play, files[0], fifo);

  std::vector<Run> results[n];
  for (int i = 0; i < runs; i++)
    for (size_t c = 0; c < n; c++)
      results[c].push_back (run_once (play, files[c], fifo));

  for (size_t c = 0; c < n; c++) {
    std::vector<double> video, audio, queries;
    for (const Run &r : results[c]) {
      video.push_back (r.first_video_ms);
      audio.push_back (r.first_audio_ms);
      queries.push_back (r.queries);
    }
    std::string result = bench::format (
        "first video payload %s after the process started; %.0f audio-codec "
        "queries of qvds before it",
        ms (video).c_str (), bench::stats (queries).median);
    if (clips[c].audio)
      result += "; first audio payload " + ms (audio);
    const bool av = clips[c].video && clips[c].audio;
    bench::row ("8 qovaes-play start-up",
        bench::format (
            "%s; medians of %d runs [least-most]", clips[c].label, runs),
        result, av ? "<= 1200 ms" : "- (about 4 s: the audio-codec wait)",
        av ? (bench::stats (video).median <= 1200 ? "met" : "missed") : "-");
  }
  return 0;
}

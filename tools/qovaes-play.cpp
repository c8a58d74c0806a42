/* qovaes-play: plays a media file through qvds and qads onto the player.
 *
 *   SOURCE ! parsebin -+- queue ! PARSER ! ... ! capssetter ! qvds ! fakesink
 *                      +- queue ! PARSER ! ... ! capssetter ! qads ! fakesink
 *                      +- (each stream left out: dropped at its pad)
 *
 * or, with --ts-whole, the transport stream itself as the video:
 *
 *   SOURCE ! tsparse ! capssetter ! queue ! qvds ! fakesink
 *
 * Threads: the main thread runs the main loop and does all the building,
 * state changes and printing.  parsebin's pads come on streaming threads:
 * the handler blocks each new pad and hands it to the main thread, which
 * decides on all of a group's streams at once, so that qvds (which
 * initialises the player) is up before any payload flows.  Pad probes on the
 * streaming threads count what the elements pass on (atomics), and hold the
 * audio data until qvds has created the player's media item.
 */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>

#include "play_config.h"
#include "play_options.h"
#include "play_streams.h"

#if QOVAES_PLAY_HOST_MODEL
#include "qovasim.h"
#endif

using namespace qovaes_play;

GST_DEBUG_CATEGORY_STATIC (play_debug);
#define GST_CAT_DEFAULT play_debug

namespace {

enum ExitCode
{
  kExitOk = 0,
  kExitFailed = 1,
  kExitUnplayable = 2,
  kExitInterrupted = 130,
  kExitTerminated = 143
};

/* ---- the tool's own lines, on stderr ---- */

/* Written on the main thread only. */
struct ConsoleState
{
  bool quiet = false;
  bool tty = false;
  bool progress_shown = false; /* an in-place line is on the terminal */
} console;

void
end_progress_line ()
{
  if (console.progress_shown) {
    fputc ('\n', stderr);
    console.progress_shown = false;
  }
}

void
vsay (const char *format, va_list args)
{
  end_progress_line ();
  fputs ("qovaes-play: ", stderr);
  vfprintf (stderr, format, args);
  fputc ('\n', stderr);
}

/* A line that is always shown (errors). */
void say (const char *format, ...) G_GNUC_PRINTF (1, 2);
void
say (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  vsay (format, args);
  va_end (args);
}

/* A line that --quiet leaves out. */
void note (const char *format, ...) G_GNUC_PRINTF (1, 2);
void
note (const char *format, ...)
{
  if (console.quiet)
    return;
  va_list args;
  va_start (args, format);
  vsay (format, args);
  va_end (args);
}

std::string
format_time (gint64 ns)
{
  /* Unknown, or nonsense from a demuxer (beyond 1000 hours). */
  if (ns < 0 || ns > gint64 (1000) * 3600 * GST_SECOND)
    return "-:--:--.-";
  guint64 tenths = guint64 (ns) / (GST_SECOND / 10);
  char text[64];
  g_snprintf (text, sizeof text, "%" G_GUINT64_FORMAT ":%02u:%02u.%u",
      tenths / 36000, unsigned (tenths / 600 % 60), unsigned (tenths / 10 % 60),
      unsigned (tenths % 10));
  return text;
}

/* ---- RAII for the GStreamer and GLib objects held here ---- */

struct ErrorFree
{
  void operator() (GError *e) const { g_error_free (e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct CharsFree
{
  void operator() (gchar *s) const { g_free (s); }
};
using CharsPtr = std::unique_ptr<gchar, CharsFree>;

struct CapsUnref
{
  void operator() (GstCaps *c) const { gst_caps_unref (c); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

/* ---- the input ---- */

struct Input
{
  std::string shown;    /* as the user gave it, for messages */
  std::string location; /* local file: its path */
  std::string uri;      /* otherwise: the URI */
};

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
    CharsPtr scheme (gst_uri_get_protocol (given.c_str ()));
    if (g_ascii_strcasecmp (scheme.get (), "file") != 0) {
      in.uri = given;
      return true;
    }
    GError *err = nullptr;
    CharsPtr file (g_filename_from_uri (given.c_str (), nullptr, &err));
    if (!file) {
      error = "cannot read " + given + ": " + err->message;
      g_error_free (err);
      return false;
    }
    path = file.get ();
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
  in.location = path;
  return true;
}

/* --ts-whole takes a transport stream of 188-byte packets only.  A local
 * file is typefound here: in the pipeline, typefind would take tsparse's
 * fixed caps for the answer.  (A URI is taken as it comes.) */
bool
check_transport_stream (const Input &in, std::string &error)
{
  if (in.location.empty ())
    return true;
  FILE *f = fopen (in.location.c_str (), "rb");
  if (!f) {
    error = "cannot open " + in.shown + ": " + g_strerror (errno);
    return false;
  }
  std::vector<guint8> head (256 * 1024);
  size_t got = fread (head.data (), 1, head.size (), f);
  fclose (f);
  CapsPtr caps (
      got ? gst_type_find_helper_for_data (nullptr, head.data (), got, nullptr)
          : nullptr);
  int packetsize = 0;
  if (caps
      && gst_structure_has_name (
          gst_caps_get_structure (caps.get (), 0), "video/mpegts")
      && gst_structure_get_int (
          gst_caps_get_structure (caps.get (), 0), "packetsize", &packetsize)
      && packetsize == 188)
    return true;
  CharsPtr found (caps ? gst_caps_to_string (caps.get ()) : nullptr);
  error = "cannot play " + in.shown
          + " with --ts-whole: it is not an MPEG "
            "transport stream of 188-byte packets (GStreamer finds "
          + std::string (found ? found.get () : "no known type") + ")";
  return false;
}

/* ---- the plugin ---- */

bool
running_from_build_tree ()
{
  CharsPtr exe (g_file_read_link ("/proc/self/exe", nullptr));
  if (!exe)
    return false;
  CharsPtr dir (g_path_get_dirname (exe.get ()));
  char built[PATH_MAX], here[PATH_MAX];
  return realpath (QOVAES_PLAY_BUILD_DIR, built) != nullptr
         && realpath (dir.get (), here) != nullptr && strcmp (built, here) == 0;
}

bool
load_file (const char *path, std::string &error)
{
  GError *err = nullptr;
  GstPlugin *plugin = gst_plugin_load_file (path, &err);
  if (!plugin) {
    error = std::string ("cannot load the qovaes plugin from ") + path + ": "
            + (err ? err->message : "unknown error");
    if (err)
      g_error_free (err);
    return false;
  }
  gst_object_unref (plugin);
  return true;
}

/* Run from the build tree, the tool plays with the plugin built beside it;
 * installed, with the one GStreamer's registry knows, or else the one
 * installed with the tool. */
bool
load_plugin (std::string &error)
{
  bool loaded;
  if (running_from_build_tree ()) {
    loaded = load_file (QOVAES_PLAY_BUILD_PLUGIN, error);
  } else {
    GstPlugin *known = gst_registry_find_plugin (gst_registry_get (), "qovaes");
    if (known) {
      gst_object_unref (known);
      loaded = true;
    } else {
      loaded = load_file (QOVAES_PLAY_PLUGIN_DIR "/libgstqovaes.so", error);
    }
  }
  if (!loaded)
    return false;
  for (const char *name : { "qvds", "qads" }) {
    GstElementFactory *f = gst_element_factory_find (name);
    if (!f) {
      error = std::string ("the qovaes plugin has no element ") + name;
      return false;
    }
    gst_object_unref (f);
  }
  return true;
}

/* ---- the host player model's outputs ---- */

/* --screen, --dump and --report are outputs of the host player model. */
bool
check_player_options (const Options &opt, std::string &error)
{
  if (QOVAES_PLAY_HOST_MODEL)
    return true;
  const char *needs = !opt.screen_dir.empty ()    ? "--screen"
                      : !opt.dump_dir.empty ()    ? "--dump"
                      : !opt.report_file.empty () ? "--report"
                                                  : nullptr;
  if (needs) {
    error = std::string (needs)
            + " works with the host player model only; "
              "this qovaes-play is built for the device's player";
    return false;
  }
  return true;
}

/* The model reads its QOVASIM_* settings when the library is loaded, which
 * is before main; after setting them, reset (true) has it read them again.
 * --no-sync frees the model's clock too, unless QOVASIM_CLOCK says how. */
void
apply_player_settings (const Options &opt)
{
#if QOVAES_PLAY_HOST_MODEL
  bool changed = false;
  auto set = [&changed] (const char *name, const std::string &value) {
    g_setenv (name, value.c_str (), TRUE);
    changed = true;
  };
  if (!opt.screen_dir.empty ())
    set ("QOVASIM_SCREEN", opt.screen_dir);
  if (!opt.dump_dir.empty ())
    set ("QOVASIM_DUMP", opt.dump_dir);
  if (!opt.report_file.empty ())
    set ("QOVASIM_REPORT", opt.report_file);
  const char *clock = g_getenv ("QOVASIM_CLOCK");
  if (opt.no_sync && (!clock || !*clock))
    set ("QOVASIM_CLOCK", "free");
  if (changed)
    qovasim::reset (true);
#else
  (void) opt;
#endif
}

/* ---- the player ---- */

constexpr Recipe kTsWholeRecipe = { "video/mpegts", nullptr, 0, 0, Kind::Video,
  "MPEG transport stream, whole", nullptr, "tsparse", nullptr, kTsWholeCaps,
  false };

class Player;

/* A signal that stops playback, and its exit code. */
struct SignalStop
{
  int signum;
  int code;
  const char *reason;
  Player *player;
  guint source; /* 0 once it has fired */
};

/* One stream played through qvds or qads. */
struct Branch
{
  /* Set on the main thread when the branch is built. */
  const Recipe *recipe = nullptr;
  std::string caps_name;
  int index = -1;
  GstElement *element = nullptr; /* qvds or qads; the pipeline owns it */
  GstElement *es_setter = nullptr;
  /* Written by probes on the branch's streaming thread. */
  std::atomic<guint64> buffers{ 0 };
  std::atomic<guint64> bytes{ 0 };
  std::atomic<int> rate{ 0 };
};

/* A parsebin pad waiting, blocked, for the main thread's decision. */
struct WaitingPad
{
  GstPad *pad; /* a reference */
  gulong block;
  int index;
};

/* Counts the buffers that the branch's element passes on: those are the
 * payloads the player took. */
void
count_delivered (Branch &b)
{
  GstPad *src = gst_element_get_static_pad (b.element, "src");
  gst_pad_add_probe (
      src, GST_PAD_PROBE_TYPE_BUFFER,
      [] (GstPad *, GstPadProbeInfo *info, gpointer data) {
        Branch *br = static_cast<Branch *> (data);
        br->buffers++;
        br->bytes += gst_buffer_get_size (GST_PAD_PROBE_INFO_BUFFER (info));
        return GST_PAD_PROBE_OK;
      },
      &b, nullptr);
  gst_object_unref (src);
}

class Player
{
public:
  Player (const Options &opt, const Input &in) : opt_ (opt), in_ (in) {}
  ~Player ();
  int run ();

private:
  bool build ();
  bool build_ts_whole (GstElement *source);
  GstElement *make (const char *factory, const char *name = nullptr);
  GstElement *make_setter (const char *caps);
  bool build_branch (Branch &b, GstPad *pad);
  void leave_out (GstPad *pad);
  void decide ();
  void handle (GstMessage *msg);
  void on_error (GstMessage *msg);
  void on_eos ();
  void drain_bus ();
  void tick ();
  void check_state ();
  void show_progress ();
  void finish (int code);
  void fail (int code, const char *format, ...) G_GNUC_PRINTF (3, 4);
  void wait_for_player ();
  void count_decode_error ();
  void count_late_decode_errors ();
  void report ();

  static void on_pad_added (GstElement *, GstPad *pad, gpointer self);
  static void on_no_more_pads (GstElement *, gpointer self);
  void group_complete ();
  void hold_audio_for_video ();
  void schedule_decide_locked ();

  const Options &opt_;
  const Input &in_;

  /* Main thread only. */
  GstElement *pipeline_ = nullptr;
  GMainLoop *loop_ = nullptr;
  bool finished_ = false;
  int exit_code_ = kExitOk;
  const char *end_reason_ = "stopped";
  bool playing_ = false;
  bool decided_once_ = false;
  guint64 decode_errors_ = 0;
  gint64 last_decode_note_us_ = 0;
  gint64 failure_since_us_ = 0; /* the pipeline's change seen failed */
  gint64 progress_start_us_ = 0;
  gint64 last_progress_us_ = 0;
  std::string last_progress_;
  gint64 position_ = -1, duration_ = -1;

  Branch video_, audio_;

  /* Shared with the streaming threads, under mu_. */
  std::mutex mu_;
  std::vector<WaitingPad> waiting_;
  bool group_complete_ = false;
  GstPad *audio_hold_pad_ = nullptr; /* qads's sink pad, a reference */
  gulong audio_hold_ = 0;            /* 0: audio data flows */
  gulong video_release_probe_ = 0;
  bool video_started_ = false; /* a video buffer or EOS reached qvds */
  guint decide_timeout_ = 0;
  bool decide_scheduled_ = false;
  int next_index_ = 0;
};

Player::~Player ()
{
  if (audio_hold_pad_)
    gst_object_unref (audio_hold_pad_);
  for (WaitingPad &w : waiting_)
    gst_object_unref (w.pad);
  if (pipeline_)
    gst_object_unref (pipeline_);
  if (loop_)
    g_main_loop_unref (loop_);
}

void
Player::finish (int code)
{
  if (finished_)
    return;
  finished_ = true;
  exit_code_ = code;
  g_main_loop_quit (loop_);
}

void
Player::fail (int code, const char *format, ...)
{
  if (finished_)
    return;
  va_list args;
  va_start (args, format);
  vsay (format, args);
  va_end (args);
  end_reason_ = "failed";
  finish (code);
}

GstElement *
Player::make (const char *factory, const char *name)
{
  GstElement *e = gst_element_factory_make (factory, name);
  if (!e)
    fail (kExitFailed,
        "GStreamer has no element \"%s\": is its plugin "
        "installed?",
        factory);
  return e;
}

GstElement *
Player::make_setter (const char *caps)
{
  GstElement *setter = make ("capssetter");
  if (!setter)
    return nullptr;
  CapsPtr c (gst_caps_from_string (caps));
  g_object_set (setter, "join", FALSE, "caps", c.get (), NULL);
  return setter;
}

bool
Player::build ()
{
  loop_ = g_main_loop_new (nullptr, FALSE);
  pipeline_ = gst_pipeline_new ("qovaes-play");

  GstElement *source;
  if (!in_.uri.empty ()) {
    GError *err = nullptr;
    source = gst_element_make_from_uri (
        GST_URI_SRC, in_.uri.c_str (), "source", &err);
    if (!source) {
      fail (kExitUnplayable, "cannot play %s: %s", in_.shown.c_str (),
          err ? err->message : "GStreamer has no source for it");
      if (err)
        g_error_free (err);
      return false;
    }
  } else {
    source = make ("filesrc", "source");
    if (!source)
      return false;
    g_object_set (source, "location", in_.location.c_str (), NULL);
  }
  gst_bin_add (GST_BIN (pipeline_), source);

  if (opt_.ts_whole)
    return build_ts_whole (source);

  GstElement *parse = make ("parsebin", "parsebin");
  if (!parse)
    return false;
  gst_bin_add (GST_BIN (pipeline_), parse);
  if (!gst_element_link (source, parse)) {
    fail (kExitFailed, "cannot link the source to parsebin");
    return false;
  }
  g_signal_connect (parse, "pad-added", G_CALLBACK (on_pad_added), this);
  g_signal_connect (parse, "no-more-pads", G_CALLBACK (on_no_more_pads), this);
  return true;
}

bool
Player::build_ts_whole (GstElement *source)
{
  GstElement *tsparse = make ("tsparse", "tsparse");
  GstElement *setter = make_setter (kTsWholeCaps);
  GstElement *queue = make ("queue");
  GstElement *qvds = make ("qvds", "qvds");
  GstElement *sink = make ("fakesink", "video-sink");
  if (!tsparse || !setter || !queue || !qvds || !sink)
    return false;
  /* Time stamps from the stream's clock references, so that the sink can
   * keep to real time. */
  g_object_set (tsparse, "set-timestamps", TRUE, NULL);
  g_object_set (sink, "sync", !opt_.no_sync, NULL);
  gst_bin_add_many (
      GST_BIN (pipeline_), tsparse, setter, queue, qvds, sink, NULL);
  if (!gst_element_link_many (
          source, tsparse, setter, queue, qvds, sink, NULL)) {
    fail (kExitFailed, "cannot link the transport-stream elements");
    return false;
  }
  if (opt_.rect_set)
    g_object_set (qvds, "rect_x", opt_.rect[0], "rect_y", opt_.rect[1],
        "rect_width", opt_.rect[2], "rect_height", opt_.rect[3], "rect_set",
        TRUE, NULL);

  video_.recipe = &kTsWholeRecipe;
  video_.caps_name = "video/mpegts";
  video_.index = 0;
  video_.element = qvds;
  count_delivered (video_);
  decided_once_ = true;
  return true;
}

/* Streaming thread.  parsebin shows a group's pads one after the other and
 * lets data through only once all of them are out: each new pad is blocked
 * until the main thread decides, and the first data held at any of them
 * says that the group is complete. */
void
Player::on_pad_added (GstElement *, GstPad *pad, gpointer data)
{
  Player *self = static_cast<Player *> (data);
  if (GST_PAD_DIRECTION (pad) != GST_PAD_SRC)
    return;
  gulong block = gst_pad_add_probe (
      pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
      [] (GstPad *, GstPadProbeInfo *, gpointer player) {
        static_cast<Player *> (player)->group_complete ();
        return GST_PAD_PROBE_OK;
      },
      self, nullptr);
  GST_DEBUG_OBJECT (pad, "new pad, blocked until the streams are chosen");
  std::lock_guard<std::mutex> lk (self->mu_);
  self->waiting_.push_back (
      WaitingPad{ GST_PAD (gst_object_ref (pad)), block, self->next_index_++ });
  /* Should no data ever come, decide on what is there. */
  if (!self->decide_timeout_)
    self->decide_timeout_ = g_timeout_add_seconds (
        5,
        [] (gpointer player) -> gboolean {
          Player *p = static_cast<Player *> (player);
          std::lock_guard<std::mutex> lk (p->mu_);
          p->decide_timeout_ = 0;
          p->group_complete_ = true;
          p->schedule_decide_locked ();
          return G_SOURCE_REMOVE;
        },
        self);
}

void
Player::on_no_more_pads (GstElement *, gpointer data)
{
  static_cast<Player *> (data)->group_complete ();
}

void
Player::group_complete ()
{
  GST_DEBUG ("data held at a new pad: the group is complete");
  std::lock_guard<std::mutex> lk (mu_);
  group_complete_ = true;
  schedule_decide_locked ();
}

void
Player::schedule_decide_locked ()
{
  if (decide_scheduled_)
    return;
  decide_scheduled_ = true;
  g_idle_add (
      [] (gpointer data) -> gboolean {
        static_cast<Player *> (data)->decide ();
        return G_SOURCE_REMOVE;
      },
      this);
}

bool
Player::build_branch (Branch &b, GstPad *pad)
{
  const Recipe *r = b.recipe;
  const bool video = r->kind == Kind::Video;
  std::vector<GstElement *> chain;

  GstElement *queue = make ("queue");
  if (!queue)
    return false;
  /* Room for the other stream's first data while qvds waits for the audio
   * codec, and for loose interleaving; no limit by buffer count. */
  g_object_set (queue, "max-size-buffers", 0u, "max-size-bytes", 64u << 20,
      "max-size-time", guint64 (5 * GST_SECOND), NULL);
  chain.push_back (queue);
  if (r->rename)
    chain.push_back (make_setter (r->rename));
  chain.push_back (make (r->parser));
  if (r->filter) {
    GstElement *filter = make ("capsfilter");
    if (filter) {
      CapsPtr c (gst_caps_from_string (r->filter));
      g_object_set (filter, "caps", c.get (), NULL);
    }
    chain.push_back (filter);
  }
  b.es_setter = make_setter (r->es_caps);
  chain.push_back (b.es_setter);
  b.element = make (video ? "qvds" : "qads", video ? "qvds" : "qads");
  chain.push_back (b.element);
  GstElement *sink = make ("fakesink", video ? "video-sink" : "audio-sink");
  if (sink)
    g_object_set (sink, "sync", !opt_.no_sync, NULL);
  chain.push_back (sink);

  if (std::find (chain.begin (), chain.end (), nullptr) != chain.end ()) {
    for (GstElement *e : chain)
      if (e)
        gst_object_unref (gst_object_ref_sink (e));
    b.element = nullptr;
    return false;
  }
  for (GstElement *e : chain)
    gst_bin_add (GST_BIN (pipeline_), e);
  for (size_t i = 0; i + 1 < chain.size (); i++) {
    if (!gst_element_link (chain[i], chain[i + 1])) {
      fail (kExitFailed, "cannot link %s to %s in the %s branch",
          GST_ELEMENT_NAME (chain[i]), GST_ELEMENT_NAME (chain[i + 1]),
          kind_name (r->kind));
      return false;
    }
  }
  /* Downstream first, so that no element pushes into one not ready. qvds
   * initialises the player on its way to READY. */
  for (auto it = chain.rbegin (); it != chain.rend (); ++it)
    gst_element_sync_state_with_parent (*it);
  if (video && opt_.rect_set)
    g_object_set (b.element, "rect_x", opt_.rect[0], "rect_y", opt_.rect[1],
        "rect_width", opt_.rect[2], "rect_height", opt_.rect[3], "rect_set",
        TRUE, NULL);

  count_delivered (b);

  if (r->clock_rate) {
    /* The rate of each new caps becomes the "clock-rate" that capssetter
     * adds, before capssetter sees those caps. */
    GstPad *setter_sink = gst_element_get_static_pad (b.es_setter, "sink");
    gst_pad_add_probe (
        setter_sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [] (GstPad *, GstPadProbeInfo *info, gpointer data) {
          GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
          if (GST_EVENT_TYPE (event) != GST_EVENT_CAPS)
            return GST_PAD_PROBE_OK;
          Branch *br = static_cast<Branch *> (data);
          GstCaps *caps;
          gst_event_parse_caps (event, &caps);
          int rate = 0;
          gst_structure_get_int (
              gst_caps_get_structure (caps, 0), "rate", &rate);
          std::string text = br->recipe->es_caps;
          if (rate > 0)
            text += ",clock-rate=" + std::to_string (rate);
          CapsPtr es (gst_caps_from_string (text.c_str ()));
          g_object_set (br->es_setter, "caps", es.get (), NULL);
          br->rate = rate;
          return GST_PAD_PROBE_OK;
        },
        &b, nullptr);
    gst_object_unref (setter_sink);
  }

  GstPad *queue_sink = gst_element_get_static_pad (queue, "sink");
  GstPadLinkReturn linked = gst_pad_link (pad, queue_sink);
  gst_object_unref (queue_sink);
  if (GST_PAD_LINK_FAILED (linked)) {
    fail (kExitFailed, "cannot link stream %d to its %s branch: %s", b.index,
        kind_name (r->kind), gst_pad_link_get_name (linked));
    return false;
  }
  return true;
}

/* A stream left out is dropped at parsebin's pad, so that the demuxer
 * never sees an unlinked pad.  (A sink there would hold the demuxer's
 * thread while paused, and with it the streams that are played.) */
void
Player::leave_out (GstPad *pad)
{
  gst_pad_add_probe (
      pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
      [] (GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; },
      nullptr, nullptr);
}

/* Main thread: the streams of a group, once parsebin has shown them all. */
void
Player::decide ()
{
  std::vector<WaitingPad> pads;
  {
    std::lock_guard<std::mutex> lk (mu_);
    decide_scheduled_ = false;
    if (!group_complete_ || waiting_.empty ())
      return;
    group_complete_ = false;
    pads.swap (waiting_);
    GST_DEBUG ("choosing among %zu new streams", pads.size ());
    if (decide_timeout_) {
      g_source_remove (decide_timeout_);
      decide_timeout_ = 0;
    }
  }
  if (finished_) {
    for (WaitingPad &w : pads)
      gst_object_unref (w.pad);
    return;
  }
  std::sort (pads.begin (), pads.end (),
      [] (const WaitingPad &a, const WaitingPad &b) {
        return a.index < b.index;
      });

  struct Choice
  {
    WaitingPad *w;
    Branch *branch; /* null: left out */
  };
  std::vector<Choice> choices;
  for (WaitingPad &w : pads) {
    CapsPtr caps (gst_pad_get_current_caps (w.pad));
    if (!caps)
      caps.reset (gst_pad_query_caps (w.pad, nullptr));
    const char *name
        = caps && !gst_caps_is_empty (caps.get ())
                  && !gst_caps_is_any (caps.get ())
              ? gst_structure_get_name (gst_caps_get_structure (caps.get (), 0))
              : "unknown caps";
    const Kind kind = kind_of (caps.get ());
    const Recipe *recipe = find_recipe (caps.get ());
    Branch *branch = kind == Kind::Video   ? &video_
                     : kind == Kind::Audio ? &audio_
                                           : nullptr;

    const char *why = nullptr;
    if (kind == Kind::Other)
      why = "the player takes video and audio only";
    else if (!recipe)
      why = kind == Kind::Video ? "the player takes no such video"
                                : "the player takes no such audio";
    else if (kind == Kind::Video && opt_.audio_only)
      why = "--audio-only";
    else if (kind == Kind::Audio && opt_.video_only)
      why = "--video-only";
    else if (branch->recipe)
      why = kind == Kind::Video ? "only the first video stream is played"
                                : "only the first audio stream is played";

    if (why) {
      note ("leaving out stream %d (%s): %s", w.index, name, why);
      choices.push_back (Choice{ &w, nullptr });
      continue;
    }
    branch->recipe = recipe;
    branch->caps_name = name;
    branch->index = w.index;
    choices.push_back (Choice{ &w, branch });
  }

  /* Video first: qvds initialises the player, which must be up before the
   * first audio payload arrives. */
  for (Branch *b : { &video_, &audio_ })
    for (Choice &c : choices)
      if (c.branch == b && !build_branch (*b, c.w->pad))
        c.branch = nullptr;
  for (Choice &c : choices)
    if (!c.branch && !finished_)
      leave_out (c.w->pad);
  if (!finished_)
    hold_audio_for_video ();
  for (WaitingPad &w : pads) {
    gst_pad_remove_probe (w.pad, w.block);
    gst_object_unref (w.pad);
  }

  if (!decided_once_ && !finished_) {
    decided_once_ = true;
    if (audio_.element && !video_.element)
      note ("no video stream played: qvds, which initialises the player, is "
            "not in the pipeline, so the player drops the audio payloads");
    if (!video_.element && !audio_.element)
      fail (kExitUnplayable,
          "cannot play %s: it has no stream the player "
          "takes",
          in_.shown.c_str ());
  }
}

/* The player plays sound only in a media item, which qvds creates in its
 * caps handling, after waiting (up to about 4 s, asking once a second) for
 * qads to select the audio codec.  So the audio caps go through at once,
 * and the audio data waits until the first video buffer reaches qvds,
 * which is after the media item was created (or the video stream ended). */
void
Player::hold_audio_for_video ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (!video_.element || !audio_.element || audio_hold_pad_ || video_started_)
    return;
  audio_hold_pad_ = gst_element_get_static_pad (audio_.element, "sink");
  audio_hold_ = gst_pad_add_probe (
      audio_hold_pad_,
      GstPadProbeType (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER
                       | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [] (GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; },
      nullptr, nullptr);
  if (video_release_probe_)
    return;
  GstPad *video_sink = gst_element_get_static_pad (video_.element, "sink");
  video_release_probe_ = gst_pad_add_probe (
      video_sink, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
      [] (GstPad *, GstPadProbeInfo *info, gpointer data) {
        if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
            && GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info))
                   != GST_EVENT_EOS)
          return GST_PAD_PROBE_OK;
        Player *self = static_cast<Player *> (data);
        std::lock_guard<std::mutex> lk (self->mu_);
        self->video_started_ = true;
        if (self->audio_hold_)
          gst_pad_remove_probe (self->audio_hold_pad_, self->audio_hold_);
        self->audio_hold_ = 0;
        return GST_PAD_PROBE_REMOVE;
      },
      this, nullptr);
  gst_object_unref (video_sink);
}

bool
is_decode_error (GstMessage *msg, const GError *err)
{
  return err->domain == g_quark_from_static_string ("qova") && err->code == 10
         && g_strcmp0 (err->message, "Decode-error") == 0
         && g_strcmp0 (G_OBJECT_TYPE_NAME (GST_MESSAGE_SRC (msg)), "Gstqvds")
                == 0;
}

/* Errors that mean the input is nothing the tool can play. */
bool
is_unplayable (const GError *err)
{
  if (err->domain == GST_STREAM_ERROR)
    return err->code == GST_STREAM_ERROR_TYPE_NOT_FOUND
           || err->code == GST_STREAM_ERROR_WRONG_TYPE
           || err->code == GST_STREAM_ERROR_CODEC_NOT_FOUND
           || err->code == GST_STREAM_ERROR_DEMUX
           || err->code == GST_STREAM_ERROR_FORMAT;
  if (err->domain == GST_RESOURCE_ERROR)
    return err->code == GST_RESOURCE_ERROR_NOT_FOUND
           || err->code == GST_RESOURCE_ERROR_OPEN_READ
           || err->code == GST_RESOURCE_ERROR_READ
           || err->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED;
  return false;
}

/* A decoding error the player reported: counted, and shown at most once a
 * second. */
void
Player::count_decode_error ()
{
  decode_errors_++;
  gint64 now = g_get_monotonic_time ();
  if (decode_errors_ == 1 || now - last_decode_note_us_ >= G_USEC_PER_SEC) {
    last_decode_note_us_ = now;
    say ("the player reported a decoding error (%" G_GUINT64_FORMAT
         " so far); playing on",
        decode_errors_);
  }
}

/* The decoding errors the player reported while it drained its queues after
 * the end of the stream, when the main loop no longer ran: the pipeline's
 * bus drops them at NULL. */
void
Player::count_late_decode_errors ()
{
  GstBus *bus = gst_element_get_bus (pipeline_);
  GstMessage *msg;
  while ((msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR)) != nullptr) {
    GError *err = nullptr;
    gst_message_parse_error (msg, &err, nullptr);
    if (is_decode_error (msg, err))
      count_decode_error ();
    g_error_free (err);
    gst_message_unref (msg);
  }
  gst_object_unref (bus);
}

void
Player::on_error (GstMessage *msg)
{
  GError *raw = nullptr;
  gchar *raw_debug = nullptr;
  gst_message_parse_error (msg, &raw, &raw_debug);
  ErrorPtr err (raw);
  CharsPtr debug (raw_debug);

  if (is_decode_error (msg, err.get ())) {
    count_decode_error ();
    /* An ERROR message ends the pipeline's state change under way (its
     * bin takes it as the change's failure): ask for PLAYING again, from
     * a GStreamer thread, since qvds may wait there for the player. */
    GstState state, pending;
    if (gst_element_get_state (pipeline_, &state, &pending, 0)
            != GST_STATE_CHANGE_SUCCESS
        || state != GST_STATE_PLAYING)
      gst_element_call_async (
          pipeline_,
          [] (GstElement *pipeline, gpointer) {
            gst_element_set_state (pipeline, GST_STATE_PLAYING);
          },
          nullptr, nullptr);
    return;
  }

  const char *source = GST_OBJECT_NAME (GST_MESSAGE_SRC (msg));
  const bool nothing_played = video_.buffers == 0 && audio_.buffers == 0;
  if (nothing_played && is_unplayable (err.get ())) {
    if (err->domain == GST_STREAM_ERROR
        && err->code == GST_STREAM_ERROR_TYPE_NOT_FOUND)
      fail (kExitUnplayable,
          "cannot play %s: it is not a media file "
          "(GStreamer could not tell its type)",
          in_.shown.c_str ());
    else if (err->domain == GST_STREAM_ERROR
             && err->code == GST_STREAM_ERROR_WRONG_TYPE)
      fail (kExitUnplayable, "cannot play %s: it is not a media file (%s)",
          in_.shown.c_str (), err->message);
    else
      fail (kExitUnplayable, "cannot play %s: %s", in_.shown.c_str (),
          err->message);
    return;
  }
  fail (kExitFailed, "error from %s: %s", source, err->message);
  if (debug && err->domain != g_quark_from_static_string ("qova"))
    fprintf (stderr, "  (%s)\n", debug.get ());
}

void
Player::on_eos ()
{
  if (!video_.element && !audio_.element) {
    fail (kExitUnplayable, "cannot play %s: it has no stream the player takes",
        in_.shown.c_str ());
    return;
  }
  gint64 t;
  if (gst_element_query_position (pipeline_, GST_FORMAT_TIME, &t))
    position_ = t;
  if (gst_element_query_duration (pipeline_, GST_FORMAT_TIME, &t))
    duration_ = t;
  end_reason_ = "end of stream";
  finish (kExitOk);
}

void
Player::handle (GstMessage *msg)
{
  if (finished_)
    return;
  switch (GST_MESSAGE_TYPE (msg)) {
    case GST_MESSAGE_ERROR:
      on_error (msg);
      break;
    case GST_MESSAGE_EOS:
      on_eos ();
      break;
    case GST_MESSAGE_WARNING: {
      GError *err = nullptr;
      gst_message_parse_warning (msg, &err, nullptr);
      note ("warning from %s: %s", GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)),
          err->message);
      g_error_free (err);
      break;
    }
    default:
      break;
  }
}

/* Handles what the bus holds now, in order. */
void
Player::drain_bus ()
{
  GstBus *bus = gst_element_get_bus (pipeline_);
  GstMessage *msg;
  while (!finished_ && (msg = gst_bus_pop (bus)) != nullptr) {
    handle (msg);
    gst_message_unref (msg);
  }
  gst_object_unref (bus);
}

/* A state change that failed without an ERROR: gst-launch-1.0 would wait
 * for ever here. */
void
Player::check_state ()
{
  GstState state, pending;
  GstStateChangeReturn ret
      = gst_element_get_state (pipeline_, &state, &pending, 0);
  if (ret == GST_STATE_CHANGE_SUCCESS && state == GST_STATE_PLAYING
      && !playing_) {
    /* (The pipeline's own PLAYING message can come before its children
     * are all there.) */
    playing_ = true;
    progress_start_us_ = g_get_monotonic_time ();
  }
  /* An ERROR message also leaves FAILURE as the bin's last result, while
   * its state changes go on: a decoding error (which the run survives)
   * during a change looks like a failed change for a while.  A change that
   * really failed stays failed. */
  if (ret != GST_STATE_CHANGE_FAILURE || pending == GST_STATE_VOID_PENDING) {
    failure_since_us_ = 0;
    return;
  }
  drain_bus ();
  if (finished_)
    return;
  gint64 now = g_get_monotonic_time ();
  if (!failure_since_us_)
    failure_since_us_ = now;
  if (decode_errors_ > 0 && now - failure_since_us_ < 15 * G_USEC_PER_SEC)
    return;
  /* qvds waits up to 10 s in PAUSED to PLAYING for the player to report
   * that it is initialised, and fails the change without an error. */
  if (video_.element && pending == GST_STATE_PLAYING
      && GST_STATE (video_.element) == GST_STATE_PAUSED)
    fail (kExitFailed, "qvds could not go to PLAYING and posted no error: "
                       "the player never reported that it was initialised");
  else
    fail (kExitFailed,
        "the pipeline did not get to %s (it is in %s), and no element "
        "said why",
        gst_element_state_get_name (pending),
        gst_element_state_get_name (state));
}

void
Player::show_progress ()
{
  if (console.quiet || !playing_)
    return;
  gint64 pos = -1, dur = -1;
  if (gst_element_query_position (pipeline_, GST_FORMAT_TIME, &pos))
    position_ = pos;
  if (gst_element_query_duration (pipeline_, GST_FORMAT_TIME, &dur))
    duration_ = dur;
  std::string text = format_time (position_) + " / " + format_time (duration_);
  gint64 now = g_get_monotonic_time ();
  if (console.tty) {
    if (text == last_progress_)
      return;
    fprintf (stderr, "\rqovaes-play: %s \033[K", text.c_str ());
    console.progress_shown = true;
  } else {
    gint64 since = last_progress_us_ ? last_progress_us_ : progress_start_us_;
    if (now - since < 5 * G_USEC_PER_SEC)
      return;
    fprintf (stderr, "qovaes-play: %s\n", text.c_str ());
    last_progress_us_ = now;
  }
  last_progress_ = text;
}

void
Player::tick ()
{
  if (finished_)
    return;
  check_state ();
  if (!finished_)
    show_progress ();
}

/* Host player model: what it still holds is decoded and shown before the
 * player is stopped, so that the report counts every frame. */
void
Player::wait_for_player ()
{
#if QOVAES_PLAY_HOST_MODEL
  guint64 budget_ms = 15000;
  if (duration_ > 0)
    budget_ms += guint64 (duration_) / GST_MSECOND;
  budget_ms = MIN (budget_ms, guint64 (G_MAXUINT));
  if (!qovasim::drain_decoders (unsigned (budget_ms))
      || !qovasim::wait_drained (unsigned (budget_ms)))
    note ("the player still held payloads when it was stopped");
#endif
}

void
Player::report ()
{
  if (console.quiet || (!video_.element && !audio_.element))
    return;
  end_progress_line ();
  if (position_ >= 0)
    fprintf (stderr, "qovaes-play: %s at %s of %s\n", end_reason_,
        format_time (position_).c_str (), format_time (duration_).c_str ());
  else
    fprintf (stderr, "qovaes-play: %s\n", end_reason_);
  for (Branch *b : { &video_, &audio_ }) {
    if (!b->element)
      continue;
    const bool video = b == &video_;
    std::string label = b->recipe->label;
    if (!video && b->rate > 0)
      label += ", " + std::to_string (b->rate.load ()) + " Hz";
    fprintf (stderr,
        "  %s: %s (stream %d, %s): %" G_GUINT64_FORMAT
        " payloads, %" G_GUINT64_FORMAT " bytes\n",
        video ? "video" : "audio", label.c_str (), b->index,
        b->caps_name.c_str (), b->buffers.load (), b->bytes.load ());
#if QOVAES_PLAY_HOST_MODEL
    qovasim::StreamCounters c = qovasim::counters (
        video ? QOVAESPLAYER_STREAM_VIDEO : QOVAESPLAYER_STREAM_AUDIO);
    fprintf (stderr,
        "    player: %" G_GUINT64_FORMAT " payloads, %" G_GUINT64_FORMAT
        " bytes, %" G_GUINT64_FORMAT " frames decoded, %" G_GUINT64_FORMAT
        " %s, %" G_GUINT64_FORMAT " decode errors, %" G_GUINT64_FORMAT
        " refusals",
        c.payloads, c.bytes, c.frames_decoded, c.frames_presented,
        video ? "presented" : "played", c.decode_errors, c.refusals);
    if (c.discarded)
      fprintf (stderr,
          ", %" G_GUINT64_FORMAT " discarded (player not "
          "initialised)",
          c.discarded);
    fputc ('\n', stderr);
#endif
  }
  if (opt_.ts_whole) {
#if QOVAES_PLAY_HOST_MODEL
    /* The whole stream went to the video element; the model decodes the
     * sound it carries as well. */
    qovasim::StreamCounters c = qovasim::counters (QOVAESPLAYER_STREAM_AUDIO);
    fprintf (stderr,
        "    player, sound in the stream: %" G_GUINT64_FORMAT
        " frames decoded, %" G_GUINT64_FORMAT " played, %" G_GUINT64_FORMAT
        " decode errors\n",
        c.frames_decoded, c.frames_presented, c.decode_errors);
#endif
  }
  fprintf (stderr,
      "  decoding errors reported on the bus: %" G_GUINT64_FORMAT "\n",
      decode_errors_);
#if QOVAES_PLAY_HOST_MODEL
  if (!opt_.screen_dir.empty ())
    fprintf (stderr, "  screen snapshots: %u in %s\n",
        qovasim::status ().snapshots, opt_.screen_dir.c_str ());
#endif
}

int
Player::run ()
{
  if (!build ())
    return exit_code_;

  GstBus *bus = gst_element_get_bus (pipeline_);
  gst_bus_add_watch (
      bus,
      [] (GstBus *, GstMessage *msg, gpointer data) -> gboolean {
        static_cast<Player *> (data)->handle (msg);
        return G_SOURCE_CONTINUE;
      },
      this);
  gst_object_unref (bus);

  /* Once stopping, a second signal of the kind ends the process at once:
   * the source is gone, and with it GLib's handler. */
  static SignalStop stops[] = {
    { SIGINT, kExitInterrupted, "interrupted", nullptr, 0 },
    { SIGTERM, kExitTerminated, "terminated", nullptr, 0 },
  };
  for (SignalStop &stop : stops) {
    stop.player = this;
    stop.source = g_unix_signal_add (
        stop.signum,
        [] (gpointer data) -> gboolean {
          SignalStop *st = static_cast<SignalStop *> (data);
          st->source = 0;
          st->player->end_reason_ = st->reason;
          st->player->finish (st->code);
          return G_SOURCE_REMOVE;
        },
        &stop);
  }
  guint ticker = g_timeout_add (
      250,
      [] (gpointer data) -> gboolean {
        static_cast<Player *> (data)->tick ();
        return G_SOURCE_CONTINUE;
      },
      this);

  if (gst_element_set_state (pipeline_, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE) {
    drain_bus ();
    fail (kExitFailed, "the pipeline could not be started");
  }
  if (!finished_)
    g_main_loop_run (loop_);

  g_source_remove (ticker);
  {
    std::lock_guard<std::mutex> lk (mu_);
    if (decide_timeout_)
      g_source_remove (decide_timeout_);
    decide_timeout_ = 0;
  }
  for (SignalStop &stop : stops)
    if (stop.source)
      g_source_remove (stop.source);
  end_progress_line ();
  gint64 t;
  if (gst_element_query_position (pipeline_, GST_FORMAT_TIME, &t))
    position_ = t;
  if (gst_element_query_duration (pipeline_, GST_FORMAT_TIME, &t))
    duration_ = t;
  if (exit_code_ == kExitOk) {
    wait_for_player ();
    count_late_decode_errors ();
  }
  gst_element_set_state (pipeline_, GST_STATE_NULL);
  /* What the handlers scheduled but never ran. */
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  report ();
  return exit_code_;
}

} // namespace

int
main (int argc, char **argv)
{
  Options opt;
  std::string error;
  switch (parse_options (argc, argv, opt, error)) {
    case ParseResult::Help:
      fputs (usage (), stdout);
      return kExitOk;
    case ParseResult::Error:
      say ("%s", error.c_str ());
      return kExitUnplayable;
    case ParseResult::Run:
      break;
  }
  if (!check_player_options (opt, error)) {
    say ("%s", error.c_str ());
    return kExitUnplayable;
  }
  console.quiet = opt.quiet;
  console.tty = isatty (STDERR_FILENO);

  Input in;
  if (!resolve_input (opt.input, in, error)) {
    say ("%s", error.c_str ());
    return kExitUnplayable;
  }

  gst_init (nullptr, nullptr);
  GST_DEBUG_CATEGORY_INIT (play_debug, "qovaes-play", 0, "qovaes-play");
  if (opt.ts_whole && !check_transport_stream (in, error)) {
    say ("%s", error.c_str ());
    return kExitUnplayable;
  }
  if (!load_plugin (error)) {
    say ("%s", error.c_str ());
    return kExitFailed;
  }
  apply_player_settings (opt);

  int code;
  {
    Player player (opt, in);
    code = player.run ();
  }
  fflush (stdout);
  return code;
}

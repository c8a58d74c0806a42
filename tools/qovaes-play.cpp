/* qovaes-play: plays media files, one after another, through qvds and qads
 * onto the player: playbin with the sink bins, which bring each stream to
 * the elements' caps and order the player's set-up.  The tool chooses the
 * streams (playbin plugs no decoder: the player decodes), counts what qvds
 * and qads pass on, and sees to it that a run always ends.  With --ts-whole
 * the transport stream itself is the video (tsparse ! capssetter ! qvds).
 * Threads: the main thread runs the main loop, the keys and the state
 * changes; the probes on streaming threads count under Player::mu_.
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
#include <gst/pbutils/pbutils.h>

#include "play_config.h"
#include "play_keys.h"
#include "play_options.h"

#if QOVAES_PLAY_HOST_MODEL
#include "qovasim.h"
#endif

using namespace qovaes_play;

namespace {

enum ExitCode
{
  kExitOk = 0,
  kExitFailed = 1,
  kExitUnplayable = 2,
  kExitInterrupted = 130,
  kExitTerminated = 143
};

/* ---- the tool's own lines, on stderr, from any thread ---- */

struct Console
{
  std::mutex mu;
  bool quiet = false;
  bool tty = false;
  bool progress_shown = false; /* an in-place line is on the terminal */
} console;

/* console.mu held. */
void
end_progress_line ()
{
  if (console.progress_shown)
    fputc ('\n', stderr);
  console.progress_shown = false;
}

/* A line; unless always, --quiet leaves it out. */
void
vsay (bool always, const char *format, va_list args)
{
  std::lock_guard<std::mutex> lk (console.mu);
  if (!always && console.quiet)
    return;
  end_progress_line ();
  fputs ("qovaes-play: ", stderr);
  vfprintf (stderr, format, args);
  fputc ('\n', stderr);
}

/* Errors. */
void say (const char *format, ...) G_GNUC_PRINTF (1, 2);
void
say (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  vsay (true, format, args);
  va_end (args);
}

/* What happens, for a user to know. */
void note (const char *format, ...) G_GNUC_PRINTF (1, 2);
void
note (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  vsay (false, format, args);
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

/* ---- streams ---- */

enum class Kind
{
  Video,
  Audio,
  Other
};

const char *
caps_name_of (const GstCaps *caps)
{
  return caps && !gst_caps_is_empty (caps) && !gst_caps_is_any (caps)
             ? gst_structure_get_name (gst_caps_get_structure (caps, 0))
             : "unknown caps";
}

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
  const GstStructure *s = caps && !gst_caps_is_empty (caps.get ())
                              ? gst_caps_get_structure (caps.get (), 0)
                              : nullptr;
  int packetsize = 0;
  if (s && gst_structure_has_name (s, "video/mpegts")
      && gst_structure_get_int (s, "packetsize", &packetsize)
      && packetsize == 188)
    return true;
  CharsPtr found (caps ? gst_caps_to_string (caps.get ()) : nullptr);
  error = "cannot play " + in.shown
          + " with --ts-whole: it is not an MPEG "
            "transport stream of 188-byte packets (GStreamer finds "
          + std::string (found ? found.get () : "no known type") + ")";
  return false;
}

/* ---- the plugins ---- */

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

struct PluginRow
{
  const char *name;
  const char *built;     /* the module in the build tree */
  const char *installed; /* the module installed with the tool */
  const char *elements[2];
};

/* qovaes holds the elements, qovaesbin the sink bins playbin plays into. */
constexpr PluginRow plugin_rows[] = {
  { "qovaes", QOVAES_PLAY_BUILD_PLUGIN,
      QOVAES_PLAY_PLUGIN_DIR "/libgstqovaes.so", { "qvds", "qads" } },
  { "qovaesbin", QOVAES_PLAY_BUILD_BIN_PLUGIN,
      QOVAES_PLAY_PLUGIN_DIR "/libgstqovaesbin.so",
      { "qovaesvideosink", "qovaesaudiosink" } },
};

/* Run from the build tree, the tool plays with the plugins built beside
 * it; installed, with those GStreamer's registry knows, or else those
 * installed with the tool. */
bool
load_plugins (std::string &error)
{
  const bool built = running_from_build_tree ();
  for (const PluginRow &row : plugin_rows) {
    GstPlugin *plugin
        = built ? nullptr
                : gst_registry_find_plugin (gst_registry_get (), row.name);
    if (!plugin) {
      const char *path = built ? row.built : row.installed;
      GError *err = nullptr;
      plugin = gst_plugin_load_file (path, &err);
      if (!plugin) {
        error = std::string ("cannot load the ") + row.name + " plugin from "
                + path + ": " + (err ? err->message : "unknown error");
        g_clear_error (&err);
        return false;
      }
    }
    gst_object_unref (plugin);
    for (const char *name : row.elements) {
      GstElementFactory *f = gst_element_factory_find (name);
      if (!f) {
        error = std::string ("the ") + row.name + " plugin has no element "
                + name;
        return false;
      }
      gst_object_unref (f);
    }
  }
  return true;
}

/* ---- the host player model's outputs ---- */

/* --screen, --dump and --report are outputs of the host player model. */
bool
check_player_options (const Options &opt, std::string &error)
{
  const char *needs = QOVAES_PLAY_HOST_MODEL      ? nullptr
                      : !opt.screen_dir.empty ()  ? "--screen"
                      : !opt.dump_dir.empty ()    ? "--dump"
                      : !opt.report_file.empty () ? "--report"
                                                  : nullptr;
  if (needs)
    error = std::string (needs)
            + " works with the host player model only; this qovaes-play is "
              "built for the device's player";
  return !needs;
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

bool
is_decode_error (GstMessage *msg, const GError *err)
{
  return err->domain == g_quark_from_static_string ("qova") && err->code == 10
         && g_strcmp0 (err->message, "Decode-error") == 0
         && g_strcmp0 (G_OBJECT_TYPE_NAME (GST_MESSAGE_SRC (msg)), "Gstqvds")
                == 0;
}

/* Errors that say the input is nothing the tool can play, and what the
 * line says of each ("%s": the error's message). */
struct UnplayableRow
{
  GQuark (*domain) ();
  int code;
  const char *why;
};

const UnplayableRow unplayable_rows[] = {
  { gst_stream_error_quark, GST_STREAM_ERROR_TYPE_NOT_FOUND,
      "it is not a media file (GStreamer could not tell its type)" },
  { gst_stream_error_quark, GST_STREAM_ERROR_WRONG_TYPE,
      "it is not a media file (%s)" },
  { gst_stream_error_quark, GST_STREAM_ERROR_CODEC_NOT_FOUND, "%s" },
  { gst_stream_error_quark, GST_STREAM_ERROR_DEMUX, "%s" },
  { gst_stream_error_quark, GST_STREAM_ERROR_FORMAT, "%s" },
  { gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_FOUND, "%s" },
  { gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ, "%s" },
  { gst_resource_error_quark, GST_RESOURCE_ERROR_READ, "%s" },
  { gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "%s" },
};

/* playbin's flags: video and audio only (no subtitles, no software volume,
 * no conversion: the bins take the streams as they are). */
constexpr guint kFlagVideo = 1 << 0, kFlagAudio = 1 << 1;
/* uridecodebin's "autoplug-select" answers. */
constexpr int kAutoplugTry = 0, kAutoplugSkip = 2;
/* A played stream that brings no data this long after another one did is
 * left out. */
constexpr gint64 kStreamWaitUs = 10 * G_USEC_PER_SEC;
/* Nothing passed anywhere this long (and not paused by the user): the run
 * ends.  Longer than qvds's own waits (4 s for the audio codec, 10 s for
 * the player's initialisation). */
constexpr gint64 kStallUs = 20 * G_USEC_PER_SEC;
/* A failed state change that no decoding error explains, this long: the
 * run ends.  (The bins see an ERROR a moment before the bus has it.) */
constexpr gint64 kFailureUs = G_USEC_PER_SEC / 2;
constexpr gint64 kSeekStep = 10 * GST_SECOND;
constexpr int kFreshStarts = 10;

class Player;

/* One stream of the file, in the order the streams show up. */
struct Stream
{
  Player *player = nullptr;
  /* Set by the thread that shows the stream, before any probe runs. */
  int index = -1;
  Kind kind = Kind::Other;
  std::string caps_name, label;
  GstPad *pad = nullptr; /* uridecodebin's pad, a reference; null for a
                            stream playbin has nothing for */
  /* Under Player::mu_. */
  const char *left_out = nullptr; /* why; null while it is played */
  bool starved = false;  /* left out for want of data: ended by an EOS of
                            ours, again after each flush */
  bool eos_sent = false; /* that EOS, since the last flush */
  bool ended = false;
};

/* What qvds or qads passed on: the payloads the player took.  Under
 * Player::mu_, written by the probe on the element's thread. */
struct Delivered
{
  Player *player = nullptr;
  bool seen = false; /* the element was made */
  guint64 buffers = 0, bytes = 0;
  int rate = 0; /* qads: the "clock-rate" of its caps */
  GstSegment segment;
  gint64 reached = -1; /* stream time of the end of its latest buffer */
  gint64 first_data_us = 0;
};

class Player
{
public:
  Player (const Options &opt, const Input &in, bool keys)
      : opt_ (opt), in_ (in), keys_ (keys)
  {
    video_.player = audio_.player = this;
  }

  ~Player ()
  {
    for (auto &s : streams_)
      if (s->pad)
        gst_object_unref (s->pad);
    if (pipeline_)
      gst_object_unref (pipeline_);
    g_main_loop_unref (loop_);
  }

  bool quit_all () const { return quit_all_; }
  int run ();

private:
  void finish (int code)
  {
    if (finished_)
      return;
    finished_ = true;
    exit_code_ = code;
    g_main_loop_quit (loop_);
  }

  G_GNUC_PRINTF (3, 4) void fail (int code, const char *format, ...)
  {
    if (finished_)
      return;
    va_list args;
    va_start (args, format);
    vsay (true, format, args);
    va_end (args);
    end_reason_ = "failed";
    finish (code);
  }

  void fail_no_stream ()
  {
    fail (kExitUnplayable, "cannot play %s: it has no stream the player takes",
        in_.shown.c_str ());
  }

  /* The display window of --rect on qvds or the video bin. */
  void set_rect (GstElement *e)
  {
    if (opt_.rect_set)
      g_object_set (e, "rect_x", opt_.rect[0], "rect_y", opt_.rect[1],
          "rect_width", opt_.rect[2], "rect_height", opt_.rect[3], "rect_set",
          TRUE, NULL);
  }

  GstState target () const
  {
    return user_paused_ ? GST_STATE_PAUSED : GST_STATE_PLAYING;
  }

  bool build ()
  {
    CharsPtr uri (in_.uri.empty ()
                      ? gst_filename_to_uri (in_.location.c_str (), nullptr)
                      : g_strdup (in_.uri.c_str ()));
    if (opt_.ts_whole)
      return build_ts_whole (uri.get ());
    pipeline_ = gst_element_factory_make ("playbin", "qovaes-play");
    if (!pipeline_) {
      fail (kExitFailed, "GStreamer has no playbin: is gstreamer1.0-plugins-"
                         "base installed?");
      return false;
    }
    gst_object_ref_sink (pipeline_);
    GstElement *vsink
        = gst_element_factory_make ("qovaesvideosink", "video-sink");
    GstElement *asink
        = gst_element_factory_make ("qovaesaudiosink", "audio-sink");
    for (GstElement *sink : { vsink, asink })
      g_object_set (sink, "sync", !opt_.no_sync, NULL);
    set_rect (vsink);
    /* One kind only: the other kind's bin stays out of the pipeline. */
    guint flags = opt_.audio_only   ? kFlagAudio
                  : opt_.video_only ? kFlagVideo
                                    : kFlagVideo | kFlagAudio;
    g_object_set (pipeline_, "uri", uri.get (), "flags", flags, "video-sink",
        vsink, "audio-sink", asink, NULL);
    g_signal_connect (
        pipeline_, "deep-element-added", G_CALLBACK (on_element_added), this);
    return true;
  }

  /* The source's time stamps come from the stream's clock references, so
   * that the sink can keep to real time. */
  bool build_ts_whole (const char *uri)
  {
    pipeline_
        = GST_ELEMENT (gst_object_ref_sink (gst_pipeline_new ("qovaes-play")));
    std::string description
        = "tsparse set-timestamps=true ! capssetter join=false "
          "caps=\"video/mpegts-es,packetsize=188,systemstream=true\" ! queue "
          "! qvds name=qvds ! fakesink sync="
          + std::string (opt_.no_sync ? "false" : "true");
    GError *err = nullptr;
    GstElement *source
        = gst_element_make_from_uri (GST_URI_SRC, uri, "source", &err);
    GstElement *rest = source ? gst_parse_bin_from_description (
                           description.c_str (), TRUE, &err)
                              : nullptr;
    if (!rest) {
      fail (source ? kExitFailed : kExitUnplayable, "cannot play %s: %s",
          in_.shown.c_str (), err ? err->message : "no source for it");
      g_clear_error (&err);
      if (source)
        gst_object_unref (gst_object_ref_sink (source));
      return false;
    }
    gst_bin_add_many (GST_BIN (pipeline_), source, rest, NULL);
    gst_element_link (source, rest);
    ts_qvds_ = gst_bin_get_by_name (GST_BIN (rest), "qvds");
    gst_object_unref (ts_qvds_); /* the pipeline holds it */
    set_rect (ts_qvds_);
    streams_.push_back (std::unique_ptr<Stream> (new Stream{ this, 0,
        Kind::Video, "video/mpegts", "MPEG transport stream, whole" }));
    played_kind_[0] = true;
    watch_element (video_, ts_qvds_);
    return true;
  }

  /* ---- streams (streaming threads) ---- */

  static void on_element_added (GstBin *, GstBin *, GstElement *e, gpointer p)
  {
    Player *self = static_cast<Player *> (p);
    GstElementFactory *f = gst_element_get_factory (e);
    const char *name = f ? GST_OBJECT_NAME (f) : "";
    if (strcmp (name, "qvds") == 0 || strcmp (name, "qads") == 0)
      self->watch_element (name[1] == 'v' ? self->video_ : self->audio_, e);
    if (strcmp (name, "uridecodebin") != 0)
      return;
    g_signal_connect (e, "pad-added",
        G_CALLBACK (+[] (GstElement *, GstPad *pad, Player *self) {
          CapsPtr caps (gst_pad_get_current_caps (pad));
          if (!caps)
            caps.reset (gst_pad_query_caps (pad, nullptr));
          self->add_stream (pad, caps.get ());
        }),
        self);
    /* A stream with no parser or bin that takes it. */
    g_signal_connect (e, "unknown-type",
        G_CALLBACK (+[] (GstElement *, GstPad *, GstCaps *caps, Player *self) {
          self->add_stream (nullptr, caps);
        }),
        self);
    g_signal_connect (e, "no-more-pads",
        G_CALLBACK (+[] (GstElement *, Player *self) {
          g_idle_add (
              [] (gpointer p) -> gboolean {
                static_cast<Player *> (p)->on_streams_known ();
                return G_SOURCE_REMOVE;
              },
              self);
        }),
        self);
    /* The player decodes: no decoder is plugged, and a stream the player
     * does not take is left out rather than decoded for nothing. */
    g_signal_connect (e, "autoplug-select",
        G_CALLBACK (+[] (GstElement *, GstPad *, GstCaps *,
                         GstElementFactory *factory, gpointer) -> int {
          const char *klass = gst_element_factory_get_metadata (
              factory, GST_ELEMENT_METADATA_KLASS);
          return klass && strstr (klass, "Decoder") ? kAutoplugSkip
                                                    : kAutoplugTry;
        }),
        nullptr);
  }

  /* Counts what the element passes on and where it got to, and for qads,
   * the rate its caps give the player. */
  void watch_element (Delivered &d, GstElement *element)
  {
    {
      std::lock_guard<std::mutex> lk (mu_);
      d.seen = true;
      gst_segment_init (&d.segment, GST_FORMAT_TIME);
    }
    GstPad *src = gst_element_get_static_pad (element, "src");
    gst_pad_add_probe (
        src,
        GstPadProbeType (
            GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [] (GstPad *, GstPadProbeInfo *info, gpointer data) {
          Delivered &d = *static_cast<Delivered *> (data);
          std::lock_guard<std::mutex> lk (d.player->mu_);
          if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_BOTH) {
            GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
            GstCaps *caps;
            if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT)
              gst_event_copy_segment (event, &d.segment);
            if (GST_EVENT_TYPE (event) != GST_EVENT_CAPS)
              return GST_PAD_PROBE_OK;
            gst_event_parse_caps (event, &caps);
            gst_structure_get_int (
                gst_caps_get_structure (caps, 0), "clock-rate", &d.rate);
            return GST_PAD_PROBE_OK;
          }
          GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
          d.buffers++;
          d.bytes += gst_buffer_get_size (b);
          d.player->activity_++;
          if (!d.first_data_us)
            d.first_data_us = g_get_monotonic_time ();
          /* Where playback got to: the end of the latest buffer. */
          GstClockTime t = GST_BUFFER_PTS (b);
          if (!GST_CLOCK_TIME_IS_VALID (t))
            t = GST_BUFFER_DTS (b);
          if (GST_CLOCK_TIME_IS_VALID (t) && GST_BUFFER_DURATION_IS_VALID (b))
            t += GST_BUFFER_DURATION (b);
          t = gst_segment_to_stream_time (&d.segment, GST_FORMAT_TIME, t);
          if (GST_CLOCK_TIME_IS_VALID (t))
            d.reached = gint64 (t);
          return GST_PAD_PROBE_OK;
        },
        &d, nullptr);
    gst_object_unref (src);
  }

  /* mu_ held.  Why a new stream is left out, or null when it is played.
   * A raw stream is what a demuxer gives of PCM sound, which the bins
   * leave out; no caps name: playbin has nothing for the stream. */
  const char *choose_locked (Kind kind, const char *caps_name)
  {
    if (kind == Kind::Other)
      return "the player takes video and audio only";
    const bool v = kind == Kind::Video;
    if (!caps_name || g_str_has_suffix (caps_name, "/x-raw"))
      return v ? "the player takes no such video"
               : "the player takes no such audio";
    if (v ? opt_.audio_only : opt_.video_only)
      return v ? "--audio-only" : "--video-only";
    if (played_kind_[!v])
      return v ? "only the first video stream is played"
               : "only the first audio stream is played";
    played_kind_[!v] = true;
    return nullptr;
  }

  /* A stream of the file: pad is the one uridecodebin shows for it, or
   * null for a stream playbin has nothing for. */
  void add_stream (GstPad *pad, GstCaps *caps)
  {
    auto owned = std::make_unique<Stream> ();
    Stream &s = *owned;
    s.player = this;
    s.caps_name = caps_name_of (caps);
    s.kind = g_str_has_prefix (s.caps_name.c_str (), "video/")   ? Kind::Video
             : g_str_has_prefix (s.caps_name.c_str (), "audio/") ? Kind::Audio
                                                                 : Kind::Other;
    CharsPtr label (caps && !gst_caps_is_empty (caps) && !gst_caps_is_any (caps)
                        ? gst_pb_utils_get_codec_description (caps)
                        : nullptr);
    s.label = label ? label.get () : s.caps_name;
    s.pad = pad ? GST_PAD (gst_object_ref (pad)) : nullptr;
    int selector_index = -1;
    {
      std::lock_guard<std::mutex> lk (mu_);
      s.index = int (streams_.size ());
      s.left_out = choose_locked (s.kind, pad ? s.caps_name.c_str () : nullptr);
      if (s.kind != Kind::Other && pad) {
        int &n = pads_of_kind_[s.kind == Kind::Video ? 0 : 1];
        if (!s.left_out)
          selector_index = n;
        n++;
      }
      if (s.left_out)
        note ("leaving out stream %d (%s): %s", s.index, s.caps_name.c_str (),
            s.left_out);
      streams_.push_back (std::move (owned));
    }
    if (!pad)
      return;
    /* playbin plays the first stream of each kind unless told otherwise. */
    if (selector_index > 0)
      g_object_set (pipeline_,
          s.kind == Kind::Video ? "current-video" : "current-audio",
          selector_index, NULL);
    gst_pad_add_probe (
        pad,
        GstPadProbeType (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM
                         | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        [] (GstPad *, GstPadProbeInfo *info, gpointer data) {
          Stream &s = *static_cast<Stream *> (data);
          GstEventType type = GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info));
          std::lock_guard<std::mutex> lk (s.player->mu_);
          if (type == GST_EVENT_EOS)
            s.ended = true;
          else if (type == GST_EVENT_FLUSH_STOP)
            s.ended = s.eos_sent = false;
          return GST_PAD_PROBE_OK;
        },
        &s, nullptr);
  }

  /* ---- the bus (main thread) ---- */

  bool any_stream_played ()
  {
    std::lock_guard<std::mutex> lk (mu_);
    for (auto &s : streams_)
      if (!s->left_out)
        return true;
    return false;
  }

  /* uridecodebin has shown every stream. */
  void on_streams_known ()
  {
    if (finished_)
      return;
    if (!any_stream_played ())
      return fail_no_stream ();
    std::lock_guard<std::mutex> lk (mu_);
    if (!played_kind_[0])
      note ("no video stream played: qvds, which initialises the player, is "
            "not in the pipeline, so the player drops the audio payloads");
  }

  void on_error (GstMessage *msg)
  {
    GError *err = nullptr;
    gchar *debug = nullptr;
    /* The sink bins pass the player's decoding errors on as warnings. */
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING)
      gst_message_parse_warning (msg, &err, &debug);
    else
      gst_message_parse_error (msg, &err, &debug);
    std::unique_ptr<GError, void (*) (GError *)> err_owner (err, g_error_free);
    CharsPtr debug_owner (debug);

    if (is_decode_error (msg, err)) {
      bus_decode_errors_++;
      gint64 now = g_get_monotonic_time ();
      if (!finished_
          && (bus_decode_errors_ == 1
              || now - last_decode_note_us_ >= G_USEC_PER_SEC)) {
        last_decode_note_us_ = now;
        say ("the player reported a decoding error (%" G_GUINT64_FORMAT
             " so far); playing on",
            bus_decode_errors_);
      }
      return;
    }
    if (finished_)
      return;
    bool played;
    {
      std::lock_guard<std::mutex> lk (mu_);
      played = video_.buffers > 0 || audio_.buffers > 0;
    }
    /* Before anything played, an error of the input's own means that it
     * cannot be played. */
    const char *why = nullptr;
    if (!played && !any_stream_played ()
        && (g_error_matches (
                err, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)
            || g_error_matches (
                err, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)))
      why = "it has no stream the player takes";
    for (const UnplayableRow &row : unplayable_rows)
      if (!played && !why && g_error_matches (err, row.domain (), row.code))
        why = row.why;
    if (why) {
      CharsPtr text (g_strdup_printf (why, err->message));
      fail (kExitUnplayable, "cannot play %s: %s", in_.shown.c_str (),
          text.get ());
      return;
    }
    /* Our elements by their own names, whatever the bins call them. */
    const char *type = G_OBJECT_TYPE_NAME (GST_MESSAGE_SRC (msg));
    fail (kExitFailed, "error from %s: %s",
        strcmp (type, "Gstqvds") == 0   ? "qvds"
        : strcmp (type, "Gstqads") == 0 ? "qads"
                                        : GST_MESSAGE_SRC_NAME (msg),
        err->message);
    if (debug && err->domain != g_quark_from_static_string ("qova"))
      fprintf (stderr, "  (%s)\n", debug);
  }

  /* Every message before the run ends; after, only the decoding errors,
   * which the player still reports while it plays out what it holds. */
  void handle (GstMessage *msg)
  {
    GError *warning = nullptr;
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING)
      gst_message_parse_warning (msg, &warning, nullptr);
    const bool decode_warning = warning && is_decode_error (msg, warning);
    g_clear_error (&warning);
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR || decode_warning)
      on_error (msg);
    if (finished_)
      return;
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS && !any_stream_played ()) {
      fail_no_stream ();
    } else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS) {
      at_eos_ = true;
      end_reason_ = "end of stream";
      finish (kExitOk);
    } else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING
               && !decode_warning) {
      GError *err = nullptr;
      gst_message_parse_warning (msg, &err, nullptr);
      /* A stream that is left out has had its line; and the bins have no
       * volume control, which playsink mentions. */
      if (!g_error_matches (
              err, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)
          && !(g_error_matches (
                   err, GST_STREAM_ERROR, GST_STREAM_ERROR_NOT_IMPLEMENTED)
               && strcmp (GST_MESSAGE_SRC_NAME (msg), "playsink") == 0))
        note ("warning from %s: %s", GST_MESSAGE_SRC_NAME (msg), err->message);
      g_error_free (err);
    }
  }

  void drain_bus ()
  {
    GstBus *bus = gst_element_get_bus (pipeline_);
    while (GstMessage *msg = gst_bus_pop (bus)) {
      handle (msg);
      gst_message_unref (msg);
    }
    gst_object_unref (bus);
  }

  /* ---- every 250 ms (main thread) ---- */

  void tick ()
  {
    if (int signum = stop_signal ()) {
      end_reason_ = signum == SIGINT ? "interrupted" : "terminated";
      quit_all_ = true;
      finish (signum == SIGINT ? kExitInterrupted : kExitTerminated);
    }
    for (void (Player::*step) () :
        { &Player::check_state, &Player::check_streams, &Player::check_stall,
            &Player::show_progress })
      if (!finished_)
        (this->*step) ();
  }

  /* A failed state change.  An ERROR ends the change under way in every bin
   * it passes (they ignore their children's ASYNC_DONE then), and so does a
   * decoding error, which the run survives: after one the state is asked
   * for again, from a GStreamer thread (qvds may wait there for the player).
   * A change that failed for no such reason ends the run. */
  void check_state ()
  {
    GstState state, pending;
    GstStateChangeReturn ret
        = gst_element_get_state (pipeline_, &state, &pending, 0);
    if (ret == GST_STATE_CHANGE_SUCCESS && state == GST_STATE_PLAYING
        && !playing_) {
      playing_ = true;
      progress_start_us_ = g_get_monotonic_time ();
    }
    if (ret != GST_STATE_CHANGE_FAILURE || pending == GST_STATE_VOID_PENDING
        || restarting_) {
      failure_since_us_ = 0;
      return;
    }
    drain_bus ();
    if (finished_)
      return;
    if (bus_decode_errors_ > errors_at_restart_) {
      /* Asked again from READY, playbin would set its streams up again
       * under the sinks that hold their preroll: a start that failed so is
       * made afresh from NULL, a few times at most. */
      errors_at_restart_ = bus_decode_errors_;
      if (state < GST_STATE_PAUSED && ++fresh_starts_ > kFreshStarts) {
        fail (kExitFailed,
            "decoding errors stopped the start %d times: "
            "giving up",
            kFreshStarts);
        return;
      }
      if (state < GST_STATE_PAUSED)
        note ("a decoding error stopped the start: starting afresh");
      restarting_ = true;
      gst_element_call_async (
          pipeline_,
          [] (GstElement *pipeline, gpointer p) {
            Player *self = static_cast<Player *> (p);
            if (GST_STATE (pipeline) < GST_STATE_PAUSED) {
              gst_element_set_state (pipeline, GST_STATE_NULL);
              self->forget_streams ();
            }
            gst_element_set_state (pipeline, self->target ());
            self->restarting_ = false;
          },
          this, nullptr);
      return;
    }
    gint64 now = g_get_monotonic_time ();
    if (!failure_since_us_)
      failure_since_us_ = now;
    if (now - failure_since_us_ < kFailureUs)
      return;
    /* qvds alone (--ts-whole) fails its PAUSED to PLAYING without an
     * error when the player does not report that it is initialised. */
    if (ts_qvds_ && pending == GST_STATE_PLAYING
        && GST_STATE (ts_qvds_) == GST_STATE_PAUSED)
      fail (kExitFailed, "qvds could not go to PLAYING and posted no error: "
                         "the player never reported that it was initialised");
    else
      fail (kExitFailed,
          "the pipeline did not get to %s (it is in %s), and no element "
          "said why",
          gst_element_state_get_name (pending),
          gst_element_state_get_name (state));
  }

  /* The pipeline is at NULL: a fresh start shows every stream again.
   * (What qvds and qads passed on so far stays counted.) */
  void forget_streams ()
  {
    std::lock_guard<std::mutex> lk (mu_);
    for (auto &s : streams_)
      if (s->pad)
        gst_object_unref (s->pad);
    streams_.clear ();
    played_kind_[0] = played_kind_[1] = false;
    pads_of_kind_[0] = pads_of_kind_[1] = 0;
  }

  /* A played stream of which nothing reaches the player while the other
   * kind has been reaching it for kStreamWaitUs is left out, and ended
   * with an EOS of ours (again after each flush): the bins may otherwise
   * keep the pipeline from prerolling, or wait for it. */
  void check_streams ()
  {
    std::lock_guard<std::mutex> lk (mu_);
    gint64 first = G_MAXINT64;
    for (Delivered *d : { &video_, &audio_ })
      if (d->first_data_us)
        first = std::min (first, d->first_data_us);
    const bool waited = !user_paused_ && first != G_MAXINT64
                        && g_get_monotonic_time () - first >= kStreamWaitUs;
    for (auto &s : streams_) {
      const Delivered &d = s->kind == Kind::Video ? video_ : audio_;
      if (waited && !s->left_out && !d.buffers && !s->ended && s->pad) {
        s->left_out = "it brought no data within 10 s of the others";
        s->starved = true;
        note ("leaving out stream %d (%s): %s", s->index, s->caps_name.c_str (),
            s->left_out);
      }
      if (!s->starved || s->eos_sent)
        continue;
      s->eos_sent = true;
      /* From a GStreamer thread: the stream's own thread may hold its
       * pad's downstream for a while. */
      gst_element_call_async (
          pipeline_,
          [] (GstElement *, gpointer pad) {
            gst_pad_push_event (GST_PAD (pad), gst_event_new_eos ());
          },
          gst_object_ref (s->pad), gst_object_unref);
    }
  }

  /* Nothing has passed anywhere for kStallUs: a stream that never ends, or
   * a player that takes nothing more.  The run ends rather than hangs. */
  void check_stall ()
  {
    guint64 activity;
    {
      std::lock_guard<std::mutex> lk (mu_);
      activity = activity_;
    }
    gint64 now = g_get_monotonic_time ();
    if (user_paused_ || activity != last_activity_ || !activity_since_us_) {
      last_activity_ = activity;
      activity_since_us_ = now;
    } else if (now - activity_since_us_ >= kStallUs && activity == 0) {
      fail (kExitUnplayable,
          "cannot play %s: none of its streams brought data within 20 s",
          in_.shown.c_str ());
    } else if (now - activity_since_us_ >= kStallUs) {
      fail (kExitFailed, "playback made no progress for 20 s (nothing "
                         "reached the player): giving up");
    }
  }

  /* In place on a terminal; otherwise a line every 5 s. */
  void show_progress ()
  {
    if (!playing_)
      return;
    gint64 pos = -1, dur = -1;
    if (gst_element_query_position (pipeline_, GST_FORMAT_TIME, &pos))
      position_ = pos;
    if (gst_element_query_duration (pipeline_, GST_FORMAT_TIME, &dur))
      duration_ = dur;
    std::string text
        = format_time (position_) + " / " + format_time (duration_);
    if (user_paused_)
      text += " (paused)";
    gint64 now = g_get_monotonic_time ();
    std::lock_guard<std::mutex> lk (console.mu);
    if (console.quiet || (console.tty && text == last_progress_)
        || (!console.tty
            && now - std::max (last_progress_us_, progress_start_us_)
                   < 5 * G_USEC_PER_SEC))
      return;
    if (console.tty)
      fprintf (stderr, "\rqovaes-play: %s \033[K", text.c_str ());
    else
      fprintf (stderr, "qovaes-play: %s\n", text.c_str ());
    console.progress_shown = console.tty;
    last_progress_ = text;
    last_progress_us_ = now;
  }

  /* ---- keys (main thread) ---- */

  void on_key (Key key)
  {
    if (finished_)
      return;
    gint64 pos, dur = -1;
    switch (key) {
      case Key::Quit:
        quit_all_ = true;
        end_reason_ = "stopped";
        finish (kExitOk);
        break;
      case Key::Pause:
        user_paused_ = !user_paused_;
        note (user_paused_ ? "paused" : "playing");
        gst_element_set_state (pipeline_, target ());
        break;
      case Key::Forward:
      case Key::Back:
        if (!gst_element_query_position (pipeline_, GST_FORMAT_TIME, &pos))
          break;
        gst_element_query_duration (pipeline_, GST_FORMAT_TIME, &dur);
        pos = std::max<gint64> (
            0, pos + (key == Key::Forward ? kSeekStep : -kSeekStep));
        if (dur > 0)
          pos = std::min (pos, dur);
        note ("seeking to %s", format_time (pos).c_str ());
        if (!gst_element_seek_simple (pipeline_, GST_FORMAT_TIME,
                GstSeekFlags (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                pos))
          note ("the seek to %s was refused", format_time (pos).c_str ());
        break;
    }
  }

  /* ---- the end ---- */

  /* Host model: what it holds is decoded and shown before it is stopped, so
   * that the report counts every frame (unless it never played). */
  void wait_for_player ()
  {
#if QOVAES_PLAY_HOST_MODEL
    constexpr unsigned kDrainMs = 15000;
    if (qovasim::status ().playing
        && (!qovasim::drain_decoders (kDrainMs)
            || !qovasim::wait_drained (kDrainMs)))
      note ("the player still held payloads when it was stopped");
#endif
  }

  void report ();

  const Options &opt_;
  const Input &in_;
  const bool keys_;

  /* Main thread only. */
  GstElement *pipeline_ = nullptr;
  GstElement *ts_qvds_ = nullptr; /* --ts-whole: qvds, in the pipeline */
  GMainLoop *loop_ = g_main_loop_new (nullptr, FALSE);
  bool finished_ = false, quit_all_ = false;
  int exit_code_ = kExitOk;
  const char *end_reason_ = "stopped";
  bool at_eos_ = false;
  bool playing_ = false;
  std::atomic<bool> user_paused_{ false };
  std::atomic<bool> restarting_{ false }; /* a state request under way */
  guint64 bus_decode_errors_ = 0, errors_at_restart_ = 0;
  int fresh_starts_ = 0;
  gint64 last_decode_note_us_ = 0;
  gint64 failure_since_us_ = 0;
  gint64 progress_start_us_ = 0, last_progress_us_ = 0;
  std::string last_progress_;
  gint64 position_ = -1, duration_ = -1;
  guint64 last_activity_ = 0;
  gint64 activity_since_us_ = 0;
  KeyReader key_reader_;
#if QOVAES_PLAY_HOST_MODEL
  /* The model counts over the whole run; the report shows this file. */
  qovasim::StreamCounters start_counts_[2];
  unsigned start_snapshots_ = 0;
#endif

  /* Shared with the streaming threads, under mu_. */
  std::mutex mu_;
  std::vector<std::unique_ptr<Stream> > streams_;
  Delivered video_, audio_;
  bool played_kind_[2] = { false, false }; /* video, audio */
  int pads_of_kind_[2] = { 0, 0 };
  guint64 activity_ = 0; /* buffers through the streams and the elements */
};

void
Player::report ()
{
  std::lock_guard<std::mutex> lk (mu_);
  if (console.quiet || (!video_.seen && !audio_.seen))
    return;
  std::string where;
  if (position_ >= 0)
    where = " at " + format_time (position_) + " of " + format_time (duration_);
  if (at_eos_ && position_ >= 0 && duration_ > 0
      && position_ + GST_SECOND / 2 < duration_)
    where += " (the streams end before the duration the file gives)";
  fprintf (stderr, "qovaes-play: %s%s\n", end_reason_, where.c_str ());
  guint64 player_errors = 0;
#if QOVAES_PLAY_HOST_MODEL
  /* What the model counted of a stream kind during this file. */
  auto player_line = [this, &player_errors] (
                         uint32_t kind, const char *what, const char *shown) {
    qovasim::StreamCounters c = qovasim::counters (kind);
    const qovasim::StreamCounters &b = start_counts_[kind];
    player_errors += c.decode_errors - b.decode_errors;
    fprintf (stderr,
        "    %s: %" G_GUINT64_FORMAT " payloads, %" G_GUINT64_FORMAT
        " bytes, %" G_GUINT64_FORMAT " frames decoded, %" G_GUINT64_FORMAT
        " %s, %" G_GUINT64_FORMAT " decode errors, %" G_GUINT64_FORMAT
        " refusals",
        what, c.payloads - b.payloads, c.bytes - b.bytes,
        c.frames_decoded - b.frames_decoded,
        c.frames_presented - b.frames_presented, shown,
        c.decode_errors - b.decode_errors, c.refusals - b.refusals);
    if (c.discarded > b.discarded)
      fprintf (stderr,
          ", %" G_GUINT64_FORMAT " discarded (player not initialised)",
          c.discarded - b.discarded);
    fputc ('\n', stderr);
  };
#endif
  for (Delivered *d : { &video_, &audio_ }) {
    if (!d->seen)
      continue;
    const bool video = d == &video_;
    const Stream *played = nullptr;
    for (auto &s : streams_)
      if ((!s->left_out || s->starved)
          && s->kind == (video ? Kind::Video : Kind::Audio))
        played = s.get ();
    std::string label = !played           ? "no stream"
                        : played->starved ? played->label + ", left out"
                                          : played->label;
    if (!video && d->rate > 0)
      label += ", " + std::to_string (d->rate) + " Hz";
    if (played)
      label += " (stream " + std::to_string (played->index) + ", "
               + played->caps_name + ")";
    fprintf (stderr,
        "  %s: %s: %" G_GUINT64_FORMAT " payloads, %" G_GUINT64_FORMAT
        " bytes\n",
        video ? "video" : "audio", label.c_str (), d->buffers, d->bytes);
#if QOVAES_PLAY_HOST_MODEL
    player_line (video ? QOVAESPLAYER_STREAM_VIDEO : QOVAESPLAYER_STREAM_AUDIO,
        "player", video ? "presented" : "played");
#endif
  }
#if QOVAES_PLAY_HOST_MODEL
  /* The whole stream went to the video element; the model decodes the sound
   * it carries as well. */
  if (opt_.ts_whole)
    player_line (
        QOVAESPLAYER_STREAM_AUDIO, "player, sound in the stream", "played");
  /* The player counts every failure; it tells the application of a few a
   * second at most, and of none once asked to stop. */
  fprintf (stderr,
      "  decoding errors: %" G_GUINT64_FORMAT
      " counted by the player, %" G_GUINT64_FORMAT
      " of them reported on the bus\n",
      player_errors, bus_decode_errors_);
  if (!opt_.screen_dir.empty ())
    fprintf (stderr, "  screen snapshots: %u in %s\n",
        qovasim::status ().snapshots - start_snapshots_,
        opt_.screen_dir.c_str ());
#else
  (void) player_errors;
  fprintf (stderr,
      "  decoding errors reported on the bus: %" G_GUINT64_FORMAT "\n",
      bus_decode_errors_);
#endif
}

int
Player::run ()
{
#if QOVAES_PLAY_HOST_MODEL
  for (uint32_t kind : { QOVAESPLAYER_STREAM_AUDIO, QOVAESPLAYER_STREAM_VIDEO })
    start_counts_[kind] = qovasim::counters (kind);
  start_snapshots_ = qovasim::status ().snapshots;
#endif
  if (!build ())
    return exit_code_;

  GstBus *bus = gst_element_get_bus (pipeline_);
  guint watch = gst_bus_add_watch (
      bus,
      [] (GstBus *, GstMessage *msg, gpointer p) -> gboolean {
        static_cast<Player *> (p)->handle (msg);
        return G_SOURCE_CONTINUE;
      },
      this);
  gst_object_unref (bus);
  guint ticker = g_timeout_add (
      250,
      [] (gpointer p) -> gboolean {
        static_cast<Player *> (p)->tick ();
        return G_SOURCE_CONTINUE;
      },
      this);
  guint keys
      = !keys_ ? 0
               : g_unix_fd_add (
                   STDIN_FILENO, GIOCondition (G_IO_IN | G_IO_HUP | G_IO_ERR),
                   [] (gint fd, GIOCondition, gpointer p) -> gboolean {
                     Player *self = static_cast<Player *> (p);
                     char bytes[16];
                     ssize_t n = read (fd, bytes, sizeof bytes);
                     Key key;
                     for (ssize_t i = 0; i < n; i++)
                       if (self->key_reader_.feed (bytes[i], key))
                         self->on_key (key);
                     return n > 0;
                   },
                   this);

  if (gst_element_set_state (pipeline_, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE) {
    drain_bus ();
    fail (kExitFailed, "the pipeline could not be started");
  }
  if (!finished_)
    g_main_loop_run (loop_);

  for (guint id : { ticker, keys, watch })
    if (id)
      g_source_remove (id);
  gint64 t;
  if (gst_element_query_position (pipeline_, GST_FORMAT_TIME, &t))
    position_ = t;
  if (gst_element_query_duration (pipeline_, GST_FORMAT_TIME, &t))
    duration_ = t;
  if (at_eos_) {
    /* Where the streams really ended: a position query at the end may
     * answer with the duration. */
    {
      std::lock_guard<std::mutex> lk (mu_);
      position_ = std::max (video_.reached, audio_.reached);
    }
    wait_for_player ();
  }
  drain_bus ();
  while (restarting_)
    g_usleep (10000);
  gst_element_set_state (pipeline_, GST_STATE_NULL);
  /* What the handlers scheduled but never ran. */
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  {
    std::lock_guard<std::mutex> lk (console.mu);
    end_progress_line ();
  }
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

  gst_init (nullptr, nullptr);
  gst_pb_utils_init ();
  if (!load_plugins (error)) {
    say ("%s", error.c_str ());
    return kExitFailed;
  }
  apply_player_settings (opt);
  catch_stop_signals ();
  const bool keys = KeyReader::start ();

  /* With several files: the code of the first that did not end well. */
  int code = kExitOk;
  const size_t n = opt.inputs.size ();
  for (size_t i = 0; i < n && !stop_signal (); i++) {
    if (n > 1)
      note ("playing %s (%zu of %zu)", opt.inputs[i].c_str (), i + 1, n);
    Input in;
    int result;
    bool quit = false;
    if (!resolve_input (opt.inputs[i], in, error)
        || (opt.ts_whole && !check_transport_stream (in, error))) {
      say ("%s", error.c_str ());
      result = kExitUnplayable;
    } else {
      Player player (opt, in, keys);
      result = player.run ();
      quit = player.quit_all ();
    }
    if (code == kExitOk)
      code = result;
    if (quit)
      break;
  }
  if (int signum = stop_signal ())
    code = signum == SIGINT ? kExitInterrupted : kExitTerminated;
  KeyReader::stop ();
  fflush (stdout);
  return code;
}

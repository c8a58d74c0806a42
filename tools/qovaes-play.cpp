/* qovaes-play: plays media files, one after another, through qvds and qads
 * onto the player.  A front end over GStreamer's player library (GstPlay):
 * GstPlay runs playbin with the sink bins, which bring each stream to the
 * elements' caps and order the player's set-up, and owns the bus, the
 * state, position, duration, seeks and the streams' information.  The tool
 * chooses the streams (playbin plugs no decoder: the player decodes), reads
 * what the bins passed on from their "stats", and sees to it that a run
 * always ends (play_watch).  With --ts-whole the video sink is a bin of the
 * tool's own that hands the transport stream itself to qvds.
 * Threads: everything runs on the main thread, in GstPlay's signals, the
 * keys and a tick; the bus tap and the streams playbin has nothing for come
 * from GStreamer's threads, under their own locks.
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
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <glib-unix.h>
#include <gst/base/base.h>
#include <gst/pbutils/pbutils.h>
#include <gst/play/play.h>
#include <gst/tag/tag.h>

#include "play.h"
#include "play_config.h"
#include "play_keys.h"
#include "qovaesreport.h"

using namespace qovaes_play;

namespace {

/* ---- what the bus said ---- */

/* GstPlay hands each ERROR and WARNING on as an error of its own domain,
 * its text made of the element's path and the message.  What the tool
 * tells them apart by (domain, code, the element) is noted here, on the
 * bus's sync handler, before GstPlay sees the message. */
struct Report
{
  GstMessageType type = GST_MESSAGE_ERROR;
  std::shared_ptr<GError> err;
  std::string debug, element, type_name;
};

class Reports
{
public:
  static GstBusSyncReply tap (GstBus *, GstMessage *msg, gpointer p)
  {
    Report r;
    r.type = GST_MESSAGE_TYPE (msg);
    GError *err = nullptr;
    gchar *debug = nullptr;
    if (r.type == GST_MESSAGE_ERROR)
      gst_message_parse_error (msg, &err, &debug);
    else if (r.type == GST_MESSAGE_WARNING)
      gst_message_parse_warning (msg, &err, &debug);
    else
      return GST_BUS_PASS;
    r.err.reset (err, g_error_free);
    r.debug = debug ? debug : "";
    g_free (debug);
    r.element = GST_MESSAGE_SRC_NAME (msg);
    r.type_name = G_OBJECT_TYPE_NAME (GST_MESSAGE_SRC (msg));
    Reports *self = static_cast<Reports *> (p);
    std::lock_guard<std::mutex> lk (self->mu_);
    self->noted_.push_back (r);
    return GST_BUS_PASS;
  }

  /* The report GstPlay handed on as play_err (or play_err itself, for one
   * of GstPlay's own). */
  Report take (GstMessageType type, const GError *play_err)
  {
    std::lock_guard<std::mutex> lk (mu_);
    for (auto it = noted_.begin (); it != noted_.end (); ++it)
      if (it->type == type
          && strstr (play_err->message,
              ("\n" + std::string (it->err->message)).c_str ())) {
        Report r = *it;
        noted_.erase (noted_.begin (), it + 1);
        return r;
      }
    /* One of GstPlay's own ("Failed to play") after an element's. */
    for (auto it = noted_.begin (); it != noted_.end (); ++it)
      if (it->type == type) {
        Report r = *it;
        noted_.erase (noted_.begin (), it + 1);
        return r;
      }
    Report r;
    r.type = type;
    r.err.reset (g_error_copy (play_err), g_error_free);
    r.element = r.type_name = "GstPlay";
    return r;
  }

private:
  std::mutex mu_;
  std::deque<Report> noted_;
};

/* Errors that say the input is nothing the tool can play, and what the
 * line says of each ("%s": the error's message). */
const struct
{
  GQuark (*domain) ();
  int code;
  const char *why;
} unplayable_rows[] = {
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
constexpr gint64 kSeekStep = 10 * GST_SECOND;
constexpr const char *kKind[2] = { "video", "audio" };

/* A stream of the file, as the tool numbers it: those playbin has nothing
 * for first, in the order they show up, then GstPlay's list (video, audio,
 * subtitles). */
struct Stream
{
  int number = -1;
  std::string caps_name, label, language;
  bool starved = false; /* left out for want of data, ended by the tool */
};

class Player
{
public:
  Player (const Options &opt, const Input &in, bool keys)
      : opt_ (opt), in_ (in), keys_ (keys),
        watch_ (gint64 (opt.live_timeout * G_USEC_PER_SEC))
  {
  }

  ~Player ()
  {
    if (adapter_)
      gst_object_unref (adapter_);
    if (pipeline_)
      gst_object_unref (pipeline_);
    /* The last reference: GstPlay's thread takes playbin to NULL. */
    if (play_)
      gst_object_unref (play_);
    g_main_loop_unref (loop_);
  }

  bool quit_all () const { return quit_all_; }
  int run ();

private:
  void finish (int code, const char *reason)
  {
    if (finished_)
      return;
    finished_ = true;
    exit_code_ = code;
    end_reason_ = reason;
    g_main_loop_quit (loop_);
  }

  void fail_no_stream ()
  {
    say ("cannot play %s: it has no stream the player takes",
        in_.shown.c_str ());
    finish (kExitUnplayable, "failed");
  }

  bool any_played () const { return played_[0] || played_[1]; }

  /* ---- building (main thread, before playing) ---- */

  GstElement *make_sinks ()
  {
    GstElement *sinks[2] = {};
    if (opt_.ts_whole) {
      /* The transport stream as playbin's typefinder gives it.  A live
       * source needs no time stamps from the stream's clock references,
       * and its caps reach qvds before its first packet (they are the
       * source's own), so that qvds's wait for an audio codec is over by
       * then; the queue holds what comes meanwhile. */
      std::string d = ts_live_
                          ? "capsfilter caps=video/mpegts,systemstream=true "
                            "! queue max-size-buffers=0 max-size-time=0 "
                            "max-size-bytes=268435456"
                          : "tsparse set-timestamps=true ! queue";
      d += " ! capssetter join=false "
           "caps=\"video/mpegts-es,packetsize=188,systemstream=true\" ! "
           "qvds name=qvds ! fakesink name=out signal-handoffs=true sync="
           + std::string (opt_.no_sync ? "false" : "true");
      g_autoptr (GError) err = nullptr;
      sinks[0] = gst_parse_bin_from_description (d.c_str (), TRUE, &err);
      if (!sinks[0])
        return nullptr;
      g_autoptr (GstElement) out
          = gst_bin_get_by_name (GST_BIN (sinks[0]), "out");
      g_signal_connect (out, "handoff",
          G_CALLBACK (+[] (GstElement *, GstBuffer *b, GstPad *pad,
                           Player *self) { self->count_ts (b, pad); }),
          this);
      g_autoptr (GstElement) qvds
          = gst_bin_get_by_name (GST_BIN (sinks[0]), "qvds");
      set_rect (qvds);
      stream_[0].number = 0;
      stream_[0].caps_name = "video/mpegts";
      played_[0] = true;
    } else {
      for (int k = 0; k < 2; k++) {
        sinks[k] = gst_element_factory_make (
            k ? "qovaesaudiosink" : "qovaesvideosink", nullptr);
        g_object_set (sinks[k], "sync", !opt_.no_sync, NULL);
      }
      set_rect (sinks[0]);
    }
    const bool video = !opt_.audio_only, audio = !opt_.video_only;
    enabled_[0] = video;
    enabled_[1] = audio && !opt_.ts_whole;
    g_object_set (pipeline_, "flags",
        (video ? kFlagVideo : 0) | (enabled_[1] ? kFlagAudio : 0), "video-sink",
        sinks[0], NULL);
    if (sinks[1])
      g_object_set (pipeline_, "audio-sink", sinks[1], NULL);
    sinks_[0] = sinks[0];
    sinks_[1] = sinks[1];
    return sinks[0];
  }

  /* The display window of --rect on qvds or the video bin. */
  void set_rect (GstElement *e)
  {
    if (opt_.rect_set)
      g_object_set (e, "rect_x", opt_.rect[0], "rect_y", opt_.rect[1],
          "rect_width", opt_.rect[2], "rect_height", opt_.rect[3], "rect_set",
          TRUE, NULL);
  }

  bool build ()
  {
    /* A live source (udp://): its own element says so. */
    GstElement *src = gst_element_make_from_uri (
        GST_URI_SRC, in_.uri.c_str (), nullptr, nullptr);
    if (src) {
      gst_object_ref_sink (src);
      ts_live_ = opt_.ts_whole && GST_IS_BASE_SRC (src)
                 && gst_base_src_is_live (GST_BASE_SRC (src));
      gst_object_unref (src);
    }
    play_ = gst_play_new (nullptr);
    pipeline_ = gst_play_get_pipeline (play_);
    GstStructure *config = gst_play_get_config (play_);
    gst_play_config_set_position_update_interval (config, 250);
    gst_play_set_config (play_, config);
    if (!make_sinks ()) {
      say ("cannot play %s: the --ts-whole sink could not be made",
          in_.shown.c_str ());
      return false;
    }
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline_);
    gst_bus_set_sync_handler (bus, Reports::tap, &reports_, nullptr);
    g_signal_connect (
        pipeline_, "deep-element-added", G_CALLBACK (on_element_added), this);
    g_signal_connect (pipeline_, "source-setup",
        G_CALLBACK (+[] (GstElement *, GstElement *source, Player *self) {
          /* The live source's caps go out before its first packet. */
          if (self->ts_live_
              && g_object_class_find_property (
                  G_OBJECT_GET_CLASS (source), "caps")) {
            g_autoptr (GstCaps) caps = gst_caps_from_string (
                "video/mpegts,systemstream=true,packetsize=188");
            g_object_set (source, "caps", caps, NULL);
          }
        }),
        this);
    adapter_ = gst_play_signal_adapter_new (play_);
    connect_signals ();
    gst_play_set_uri (play_, in_.uri.c_str ());
    return true;
  }

  /* ---- streams ---- */

  static void on_element_added (GstBin *, GstBin *, GstElement *e, gpointer p)
  {
    GstElementFactory *f = gst_element_get_factory (e);
    if (!f || strcmp (GST_OBJECT_NAME (f), "uridecodebin") != 0)
      return;
    /* A stream with no parser or bin that takes it (streaming thread). */
    g_signal_connect (e, "unknown-type",
        G_CALLBACK (+[] (GstElement *, GstPad *, GstCaps *caps, Player *self) {
          const char *name
              = gst_structure_get_name (gst_caps_get_structure (caps, 0));
          note ("leaving out stream %d (%s): %s", self->unknown_++, name,
              g_str_has_prefix (name, "video/")
                  ? "the player takes no such video"
              : g_str_has_prefix (name, "audio/")
                  ? "the player takes no such audio"
                  : "the player takes video and audio only");
        }),
        p);
    /* The player decodes: no decoder is plugged, and a stream the player
     * does not take is left out rather than decoded for nothing. */
    g_signal_connect (e, "autoplug-select",
        G_CALLBACK (+[] (GstElement *, GstPad *, GstCaps *,
                         GstElementFactory *factory, gpointer) -> int {
          const char *klass = gst_element_factory_get_metadata (
              factory, GST_ELEMENT_METADATA_KLASS);
          return klass && strstr (klass, "Decoder") ? 2 /* skip */ : 0;
        }),
        nullptr);
  }

  static Stream describe (GstPlayStreamInfo *s, int number)
  {
    Stream d;
    d.number = number;
    GstCaps *caps = gst_play_stream_info_get_caps (s);
    d.caps_name
        = caps && !gst_caps_is_empty (caps) && !gst_caps_is_any (caps)
              ? gst_structure_get_name (gst_caps_get_structure (caps, 0))
              : "unknown caps";
    g_autofree gchar *label = caps && gst_caps_is_fixed (caps)
                                  ? gst_pb_utils_get_codec_description (caps)
                                  : nullptr;
    d.label = label ? label : d.caps_name;
    GstTagList *tags = gst_play_stream_info_get_tags (s);
    g_autofree gchar *code = nullptr;
    if (tags && gst_tag_list_get_string (tags, GST_TAG_LANGUAGE_CODE, &code)) {
      const gchar *name = gst_tag_get_language_name (code);
      d.language = name ? name : code;
    }
    return d;
  }

  static int kind_of (GstPlayStreamInfo *s)
  {
    return GST_IS_PLAY_VIDEO_INFO (s) ? 0 : GST_IS_PLAY_AUDIO_INFO (s) ? 1 : 2;
  }

  static bool choose_raw (const Stream &d)
  {
    return g_str_has_suffix (d.caps_name.c_str (), "/x-raw")
           || d.caps_name == "unknown caps";
  }

  /* Why a stream of that kind is left out, or null to play it. */
  const char *choose (int kind, const Stream &d)
  {
    if (kind == 2)
      return "the player takes video and audio only";
    if (choose_raw (d))
      return kind ? "the player takes no such audio"
                  : "the player takes no such video";
    if (!enabled_[kind])
      return opt_.audio_only ? "--audio-only" : "--video-only";
    if (played_[kind])
      return kind ? "only the first audio stream is played"
                  : "only the first video stream is played";
    return nullptr;
  }

  /* The first listing of the streams says which are played.  A stream
   * listed later is a new variant of an adaptive stream (HLS, DASH) or a
   * new program: it plays in place of the old one, with no line. */
  void on_media_info (GstPlayMediaInfo *info)
  {
    live_ = gst_play_media_info_is_live (info)
            || (in_.path.empty () && !GST_CLOCK_TIME_IS_VALID (duration_)
                && !g_str_has_prefix (in_.uri.c_str (), "fd:"));
    GList *list = gst_play_media_info_get_stream_list (info);
    if (listed_ || !list || finished_ || opt_.ts_whole)
      return;
    /* A live stream's pads may still wait for their caps: a while. */
    const gint64 now = g_get_monotonic_time ();
    if (!first_info_us_)
      first_info_us_ = now;
    for (GList *l = list; l && now - first_info_us_ < 2 * G_USEC_PER_SEC;
         l = l->next)
      if (!gst_play_stream_info_get_caps (GST_PLAY_STREAM_INFO (l->data)))
        return;
    listed_ = true;
    std::vector<std::pair<Stream, const char *> > lines;
    int number = unknown_, index[3] = { 0, 0, 0 };
    for (GList *l = list; l; l = l->next, number++) {
      GstPlayStreamInfo *s = GST_PLAY_STREAM_INFO (l->data);
      const int kind = kind_of (s);
      Stream d = describe (s, number);
      const char *why = choose (kind, d);
      if (!why && !played_[kind]) {
        if (!stream_[kind].starved)
          stream_[kind] = d;
        played_[kind] = true;
        /* playbin plays the first stream of each kind unless told. */
        if (index[kind] > 0)
          (kind ? gst_play_set_audio_track : gst_play_set_video_track) (
              play_, index[kind]);
      }
      index[kind]++;
      lines.emplace_back (d, why);
    }
    for (auto &[d, why] : lines)
      if (why)
        note ("leaving out stream %d (%s%s): %s", d.number,
            d.caps_name.c_str (), language_note (d).c_str (), why);
    if (!played_[0] && any_played () && !opt_.audio_only)
      note ("no video stream played: qvds, which initialises the player, is "
            "not in the pipeline, so the player drops the audio payloads");
  }

  /* A language names a stream where it tells it from the one played. */
  std::string language_note (const Stream &d) const
  {
    for (const Stream &p : stream_)
      if (p.number >= 0 && p.caps_name.compare (0, 5, d.caps_name, 0, 5) == 0
          && !d.language.empty () && p.language != d.language)
        return ", " + d.language;
    return "";
  }

  /* a, v: the next track of that kind that the player takes. */
  void next_track (int kind)
  {
    g_autoptr (GstPlayMediaInfo) info = gst_play_get_media_info (play_);
    if (!info || !enabled_[kind] || opt_.ts_whole)
      return;
    GstPlayStreamInfo *now
        = kind
              ? GST_PLAY_STREAM_INFO (gst_play_get_current_audio_track (play_))
              : GST_PLAY_STREAM_INFO (gst_play_get_current_video_track (play_));
    const int current = now ? gst_play_stream_info_get_index (now) : -1;
    if (now)
      g_object_unref (now);
    std::vector<std::pair<GstPlayStreamInfo *, int> > takes;
    int number = unknown_, at = -1;
    for (GList *l = gst_play_media_info_get_stream_list (info); l;
         l = l->next, number++) {
      GstPlayStreamInfo *s = GST_PLAY_STREAM_INFO (l->data);
      if (kind_of (s) != kind)
        continue;
      const bool is_now = gst_play_stream_info_get_index (s) == current;
      if (is_now)
        at = int (takes.size ());
      if (is_now || !choose_raw (describe (s, number)))
        takes.emplace_back (s, number);
    }
    if (takes.size () < 2) {
      note ("no other %s track the player takes", kKind[kind]);
      return;
    }
    auto [next, number_next] = takes[(at + 1) % takes.size ()];
    stream_[kind] = describe (next, number_next);
    note ("playing %s stream %d (%s%s)", kKind[kind], number_next,
        stream_[kind].caps_name.c_str (),
        stream_[kind].language.empty ()
            ? ""
            : (", " + stream_[kind].language).c_str ());
    int index = gst_play_stream_info_get_index (next);
    (kind ? gst_play_set_audio_track : gst_play_set_video_track) (play_, index);
  }

  /* ---- what reached the player ---- */

  /* --ts-whole: what qvds passed on to the fakesink (its thread). */
  void count_ts (GstBuffer *b, GstPad *pad)
  {
    GstClockTime t = GST_BUFFER_PTS (b);
    if (GST_CLOCK_TIME_IS_VALID (t) && GST_BUFFER_DURATION_IS_VALID (b))
      t += GST_BUFFER_DURATION (b);
    g_autoptr (GstEvent) seg
        = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
    const GstSegment *segment = nullptr;
    if (seg)
      gst_event_parse_segment (seg, &segment);
    std::lock_guard<std::mutex> lk (ts_mu_);
    Counts &c = ts_counts_;
    c.payloads++;
    c.bytes += gst_buffer_get_size (b);
    if (!c.first_us)
      c.first_us = g_get_monotonic_time ();
    if (segment && GST_CLOCK_TIME_IS_VALID (t))
      c.last_end = gst_segment_to_stream_time (segment, GST_FORMAT_TIME, t);
  }

  /* The bins' "stats".  They start again at READY (GstPlay goes to NULL
   * on an error): what the report shows is kept. */
  void read_counts ()
  {
    if (opt_.ts_whole) {
      std::lock_guard<std::mutex> lk (ts_mu_);
      counts_[0] = ts_counts_;
      return;
    }
    for (int k = 0; k < 2; k++) {
      GstStructure *s = nullptr;
      g_object_get (sinks_[k], "stats", &s, NULL);
      Counts c;
      if (s && gst_structure_get_uint64 (s, "payloads", &c.payloads)
          && c.payloads >= counts_[k].payloads) {
        gst_structure_get_uint64 (s, "bytes", &c.bytes);
        gst_structure_get_uint64 (s, "last-end", &c.last_end);
        gst_structure_get_int64 (s, "first-payload-time", &c.first_us);
        gst_structure_get_int (s, "clock-rate", &c.rate);
        counts_[k] = c;
      }
      if (s)
        gst_structure_free (s);
    }
  }

  /* playbin's pad for the current stream of a kind (a reference). */
  GstPad *current_pad (int kind, int *index = nullptr)
  {
    gint current = -1;
    GstPad *pad = nullptr;
    g_object_get (
        pipeline_, kind ? "current-audio" : "current-video", &current, NULL);
    if (current >= 0)
      g_signal_emit_by_name (
          pipeline_, kind ? "get-audio-pad" : "get-video-pad", current, &pad);
    if (index)
      *index = current;
    return pad;
  }

  /* A stream left out for want of data is ended with an EOS of ours, from a
   * GStreamer thread (its own thread may hold its pad for a while); again
   * after each seek. */
  void end_starved (int kind)
  {
    if (GstPad *pad = current_pad (kind))
      gst_element_call_async (
          pipeline_,
          [] (GstElement *, gpointer pad) {
            gst_pad_send_event (GST_PAD (pad), gst_event_new_eos ());
          },
          pad, gst_object_unref);
  }

  void leave_out_starved (int kind)
  {
    int index = 0, videos = 0;
    g_autoptr (GstPad) pad = current_pad (kind, &index);
    g_autoptr (GstCaps) caps = pad ? gst_pad_get_current_caps (pad) : nullptr;
    g_object_get (pipeline_, "n-video", &videos, NULL);
    Stream &s = stream_[kind];
    if (s.number < 0) {
      s.number = unknown_ + (kind ? videos : 0) + index;
      s.caps_name
          = caps ? gst_structure_get_name (gst_caps_get_structure (caps, 0))
                 : "unknown caps";
      g_autofree gchar *label
          = caps ? gst_pb_utils_get_codec_description (caps) : nullptr;
      s.label = label ? label : s.caps_name;
    }
    s.starved = true;
    note ("leaving out stream %d (%s): it brought no data within 10 s of the "
          "others",
        s.number, s.caps_name.c_str ());
    end_starved (kind);
  }

  /* Where the stream starts in stream time: a transport stream's first
   * time stamps are its clock references' lead (0.2 s from mpegtsmux),
   * which its duration leaves out.  Positions are shown from there. */
  void find_start ()
  {
    start_ = 0;
    for (int k = 0; k < 2; k++) {
      g_autoptr (GstPad) pad = enabled_[k] ? current_pad (k) : nullptr;
      g_autoptr (GstEvent) ev
          = pad ? gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0)
                : nullptr;
      const GstSegment *segment;
      if (ev) {
        gst_event_parse_segment (ev, &segment);
        if (segment->format == GST_FORMAT_TIME
            && GST_CLOCK_TIME_IS_VALID (segment->time)) {
          start_ = gint64 (segment->time);
          return;
        }
      }
    }
  }

  gint64 shown (gint64 t) const
  {
    return t < 0 ? t : std::max<gint64> (0, t - std::max<gint64> (start_, 0));
  }

  /* Every 250 ms. */
  void tick ()
  {
    if (int signum = stop_signal ()) {
      quit_all_ = true;
      return finish (signum == SIGINT ? kExitInterrupted : kExitTerminated,
          signum == SIGINT ? "interrupted" : "terminated");
    }
    read_counts ();
    if (start_ < 0 && (counts_[0].payloads || counts_[1].payloads))
      find_start ();
    bool played[2];
    for (int k = 0; k < 2; k++) {
      g_autoptr (GstPad) pad = enabled_[k] ? current_pad (k) : nullptr;
      g_autoptr (GstCaps) caps = pad ? gst_pad_get_current_caps (pad) : nullptr;
      played[k] = caps
                  && !g_str_has_suffix (
                      gst_structure_get_name (gst_caps_get_structure (caps, 0)),
                      "/x-raw");
    }
    const gint64 now = g_get_monotonic_time ();
    if (!listed_ && first_info_us_ && now - first_info_us_ > 2 * G_USEC_PER_SEC)
      if (GstPlayMediaInfo *info = gst_play_get_media_info (play_)) {
        on_media_info (info);
        g_object_unref (info);
      }
    int kind = watch_.starved (counts_, played, paused_, now);
    if (kind >= 0)
      leave_out_starved (kind);
    switch (watch_.check (counts_, paused_, live_, now)) {
      case Watch::End::None:
        break;
      case Watch::End::LiveStopped:
        return finish (kExitOk, "the live stream stopped");
      case Watch::End::NothingCame:
        say ("cannot play %s: none of its streams brought data within 20 s",
            in_.shown.c_str ());
        return finish (kExitUnplayable, "failed");
      case Watch::End::Stalled:
        say ("playback made no progress for 20 s (nothing reached the "
             "player): giving up");
        return finish (kExitFailed, "failed");
    }
  }

  /* ---- GstPlay's signals (main thread) ---- */

  void on_error (const GError *play_err)
  {
    if (finished_)
      return;
    Report r = reports_.take (GST_MESSAGE_ERROR, play_err);
    const GError *err = r.err.get ();
    const bool played = counts_[0].payloads || counts_[1].payloads;
    /* Before anything played, an error of the input's own means that it
     * cannot be played. */
    const char *why = nullptr;
    if (!played && !any_played ()
        && (g_error_matches (
                err, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)
            || g_error_matches (
                err, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)))
      why = "it has no stream the player takes";
    for (const auto &row : unplayable_rows)
      if (!played && !why && g_error_matches (err, row.domain (), row.code))
        why = row.why;
    if (why) {
      g_autofree gchar *text = g_strdup_printf (why, err->message);
      say ("cannot play %s: %s", in_.shown.c_str (), text);
      return finish (kExitUnplayable, "failed");
    }
    /* Our elements by their own names, whatever the bins call them. */
    say ("error from %s: %s",
        r.type_name == "Gstqvds"   ? "qvds"
        : r.type_name == "Gstqads" ? "qads"
                                   : r.element.c_str (),
        err->message);
    if (!r.debug.empty () && !qovaes_report_is (err, nullptr))
      fprintf (stderr, "  (%s)\n", r.debug.c_str ());
    finish (kExitFailed, "failed");
  }

  void on_warning (const GError *play_err)
  {
    Report r = reports_.take (GST_MESSAGE_WARNING, play_err);
    const GError *err = r.err.get ();
    if (qovaes_report_is (err, QOVAES_REPORT_DECODE_ERROR)) {
      /* Shown at most once a second; the report has the count. */
      gint64 now = g_get_monotonic_time ();
      if (!finished_
          && (!bus_decode_errors_++
              || now - last_decode_note_us_ >= G_USEC_PER_SEC)) {
        last_decode_note_us_ = now;
        say ("the player reported a decoding error (%" G_GUINT64_FORMAT
             " so far); playing on",
            bus_decode_errors_);
      }
      return;
    }
    /* A stream that is left out has had its line; and the bins have no
     * volume control, which playsink mentions. */
    if (finished_
        || g_error_matches (
            err, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)
        || (g_error_matches (
                err, GST_STREAM_ERROR, GST_STREAM_ERROR_NOT_IMPLEMENTED)
            && r.element == "playsink"))
      return;
    note ("warning from %s: %s", r.element.c_str (), err->message);
  }

  void on_eos ()
  {
    if (finished_)
      return;
    if (!any_played ())
      return fail_no_stream ();
    at_eos_ = true;
    if (start_ < 0)
      find_start ();
    finish (kExitOk, "end of stream");
  }

  void connect_signals ()
  {
    auto on = [this] (const char *name, GCallback cb) {
      g_signal_connect (adapter_, name, cb, this);
    };
    on ("end-of-stream", G_CALLBACK (+[] (GstPlaySignalAdapter *,
                                          Player *self) { self->on_eos (); }));
    on ("error",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, GError *err, GstStructure *,
                         Player *self) { self->on_error (err); }));
    on ("warning",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, GError *err, GstStructure *,
                         Player *self) { self->on_warning (err); }));
    on ("state-changed", G_CALLBACK (+[] (GstPlaySignalAdapter *,
                                          GstPlayState state, Player *self) {
      if (state == GST_PLAY_STATE_PLAYING && !self->progress_start_us_)
        self->progress_start_us_ = g_get_monotonic_time ();
    }));
    on ("position-updated",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, guint64 pos, Player *self) {
          self->position_ = gint64 (pos);
          self->show_progress ();
        }));
    on ("duration-changed",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, guint64 dur, Player *self) {
          self->duration_ = dur;
        }));
    on ("media-info-updated",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, GstPlayMediaInfo *info,
                         Player *self) { self->on_media_info (info); }));
    on ("seek-done",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, guint64, Player *self) {
          for (int k = 0; k < 2; k++)
            if (self->stream_[k].starved)
              self->end_starved (k);
        }));
  }

  /* In place on a terminal; otherwise a line every 5 s. */
  void show_progress ()
  {
    if (!progress_start_us_ || finished_)
      return;
    std::string text = format_time (shown (position_)) + " / "
                       + (live_ ? "live" : format_time (duration_))
                       + (paused_ ? " (paused)" : "");
    gint64 now = g_get_monotonic_time ();
    std::lock_guard<std::mutex> lk (console_mu);
    if (console_quiet || (console_tty && text == last_progress_)
        || (!console_tty
            && now - std::max (last_progress_us_, progress_start_us_)
                   < 5 * G_USEC_PER_SEC))
      return;
    fprintf (stderr,
        console_tty ? "\rqovaes-play: %s \033[K" : "qovaes-play: %s\n",
        text.c_str ());
    progress_shown = console_tty;
    last_progress_ = text;
    last_progress_us_ = now;
  }

  void on_key (Key key)
  {
    if (finished_)
      return;
    gint64 pos = gint64 (gst_play_get_position (play_));
    switch (key) {
      case Key::Quit:
        quit_all_ = true;
        return finish (kExitOk, "stopped");
      case Key::Pause:
        paused_ = !paused_;
        note (paused_ ? "paused" : "playing");
        (paused_ ? gst_play_pause : gst_play_play) (play_);
        last_progress_.clear ();
        return show_progress ();
      case Key::Audio:
      case Key::Video:
        return next_track (key == Key::Audio ? 1 : 0);
      case Key::Forward:
      case Key::Back:
        if (!GST_CLOCK_TIME_IS_VALID (guint64 (pos)) || live_)
          return;
        pos = std::max<gint64> (std::max<gint64> (start_, 0),
            pos + (key == Key::Forward ? kSeekStep : -kSeekStep));
        if (GST_CLOCK_TIME_IS_VALID (duration_))
          pos = std::min (
              pos, std::max<gint64> (start_, 0) + gint64 (duration_));
        note ("seeking to %s", format_time (shown (pos)).c_str ());
        gst_play_seek (play_, GstClockTime (pos));
        return;
    }
  }

  void report ();

  const Options &opt_;
  const Input &in_;
  const bool keys_;
  Watch watch_;
  Reports reports_;

  GstPlay *play_ = nullptr;
  GstPlaySignalAdapter *adapter_ = nullptr;
  GstElement *pipeline_ = nullptr; /* playbin, a reference */
  GstElement *sinks_[2] = {};      /* video, audio: the pipeline holds them */
  GMainLoop *loop_ = g_main_loop_new (nullptr, FALSE);
  KeyReader key_reader_;

  /* Main thread only. */
  bool enabled_[2] = { true, true };  /* kinds the options play */
  bool played_[2] = { false, false }; /* a stream of that kind is played */
  Stream stream_[2];                  /* that stream */
  bool ts_live_ = false, live_ = false, listed_ = false, paused_ = false;
  bool finished_ = false, quit_all_ = false, at_eos_ = false;
  int exit_code_ = kExitOk;
  const char *end_reason_ = "stopped";
  Counts counts_[2];
  guint64 bus_decode_errors_ = 0;
  gint64 last_decode_note_us_ = 0;
  gint64 progress_start_us_ = 0, last_progress_us_ = 0, first_info_us_ = 0;
  std::string last_progress_;
  gint64 position_ = -1; /* stream time, as GstPlay gives it */
  gint64 start_ = -1;    /* where the stream starts; -1: not known yet */
  GstClockTime duration_ = GST_CLOCK_TIME_NONE;

  std::atomic<int> unknown_{ 0 }; /* streams playbin has nothing for */
  std::mutex ts_mu_;              /* ts_counts_, from the sink's thread */
  Counts ts_counts_;
};

void
Player::report ()
{
  if (console_quiet
      || !(any_played () || stream_[0].starved || stream_[1].starved))
    return;
  std::string where;
  if (position_ >= 0)
    where = " at " + format_time (shown (position_))
            + (live_ ? "" : " of " + format_time (gint64 (duration_)));
  if (at_eos_ && position_ >= 0 && GST_CLOCK_TIME_IS_VALID (duration_)
      && shown (position_) + GST_SECOND / 2 < gint64 (duration_))
    where += " (the streams end before the duration the file gives)";
  fprintf (stderr, "qovaes-play: %s%s\n", end_reason_, where.c_str ());
  for (int k = 0; k < 2; k++) {
    const Stream &s = stream_[k];
    if (s.number < 0 || !enabled_[k])
      continue;
    std::string label
        = opt_.ts_whole ? "MPEG transport stream, whole" : s.label;
    if (s.starved)
      label += ", left out";
    if (k && counts_[k].rate > 0)
      label += ", " + std::to_string (counts_[k].rate) + " Hz";
    label += " (stream " + std::to_string (s.number) + ", " + s.caps_name + ")";
    fprintf (stderr,
        "  %s: %s: %" G_GUINT64_FORMAT " payloads, %" G_GUINT64_FORMAT
        " bytes\n",
        kKind[k], label.c_str (), counts_[k].payloads, counts_[k].bytes);
    player_line (k == 0);
  }
  player_end (opt_, bus_decode_errors_);
}

int
Player::run ()
{
  player_mark ();
  if (!build ())
    return kExitFailed;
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
  gst_play_play (play_);
  g_main_loop_run (loop_);
  for (guint id : { ticker, keys })
    if (id)
      g_source_remove (id);

  read_counts ();
  if (at_eos_) {
    /* Where the streams really ended: a position at the end may be the
     * duration. */
    guint64 end = 0;
    for (const Counts &c : counts_)
      if (GST_CLOCK_TIME_IS_VALID (c.last_end))
        end = std::max (end, c.last_end);
    if (end)
      position_ = gint64 (end);
    player_drain ();
  } else if (GST_CLOCK_TIME_IS_VALID (gst_play_get_position (play_))) {
    position_ = gint64 (gst_play_get_position (play_));
  }
  /* GstPlay's thread takes playbin to NULL when the last reference goes.
   * Its messages not yet handed on hold references: they are dropped. */
  g_autoptr (GstBus) api_bus = gst_play_get_message_bus (play_);
  gst_bus_set_flushing (api_bus, TRUE);
  gst_object_unref (adapter_);
  adapter_ = nullptr;
  gst_object_unref (pipeline_);
  pipeline_ = nullptr;
  gst_object_unref (play_);
  play_ = nullptr;
  {
    std::lock_guard<std::mutex> lk (console_mu);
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
  console_quiet = opt.quiet;
  console_tty = isatty (STDERR_FILENO);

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

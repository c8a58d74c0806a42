/* qovaes-play: the sinks playbin plays into, and what they passed on to
 * the player: the sink bins' "stats", or with --ts-whole what qvds pushed
 * on to the fakesink of the tool's own bin.
 */
#ifndef QOVAES_PLAY_SINKS_H
#define QOVAES_PLAY_SINKS_H

#include <mutex>
#include <string>

#include <gst/base/base.h>

#include "play.h"
#include "play_playbin3.h"
#include "play_tracks.h"
#include "qovaesreport.h"

namespace qovaes_play {

struct TsBin
{
  GstBin parent;
};
struct TsBinClass
{
  GstBinClass parent_class;
};
G_DEFINE_TYPE (TsBin, ts_bin, GST_TYPE_BIN)

inline void
ts_bin_handle_message (GstBin *bin, GstMessage *msg)
{
  GError *err = nullptr;
  gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    gst_message_parse_error (msg, &err, &debug);
    if (qovaes_report_is (err, QOVAES_REPORT_DECODE_ERROR)) {
      GstMessage *warning
          = gst_message_new_warning (GST_MESSAGE_SRC (msg), err, debug);
      gst_message_unref (msg);
      msg = warning;
    }
    g_error_free (err);
    g_free (debug);
  }
  GST_BIN_CLASS (ts_bin_parent_class)->handle_message (bin, msg);
}

inline void
ts_bin_class_init (TsBinClass *klass)
{
  GST_BIN_CLASS (klass)->handle_message = ts_bin_handle_message;
}

inline void
ts_bin_init (TsBin *)
{
}

class Sinks
{
public:
  explicit Sinks (const Options &opt) : opt_ (opt) {}

  /* Makes the sinks and gives them to playbin; false when the --ts-whole
   * bin cannot be made. */
  bool make (GstElement *playbin, const std::string &uri, Tracks &tracks)
  {
    /* A live source (udp://): its own element says so. */
    GstElement *src = gst_element_make_from_uri (
        GST_URI_SRC, uri.c_str (), nullptr, nullptr);
    if (src) {
      gst_object_ref_sink (src);
      ts_live_ = opt_.ts_whole && GST_IS_BASE_SRC (src)
                 && gst_base_src_is_live (GST_BASE_SRC (src));
      gst_object_unref (src);
    }
    /* Then its caps go out before its first packet. */
    g_signal_connect (playbin, "source-setup",
        G_CALLBACK (+[] (GstElement *, GstElement *source, Sinks *self) {
          GObjectClass *klass = G_OBJECT_GET_CLASS (source);
          if (!self->ts_live_)
            return;
          if (g_object_class_find_property (klass, "caps")) {
            g_autoptr (GstCaps) caps = gst_caps_from_string (
                "video/mpegts,systemstream=true,packetsize=188");
            g_object_set (source, "caps", caps, NULL);
          }
          /* Joining a stream already running, the source is not read while
           * qvds waits its four seconds in the state change (the source goes
           * to PLAYING last): the socket holds them (as far as the kernel
           * lets it, net.core.rmem_max unless privileged). */
          if (g_object_class_find_property (klass, "buffer-size"))
            g_object_set (source, "buffer-size", 32 << 20, NULL);
        }),
        this);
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
      if (!(sinks[0] = make_ts_bin (d)))
        return false;
      g_autoptr (GstElement) out
          = gst_bin_get_by_name (GST_BIN (sinks[0]), "out");
      g_signal_connect (out, "handoff",
          G_CALLBACK (+[] (GstElement *, GstBuffer *b, GstPad *pad,
                           Sinks *self) { self->count_ts (b, pad); }),
          this);
      g_autoptr (GstElement) qvds
          = gst_bin_get_by_name (GST_BIN (sinks[0]), "qvds");
      set_rect (qvds);
      tracks.stream[0].number = 0;
      tracks.stream[0].caps_name = "video/mpegts";
      tracks.played[0] = true;
    } else {
      for (int k = 0; k < 2; k++) {
        sinks[k] = gst_element_factory_make (
            k ? "qovaesaudiosink" : "qovaesvideosink", nullptr);
        g_object_set (sinks[k], "sync", !opt_.no_sync, NULL);
      }
      set_rect (sinks[0]);
    }
    const bool video = !opt_.audio_only, audio = !opt_.video_only;
    tracks.enabled[0] = video;
    tracks.enabled[1] = audio && !opt_.ts_whole;
    g_object_set (playbin, "flags",
        (video ? kFlagVideo : 0) | (tracks.enabled[1] ? kFlagAudio : 0),
        "video-sink", sinks[0], NULL);
    if (sinks[1])
      g_object_set (playbin, "audio-sink", sinks[1], NULL);
    /* With GST_PLAY_USE_PLAYBIN3 GstPlay runs playbin3, whose decodebin3
     * would decode what the sinks take: its caps are widened (playbin has
     * no uridecodebin3 and is left as it is). */
    qovaes_widen_decoder_caps (playbin);
    sinks_[0] = sinks[0];
    sinks_[1] = sinks[1];
    return true;
  }

  /* The display window of --rect on qvds or the video bin. */
  void set_rect (GstElement *e)
  {
    if (opt_.rect_set)
      g_object_set (e, "rect_x", opt_.rect[0], "rect_y", opt_.rect[1],
          "rect_width", opt_.rect[2], "rect_height", opt_.rect[3], "rect_set",
          TRUE, NULL);
  }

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
  void read ()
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

  /* The --ts-whole bin: its elements in a row, in a bin that hands qvds's
   * decoding errors on as warnings, as the sink bins do (GstPlay ends the
   * run at the first ERROR).  They are its own children: a plain bin
   * between (gst_parse_bin_from_description) would fail its state change
   * on the ERROR before this one turns it into a warning. */
  static GstElement *make_ts_bin (const std::string &description)
  {
    GstElement *bin = GST_ELEMENT (
        gst_object_ref_sink (g_object_new (ts_bin_get_type (), nullptr)));
    GstElement *prev = nullptr;
    g_auto (GStrv) parts = g_strsplit (description.c_str (), " ! ", -1);
    for (gchar **part = parts; *part; part++) {
      GstElement *e = gst_parse_launch (*part, nullptr);
      if (!e) {
        gst_object_unref (bin);
        return nullptr;
      }
      gst_bin_add (GST_BIN (bin), e);
      if (prev)
        gst_element_link (prev, e);
      else {
        g_autoptr (GstPad) pad = gst_element_get_static_pad (e, "sink");
        gst_element_add_pad (bin, gst_ghost_pad_new ("sink", pad));
      }
      prev = e;
    }
    return bin;
  }

  /* The report's line for each stream played, and the player's. */
  void report (const Tracks &tracks)
  {
    for (int k = 0; k < 2; k++) {
      const Stream &s = tracks.stream[k];
      if (s.number < 0 || !tracks.enabled[k])
        continue;
      std::string label
          = opt_.ts_whole ? "MPEG transport stream, whole" : s.label;
      if (s.starved)
        label += ", left out";
      if (k && counts_[k].rate > 0)
        label += ", " + std::to_string (counts_[k].rate) + " Hz";
      label
          += " (stream " + std::to_string (s.number) + ", " + s.caps_name + ")";
      fprintf (stderr,
          "  %s: %s: %" G_GUINT64_FORMAT " payloads, %" G_GUINT64_FORMAT
          " bytes\n",
          kKind[k], label.c_str (), counts_[k].payloads, counts_[k].bytes);
      player_line (k == 0);
    }
  }

  Counts counts_[2]; /* video, audio; main thread */

private:
  /* playbin's flags: video and audio only (no subtitles, no software
   * volume, no conversion: the bins take the streams as they are). */
  static constexpr guint kFlagVideo = 1 << 0, kFlagAudio = 1 << 1;

  const Options &opt_;
  bool ts_live_ = false;      /* --ts-whole on a live source */
  GstElement *sinks_[2] = {}; /* video, audio: playbin holds them */
  std::mutex ts_mu_;          /* ts_counts_, from the fakesink's thread */
  Counts ts_counts_;
};

} // namespace qovaes_play

#endif /* QOVAES_PLAY_SINKS_H */

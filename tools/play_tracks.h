/* qovaes-play: the streams of a file as the tool chooses them.  playbin
 * plugs no decoder (the player decodes); GstPlay's first listing of the
 * streams says which are played; a and v go to the next track the player
 * takes; a played stream without data is left out and ended.  Main thread,
 * but for the streams playbin has nothing for (streaming threads).
 */
#ifndef QOVAES_PLAY_TRACKS_H
#define QOVAES_PLAY_TRACKS_H

#include <string.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gst/pbutils/pbutils.h>
#include <gst/play/play.h>
#include <gst/tag/tag.h>

#include "play.h"

namespace qovaes_play {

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

class Tracks
{
public:
  explicit Tracks (const Options &opt) : opt_ (opt) {}

  /* Set once GstPlay is made; the pipeline is playbin. */
  void attach (GstPlay *p, GstElement *pipe)
  {
    play = p;
    pipeline = pipe;
    g_signal_connect (
        pipeline, "deep-element-added", G_CALLBACK (on_element_added), this);
  }

  bool any_played () const { return played[0] || played[1]; }

  bool enabled[2] = { true, true };  /* kinds the options play */
  bool played[2] = { false, false }; /* a stream of that kind is played */
  Stream stream[2];                  /* that stream */
  std::atomic<int> unknown{ 0 };     /* streams playbin has nothing for */
  gint64 first_info_us_ = 0;         /* GstPlay's first listing */
  bool listed_ = false;

  /* Why the player does not take a stream of that kind (2: neither video
   * nor audio). */
  static const char *not_taken (int kind)
  {
    return kind == 2 ? "the player takes video and audio only"
           : kind    ? "the player takes no such audio"
                     : "the player takes no such video";
  }

  static void on_element_added (GstBin *, GstBin *, GstElement *e, gpointer p)
  {
    GstElementFactory *f = gst_element_get_factory (e);
    if (!f || strcmp (GST_OBJECT_NAME (f), "uridecodebin") != 0)
      return;
    /* A stream with no parser or bin that takes it (streaming thread). */
    g_signal_connect (e, "unknown-type",
        G_CALLBACK (+[] (GstElement *, GstPad *, GstCaps *caps, Tracks *self) {
          const char *name
              = gst_structure_get_name (gst_caps_get_structure (caps, 0));
          note ("leaving out stream %d (%s): %s", self->unknown++, name,
              not_taken (g_str_has_prefix (name, "video/")   ? 0
                         : g_str_has_prefix (name, "audio/") ? 1
                                                             : 2));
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

  /* The caps' name and the codec's description. */
  static void name_caps (Stream &d, GstCaps *caps)
  {
    d.caps_name
        = caps && !gst_caps_is_empty (caps) && !gst_caps_is_any (caps)
              ? gst_structure_get_name (gst_caps_get_structure (caps, 0))
              : "unknown caps";
    g_autofree gchar *label = caps && gst_caps_is_fixed (caps)
                                  ? gst_pb_utils_get_codec_description (caps)
                                  : nullptr;
    d.label = label ? label : d.caps_name;
  }

  static Stream describe (GstPlayStreamInfo *s, int number)
  {
    Stream d;
    d.number = number;
    name_caps (d, gst_play_stream_info_get_caps (s));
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
    if (kind == 2 || choose_raw (d))
      return not_taken (kind);
    if (!enabled[kind])
      return opt_.audio_only ? "--audio-only" : "--video-only";
    if (played[kind])
      return kind ? "only the first audio stream is played"
                  : "only the first video stream is played";
    return nullptr;
  }

  /* The first listing of the streams says which are played.  A stream
   * listed later is a new variant of an adaptive stream (HLS, DASH) or a
   * new program: it plays in place of the old one, with no line. */
  void on_media_info (GstPlayMediaInfo *info)
  {
    GList *list = gst_play_media_info_get_stream_list (info);
    if (listed_ || !list || opt_.ts_whole)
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
    int number = unknown, index[3] = { 0, 0, 0 };
    for (GList *l = list; l; l = l->next, number++) {
      GstPlayStreamInfo *s = GST_PLAY_STREAM_INFO (l->data);
      const int kind = kind_of (s);
      Stream d = describe (s, number);
      const char *why = choose (kind, d);
      if (!why && !played[kind]) {
        if (!stream[kind].starved)
          stream[kind] = d;
        played[kind] = true;
        /* playbin plays the first stream of each kind unless told. */
        if (index[kind] > 0)
          (kind ? gst_play_set_audio_track : gst_play_set_video_track) (
              play, index[kind]);
      }
      index[kind]++;
      lines.emplace_back (d, why);
    }
    for (auto &[d, why] : lines)
      if (why)
        note ("leaving out stream %d (%s%s): %s", d.number,
            d.caps_name.c_str (), language_note (d).c_str (), why);
    if (!played[0] && any_played () && !opt_.audio_only)
      note ("no video stream played: qvds, which initialises the player, is "
            "not in the pipeline, so the player drops the audio payloads");
  }

  /* A language names a stream where it tells it from the one played. */
  std::string language_note (const Stream &d) const
  {
    for (const Stream &p : stream)
      if (p.number >= 0 && p.caps_name.compare (0, 5, d.caps_name, 0, 5) == 0
          && !d.language.empty () && p.language != d.language)
        return ", " + d.language;
    return "";
  }

  /* a, v: the next track of that kind that the player takes. */
  void next_track (int kind)
  {
    g_autoptr (GstPlayMediaInfo) info = gst_play_get_media_info (play);
    if (!info || !enabled[kind] || opt_.ts_whole)
      return;
    GstPlayStreamInfo *now
        = kind ? GST_PLAY_STREAM_INFO (gst_play_get_current_audio_track (play))
               : GST_PLAY_STREAM_INFO (gst_play_get_current_video_track (play));
    const int current = now ? gst_play_stream_info_get_index (now) : -1;
    if (now)
      g_object_unref (now);
    std::vector<std::pair<GstPlayStreamInfo *, int> > takes;
    int number = unknown, at = -1;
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
    stream[kind] = describe (next, number_next);
    note ("playing %s stream %d (%s%s)", kKind[kind], number_next,
        stream[kind].caps_name.c_str (),
        stream[kind].language.empty ()
            ? ""
            : (", " + stream[kind].language).c_str ());
    int index = gst_play_stream_info_get_index (next);
    (kind ? gst_play_set_audio_track : gst_play_set_video_track) (play, index);
  }

  /* playbin's pad for the current stream of a kind (a reference). */
  GstPad *current_pad (int kind, int *index = nullptr)
  {
    gint current = -1;
    GstPad *pad = nullptr;
    /* playbin3 has no such pads to ask for: nothing then. */
    if (!g_object_class_find_property (
            G_OBJECT_GET_CLASS (pipeline), "current-video"))
      return nullptr;
    g_object_get (
        pipeline, kind ? "current-audio" : "current-video", &current, NULL);
    if (current >= 0)
      g_signal_emit_by_name (
          pipeline, kind ? "get-audio-pad" : "get-video-pad", current, &pad);
    if (index)
      *index = current;
    return pad;
  }

  /* A stream of that kind plays into its sink: its pad has caps, not raw
   * ones. */
  bool plays (int kind)
  {
    g_autoptr (GstPad) pad = enabled[kind] ? current_pad (kind) : nullptr;
    g_autoptr (GstCaps) caps = pad ? gst_pad_get_current_caps (pad) : nullptr;
    return caps
           && !g_str_has_suffix (
               gst_structure_get_name (gst_caps_get_structure (caps, 0)),
               "/x-raw");
  }

  /* A stream left out for want of data is ended with an EOS of ours, from a
   * GStreamer thread (its own thread may hold its pad for a while); again
   * after each seek. */
  void end_starved (int kind)
  {
    if (GstPad *pad = current_pad (kind))
      gst_element_call_async (
          pipeline,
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
    g_object_get (pipeline, "n-video", &videos, NULL);
    Stream &s = stream[kind];
    if (s.number < 0) {
      s.number = unknown + (kind ? videos : 0) + index;
      name_caps (s, caps);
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
  gint64 start_time ()
  {
    for (int k = 0; k < 2; k++) {
      g_autoptr (GstPad) pad = enabled[k] ? current_pad (k) : nullptr;
      g_autoptr (GstEvent) ev
          = pad ? gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0)
                : nullptr;
      const GstSegment *segment;
      if (ev) {
        gst_event_parse_segment (ev, &segment);
        if (segment->format == GST_FORMAT_TIME
            && GST_CLOCK_TIME_IS_VALID (segment->time))
          return gint64 (segment->time);
      }
    }
    return 0;
  }

private:
  const Options &opt_;
  GstPlay *play = nullptr;
  GstElement *pipeline = nullptr;
};

} // namespace qovaes_play

#endif /* QOVAES_PLAY_TRACKS_H */

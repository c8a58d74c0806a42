/* qovaes-play: the streams the player takes. */
#include "play_streams.h"

#include <cstring>

namespace qovaes_play {

namespace {

/* H.264 goes over as a byte stream in access units; AAC as ADTS.  MPEG-2
 * AAC (mpegversion 2) is AAC to the player as well, so both are labelled
 * mpegversion 4 ("audio/mpeg-es" with 1 or 2 would select MPEG audio). */
constexpr Recipe recipes[] = {
  { "video/x-h264", nullptr, 0, 0, Kind::Video, "H.264", nullptr, "h264parse",
      "video/x-h264,stream-format=byte-stream,alignment=au", "video/x-h264-es",
      false },
  { "video/mpeg", "mpegversion", 1, 1, Kind::Video, "MPEG-1 video", nullptr,
      "mpegvideoparse", nullptr, "video/mpeg-es,systemstream=false", false },
  { "video/mpeg", "mpegversion", 2, 2, Kind::Video, "MPEG-2 video", nullptr,
      "mpegvideoparse", nullptr, "video/mpeg-es,systemstream=false", false },
  { "video/mpeg", "mpegversion", 4, 4, Kind::Video, "MPEG-4 video", nullptr,
      "mpeg4videoparse", nullptr,
      "video/mpeg-es,mpegversion=4,systemstream=false", false },
  { "video/x-divx", "divxversion", 4, 5, Kind::Video, "MPEG-4 video (DivX)",
      nullptr, "mpeg4videoparse", nullptr,
      "video/mpeg-es,mpegversion=4,systemstream=false", false },
  { "video/x-xvid", nullptr, 0, 0, Kind::Video, "MPEG-4 video (Xvid)",
      "video/mpeg,mpegversion=4,systemstream=false", "mpeg4videoparse", nullptr,
      "video/mpeg-es,mpegversion=4,systemstream=false", false },
  { "video/x-h263", nullptr, 0, 0, Kind::Video, "H.263", nullptr, "h263parse",
      nullptr, "video/x-h263-es", false },
  { "audio/mpeg", "mpegversion", 1, 1, Kind::Audio, "MPEG audio", nullptr,
      "mpegaudioparse", nullptr, "audio/mpeg-es,mpegversion=1", true },
  { "audio/mpeg", "mpegversion", 2, 4, Kind::Audio, "AAC", nullptr, "aacparse",
      "audio/mpeg,stream-format=adts", "audio/mpeg-es,mpegversion=4", true },
};

} // namespace

// Goes by the first structure's name prefix alone and does not consult the recipes, so Video or
// Audio does not promise that find_recipe has a row: "video/mpegts" is Video here and gets null
// there.
Kind
kind_of (const GstCaps *caps)
{
  // Null is tested first because the other two checks need real caps; empty and ANY caps hold no
  // structure for index 0 below.
  if (!caps || gst_caps_is_empty (caps) || gst_caps_is_any (caps))
    return Kind::Other;
  const char *name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  if (g_str_has_prefix (name, "video/"))
    return Kind::Video;
  if (g_str_has_prefix (name, "audio/"))
    return Kind::Audio;
  return Kind::Other;
}

const char *
kind_name (Kind kind)
{
  switch (kind) {
    case Kind::Video:
      return "video";
    case Kind::Audio:
      return "audio";
    case Kind::Other:
      // With no default case, a compiler that checks enum switches can point out a Kind added
      // without a name.
      break;
  }
  return "stream";
}

// The first matching row wins. The result points into the static table, so it stays valid for the
// whole run and must not be freed.
const Recipe *
find_recipe (const GstCaps *caps)
{
  if (!caps || gst_caps_is_empty (caps) || gst_caps_is_any (caps))
    return nullptr;
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  const char *name = gst_structure_get_name (s);
  for (const Recipe &r : recipes) {
    if (std::strcmp (name, r.caps_name) != 0)
      continue;
    // The name alone can fit several rows, so the version decides. A field that is missing or not
    // a plain int rejects the row, and v is read only once it has been set. For example,
    // audio/mpeg with mpegversion 2 fails the 1 to 1 row and matches the 2 to 4 row, giving
    // aacparse.
    if (r.version_field) {
      int v;
      if (!gst_structure_get_int (s, r.version_field, &v) || v < r.version_min
          || v > r.version_max)
        continue;
    }
    return &r;
  }
  return nullptr;
}

} // namespace qovaes_play

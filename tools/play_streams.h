/* qovaes-play: which parsed streams the player takes, and how each is
 * brought to the caps that qvds and qads take.
 *
 * A branch is built from a Recipe:
 *   queue ! [capssetter rename] ! PARSER ! [capsfilter FILTER] !
 *     capssetter join=false caps=ES_CAPS[,clock-rate=RATE] ! qvds|qads
 * The queue gives the branch a streaming thread of its own.
 */
#ifndef QOVAES_PLAY_STREAMS_H
#define QOVAES_PLAY_STREAMS_H

#include <gst/gst.h>

namespace qovaes_play {

enum class Kind
{
  Video,
  Audio,
  Other
};

struct Recipe
{
  const char *caps_name;     /* the parsed stream's structure name */
  const char *version_field; /* an int field that must lie in [min, max],
                                or null */
  int version_min, version_max;
  Kind kind;
  const char *label;   /* what the report calls the codec */
  const char *rename;  /* caps a capssetter gives the stream before
                          the parser takes it, or null */
  const char *parser;  /* parser element */
  const char *filter;  /* caps after the parser, or null */
  const char *es_caps; /* what a capssetter (join=false) makes of the
                          parser's caps, keeping its fields */
  bool clock_rate;     /* add "clock-rate" from the stream's "rate" */
};

/* The stream's kind from its caps name ("video/...", "audio/..."). */
Kind kind_of (const GstCaps *caps);
const char *kind_name (Kind kind);

/* The recipe for caps, or null when the player takes no such stream. */
const Recipe *find_recipe (const GstCaps *caps);

/* The caps of a transport stream handed over whole. */
constexpr const char *kTsWholeCaps
    = "video/mpegts-es,packetsize=188,systemstream=true";

} // namespace qovaes_play

#endif /* QOVAES_PLAY_STREAMS_H */

/* playbin3 with the sink bins (qovaesvideosink, qovaesaudiosink).
 *
 * playbin3's decodebin3 decodes every stream whose caps are not in its
 * "caps" property, which playbin3 sets on its uridecodebin3 to raw video,
 * raw audio and subtitles when it is made: the compressed streams the bins
 * play would reach them decoded, and the bins leave raw streams out.  Only
 * the application can widen that property in time: the bins enter playbin3
 * only when playsink links them, after decodebin3 has chosen its decoders.
 */
#pragma once

#include <gst/gst.h>

/* Adds to the caps at which playbin3's decoding stops what its sinks take:
 * those of the video-sink and audio-sink set on it, and for a kind with no
 * sink set those of the qovaes bin of that kind when it is registered (the
 * device's default sinks, which autovideosink and autoaudiosink choose
 * there).  Call it after setting the sinks and before the first change to
 * PAUSED.  Returns FALSE, changing nothing, when playbin3 has no
 * uridecodebin3 (not a playbin3). */
gboolean qovaes_widen_decoder_caps (GstElement *playbin3);

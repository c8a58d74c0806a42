/* playbin3 with the sink bins (qovaesvideosink, qovaesaudiosink).
 *
 * playbin3's decodebin3 decodes every stream whose caps are not in its
 * "caps" property, which playbin3 sets on its uridecodebin3 to raw video,
 * raw audio and subtitles when it is made: the compressed streams the bins
 * play would reach them decoded, and the bins leave raw streams out.  Only
 * the application can widen that property in time: the bins enter playbin3
 * only when playsink links them, after decodebin3 has chosen its decoders.
 *
 * Call this after setting playbin3's video-sink and audio-sink (if any) and
 * before its first change to PAUSED:
 *
 *   GstElement *play = gst_element_factory_make ("playbin3", NULL);
 *   g_object_set (play, "video-sink", vsink, "audio-sink", asink, NULL);
 *   qovaes_widen_decoder_caps (play);
 *   gst_element_set_state (play, GST_STATE_PLAYING);
 */
#pragma once

#include <gst/gst.h>

/* Adds to the caps at which playbin3's decoding stops what its sinks take:
 * those of the video-sink and audio-sink set on it, and for a kind with no
 * sink set those of the qovaes bin of that kind when it is registered (the
 * device's default sinks, which autovideosink and autoaudiosink choose
 * there).  Returns FALSE, changing nothing, when playbin3 has no
 * uridecodebin3 (not a playbin3). */
gboolean qovaes_widen_decoder_caps (GstElement *playbin3);

/* qovaesbin
 *
 * The order of the player's set-up across the sink bins of one pipeline.
 *
 * The player forgets the audio codec at Initialize, which qvds calls on its
 * way to READY, and qvds's caps handling then waits for the audio codec,
 * asking once a second.  So in a pipeline with both bins, qads selects the
 * codec after qvds has initialised the player, and qvds gets its caps after
 * qads has selected the codec:
 * - a video bin is undecided from its way to PAUSED until it has made qvds
 *   (at its first caps), an audio bin until qads has taken its caps;
 *   either is decided once its stream ends before that, or it goes down;
 * - an audio bin holds its first caps while a video bin of the same
 *   pipeline is undecided, and a video bin holds the first caps out of its
 *   chain (on their way to qvds) while an audio bin is undecided;
 * - the audio bin's hold lasts at most as long as qvds would wait for the
 *   codec (without it the codec would be lost); the video bin's at most a
 *   second, one of qvds's own queries (if the sound never comes, qvds's
 *   wait follows); both end at a flush or a shutdown.
 *
 * The bins of one pipeline are those with the same top-level parent.  Each
 * call names the bin and whether it is a video bin (one that drives the
 * player); the calls are safe from any thread.
 */
#ifndef PLAYERORDER_H
#define PLAYERORDER_H

#include <gst/gst.h>

/* The top-level parent of object (object itself when it has none), with a
 * reference. */
GstObject *player_order_top_of (GstObject *object);

/* bin is undecided from now on, or no longer. */
void player_order_set_undecided (GstObject *bin, bool video, bool undecided);

/* stop: bin's waits end at once, now and until it is called again with
 * FALSE (a flush, a shutdown). */
void player_order_stop_waits (GstObject *bin, bool stop);

/* Streaming thread: holds while a bin of the other kind in the same
 * pipeline is undecided, at most as long as the bin's kind may wait. */
void player_order_wait (GstObject *bin, bool video);

/* bin goes away: it is forgotten. */
void player_order_forget (GstObject *bin);

#endif /* PLAYERORDER_H */

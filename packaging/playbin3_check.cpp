/* playbin3_check: plays one URI through playbin3 as an application that
 * uses qovaes_widen_decoder_caps (tools/play_playbin3.cpp) does, for the
 * installed-package test of scripts/package.sh.
 *
 *   playbin3_check URI named|default widen|plain
 *
 * named: video-sink qovaesvideosink and audio-sink qovaesaudiosink; default:
 * playbin3's own choice (the bins by rank on the device).  widen: the
 * decoder caps widened before PLAYING; plain: left as playbin3 makes them.
 * Exit status 0 at end of stream, 1 on an error message, 2 on bad
 * arguments, 3 after 120 s without either. */
#include <cstdio>
#include <cstring>

#include <gst/gst.h>

#include "play_playbin3.h"

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  if (argc != 4
      || (strcmp (argv[2], "named") != 0 && strcmp (argv[2], "default") != 0)
      || (strcmp (argv[3], "widen") != 0 && strcmp (argv[3], "plain") != 0)) {
    fprintf (stderr, "usage: %s URI named|default widen|plain\n", argv[0]);
    return 2;
  }
  GstElement *play = gst_element_factory_make ("playbin3", NULL);
  if (play == NULL) {
    fprintf (stderr, "no playbin3\n");
    return 2;
  }
  g_object_set (play, "uri", argv[1], NULL);
  if (strcmp (argv[2], "named") == 0) {
    GstElement *video = gst_element_factory_make ("qovaesvideosink", NULL);
    GstElement *audio = gst_element_factory_make ("qovaesaudiosink", NULL);
    if (video == NULL || audio == NULL) {
      fprintf (stderr, "no qovaesvideosink or qovaesaudiosink\n");
      return 2;
    }
    g_object_set (play, "video-sink", video, "audio-sink", audio, NULL);
  }
  if (strcmp (argv[3], "widen") == 0 && !qovaes_widen_decoder_caps (play)) {
    fprintf (stderr, "qovaes_widen_decoder_caps found no uridecodebin3\n");
    return 2;
  }
  GstBus *bus = gst_element_get_bus (play);
  gst_element_set_state (play, GST_STATE_PLAYING);
  int status = 3;
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 120 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (msg != NULL) {
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
      GError *error = NULL;
      gst_message_parse_error (msg, &error, NULL);
      fprintf (stderr, "ERROR: %s\n", error->message);
      g_error_free (error);
      status = 1;
    } else {
      printf ("end of stream\n");
      status = 0;
    }
    gst_message_unref (msg);
  }
  gst_element_set_state (play, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (play);
  return status;
}

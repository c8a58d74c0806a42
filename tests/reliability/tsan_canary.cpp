/* A race on purpose, for the ThreadSanitizer run: scripts/reliability.sh
 * runs this with the same options and suppressions as the test suite and
 * expects a report naming canary_probe.  It shows that those settings,
 * which ignore the libraries that are not instrumented, still see a race in
 * our own code between a GStreamer streaming thread and the application's
 * thread.  Not a test of the plugin; not registered with meson test. */
#include <gst/gst.h>

static int unguarded;

static GstPadProbeReturn
canary_probe (GstPad *, GstPadProbeInfo *, gpointer)
{
  unguarded++; /* the streaming thread */
  return GST_PAD_PROBE_OK;
}

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  GstElement *pipeline = gst_parse_launch ("fakesrc num-buffers=2000 ! "
                                           "fakesink name=sink sync=false",
      NULL);
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  GstPad *pad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, canary_probe, NULL, NULL);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  for (int i = 0; i < 2000; i++) {
    unguarded++; /* the application's thread */
    g_usleep (100);
  }
  GstBus *bus = gst_element_get_bus (pipeline);
  gst_message_unref (gst_bus_timed_pop_filtered (bus, GST_CLOCK_TIME_NONE,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (pad);
  gst_object_unref (sink);
  gst_object_unref (pipeline);
  return unguarded > 0 ? 0 : 1;
}

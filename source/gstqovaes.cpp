/* qovaes
 *
 * The plugin's descriptor: registers qads (audio) and qvds (video), the two
 * elements that hand elementary streams to the hardware player.
 */
#include <gst/gst.h>

#include "gstqovaesads.h"
#include "gstqovaesvds.h"

/* The descriptor's source module, package and origin. */
#define PACKAGE "kelto_qova"
#define GST_PACKAGE_NAME "Kelto GStreamer Plugin"
#define GST_PACKAGE_ORIGIN "http://"

static gboolean
plugin_init (GstPlugin *plugin)
{
  if (!gst_element_register (
          plugin, "qads", GST_RANK_PRIMARY, gst_qads_get_type ()))
    return FALSE;
  return gst_element_register (
      plugin, "qvds", GST_RANK_PRIMARY, gst_qvds_get_type ());
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, qovaes,
    "Kelto Qova ES", plugin_init, "0.0.0.0", "Proprietary", GST_PACKAGE_NAME,
    GST_PACKAGE_ORIGIN)

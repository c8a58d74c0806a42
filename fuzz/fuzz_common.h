/* qovaes fuzz targets: what the caps and chain targets share.
 *
 * Each input gets a fresh qvds or qads with active pads, optionally linked
 * to a peer of the target's own, and drives it through its pad functions
 * or straight through gst_qvds_set_caps / gst_qads_set_caps.  The host
 * player model is never initialised, so it takes every payload at once.
 * A GLib critical warning counts as a crash: it means the element handed
 * GStreamer something it must not.
 */
#ifndef QOVAES_FUZZ_COMMON_H
#define QOVAES_FUZZ_COMMON_H

#include <fuzzer/FuzzedDataProvider.h>

#include <gst/gst.h>

/* Once per process: GStreamer without system plugins, stdout (the
 * elements' console lines) to /dev/null, criticals fatal, and the audio
 * codec set in the model so that qvds's caps never wait for it. */
void fuzz_init (int *argc, char ***argv);

/* What the element's src pad is linked to. */
enum class Peer
{
  None,    /* unlinked */
  Accepts, /* takes any caps, buffers and events */
  Refuses  /* refuses every caps (accept-caps answers FALSE) */
};

struct FuzzElement
{
  FuzzElement (bool video, Peer peer);
  ~FuzzElement ();

  gboolean set_caps (GstCaps *caps);
  GstFlowReturn chain (GstBuffer *buffer);
  gboolean sink_event (GstEvent *event);
  gboolean src_event (GstEvent *event);
  gboolean src_query (GstQuery *query);

  bool video;
  GstElement *element = nullptr;
  GstPad *sinkpad = nullptr; /* the element's, no reference */
  GstPad *srcpad = nullptr;
  GstPad *peer = nullptr; /* ours, linked to srcpad, or null */
};

/* A GstBuffer of up to max_size bytes from the input, with time stamps and
 * flags from it too; sometimes in several memory blocks, sometimes with no
 * memory at all. */
GstBuffer *fuzz_buffer (FuzzedDataProvider &in, size_t max_size);

/* One structure name: one of the names the templates of both elements
 * list, a near miss of one, or any string. */
std::string fuzz_structure_name (FuzzedDataProvider &in);

/* Fixed caps of one structure with fuzz-chosen fields: integers, strings,
 * fractions, booleans, buffers (codec_data and format among the field
 * names, of any size), nested structures, arrays, and fields of the right
 * name with the wrong type. */
GstCaps *fuzz_caps (FuzzedDataProvider &in);

#endif /* QOVAES_FUZZ_COMMON_H */

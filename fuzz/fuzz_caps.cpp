/* libFuzzer target: the caps handling of qvds and qads.
 *
 * Each input makes a qvds or a qads, with its src pad unlinked, linked to a
 * peer that takes any caps, or linked to one that refuses them, and hands
 * it up to four caps straight through gst_qvds_set_caps or
 * gst_qads_set_caps: structures of any name, in and outside the templates,
 * with fields of any type (codec_data and format buffers of any size among
 * them), or caps parsed from text.  A buffer follows, so that the codec
 * data a caps call kept goes out in front of a payload.
 */
#include "fuzz_common.h"

extern "C" int
LLVMFuzzerInitialize (int *argc, char ***argv)
{
  fuzz_init (argc, argv);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  bool video = in.ConsumeBool ();
  Peer peer = (Peer) in.ConsumeIntegralInRange (0, 2);
  FuzzElement e (video, peer);

  unsigned calls = in.ConsumeIntegralInRange<unsigned> (1, 4);
  for (unsigned i = 0; i < calls && in.remaining_bytes () > 0; i++) {
    GstCaps *caps = fuzz_caps (in);
    if (caps == NULL)
      continue;
    e.set_caps (caps);
    gst_caps_unref (caps);
  }
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  e.sink_event (gst_event_new_segment (&segment));
  e.chain (fuzz_buffer (in, 4096));
  return 0;
}

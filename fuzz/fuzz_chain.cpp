/* libFuzzer target: the data path of qvds and qads.
 *
 * Each input makes a qvds or a qads, maybe negotiates it (caps of its own
 * kind, for video sometimes with codec data of any size), and then runs a
 * sequence of steps through the pads: buffers of any size, layout, time
 * stamps and flags through the chain function; segments with any values,
 * flushes, EOS and gaps through the sink event function; new caps; and
 * upstream events and queries on the src pad.
 */
#include "fuzz_common.h"

namespace {

const char *const video_caps[] = {
  "video/x-h264-es",
  "video/x-h263-es",
  "video/mpegts-es",
  "video/x-wmv-es",
  "video/x-divx-es",
};

GstCaps *
own_caps (FuzzedDataProvider &in, bool video)
{
  GstStructure *s;
  if (video) {
    const char *name = video_caps[in.ConsumeIntegralInRange<size_t> (
        0, G_N_ELEMENTS (video_caps) - 1)];
    s = gst_structure_new_empty (name);
    if (in.ConsumeBool ()) {
      size_t n = in.ConsumeIntegralInRange<size_t> (0, 1024);
      std::vector<guint8> bytes = in.ConsumeBytes<guint8> (n);
      GstBuffer *codec_data
          = bytes.empty ()
                ? gst_buffer_new_allocate (NULL, 0, NULL)
                : gst_buffer_new_memdup (bytes.data (), bytes.size ());
      gst_structure_set (s, "codec_data", GST_TYPE_BUFFER, codec_data, NULL);
      gst_buffer_unref (codec_data);
    }
  } else {
    s = gst_structure_new ("audio/mpeg-es", "mpegversion", G_TYPE_INT,
        in.ConsumeIntegralInRange (1, 4), "clock-rate", G_TYPE_INT,
        in.ConsumeIntegral<gint> (), NULL);
  }
  return gst_caps_new_full (s, NULL);
}

GstEvent *
fuzz_segment (FuzzedDataProvider &in)
{
  static const GstFormat formats[] = { GST_FORMAT_TIME, GST_FORMAT_BYTES,
    GST_FORMAT_DEFAULT, GST_FORMAT_BUFFERS, GST_FORMAT_PERCENT };
  GstSegment segment;
  gst_segment_init (&segment, formats[in.ConsumeIntegralInRange<size_t> (
                                  0, G_N_ELEMENTS (formats) - 1)]);
  /* GStreamer takes any rates but 0. */
  double rate = in.ConsumeFloatingPoint<double> ();
  double applied = in.ConsumeFloatingPoint<double> ();
  segment.rate = rate == 0.0 ? 1.0 : rate;
  segment.applied_rate = applied == 0.0 ? 1.0 : applied;
  segment.flags = (GstSegmentFlags) in.ConsumeIntegral<guint> ();
  segment.start = in.ConsumeIntegral<guint64> ();
  segment.stop = in.ConsumeIntegral<guint64> ();
  segment.time = in.ConsumeIntegral<guint64> ();
  segment.position = in.ConsumeIntegral<guint64> ();
  segment.base = in.ConsumeIntegral<guint64> ();
  segment.offset = in.ConsumeIntegral<guint64> ();
  segment.duration = in.ConsumeIntegral<guint64> ();
  return gst_event_new_segment (&segment);
}

} // namespace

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

  /* Caps first, or data before caps (and then no caps at all: caps after
   * the segment are upstream's mistake, which GStreamer warns about). */
  const bool negotiated = in.ConsumeIntegralInRange (0, 7) != 0;
  if (negotiated) {
    GstCaps *caps = own_caps (in, video);
    e.sink_event (gst_event_new_caps (caps));
    gst_caps_unref (caps);
  }
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  e.sink_event (gst_event_new_segment (&segment));

  for (unsigned step = 0; step < 64 && in.remaining_bytes () > 0; step++) {
    switch (in.ConsumeIntegralInRange (0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3:
        e.chain (fuzz_buffer (in, 8192));
        break;
      case 4:
        e.sink_event (fuzz_segment (in));
        break;
      case 5:
        e.sink_event (gst_event_new_flush_start ());
        e.sink_event (gst_event_new_flush_stop (in.ConsumeBool ()));
        /* A flush drops the segment: a new one before more data. */
        e.sink_event (gst_event_new_segment (&segment));
        break;
      case 6:
        e.sink_event (
            in.ConsumeBool ()
                ? gst_event_new_eos ()
                : gst_event_new_gap (in.ConsumeIntegral<guint64> () >> 1,
                    in.ConsumeBool () ? GST_CLOCK_TIME_NONE
                                      : in.ConsumeIntegral<guint32> ()));
        break;
      case 7: {
        if (!negotiated)
          break;
        GstCaps *caps = own_caps (in, video);
        e.sink_event (gst_event_new_caps (caps));
        gst_caps_unref (caps);
        break;
      }
      case 8: {
        GstQuery *query = in.ConsumeBool ()
                              ? gst_query_new_latency ()
                              : gst_query_new_position (GST_FORMAT_TIME);
        e.src_query (query);
        gst_query_unref (query);
        break;
      }
      default: {
        /* GStreamer takes a negative jitter only as far back as time 0. */
        gint64 diff = in.ConsumeIntegral<gint32> ();
        GstClockTime when
            = (GstClockTime) ABS (diff) + in.ConsumeIntegral<guint32> ();
        e.src_event (gst_event_new_qos (GST_QOS_TYPE_UNDERFLOW,
            in.ConsumeFloatingPointInRange<double> (0.0, 10.0), diff, when));
        break;
      }
    }
  }
  return 0;
}

/* qovaesbin
 *
 * What a sink bin's element passed on, that is what the player took, and
 * the player's reports: the data behind the bins' "stats" and
 * "max-errors", and where each report goes.  Plain data in the bin's
 * instance, under the bin's own lock (lock): the methods that do not take
 * it are called with it held.
 */
#ifndef SINKSTATS_H
#define SINKSTATS_H

#include <gst/gst.h>

/* The host model presents its first picture about 140 ms after Play and
 * keeps that lag; the hardware's is of the same order. */
#define QOVAES_DEFAULT_PRESENTATION_DELAY (200 * GST_MSECOND)

struct QovaesSinkStats
{
  GMutex *lock;    /* the bin's, set by its init */
  gint max_errors; /* consecutive decoding errors that are warnings */
  /* How long the player takes to present what it was given, and the time
   * of the latest buffer the fakesink got (none: no data since the segment
   * began). */
  GstClockTime presentation_delay;
  GstClockTime sink_end;
  GstSegment segment; /* of the element's src pad */
  guint64 payloads, bytes;
  GstClockTime last_end; /* stream time of the latest payload's end */
  gint64 first_payload_time;
  gint clock_rate;
  guint64 decode_errors;
  guint consecutive_errors;
  bool key_since_error; /* a key frame went on since the latest error */

  void reset ();
  /* A buffer and a downstream event on the element's src pad. */
  void passed_on (GstBuffer *buffer);
  void event (GstEvent *event);
  /* A decoding error of the player: true when it goes on as a warning. */
  bool decode_error_is_warning (gint max_errors);
  /* "qovaes-sink-stats", for the "stats" property. */
  GstStructure *structure () const;

  /* The properties "max-errors" (id first), "stats" (first + 1) and
   * "presentation-delay" (first + 2), and their values; set and get return
   * false for another id.  They take lock. */
  static void install_properties (GObjectClass *klass, guint first);
  bool set_property (guint id, guint first, const GValue *value);
  bool get_property (guint id, guint first, GValue *value);

  /* Holds the fakesink's EOS for the presentation delay (its sink pad);
   * takes lock. */
  void hold_eos (GstElement *fakesink);
  /* Counts what the element passes on (its src pad); takes lock. */
  void watch (GstElement *element);
  /* An ERROR from inside bin, before bin handles it (takes lock): the
   * message bin passes on as usual (msg, or a WARNING in its place), or
   * null when it went straight to the application's bus. */
  GstMessage *route (GstBin *bin, GstMessage *msg);
};

#endif /* SINKSTATS_H */

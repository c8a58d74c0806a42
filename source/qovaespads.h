/* qovaes
 * Pad handling that both elements share: the console trace banners, the
 * debug-log lines with fixed source lines, the event and query functions,
 * the nominal src caps, and the hand-over of one payload to the player.
 *
 * Each element describes itself with a QovaesPadInfo (its debug category,
 * source path, function names and line numbers) and a QovaesElementView
 * (its pads), and its own pad functions are one call into these.
 */
#ifndef QOVAESPADS_H
#define QOVAESPADS_H

#include <atomic>
#include <string>

#include <glib/gprintf.h>
#include <gst/gst.h>

#include "qovaplayer.h"

/* The console trace banner: source path, function name, source line. */
#define QOVAES_BANNER_FMT "\033[0;33m###### [%s - %s][%06d] ######\033[0m\n \n"

/* A debug-log line with a fixed source path, function and line, written
 * only when the category's threshold admits the level. */
#define QOVAES_LOG(cat, level, source, function, line, obj, ...)               \
  G_STMT_START                                                                 \
  {                                                                            \
    if (G_UNLIKELY ((level) <= gst_debug_category_get_threshold (cat)))        \
      gst_debug_log ((cat), (level), (source), (function), (line),             \
          (GObject *) (obj), __VA_ARGS__);                                     \
  }                                                                            \
  G_STMT_END

/* The trace banner with a text before its closing hashes. */
void qovaes_banner_with (const char *source, const char *function, int line,
    const std::string &text);

/* GObject's invalid-property warning, with a fixed location. */
void qovaes_warn_invalid_property (
    const char *location, GObject *object, guint prop_id, GParamSpec *pspec);

/* What tells one element's pad handling from the other's. */
struct QovaesPadInfo
{
  GstDebugCategory **category;
  const char *source;              /* source path in log lines and banners */
  const char *sink_event_function; /* function name of "Handling %s event" */
  int sink_event_line;
  const char *src_query_function; /* function name of "Handling %s query" */
  int src_query_line;
  gboolean (*set_caps) (GstPad *pad, GstCaps *caps);
};

/* The parts of an element record that the shared functions use; element is
 * null when a pad function was called without a parent. */
struct QovaesElementView
{
  GstElement *element;
  GstPad *sinkpad;
  GstPad *srcpad;
  /* Counts FLUSH_STARTs on the sink pad.  Written by the thread that starts
   * the flush, read by the streaming thread while it waits on the player. */
  std::atomic<guint> *flush_starts;
};

/* The sink pad's event function, as a flow result: GST_FLOW_OK when the
 * event was handled (pushed on, or the caps taken), GST_FLOW_FLUSHING when
 * the src pad is deactivated, an error otherwise. */
GstFlowReturn qovaes_sink_event (const QovaesPadInfo &info,
    const QovaesElementView &view, GstPad *pad, GstEvent *event);
gboolean qovaes_src_query (const QovaesPadInfo &info,
    const QovaesElementView &view, GstPad *pad, GstQuery *query);
gboolean qovaes_src_event (const QovaesElementView &view, GstEvent *event);

/* The player's 32-bit millisecond time stamp of a buffer time: nanoseconds
 * divided by 1,000,000, low 32 bits kept (an untimed buffer included). */
static inline guint32
qovaes_pts_ms (GstClockTime pts)
{
  return (guint32) (pts / G_GUINT64_CONSTANT (1000000));
}

/* The time a payload goes over with: the buffer's PTS, or its DTS when it has
 * no PTS (avidemux gives frames between key frames only a DTS). */
static inline GstClockTime
qovaes_buffer_time (GstBuffer *buffer)
{
  return GST_BUFFER_PTS_IS_VALID (buffer) ? GST_BUFFER_PTS (buffer)
                                          : GST_BUFFER_DTS (buffer);
}

/* Sleeps up to usec microseconds in short slices.  Returns FALSE as soon as
 * the sink pad flushes or is deactivated (or a FLUSH_START came since
 * flush_mark was taken), TRUE after the full sleep. */
gboolean qovaes_pause_unless_flushing (
    const QovaesElementView &view, guint flush_mark, gulong usec);

/* Maps a buffer for a payload record that carries `extra` bytes in front of
 * the buffer's own.  On failure (the buffer cannot be read, or the payload
 * does not fit the record's 32-bit size) posts an element error, releases
 * the buffer and returns GST_FLOW_ERROR; `noun` names the payload in the
 * message ("A video payload"). */
GstFlowReturn qovaes_map_payload (GstElement *element, GstBuffer *buffer,
    guint64 extra, const char *noun, GstMapInfo *map);

/* Offers the payload to the player until it is taken, once a second.
 * Returns GST_FLOW_OK once taken, GST_FLOW_FLUSHING when a flush or the
 * pad's deactivation ended the retries. */
GstFlowReturn qovaes_deliver_payload (
    const QovaesElementView &view, const QOVAESPLAYER_DATA_INFO *info);

/* A "format" "TILE" structure with one of the nominal raw names. */
GstStructure *qovaes_raw_structure_new (const char *name);

/* The nominal src caps: a copy of the first structure of caps with "format"
 * set to "TILE" and the name set to name.  The "ext" field comes later, with
 * qovaes_open_session. */
GstCaps *qovaes_nominal_caps_new (GstCaps *caps, const char *name);

/* Prints the "*** bitrate" line when the structure has an integer bitrate. */
void qovaes_print_bitrate (const GstStructure *s);

/* Opens the session and gives the src pad its nominal caps: the session
 * lines, "ext", fixation, gst_pad_set_caps, and the failure lines when the
 * src pad refuses them.  Takes ownership of srccaps.  Returns the result of
 * gst_pad_set_caps. */
gboolean qovaes_open_session (gboolean *session_open, GstPad *srcpad,
    GstCaps *srccaps, const char *function);

#endif /* QOVAESPADS_H */

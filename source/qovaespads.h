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
  /* The session flag and the caps that the caps function last accepted on
   * the sink pad: streaming thread only. */
  gboolean *session_open;
  GstCaps **accepted_caps;
};

/* The sink pad's event function, as a flow result: GST_FLOW_OK when the
 * event was handled (pushed on, or the caps taken), GST_FLOW_FLUSHING when
 * the src pad is deactivated, an error otherwise.  While the session is
 * open, caps equal to those last accepted are taken as done: GStreamer sends
 * a sticky caps event again when it was not stored (after a flush during the
 * caps function, for example), and such caps are no new stream. */
GstFlowReturn qovaes_sink_event (const QovaesPadInfo &info,
    const QovaesElementView &view, GstPad *pad, GstEvent *event);
gboolean qovaes_src_query (const QovaesPadInfo &info,
    const QovaesElementView &view, GstPad *pad, GstQuery *query);
gboolean qovaes_src_event (const QovaesElementView &view, GstEvent *event);

/* time / 1,000,000 with the low 32 bits kept, for every 64-bit time.  A
 * 64-bit CPU divides by the constant with one multiplication.  A 32-bit one
 * (the device's MIPS32) would call the C runtime's 64-bit division
 * (__udivdi3) for each buffer; there the quotient is taken as
 * (time >> 6) * M >> 72 with M = ceil (2^72 / 15625), from four 32 x 32-bit
 * products: exact for every value below 2^58, which time >> 6 is
 * (1,000,000 = 2^6 * 15625; 72 = 58 + 14 bits of 15625). */
static inline guint32
qovaes_ns_to_ms_by_products (guint64 time)
{
  const guint64 x = time >> 6;
  const guint32 m_hi = 0x0431bde8u, m_lo = 0x2d7b634eu;
  const guint32 x_hi = (guint32) (x >> 32), x_lo = (guint32) x;
  const guint64 ll = (guint64) x_lo * m_lo;
  const guint64 lh = (guint64) x_lo * m_hi;
  const guint64 hl = (guint64) x_hi * m_lo;
  const guint64 hh = (guint64) x_hi * m_hi;
  const guint64 mid = (ll >> 32) + (guint32) lh + (guint32) hl;
  const guint64 high = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  return (guint32) (high >> 8);
}

static inline guint32
qovaes_ns_to_ms (guint64 time)
{
#if defined(__SIZEOF_INT128__)
  return (guint32) (time / G_GUINT64_CONSTANT (1000000));
#else
  return qovaes_ns_to_ms_by_products (time);
#endif
}

/* The player's 32-bit millisecond time stamp of a buffer: its PTS, or its
 * DTS when it has no PTS (demuxers such as avidemux time frames between key
 * frames only by DTS), in nanoseconds divided by 1,000,000 with the low 32
 * bits kept.  A buffer with neither gives the quotient of
 * GST_CLOCK_TIME_NONE. */
static inline guint32
qovaes_buffer_time_ms (GstBuffer *buffer)
{
  GstClockTime time = GST_BUFFER_PTS_IS_VALID (buffer)
                          ? GST_BUFFER_PTS (buffer)
                          : GST_BUFFER_DTS (buffer);
  return qovaes_ns_to_ms (time);
}

/* Sleeps up to usec microseconds in short slices.  Returns FALSE as soon as
 * the sink pad flushes or is deactivated (or a FLUSH_START came since
 * flush_mark was taken), TRUE after the full sleep. */
gboolean qovaes_pause_unless_flushing (
    const QovaesElementView &view, guint flush_mark, gulong usec);

/* A payload's bytes, mapped for reading. */
struct QovaesPayloadMap
{
  GstMapInfo info;
  GstMemory *memory; /* the buffer's one memory, mapped on its own; NULL when
                        the buffer was mapped whole */
};

/* What qovaes_map_payload does when the buffer cannot be read (mapped
 * FALSE) or the payload does not fit the record's 32-bit size (mapped TRUE:
 * unmapped here): posts the element error, releases the buffer, returns
 * GST_FLOW_ERROR. */
GstFlowReturn qovaes_map_payload_failed (GstElement *element, GstBuffer *buffer,
    guint64 extra, const char *noun, QovaesPayloadMap *map, gboolean mapped);

/* A buffer of one memory, the usual case, has that memory mapped on its
 * own: mapping the whole buffer would take and drop a reference and go
 * through the buffer's bookkeeping for each payload.  Several memories are
 * joined by gst_buffer_map, since the player takes one block; so is a
 * memory that cannot be mapped as it is. */
static inline gboolean
qovaes_map_bytes (GstBuffer *buffer, QovaesPayloadMap *map)
{
  if (gst_buffer_n_memory (buffer) == 1) {
    GstMemory *memory = gst_buffer_peek_memory (buffer, 0);
    if (gst_memory_map (memory, &map->info, GST_MAP_READ)) {
      map->memory = memory;
      return TRUE;
    }
  }
  map->memory = NULL;
  return gst_buffer_map (buffer, &map->info, GST_MAP_READ);
}

/* Maps a buffer for a payload record that carries `extra` bytes in front of
 * the buffer's own.  On failure (the buffer cannot be read, or the payload
 * does not fit the record's 32-bit size) posts an element error, releases
 * the buffer and returns GST_FLOW_ERROR; `noun` names the payload in the
 * message ("A video payload").  Inline, as the chain functions' every
 * buffer goes through it; the failures are not. */
static inline GstFlowReturn
qovaes_map_payload (GstElement *element, GstBuffer *buffer, guint64 extra,
    const char *noun, QovaesPayloadMap *map)
{
  if (G_UNLIKELY (!qovaes_map_bytes (buffer, map)))
    return qovaes_map_payload_failed (element, buffer, extra, noun, map, FALSE);
  if (G_UNLIKELY ((guint64) map->info.size + extra > G_MAXUINT32))
    return qovaes_map_payload_failed (element, buffer, extra, noun, map, TRUE);
  return GST_FLOW_OK;
}

static inline void
qovaes_unmap_payload (GstBuffer *buffer, QovaesPayloadMap *map)
{
  if (map->memory != NULL)
    gst_memory_unmap (map->memory, &map->info);
  else
    gst_buffer_unmap (buffer, &map->info);
}

/* A payload goes to the player until it is taken, once a second.  The
 * chain functions make the first offer themselves (the FLUSH_START count,
 * then QOVAESPlayer_PushPayload), so that a payload taken at once costs no
 * element view and no call; after a refusal this offers it again once a
 * second until it is taken.  flush_mark is the FLUSH_START count taken
 * before the first offer.  Returns GST_FLOW_OK once taken, GST_FLOW_FLUSHING
 * when a flush or the pad's deactivation ended the retries. */
GstFlowReturn qovaes_offer_payload_again (const QovaesElementView &view,
    guint flush_mark, const QOVAESPLAYER_DATA_INFO *info);

/* Forgets the caps last accepted: once the pads have been deactivated, the
 * next stream's caps are negotiated again, whatever they are.  Only while no
 * streaming thread runs. */
void qovaes_forget_caps (const QovaesElementView &view);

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

/* qovaes-play: what the bus said.  GstPlay hands each ERROR and WARNING
 * on as an error of its own domain; the tap notes what the tool tells them
 * apart by, and the table says which errors mean an input it cannot play.
 */
#ifndef QOVAES_PLAY_REPORTS_H
#define QOVAES_PLAY_REPORTS_H

#include <string.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <gst/gst.h>

namespace qovaes_play {

/* GstPlay hands each ERROR and WARNING on as an error of its own domain,
 * its text made of the element's path and the message.  What the tool
 * tells them apart by (domain, code, the element) is noted here, on the
 * bus's sync handler, before GstPlay sees the message. */
struct Report
{
  GstMessageType type = GST_MESSAGE_ERROR;
  std::shared_ptr<GError> err;
  std::string debug, element, type_name;
};

class Reports
{
public:
  static GstBusSyncReply tap (GstBus *, GstMessage *msg, gpointer p)
  {
    Report r;
    r.type = GST_MESSAGE_TYPE (msg);
    GError *err = nullptr;
    gchar *debug = nullptr;
    if (r.type == GST_MESSAGE_ERROR)
      gst_message_parse_error (msg, &err, &debug);
    else if (r.type == GST_MESSAGE_WARNING)
      gst_message_parse_warning (msg, &err, &debug);
    else
      return GST_BUS_PASS;
    r.err.reset (err, g_error_free);
    r.debug = debug ? debug : "";
    g_free (debug);
    r.element = GST_MESSAGE_SRC_NAME (msg);
    r.type_name = G_OBJECT_TYPE_NAME (GST_MESSAGE_SRC (msg));
    Reports *self = static_cast<Reports *> (p);
    std::lock_guard<std::mutex> lk (self->mu_);
    self->noted_.push_back (r);
    return GST_BUS_PASS;
  }

  /* The report GstPlay handed on as play_err: the one whose message its
   * text holds, else the first of that type (GstPlay's own "Failed to
   * play" after an element's), else play_err itself. */
  Report take (GstMessageType type, const GError *play_err)
  {
    std::lock_guard<std::mutex> lk (mu_);
    auto found = noted_.end ();
    for (auto it = noted_.begin (); it != noted_.end (); ++it) {
      if (it->type != type)
        continue;
      if (found == noted_.end ())
        found = it;
      if (strstr (play_err->message,
              ("\n" + std::string (it->err->message)).c_str ())) {
        found = it;
        break;
      }
    }
    if (found != noted_.end ()) {
      Report r = *found;
      noted_.erase (noted_.begin (), found + 1);
      return r;
    }
    Report r;
    r.type = type;
    r.err.reset (g_error_copy (play_err), g_error_free);
    r.element = r.type_name = "GstPlay";
    return r;
  }

private:
  std::mutex mu_;
  std::deque<Report> noted_;
};

/* Errors that say the input is nothing the tool can play, and what the
 * line says of each ("%s": the error's message). */
inline const struct
{
  GQuark (*domain) ();
  int code;
  const char *why;
} unplayable_rows[] = {
  { gst_stream_error_quark, GST_STREAM_ERROR_TYPE_NOT_FOUND,
      "it is not a media file (GStreamer could not tell its type)" },
  { gst_stream_error_quark, GST_STREAM_ERROR_WRONG_TYPE,
      "it is not a media file (%s)" },
  { gst_stream_error_quark, GST_STREAM_ERROR_CODEC_NOT_FOUND, "%s" },
  { gst_stream_error_quark, GST_STREAM_ERROR_DEMUX, "%s" },
  { gst_stream_error_quark, GST_STREAM_ERROR_FORMAT, "%s" },
  { gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_FOUND, "%s" },
  { gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ, "%s" },
  { gst_resource_error_quark, GST_RESOURCE_ERROR_READ, "%s" },
  { gst_resource_error_quark, GST_RESOURCE_ERROR_NOT_AUTHORIZED, "%s" },
};

/* Why an error before anything played means that the input cannot be
 * played ("%s": the error's message), or null. */
inline const char *
unplayable_why (const GError *err, bool no_stream_played)
{
  if (no_stream_played
      && (g_error_matches (
              err, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)
          || g_error_matches (
              err, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)))
    return "it has no stream the player takes";
  for (const auto &row : unplayable_rows)
    if (g_error_matches (err, row.domain (), row.code))
      return row.why;
  return nullptr;
}

} // namespace qovaes_play

#endif /* QOVAES_PLAY_REPORTS_H */

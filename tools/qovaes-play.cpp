/* qovaes-play: plays media files, one after another, through qvds and qads
 * onto the player.  A front end over GStreamer's player library (GstPlay):
 * GstPlay runs playbin with the sink bins, which bring each stream to the
 * elements' caps and order the player's set-up, and owns the bus, the
 * state, position, duration, seeks and the streams' information.  The tool
 * chooses the streams (playbin plugs no decoder: the player decodes), reads
 * what the bins passed on from their "stats", and sees to it that a run
 * always ends (play_watch).  With --ts-whole the video sink is a bin of the
 * tool's own that hands the transport stream itself to qvds.
 * Threads: everything runs on the main thread, in GstPlay's signals, the
 * keys and a tick; the bus tap and the streams playbin has nothing for come
 * from GStreamer's threads, under their own locks.
 */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <glib-unix.h>
#include <gst/pbutils/pbutils.h>
#include <gst/play/play.h>

#include "play.h"
#include "play_reports.h"
#include "play_sinks.h"
#include "play_tracks.h"
#include "qovaesreport.h"

using namespace qovaes_play;

namespace {

constexpr gint64 kSeekStep = 10 * GST_SECOND;

class Player
{
public:
  Player (const Options &opt, const Input &in, bool keys)
      : opt_ (opt), in_ (in), keys_ (keys),
        watch_ (gint64 (opt.live_timeout * G_USEC_PER_SEC))
  {
  }

  ~Player ()
  {
    g_clear_object (&adapter_);
    gst_clear_object (&pipeline_);
    /* The last reference: GstPlay's thread takes playbin to NULL. */
    gst_clear_object (&play_);
    g_main_loop_unref (loop_);
  }

  bool quit_all () const { return quit_all_; }
  int run ();

private:
  void finish (int code, const char *reason)
  {
    if (finished_)
      return;
    finished_ = true;
    exit_code_ = code;
    end_reason_ = reason;
    g_main_loop_quit (loop_);
  }

  /* GstPlay and its sinks; an exit code when the file cannot be played. */
  int build ()
  {
    play_ = gst_play_new (nullptr);
    pipeline_ = gst_play_get_pipeline (play_);
    GstStructure *config = gst_play_get_config (play_);
    gst_play_config_set_position_update_interval (config, 250);
    gst_play_set_config (play_, config);
    /* playbin3 (GST_PLAY_USE_PLAYBIN3) takes a transport stream apart
     * before any sink sees it. */
    GstElementFactory *factory = gst_element_get_factory (pipeline_);
    if (opt_.ts_whole && factory
        && g_str_equal (GST_OBJECT_NAME (factory), "playbin3")) {
      say ("cannot play %s with --ts-whole: GstPlay runs playbin3 "
           "(GST_PLAY_USE_PLAYBIN3), which takes the stream apart",
          in_.shown.c_str ());
      return kExitUnplayable;
    }
    if (!sinks_.make (pipeline_, in_.uri, tracks_)) {
      say ("cannot play %s: the --ts-whole sink could not be made",
          in_.shown.c_str ());
      return kExitFailed;
    }
    g_autoptr (GstBus) bus = gst_element_get_bus (pipeline_);
    gst_bus_set_sync_handler (bus, Reports::tap, &reports_, nullptr);
    tracks_.attach (play_, pipeline_);
    adapter_ = gst_play_signal_adapter_new (play_);
    connect_signals ();
    gst_play_set_uri (play_, in_.uri.c_str ());
    return kExitOk;
  }

  /* Live: GstPlay says so, or a network stream without a duration. */
  void on_media_info (GstPlayMediaInfo *info)
  {
    live_ = gst_play_media_info_is_live (info)
            || (in_.path.empty () && !GST_CLOCK_TIME_IS_VALID (duration_)
                && !g_str_has_prefix (in_.uri.c_str (), "fd:"));
    if (!finished_)
      tracks_.on_media_info (info);
  }

  gint64 shown (gint64 t) const
  {
    return t < 0 ? t : std::max<gint64> (0, t - std::max<gint64> (start_, 0));
  }

  /* Every 250 ms. */
  void tick ()
  {
    if (int signum = stop_signal ()) {
      quit_all_ = true;
      return finish (signum == SIGINT ? kExitInterrupted : kExitTerminated,
          signum == SIGINT ? "interrupted" : "terminated");
    }
    sinks_.read ();
    if (start_ < 0
        && (sinks_.counts_[0].payloads || sinks_.counts_[1].payloads))
      start_ = tracks_.start_time ();
    const bool played[2] = { tracks_.plays (0), tracks_.plays (1) };
    const gint64 now = g_get_monotonic_time ();
    if (!tracks_.listed_ && tracks_.first_info_us_
        && now - tracks_.first_info_us_ > 2 * G_USEC_PER_SEC)
      if (GstPlayMediaInfo *info = gst_play_get_media_info (play_)) {
        on_media_info (info);
        g_object_unref (info);
      }
    int kind = watch_.starved (sinks_.counts_, played, paused_, now);
    if (kind >= 0)
      tracks_.leave_out_starved (kind);
    switch (watch_.check (sinks_.counts_, paused_, live_, now)) {
      case Watch::End::None:
        break;
      case Watch::End::LiveStopped:
        return finish (kExitOk, "the live stream stopped");
      case Watch::End::NothingCame:
        say ("cannot play %s: none of its streams brought data within 20 s",
            in_.shown.c_str ());
        return finish (kExitUnplayable, "failed");
      case Watch::End::Stalled:
        say ("playback made no progress for 20 s (nothing reached the "
             "player): giving up");
        return finish (kExitFailed, "failed");
    }
  }

  /* ---- GstPlay's signals (main thread) ---- */

  void on_error (const GError *play_err)
  {
    if (finished_)
      return;
    Report r = reports_.take (GST_MESSAGE_ERROR, play_err);
    const GError *err = r.err.get ();
    const bool played
        = sinks_.counts_[0].payloads || sinks_.counts_[1].payloads;
    /* Before anything played, an error of the input's own means that it
     * cannot be played. */
    const char *why
        = played ? nullptr : unplayable_why (err, !tracks_.any_played ());
    if (why) {
      g_autofree gchar *text = g_strdup_printf (why, err->message);
      say ("cannot play %s: %s", in_.shown.c_str (), text);
      return finish (kExitUnplayable, "failed");
    }
    /* Our elements by their own names, whatever the bins call them. */
    say ("error from %s: %s",
        r.type_name == QOVAES_REPORT_SOURCE_TYPE ? "qvds"
        : r.type_name == "Gstqads"               ? "qads"
                                                 : r.element.c_str (),
        err->message);
    if (!r.debug.empty () && !qovaes_report_is (err, nullptr))
      fprintf (stderr, "  (%s)\n", r.debug.c_str ());
    finish (kExitFailed, "failed");
  }

  void on_warning (const GError *play_err)
  {
    Report r = reports_.take (GST_MESSAGE_WARNING, play_err);
    const GError *err = r.err.get ();
    if (qovaes_report_is (err, QOVAES_REPORT_DECODE_ERROR)) {
      /* Shown at most once a second; the report has the count. */
      const gint64 now = g_get_monotonic_time ();
      const bool first = !bus_decode_errors_++;
      if (!torn_down_
          && (first || now - last_decode_note_us_ >= G_USEC_PER_SEC)) {
        last_decode_note_us_ = now;
        say ("the player reported a decoding error (%" G_GUINT64_FORMAT
             " so far); playing on",
            bus_decode_errors_);
      }
      return;
    }
    /* A stream that is left out has had its line; and the bins have no
     * volume control, which playsink mentions. */
    if (finished_
        || g_error_matches (
            err, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)
        || (g_error_matches (
                err, GST_STREAM_ERROR, GST_STREAM_ERROR_NOT_IMPLEMENTED)
            && r.element == "playsink"))
      return;
    note ("warning from %s: %s", r.element.c_str (), err->message);
  }

  void on_eos ()
  {
    if (finished_)
      return;
    if (!tracks_.any_played ()) {
      say ("cannot play %s: it has no stream the player takes",
          in_.shown.c_str ());
      return finish (kExitUnplayable, "failed");
    }
    at_eos_ = true;
    if (start_ < 0)
      start_ = tracks_.start_time ();
    finish (kExitOk, "end of stream");
  }

  void connect_signals ()
  {
    auto on = [this] (const char *name, GCallback cb) {
      g_signal_connect (adapter_, name, cb, this);
    };
    on ("end-of-stream", G_CALLBACK (+[] (GstPlaySignalAdapter *,
                                          Player *self) { self->on_eos (); }));
    on ("error",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, GError *err, GstStructure *,
                         Player *self) { self->on_error (err); }));
    on ("warning",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, GError *err, GstStructure *,
                         Player *self) { self->on_warning (err); }));
    on ("state-changed", G_CALLBACK (+[] (GstPlaySignalAdapter *,
                                          GstPlayState state, Player *self) {
      if (state == GST_PLAY_STATE_PLAYING && !self->progress_start_us_)
        self->progress_start_us_ = g_get_monotonic_time ();
    }));
    on ("position-updated",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, guint64 pos, Player *self) {
          self->position_ = gint64 (pos);
          self->show_progress ();
        }));
    on ("duration-changed",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, guint64 dur, Player *self) {
          self->duration_ = dur;
        }));
    on ("media-info-updated",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, GstPlayMediaInfo *info,
                         Player *self) { self->on_media_info (info); }));
    on ("seek-done",
        G_CALLBACK (+[] (GstPlaySignalAdapter *, guint64, Player *self) {
          for (int k = 0; k < 2; k++)
            if (self->tracks_.stream[k].starved)
              self->tracks_.end_starved (k);
        }));
  }

  /* In place on a terminal; otherwise a line every 5 s. */
  void show_progress ()
  {
    if (!progress_start_us_ || finished_)
      return;
    std::string text = format_time (shown (position_)) + " / "
                       + (live_ ? "live" : format_time (duration_))
                       + (paused_ ? " (paused)" : "");
    progress (text, force_progress_);
    force_progress_ = false;
  }

  void on_key (Key key)
  {
    if (finished_)
      return;
    gint64 pos = gint64 (gst_play_get_position (play_));
    switch (key) {
      case Key::Quit:
        quit_all_ = true;
        return finish (kExitOk, "stopped");
      case Key::Pause:
        paused_ = !paused_;
        note (paused_ ? "paused" : "playing");
        (paused_ ? gst_play_pause : gst_play_play) (play_);
        force_progress_ = true;
        return show_progress ();
      case Key::Audio:
      case Key::Video:
        return tracks_.next_track (key == Key::Audio ? 1 : 0);
      case Key::Forward:
      case Key::Back:
        if (!GST_CLOCK_TIME_IS_VALID (guint64 (pos)) || live_)
          return;
        pos = std::max<gint64> (std::max<gint64> (start_, 0),
            pos + (key == Key::Forward ? kSeekStep : -kSeekStep));
        if (GST_CLOCK_TIME_IS_VALID (duration_))
          pos = std::min (
              pos, std::max<gint64> (start_, 0) + gint64 (duration_));
        note ("seeking to %s", format_time (shown (pos)).c_str ());
        gst_play_seek (play_, GstClockTime (pos));
        return;
    }
  }

  void report ();

  const Options &opt_;
  const Input &in_;
  const bool keys_;
  Watch watch_;
  Reports reports_;

  GstPlay *play_ = nullptr;
  GstPlaySignalAdapter *adapter_ = nullptr;
  GstElement *pipeline_ = nullptr; /* playbin, a reference */
  GMainLoop *loop_ = g_main_loop_new (nullptr, FALSE);
  KeyReader key_reader_;

  /* Main thread only. */
  Tracks tracks_{ opt_ };
  Sinks sinks_{ opt_ };
  bool live_ = false, paused_ = false;
  bool finished_ = false, quit_all_ = false, at_eos_ = false;
  bool torn_down_ = false; /* GstPlay is being released */
  int exit_code_ = kExitOk;
  const char *end_reason_ = "stopped";
  guint64 bus_decode_errors_ = 0;
  gint64 last_decode_note_us_ = 0;
  gint64 progress_start_us_ = 0;
  bool force_progress_ = false; /* the next line even if unchanged */
  gint64 position_ = -1;        /* stream time, as GstPlay gives it */
  gint64 start_ = -1;           /* where the stream starts; -1: not known yet */
  GstClockTime duration_ = GST_CLOCK_TIME_NONE;
};

void
Player::report ()
{
  if (console_quiet
      || !(tracks_.any_played () || tracks_.stream[0].starved
           || tracks_.stream[1].starved))
    return;
  std::string where;
  if (position_ >= 0)
    where = " at " + format_time (shown (position_))
            + (live_ ? "" : " of " + format_time (gint64 (duration_)));
  if (at_eos_ && position_ >= 0 && GST_CLOCK_TIME_IS_VALID (duration_)
      && shown (position_) + GST_SECOND / 2 < gint64 (duration_))
    where += " (the streams end before the duration the file gives)";
  fprintf (stderr, "qovaes-play: %s%s\n", end_reason_, where.c_str ());
  sinks_.report (tracks_);
  player_end (opt_, bus_decode_errors_);
}

int
Player::run ()
{
  player_mark ();
  if (int code = build ())
    return code;
  guint ticker = g_timeout_add (
      250,
      [] (gpointer p) -> gboolean {
        static_cast<Player *> (p)->tick ();
        return G_SOURCE_CONTINUE;
      },
      this);
  guint keys
      = !keys_ ? 0
               : g_unix_fd_add (
                   STDIN_FILENO, GIOCondition (G_IO_IN | G_IO_HUP | G_IO_ERR),
                   [] (gint fd, GIOCondition, gpointer p) -> gboolean {
                     Player *self = static_cast<Player *> (p);
                     char bytes[16];
                     ssize_t n = read (fd, bytes, sizeof bytes);
                     Key key;
                     for (ssize_t i = 0; i < n; i++)
                       if (self->key_reader_.feed (bytes[i], key))
                         self->on_key (key);
                     return n > 0;
                   },
                   this);
  gst_play_play (play_);
  g_main_loop_run (loop_);
  for (guint id : { ticker, keys })
    if (id)
      g_source_remove (id);

  sinks_.read ();
  if (at_eos_) {
    /* Where the streams really ended: a position at the end may be the
     * duration. */
    guint64 end = 0;
    for (const Counts &c : sinks_.counts_)
      if (GST_CLOCK_TIME_IS_VALID (c.last_end))
        end = std::max (end, c.last_end);
    if (end)
      position_ = gint64 (end);
    player_drain ();
    /* The player reports decoding errors while it plays out what it holds:
     * those GstPlay has on its way still count. */
    for (gint64 until = g_get_monotonic_time () + G_USEC_PER_SEC / 4;
         g_get_monotonic_time () < until; g_usleep (10000))
      while (g_main_context_iteration (nullptr, FALSE))
        ;
  } else if (GST_CLOCK_TIME_IS_VALID (gst_play_get_position (play_))) {
    position_ = gint64 (gst_play_get_position (play_));
  }
  /* GstPlay's thread takes playbin to NULL when the last reference goes.
   * Its messages not yet handed on hold references: they are dropped. */
  torn_down_ = true;
  g_autoptr (GstBus) api_bus = gst_play_get_message_bus (play_);
  gst_bus_set_flushing (api_bus, TRUE);
  g_clear_object (&adapter_);
  gst_clear_object (&pipeline_);
  gst_clear_object (&play_);
  {
    std::lock_guard<std::mutex> lk (console_mu);
    end_progress_line ();
  }
  report ();
  return exit_code_;
}

} // namespace

int
main (int argc, char **argv)
{
  Options opt;
  std::string error;
  switch (parse_options (argc, argv, opt, error)) {
    case ParseResult::Help:
      fputs (usage (), stdout);
      return kExitOk;
    case ParseResult::Error:
      say ("%s", error.c_str ());
      return kExitUnplayable;
    case ParseResult::Run:
      break;
  }
  if (!check_player_options (opt, error)) {
    say ("%s", error.c_str ());
    return kExitUnplayable;
  }
  console_quiet = opt.quiet;
  console_tty = isatty (STDERR_FILENO);

  gst_init (nullptr, nullptr);
  gst_pb_utils_init ();
  if (!load_plugins (error)) {
    say ("%s", error.c_str ());
    return kExitFailed;
  }
  apply_player_settings (opt);
  catch_stop_signals ();
  const bool keys = KeyReader::start ();

  /* With several files: the code of the first that did not end well. */
  int code = kExitOk;
  const size_t n = opt.inputs.size ();
  for (size_t i = 0; i < n && !stop_signal (); i++) {
    if (n > 1)
      note ("playing %s (%zu of %zu)", opt.inputs[i].c_str (), i + 1, n);
    Input in;
    int result;
    bool quit = false;
    if (!resolve_input (opt.inputs[i], in, error)
        || (opt.ts_whole && !check_transport_stream (in, error))) {
      say ("%s", error.c_str ());
      result = kExitUnplayable;
    } else {
      Player player (opt, in, keys);
      result = player.run ();
      quit = player.quit_all ();
    }
    if (code == kExitOk)
      code = result;
    if (quit)
      break;
  }
  if (int signum = stop_signal ())
    code = signum == SIGINT ? kExitInterrupted : kExitTerminated;
  KeyReader::stop ();
  fflush (stdout);
  return code;
}

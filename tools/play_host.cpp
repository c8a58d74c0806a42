/* qovaes-play with the host player model: its outputs and faults set from
 * the options, its drain at the end of the stream, and its counters in the
 * report.  Built only with -Dplayer=host. */
#include <stdio.h>

#include "play.h"
#include "qovasim.h"

namespace qovaes_play {

namespace {
/* The model counts over the whole run; the report shows this file. */
qovasim::StreamCounters start_counts[2];
unsigned start_snapshots = 0;
guint64 player_errors = 0;

void
print_counters (uint32_t kind, const char *what, const char *shown)
{
  qovasim::StreamCounters c = qovasim::counters (kind);
  const qovasim::StreamCounters &b = start_counts[kind];
  player_errors += c.decode_errors - b.decode_errors;
  fprintf (stderr,
      "    %s: %" G_GUINT64_FORMAT " payloads, %" G_GUINT64_FORMAT
      " bytes, %" G_GUINT64_FORMAT " frames decoded, %" G_GUINT64_FORMAT
      " %s, %" G_GUINT64_FORMAT " decode errors, %" G_GUINT64_FORMAT
      " refusals",
      what, c.payloads - b.payloads, c.bytes - b.bytes,
      c.frames_decoded - b.frames_decoded,
      c.frames_presented - b.frames_presented, shown,
      c.decode_errors - b.decode_errors, c.refusals - b.refusals);
  if (c.discarded > b.discarded)
    fprintf (stderr,
        ", %" G_GUINT64_FORMAT " discarded (player not initialised)",
        c.discarded - b.discarded);
  fputc ('\n', stderr);
}
} // namespace

bool
check_player_options (const Options &opt, std::string &error)
{
  if (opt.window && !opt.screen_dir.empty ())
    error = "--window and --screen cannot be used together: both set the "
            "player's screen";
  return error.empty ();
}

/* The model reads its QOVASIM_* settings when the library is loaded, which
 * is before main; after setting them, reset (true) has it read them again.
 * --no-sync frees the model's clock too, and --window turns the sound on,
 * unless the environment says how. */
void
apply_player_settings (const Options &opt)
{
  bool changed = false;
  auto set = [&changed] (const char *name, const std::string &value,
                 bool unless_set = false) {
    const char *now = g_getenv (name);
    if (unless_set && now && *now)
      return;
    g_setenv (name, value.c_str (), TRUE);
    changed = true;
  };
  if (!opt.screen_dir.empty ())
    set ("QOVASIM_SCREEN", opt.screen_dir);
  if (!opt.dump_dir.empty ())
    set ("QOVASIM_DUMP", opt.dump_dir);
  if (!opt.report_file.empty ())
    set ("QOVASIM_REPORT", opt.report_file);
  if (opt.no_sync)
    set ("QOVASIM_CLOCK", "free", true);
  if (opt.window)
    set ("QOVASIM_SCREEN", "window");
  if (opt.sound)
    set ("QOVASIM_AUDIO", "device");
  else if (opt.window)
    set ("QOVASIM_AUDIO", "device", true);
  if (changed)
    qovasim::reset (true);
}

void
player_mark ()
{
  for (uint32_t kind : { QOVAESPLAYER_STREAM_AUDIO, QOVAESPLAYER_STREAM_VIDEO })
    start_counts[kind] = qovasim::counters (kind);
  start_snapshots = qovasim::status ().snapshots;
  player_errors = 0;
}

/* What the model holds is decoded and shown before it is stopped, so that
 * the report counts every frame (unless it never played). */
void
player_drain ()
{
  constexpr unsigned kDrainMs = 15000;
  if (qovasim::status ().playing
      && (!qovasim::drain_decoders (kDrainMs)
          || !qovasim::wait_drained (kDrainMs)))
    note ("the player still held payloads when it was stopped");
}

void
player_line (bool video)
{
  print_counters (video ? QOVAESPLAYER_STREAM_VIDEO : QOVAESPLAYER_STREAM_AUDIO,
      "player", video ? "presented" : "played");
}

/* The player counts every failure; it tells the application of a few a
 * second at most, and of none once asked to stop. */
void
player_end (const Options &opt, guint64 bus_decode_errors)
{
  /* A whole transport stream went to the video element; the model decodes
   * the sound it carries as well. */
  if (opt.ts_whole)
    print_counters (
        QOVAESPLAYER_STREAM_AUDIO, "player, sound in the stream", "played");
  fprintf (stderr,
      "  decoding errors: %" G_GUINT64_FORMAT
      " counted by the player, %" G_GUINT64_FORMAT
      " of them reported on the bus\n",
      player_errors, bus_decode_errors);
  if (!opt.screen_dir.empty ())
    fprintf (stderr, "  screen snapshots: %u in %s\n",
        qovasim::status ().snapshots - start_snapshots,
        opt.screen_dir.c_str ());
}

} // namespace qovaes_play

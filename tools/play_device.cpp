/* qovaes-play with the device's player library: the options that set the
 * host model's outputs are refused, and the report has the bus's count of
 * decoding errors only.  Built only with -Dplayer=system. */
#include <stdio.h>

#include "play.h"

namespace qovaes_play {

bool
check_player_options (const Options &opt, std::string &error)
{
  const char *needs = !opt.screen_dir.empty ()    ? "--screen"
                      : !opt.dump_dir.empty ()    ? "--dump"
                      : !opt.report_file.empty () ? "--report"
                      : opt.window                ? "--window"
                      : opt.sound                 ? "--sound"
                                                  : nullptr;
  if (needs)
    error = std::string (needs)
            + " works with the host player model only; this qovaes-play is "
              "built for the device's player";
  return !needs;
}

void
apply_player_settings (const Options &)
{
}
void
player_mark ()
{
}
void
player_drain ()
{
}
void
player_line (bool)
{
}

void
player_end (const Options &, guint64 bus_decode_errors)
{
  fprintf (stderr,
      "  decoding errors reported on the bus: %" G_GUINT64_FORMAT "\n",
      bus_decode_errors);
}

} // namespace qovaes_play

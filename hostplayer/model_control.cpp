/* qovaes host player model: the control functions of qovasim.h and the
 * report, routed to the model's parts (model.h). */
#include "model.h"

namespace qovasim {
namespace detail {

void
Model::reset (bool from_env)
{
  Settings s = from_env ? settings_from_env () : Settings ();
  std::unique_lock<std::mutex> lk (mu_);
  finalize_locked (lk);
  journal_.clear ();
  for (StreamUnit *u : units_)
    u->forget ();
  session_.forget ();
  clock_.forget ();
  report_pending_ = false;
  /* Start every output afresh, even under the same names. */
  journal_file_unopened_ = true;
  settings_.dump_dir.clear ();
  dump_.open_dir ("");
  lk.unlock ();
  wav_.open (s.wav_file);
  screen_.configure (s.screen_width, s.screen_height, s.screen_dir);
  lk.lock ();
  settings_.wav_file = s.wav_file;
  settings_.screen_dir = s.screen_dir;
  settings_.screen_width = s.screen_width;
  settings_.screen_height = s.screen_height;
  apply_settings_locked (s);
  report_pending_ = from_env && !settings_.report_file.empty ();
}

Settings
Model::settings ()
{
  std::lock_guard<std::mutex> lk (mu_);
  return settings_;
}

void
Model::set_settings (const Settings &s)
{
  std::lock_guard<std::mutex> lk (mu_);
  apply_settings_locked (s);
}

StreamCounters
Model::counters (uint32_t kind)
{
  if (kind > QOVAESPLAYER_STREAM_VIDEO)
    return StreamCounters ();
  return units_[kind]->counters ();
}

Status
Model::status ()
{
  Status s = session_.status ();
  s.playing = clock_.playing ();
  s.clock_ms = clock_.now_ms ();
  s.clock_awaiting_picture = clock_.awaiting_picture ();
  s.clock_starts = clock_.starts ();
  s.snapshots = screen_.snapshots ();
  return s;
}

bool
Model::notify (int32_t type, void *data)
{
  return session_.notify (type, data);
}

bool
Model::wait_notifications (unsigned timeout_ms)
{
  return session_.wait_notifications (timeout_ms);
}

bool
Model::wait_drained (unsigned timeout_ms)
{
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  /* A transport stream's video unit fills the audio unit's lookahead:
   * both idle at one look is the end. */
  for (;;) {
    for (StreamUnit *u : units_)
      if (!u->wait_idle (deadline))
        return false;
    if (audio_.idle () && video_.idle ())
      return true;
  }
}

bool
Model::drain_decoders (unsigned timeout_ms)
{
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  for (StreamUnit *u : units_)
    u->request_drain ();
  for (StreamUnit *u : units_)
    if (!u->wait_drain_done (deadline))
      return false;
  return true;
}

std::string
Model::report_json ()
{
  return detail::report_json (video_.counters (), audio_.counters (),
      clock_.starts (), screen_.snapshots ());
}

} // namespace detail
} // namespace qovasim

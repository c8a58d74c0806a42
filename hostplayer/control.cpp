/* qovaes host player model: the control interface of qovasim.h. */
#include "model.h"

#include <cstdlib>

using qovasim::detail::Model;

namespace {

/* Reads the environment when the library is loaded, so that a bad value
 * is reported at once rather than at the first call. */
struct LoadSettings
{
  LoadSettings ()
  {
    Model::get ();
    std::atexit ([] { Model::get ().at_exit (); });
  }
} load_settings;

} // namespace

namespace qovasim {

void
reset (bool from_env)
{
  Model::get ().reset (from_env);
}

Settings
settings ()
{
  return Model::get ().settings ();
}

void
set_settings (const Settings &s)
{
  Model::get ().set_settings (s);
}

std::vector<std::string>
journal ()
{
  return Model::get ().journal ();
}

void
clear_journal ()
{
  Model::get ().clear_journal ();
}

StreamCounters
counters (uint32_t kind)
{
  return Model::get ().counters (kind);
}

Status
status ()
{
  return Model::get ().status ();
}

bool
notify (int32_t type, void *data)
{
  return Model::get ().notify (type, data);
}

bool
wait_notifications (unsigned timeout_ms)
{
  return Model::get ().wait_notifications (timeout_ms);
}

bool
wait_drained (unsigned timeout_ms)
{
  return Model::get ().wait_drained (timeout_ms);
}

bool
drain_decoders (unsigned timeout_ms)
{
  return Model::get ().drain_decoders (timeout_ms);
}

std::vector<uint8_t>
screen (unsigned &width, unsigned &height)
{
  return Model::get ().screen (width, height);
}

std::string
report_json ()
{
  return Model::get ().report_json ();
}

} // namespace qovasim

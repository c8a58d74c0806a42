/* qovaes host player model: the model as a whole.
 *
 * One Model object stands for the device's player.  It holds the parts
 * (parts.h lists them) and routes each entry point of the library
 * (player.cpp) and each control function (control.cpp) to them.
 *
 * Threads: the plugin's threads call the entry points (the state thread,
 * the two streaming threads, the application thread for the display
 * rectangle), the tests and tools the control functions.  mu_ serialises
 * the lifecycle calls and the settings; PushPayload goes to its stream
 * unit without it, so that a streaming thread never waits for a lifecycle
 * call.  Every part has its own lock.
 */
#ifndef QOVASIM_MODEL_H
#define QOVASIM_MODEL_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "journal.h"
#include "output.h"
#include "parts.h"
#include "qovasim.h"
#include "session.h"
#include "stream.h"

namespace qovasim {
namespace detail {

/* Reads the QOVASIM_* variables.  A value that cannot be read is reported
 * with one line on stderr and the default kept. */
Settings settings_from_env ();

class Model
{
public:
  static Model &get ();

  /* Entry points of the player library, one for one. */
  int32_t system_initialize ();
  int32_t initialize ();
  int32_t register_io_callback (const QOVAPLAYER_IO_CALLBACK_CTX *ctx);
  int32_t play ();
  int32_t pause ();
  int32_t stop ();
  int32_t set_video_mute (int32_t mute);
  int32_t finalize ();
  int32_t set_display_rectangle (
      uint32_t x, uint32_t y, uint32_t w, uint32_t h);
  int32_t set_video_codec (int32_t codec);
  int32_t set_audio_codec (int32_t codec);
  int32_t set_audio_sample_rate (int32_t rate);
  int32_t get_is_set_audio_codec ();
  int32_t create_media_item ();
  int32_t push_payload (const QOVAESPLAYER_DATA_INFO *info);

  /* Control functions (qovasim.h). */
  void reset (bool from_env);
  Settings settings ();
  void set_settings (const Settings &s);
  std::vector<std::string> journal () { return journal_.lines (); }
  void clear_journal () { journal_.clear (); }
  StreamCounters counters (uint32_t kind);
  Status status ();
  bool notify (int32_t type, void *data);
  bool wait_notifications (unsigned timeout_ms);
  bool wait_drained (unsigned timeout_ms);
  bool drain_decoders (unsigned timeout_ms);
  std::vector<uint8_t> screen (unsigned &width, unsigned &height)
  {
    return screen_.canvas (width, height);
  }
  std::string report_json ();
  /* At process exit: the report and the WAV header, if Finalize did not
   * write them. */
  void at_exit ();

private:
  Model ();

  void apply_settings_locked (const Settings &s);
  void finalize_locked (std::unique_lock<std::mutex> &lk);
  void write_outputs ();
  void wake_units ();

  /* The outputs: each has its own lock and takes no other. */
  Journal journal_;
  Dump dump_;
  Screen screen_;
  Wav wav_;
  Faults faults_;
  PlayClock clock_;
  Session session_{ journal_ };
  Shared shared_{ clock_, session_, faults_, dump_, screen_, wav_,
    { &audio_, &video_ } };
  StreamUnit audio_{ QOVAESPLAYER_STREAM_AUDIO, shared_ };
  StreamUnit video_{ QOVAESPLAYER_STREAM_VIDEO, shared_ };
  StreamUnit *units_[2] = { &audio_, &video_ };

  std::mutex mu_;
  Settings settings_;                 /* protected by mu_ */
  bool journal_file_unopened_ = true; /* open it even if the name is the
                                         same; protected by mu_ */
  unsigned joining_ = 0; /* Finalize calls joining threads now; mu_ */
  std::condition_variable joined_cv_;
  bool report_pending_ = false; /* ran since the report was last written;
                                   protected by mu_ */
};

} // namespace detail
} // namespace qovasim

#endif /* QOVASIM_MODEL_H */

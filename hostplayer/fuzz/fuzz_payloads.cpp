/* qovaes host player model: libFuzzer target.
 *
 * Each input is one player session: a codec pair, then records that push a
 * payload of either kind or drive the player (Play, Pause, Stop, a new
 * media item).  The model must neither crash, nor hang (the decoders must
 * drain within a bound), nor grow without limit.
 *
 * Input: byte 0 picks the video codec, byte 1 the audio codec; then
 * records of one tag byte (low bit: kind; 0xF0 and up: a control call) and,
 * for payloads, a two-byte little-endian size and that many bytes.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "qovaplayer.h"
#include "qovasim.h"

namespace {

const int32_t kVideo[] = { 0, 1, 2, 3, 7, 16, -1, 5 };
const int32_t kAudio[] = { 2, 3, 6, -1, 4 };

int32_t
ignore (int32_t, void *)
{
  return 1;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  static bool once = [] {
    qovasim::Settings s;
    s.clock = qovasim::ClockMode::Free;
    s.queue_kb = 256;
    qovasim::set_settings (s);
    return true;
  }();
  (void) once;

  QOVAPlayer_System_Initialize ();
  QOVAPlayer_Initialize ();
  QOVAPLAYER_IO_CALLBACK_CTX ctx = {};
  ctx.pfnNotifyInfo = ignore;
  QOVAPlayer_RegisterIoCallback (&ctx);
  QOVAESPlayer_SetVideoCodec (
      EN_QOVAESPLAYER_VIDEO (kVideo[data[0] % (sizeof kVideo / 4)]));
  QOVAESPlayer_SetAudioCodec (
      EN_QOVAESPLAYER_AUDIO (kAudio[data[1] % (sizeof kAudio / 4)]));
  QOVAESPlayer_CreateMediaItem ();
  QOVAPlayer_Play ();

  size_t at = 2;
  uint32_t pts = 0;
  while (at < size) {
    uint8_t tag = data[at++];
    if (tag >= 0xF0) {
      switch (tag & 3) {
        case 0:
          QOVAPlayer_Pause ();
          break;
        case 1:
          QOVAPlayer_Play ();
          break;
        case 2:
          QOVAPlayer_Stop ();
          QOVAPlayer_Play ();
          break;
        case 3:
          QOVAESPlayer_CreateMediaItem ();
          break;
      }
      continue;
    }
    if (at + 2 > size)
      break;
    size_t n = data[at] | (size_t (data[at + 1]) << 8);
    at += 2;
    if (n > size - at)
      n = size - at;
    QOVAESPLAYER_DATA_INFO info = {};
    info.pData = data + at;
    info.u32Size = uint32_t (n);
    info.u32Pts = (tag & 2) ? 4154504685u : pts;
    info.u32Type = tag & 1;
    pts += 40;
    at += n;
    /* With the free clock a refused payload is taken once the decoder
     * catches up; paused, it may never be: give up after a while, as the
     * plugin does at a flush. */
    for (int tries = 0; QOVAESPlayer_PushPayload (&info) == 0 && tries < 200;
         tries++)
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
  }

  QOVAPlayer_Play ();
  if (!qovasim::drain_decoders (20000)) {
    std::fprintf (stderr, "decoders did not drain: hang\n");
    std::abort ();
  }
  QOVAPlayer_Stop ();
  QOVAPlayer_Finalize ();
  qovasim::clear_journal ();
  return 0;
}

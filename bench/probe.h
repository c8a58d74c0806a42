/* qovaes benchmarks: the probe between the plugin and the player library.
 *
 * Each benchmark executable defines QOVAESPlayer_PushPayload,
 * QOVAESPlayer_GetIsSetAudioCodec, QOVAESPlayer_CreateMediaItem,
 * QOVAPlayer_RegisterIoCallback (the plugin's callback is wrapped),
 * QOVAPlayer_Play and usleep itself (probe.cpp).  The plugin, linked
 * statically into the executable, binds to these; each one notes the time
 * and what it was given, then calls the library's own function (found with
 * dlsym (RTLD_NEXT)).  Nothing in the plugin or the player model changes.
 *
 * Stub mode answers PushPayload with "taken" without calling the player at
 * all: the plugin's own cost, with a player that costs nothing.
 */
#ifndef QOVAES_BENCH_PROBE_H
#define QOVAES_BENCH_PROBE_H

#include <cstdint>

#include "qovaplayer.h"

namespace probe {

/* Monotonic nanoseconds. */
int64_t now_ns ();

void set_stub (bool stub);

/* Whether PushPayload notes its calls (on by default; the per-buffer timing
 * turns it off so that only the call itself is on the measured path). */
void set_record (bool record);

/* Sets every counter and time below back to zero. */
void reset ();

struct KindStats
{
  uint64_t calls = 0;
  uint64_t taken = 0;
  uint64_t refused = 0;
  int64_t first_taken_ns = 0; /* 0: none yet */
  int64_t last_refused_ns = 0;
};
KindStats kind (uint32_t k);

/* Where the time of a start goes, as the plugin's calls show it. */
struct Times
{
  unsigned audio_queries = 0;     /* GetIsSetAudioCodec calls */
  int64_t first_query_ns = 0;     /* the audio-codec wait begins */
  int64_t media_item_ns = 0;      /* ... and ends: the first CreateMediaItem */
  unsigned audio_wait_sleeps = 0; /* usleep calls inside that wait */
  int64_t audio_wait_sleep_ns = 0;
  unsigned retry_sleeps = 0; /* usleep calls after a refused payload */
  int64_t retry_sleep_ns = 0;
  unsigned poll_sleeps = 0; /* any other usleep: the state change's
                               10 ms poll for INIT_OK */
  int64_t poll_sleep_ns = 0;
  int64_t init_ok_ns = 0; /* INIT_OK first reaches the plugin's
                             callback */
  int64_t play_ns = 0;    /* the first QOVAPlayer_Play */
};
Times times ();

/* Called with every payload record before the player sees it (on the
 * calling thread).  Null: none. */
using Observer = void (*) (const QOVAESPLAYER_DATA_INFO *info, void *data);
void set_observer (Observer observer, void *data);

/* True while this thread is inside the player library's PushPayload. */
bool inside_player ();

} // namespace probe

#endif /* QOVAES_BENCH_PROBE_H */

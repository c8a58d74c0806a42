/* qovaes tests: usleep, counted per thread. */
#include "sleep_counter.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

namespace qovaes_test {

static thread_local SleepCount sleeps = { 0, 0 };

SleepCount
thread_sleeps ()
{
  return sleeps;
}

void
reset_sleeps ()
{
  sleeps = { 0, 0 };
}

} // namespace qovaes_test

extern "C" int
usleep (useconds_t usec)
{
  qovaes_test::sleeps.calls++;
  qovaes_test::sleeps.total_usec += usec;
  // tv_nsec must stay below one second, so whole seconds are split off: 2500000 gives 2 s and
  // 500000000 ns.
  struct timespec ts
      = { (time_t) (usec / 1000000), (long) (usec % 1000000) * 1000 };
  // A signal leaves the unslept time in ts, so the retry sleeps only the remainder.
  while (nanosleep (&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

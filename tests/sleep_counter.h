/* qovaes tests: counts the usleep calls made on the calling thread.
 *
 * The test binaries that link sleep_counter.cpp define usleep themselves, so
 * the elements' sleeps are counted (and still slept), per thread. */
#ifndef QOVAES_TESTS_SLEEP_COUNTER_H
#define QOVAES_TESTS_SLEEP_COUNTER_H

namespace qovaes_test {

struct SleepCount
{
  unsigned calls;
  unsigned long long total_usec;
};

/* Sleeps made by the calling thread since the last reset_sleeps(). */
SleepCount thread_sleeps ();
void reset_sleeps ();

} // namespace qovaes_test

#endif

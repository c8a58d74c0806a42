/* Shows ThreadSanitizer the locks that GLib builds on futexes.
 *
 * GLib's GMutex and GCond are futexes, not pthread objects, so a TSan run
 * does not see the order they impose: a buffer that one GStreamer streaming
 * thread fills and another takes from a queue element, or an element's
 * fields written before its pads go active, look like races.  Preloaded
 * into the TSan run of the test suite (scripts/reliability.sh), this wraps
 * g_mutex_lock, g_mutex_trylock, g_mutex_unlock, g_cond_wait and
 * g_cond_wait_until as called from other libraries and from our code (GLib
 * calls its own directly, past this), and tells TSan of the acquire and the
 * release on the mutex.  In a process without TSan it only passes the calls
 * on.  GRecMutex and GRWLock are pthread objects already.
 */
#define _GNU_SOURCE
#include <dlfcn.h>

#include <glib.h>

static void (*tsan_acquire) (void *);
static void (*tsan_release) (void *);

static void (*real_mutex_lock) (GMutex *);
static gboolean (*real_mutex_trylock) (GMutex *);
static void (*real_mutex_unlock) (GMutex *);
static void (*real_cond_wait) (GCond *, GMutex *);
static gboolean (*real_cond_wait_until) (GCond *, GMutex *, gint64);

/* On the first call, not at load: a process may load GLib after this.  Two
 * threads that both resolve store the same values. */
static void
resolve (void)
{
  if (real_mutex_unlock != NULL)
    return;
  tsan_acquire = (void (*) (void *)) dlsym (RTLD_DEFAULT, "__tsan_acquire");
  tsan_release = (void (*) (void *)) dlsym (RTLD_DEFAULT, "__tsan_release");
  real_mutex_lock = (void (*) (GMutex *)) dlsym (RTLD_NEXT, "g_mutex_lock");
  real_mutex_trylock
      = (gboolean (*) (GMutex *)) dlsym (RTLD_NEXT, "g_mutex_trylock");
  real_cond_wait
      = (void (*) (GCond *, GMutex *)) dlsym (RTLD_NEXT, "g_cond_wait");
  real_cond_wait_until = (gboolean (*) (GCond *, GMutex *, gint64)) dlsym (
      RTLD_NEXT, "g_cond_wait_until");
  __atomic_store_n (&real_mutex_unlock,
      (void (*) (GMutex *)) dlsym (RTLD_NEXT, "g_mutex_unlock"),
      __ATOMIC_RELEASE);
}

static void
acquired (GMutex *mutex)
{
  if (tsan_acquire)
    tsan_acquire (mutex);
}

static void
releasing (GMutex *mutex)
{
  if (tsan_release)
    tsan_release (mutex);
}

void
g_mutex_lock (GMutex *mutex)
{
  resolve ();
  real_mutex_lock (mutex);
  acquired (mutex);
}

gboolean
g_mutex_trylock (GMutex *mutex)
{
  resolve ();
  gboolean locked = real_mutex_trylock (mutex);
  if (locked)
    acquired (mutex);
  return locked;
}

void
g_mutex_unlock (GMutex *mutex)
{
  resolve ();
  releasing (mutex);
  real_mutex_unlock (mutex);
}

void
g_cond_wait (GCond *cond, GMutex *mutex)
{
  resolve ();
  releasing (mutex);
  real_cond_wait (cond, mutex);
  acquired (mutex);
}

gboolean
g_cond_wait_until (GCond *cond, GMutex *mutex, gint64 end_time)
{
  resolve ();
  releasing (mutex);
  gboolean signalled = real_cond_wait_until (cond, mutex, end_time);
  acquired (mutex);
  return signalled;
}

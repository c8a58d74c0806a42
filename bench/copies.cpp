/* qovaes benchmarks: the bytes the plugin copies per payload byte.
 *
 * Two independent witnesses, on the push rig (rig.h):
 *  - this executable defines memcpy, memmove (and their _chk forms),
 *    malloc, calloc and realloc; on the pushing thread, while a
 *    measurement runs, each call is counted with its size, as the plugin's
 *    (GStreamer's too, on the same path) or as the player's (inside the
 *    player library's PushPayload, which the probe brackets);
 *  - the probe's observer compares every payload record with the buffer
 *    being pushed: does the payload point into the buffer's own memory, and
 *    are its bytes the buffer's bytes (after the codec data, if any).
 *
 *   bench_copies [--rows=FILE]
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "probe.h"
#include "rig.h"

extern "C" {
void *__libc_malloc (size_t size);
void *__libc_calloc (size_t n, size_t size);
void *__libc_realloc (void *p, size_t size);
}

namespace {

struct Count
{
  uint64_t copies = 0, copied = 0, allocs = 0, allocated = 0;
};

/* The pushing thread's counts; only it ever sets t_counting. */
__thread bool t_counting = false;
__thread Count t_plugin, t_player;

/* Copies whose source lies in [g_watch, g_watch + g_watch_size): the bytes
 * taken out of one particular block (the caps' codec data). */
const void *g_watch = nullptr;
size_t g_watch_size = 0;
__thread Count t_watched;

inline Count *
counter ()
{
  if (!t_counting)
    return nullptr;
  return probe::inside_player () ? &t_player : &t_plugin;
}

inline void
note_copy (const void *s, size_t n)
{
  if (Count *c = counter ()) {
    c->copies++;
    c->copied += n;
    const char *w = static_cast<const char *> (g_watch);
    const char *src = static_cast<const char *> (s);
    if (w != nullptr && src >= w && src < w + g_watch_size) {
      t_watched.copies++;
      t_watched.copied += n;
    }
  }
}

inline void
note_alloc (size_t n)
{
  if (Count *c = counter ()) {
    c->allocs++;
    c->allocated += n;
  }
}

/* Byte copies that no compiler turns back into a call of memcpy. */
inline void
copy_forward (void *d, const void *s, size_t n)
{
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n)::"memory");
#else
  volatile unsigned char *dd = static_cast<volatile unsigned char *> (d);
  const volatile unsigned char *ss
      = static_cast<const volatile unsigned char *> (s);
  for (size_t i = 0; i < n; i++)
    dd[i] = ss[i];
#endif
}

inline void
copy_backward (void *d, const void *s, size_t n)
{
  volatile unsigned char *dd = static_cast<volatile unsigned char *> (d);
  const volatile unsigned char *ss
      = static_cast<const volatile unsigned char *> (s);
  while (n-- > 0)
    dd[n] = ss[n];
}

} // namespace

extern "C" {

void *
memcpy (void *d, const void *s, size_t n)
{
  note_copy (s, n);
  copy_forward (d, s, n);
  return d;
}

void *
memmove (void *d, const void *s, size_t n)
{
  note_copy (s, n);
  if (static_cast<char *> (d) <= static_cast<const char *> (s)
      || static_cast<char *> (d) >= static_cast<const char *> (s) + n)
    copy_forward (d, s, n);
  else
    copy_backward (d, s, n);
  return d;
}

void *
__memcpy_chk (void *d, const void *s, size_t n, size_t room)
{
  if (n > room)
    abort ();
  return memcpy (d, s, n);
}

void *
__memmove_chk (void *d, const void *s, size_t n, size_t room)
{
  if (n > room)
    abort ();
  return memmove (d, s, n);
}

void *
malloc (size_t size)
{
  note_alloc (size);
  return __libc_malloc (size);
}

void *
calloc (size_t n, size_t size)
{
  note_alloc (n * size);
  return __libc_calloc (n, size);
}

void *
realloc (void *p, size_t size)
{
  note_alloc (size);
  return __libc_realloc (p, size);
}

} // extern "C"

namespace {

constexpr size_t kPayload = 64 * 1024;
constexpr size_t kBuffers = 1000;
constexpr size_t kCodecData = 40;

/* What the observer learns about the payloads of one measurement. */
struct Seen
{
  const guint8 *expect_data = nullptr; /* the buffer's memory, or null */
  size_t expect_size = 0;
  const guint8 *prefix = nullptr; /* codec data expected in front */
  size_t prefix_size = 0;
  uint64_t payloads = 0;
  uint64_t in_buffer = 0;   /* pointed into the buffer's own memory */
  uint64_t bytes_equal = 0; /* held exactly the expected bytes */
  uint64_t payload_bytes = 0;
};

Seen g_seen;

void
observe (const QOVAESPLAYER_DATA_INFO *info, void *)
{
  if (!t_counting || g_seen.expect_data == nullptr)
    return;
  Seen &s = g_seen;
  s.payloads++;
  s.payload_bytes += info->u32Size;
  const guint8 *p = static_cast<const guint8 *> (info->pData);
  if (p >= s.expect_data && p < s.expect_data + s.expect_size)
    s.in_buffer++;
  if (info->u32Size == s.prefix_size + s.expect_size
      && (s.prefix_size == 0 || std::memcmp (p, s.prefix, s.prefix_size) == 0)
      && std::memcmp (p + s.prefix_size, s.expect_data, s.expect_size) == 0)
    s.bytes_equal++;
}

/* The bytes of a buffer as one block: its only memory's, or a joined copy
 * (for the two-memory case, compared by content only). */
struct Expect
{
  std::vector<guint8> joined;
  const guint8 *data = nullptr;
  size_t size = 0;
};

Expect
expect_of (GstBuffer *buffer)
{
  Expect e;
  e.size = gst_buffer_get_size (buffer);
  if (gst_buffer_n_memory (buffer) == 1) {
    GstMapInfo map;
    gst_buffer_map (buffer, &map, GST_MAP_READ);
    e.data = map.data;
    gst_buffer_unmap (buffer, &map);
  } else {
    e.joined.resize (e.size);
    gst_buffer_extract (buffer, 0, e.joined.data (), e.size);
    e.data = e.joined.data ();
  }
  return e;
}

struct Result
{
  Count plugin, player;
  Seen seen;
};

/* Pushes each buffer once, counting. */
Result
measure (bench::Rig &rig, const std::vector<GstBuffer *> &buffers,
    const guint8 *prefix = nullptr, size_t prefix_size = 0)
{
  std::vector<Expect> expect;
  for (GstBuffer *b : buffers)
    expect.push_back (expect_of (b));
  g_seen = Seen ();
  g_seen.prefix = prefix;
  g_seen.prefix_size = prefix_size;
  t_plugin = Count ();
  t_player = Count ();
  for (size_t i = 0; i < buffers.size (); i++) {
    g_seen.expect_data = expect[i].data;
    g_seen.expect_size = expect[i].size;
    t_counting = true;
    GstFlowReturn ret = rig.push (buffers[i]);
    t_counting = false;
    if (ret != GST_FLOW_OK)
      bench::fail ("a push did not return GST_FLOW_OK");
    g_seen.prefix_size = 0; /* codec data goes with the first only */
  }
  Result r;
  r.plugin = t_plugin;
  r.player = t_player;
  r.seen = g_seen;
  return r;
}

std::vector<GstBuffer *>
make_buffers (size_t n, size_t size, unsigned memories = 1)
{
  std::vector<GstBuffer *> out;
  for (size_t i = 0; i < n; i++) {
    GstBuffer *b = bench::make_buffer (size / memories, i * 40 * GST_MSECOND);
    for (unsigned m = 1; m < memories; m++)
      b = gst_buffer_append (b, bench::make_buffer (size / memories, 0));
    out.push_back (b);
  }
  return out;
}

void
free_buffers (std::vector<GstBuffer *> &buffers)
{
  for (GstBuffer *b : buffers)
    gst_buffer_unref (b);
  buffers.clear ();
}

std::string
copy_figures (const Count &c, const Seen &s)
{
  double per_byte = s.payload_bytes ? double (c.copied) / s.payload_bytes : 0;
  return bench::format (
      "%.3f B copied per payload byte: %llu B copied by "
      "%llu calls, %llu allocations (%llu B), for %llu payloads (%llu B); "
      "payloads inside their buffer's own memory: %llu of %llu; holding "
      "exactly the expected bytes: %llu of %llu",
      per_byte, (unsigned long long) c.copied, (unsigned long long) c.copies,
      (unsigned long long) c.allocs, (unsigned long long) c.allocated,
      (unsigned long long) s.payloads, (unsigned long long) s.payload_bytes,
      (unsigned long long) s.in_buffer, (unsigned long long) s.payloads,
      (unsigned long long) s.bytes_equal, (unsigned long long) s.payloads);
}

bool
no_copy (const Result &r)
{
  return r.plugin.copied == 0 && r.plugin.allocs == 0
         && r.seen.in_buffer == r.seen.payloads && r.seen.payloads > 0
         && r.seen.bytes_equal == r.seen.payloads;
}

void
steady (bench::Variant variant, const char *name)
{
  std::vector<GstBuffer *> warm = make_buffers (1, kPayload);
  std::vector<GstBuffer *> buffers = make_buffers (kBuffers, kPayload);
  bench::Rig rig (variant);
  measure (rig, warm);
  Result r = measure (rig, buffers);
  bench::row ("2 copies",
      bench::format ("%s, steady state, %zu x %s", name, kBuffers,
          bench::size_name (kPayload).c_str ()),
      copy_figures (r.plugin, r.seen), "0 B copied per payload byte",
      no_copy (r) ? "met" : "missed");
  if (variant == bench::Variant::Qvds)
    bench::row ("2 copies",
        "the host model's PushPayload (not the plugin), "
        "same payloads",
        copy_figures (r.player, r.seen),
        "none (the player "
        "keeps what it takes)",
        "-");
  free_buffers (warm);
  free_buffers (buffers);
}

void
codec_data ()
{
  guint8 bytes[kCodecData];
  for (size_t i = 0; i < kCodecData; i++)
    bytes[i] = guint8 (0xc0 + i);
  GstBuffer *cd = gst_buffer_new_memdup (bytes, kCodecData);
  GstCaps *caps = bench::video_caps ();
  gst_caps_set_simple (caps, "codec_data", GST_TYPE_BUFFER, cd, NULL);
  GstMapInfo cd_map;
  gst_buffer_map (cd, &cd_map, GST_MAP_READ);
  g_watch = cd_map.data;
  g_watch_size = cd_map.size;
  gst_buffer_unmap (cd, &cd_map);
  gst_buffer_unref (cd);

  std::vector<GstBuffer *> warm = make_buffers (1, kPayload);
  std::vector<GstBuffer *> first = make_buffers (1, kPayload);
  std::vector<GstBuffer *> after = make_buffers (kBuffers, kPayload);
  bench::Rig rig (bench::Variant::Qvds);
  measure (rig, warm);

  /* The caps: the codec data is copied once and held. */
  t_plugin = Count ();
  t_watched = Count ();
  t_counting = true;
  bool ok = rig.send_caps (caps);
  t_counting = false;
  Count at_caps = t_watched;
  g_watch = nullptr;
  gst_caps_unref (caps);
  if (!ok)
    bench::fail ("caps with codec data refused");

  Result r1 = measure (rig, first, bytes, kCodecData);
  Result r2 = measure (rig, after);

  /* The copies read out of the caps' codec data buffer. */
  bench::row ("2 copies",
      bench::format ("qvds, caps with %zu B of codec data", kCodecData),
      bench::format (
          "%llu B copied out of the codec data "
          "by %llu calls (the copy the element holds for the next payload)",
          (unsigned long long) at_caps.copied,
          (unsigned long long) at_caps.copies),
      "one copy of the codec data",
      at_caps.copies == 1 && at_caps.copied == kCodecData ? "met" : "missed");
  size_t combined = kCodecData + kPayload;
  bool as_designed = r1.plugin.copies == 2 && r1.plugin.copied == combined
                     && r1.plugin.allocs == 1 && r1.plugin.allocated == combined
                     && r1.seen.bytes_equal == 1 && r1.seen.in_buffer == 0;
  bench::row ("2 copies",
      bench::format ("qvds, first payload after the "
                     "codec data, %s buffer",
          bench::size_name (kPayload).c_str ()),
      copy_figures (r1.plugin, r1.seen),
      "one allocation and two copies "
      "(codec data, then the buffer)",
      as_designed ? "met" : "missed");
  bench::row ("2 copies",
      bench::format ("qvds, the %zu payloads after it", kBuffers),
      copy_figures (r2.plugin, r2.seen), "0 B copied per payload byte",
      no_copy (r2) ? "met" : "missed");
  free_buffers (warm);
  free_buffers (first);
  free_buffers (after);
}

void
two_memories ()
{
  std::vector<GstBuffer *> warm = make_buffers (1, kPayload, 2);
  std::vector<GstBuffer *> buffers = make_buffers (kBuffers, kPayload, 2);
  bench::Rig rig (bench::Variant::Qvds);
  measure (rig, warm);
  Result r = measure (rig, buffers);
  bench::row ("2 copies",
      bench::format ("qvds, buffers in two memories "
                     "(2 x %s each)",
          bench::size_name (kPayload / 2).c_str ()),
      copy_figures (r.plugin, r.seen),
      "- (gst_buffer_map joins the "
      "memories: the player takes one block)",
      "-");
  free_buffers (warm);
  free_buffers (buffers);
}

} // namespace

int
main (int argc, char **argv)
{
  bench::init (&argc, &argv);
  probe::set_observer (observe, nullptr);
  steady (bench::Variant::Qvds, "qvds");
  steady (bench::Variant::Qads, "qads");
  codec_data ();
  two_memories ();
  return 0;
}

/* insncount: a QEMU TCG plugin that counts the guest instructions a whole
 * process executes (every thread), in all and per mapped file (the program,
 * each shared library, each GStreamer module), for benchmark 9.
 *
 *   qemu-mipsel -plugin bench/libinsncount.so,out=FILE -L SYSROOT PROGRAM ...
 *
 * At exit FILE gets one line "total N" and one line "N PATH" per file the
 * process executed code of (anonymous code as "[anon]"), most first.  With
 * blocks=FILE2 as well, FILE2 gets one line "EXECUTIONS INSTRUCTIONS PATH
 * OFFSET" per translated block (OFFSET: of its first instruction in the
 * file), for finding where the instructions go.
 *
 * Each translated block, when translated, is given its instruction count and
 * the file its code lies in (from the host address of its first instruction,
 * looked up in /proc/self/maps: in user mode the guest's mappings are the
 * emulator's own, its code mapped without the execute bit; read again after
 * the guest changed its mappings); each execution adds
 * them atomically, as the process's threads run on vCPUs of their own. */
#include <glib.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

typedef struct
{
  uintptr_t start, end, file_offset;
  int file;
} Range;

/* One translated block, counted on its own (blocks=FILE). */
typedef struct
{
  int file;
  uintptr_t offset; /* of its first instruction in its file */
  unsigned n;       /* instructions */
  uint64_t execs;
} Block;

#define MAX_FILES 4096

static GMutex lock;
static GArray *ranges;   /* Range, as /proc/self/maps listed them last */
static GPtrArray *files; /* char *, index = file number */
static uint64_t file_counts[MAX_FILES];
static uint64_t total;
static char *out_path;
static char *blocks_path;
static GPtrArray *blocks; /* Block *, with blocks_path */
/* Set after a guest call that changes its mappings: the mappings known are
 * read again before the next lookup. */
static int maps_changed;

/* The number of a file's name, added when new; past MAX_FILES - 1 files,
 * the last number counts them all.  Under lock. */
static int
file_number (const char *name)
{
  for (guint i = 0; i < files->len; i++)
    if (strcmp (g_ptr_array_index (files, i), name) == 0)
      return (int) i;
  if (files->len == MAX_FILES - 1)
    g_ptr_array_add (files, g_strdup ("[other files]"));
  if (files->len == MAX_FILES)
    return MAX_FILES - 1;
  g_ptr_array_add (files, g_strdup (name));
  return (int) files->len - 1;
}

/* Reads the emulator's mappings again.  Under lock. */
static void
read_maps (void)
{
  FILE *maps = fopen ("/proc/self/maps", "r");
  if (!maps)
    return;
  g_array_set_size (ranges, 0);
  char line[4096];
  while (fgets (line, sizeof line, maps)) {
    unsigned long start, end, offset;
    char perms[8];
    int name_at = 0;
    if (sscanf (line, "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms,
            &offset, &name_at)
        < 4)
      continue;
    char *name = line + name_at;
    name[strcspn (name, "\n")] = '\0';
    Range r = { start, end, offset, file_number (*name ? name : "[anon]") };
    g_array_append_val (ranges, r);
  }
  fclose (maps);
}

/* The file of a code address.  The mappings are read again for an address
 * outside those known or in an anonymous one: the emulator reserves the
 * guest's address space anonymously, and the guest maps its libraries into
 * it as it loads them.  Under lock. */
static int
file_of (uintptr_t address, uintptr_t *offset)
{
  *offset = 0;
  int anon = file_number ("[anon]");
  if (__atomic_exchange_n (&maps_changed, 0, __ATOMIC_ACQ_REL))
    read_maps ();
  for (int pass = 0; pass < 2; pass++) {
    for (guint i = 0; i < ranges->len; i++) {
      Range *r = &g_array_index (ranges, Range, i);
      if (address >= r->start && address < r->end) {
        *offset = address - r->start + r->file_offset;
        if (r->file != anon || pass == 1)
          return r->file;
        break;
      }
    }
    if (pass == 0)
      read_maps ();
  }
  return file_number ("[unknown]");
}

/* One block's count and file, packed into the callback's data. */
static void
tb_exec (unsigned int vcpu_index, void *udata)
{
  (void) vcpu_index;
  uintptr_t packed = (uintptr_t) udata;
  uint64_t n = packed & 0xffff;
  __atomic_fetch_add (&total, n, __ATOMIC_RELAXED);
  __atomic_fetch_add (&file_counts[packed >> 16], n, __ATOMIC_RELAXED);
}

static void
tb_exec_block (unsigned int vcpu_index, void *udata)
{
  (void) vcpu_index;
  Block *b = (Block *) udata;
  __atomic_fetch_add (&total, b->n, __ATOMIC_RELAXED);
  __atomic_fetch_add (&file_counts[b->file], b->n, __ATOMIC_RELAXED);
  __atomic_fetch_add (&b->execs, 1, __ATOMIC_RELAXED);
}

static void
tb_trans (qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
  (void) id;
  size_t n = qemu_plugin_tb_n_insns (tb);
  if (n == 0)
    return;
  uintptr_t host
      = (uintptr_t) qemu_plugin_insn_haddr (qemu_plugin_tb_get_insn (tb, 0));
  uintptr_t offset;
  g_mutex_lock (&lock);
  int file = file_of (host, &offset);
  if (blocks_path) {
    Block *b = g_new0 (Block, 1);
    b->file = file;
    b->offset = offset;
    b->n = (unsigned) n;
    g_ptr_array_add (blocks, b);
    g_mutex_unlock (&lock);
    qemu_plugin_register_vcpu_tb_exec_cb (
        tb, tb_exec_block, QEMU_PLUGIN_CB_NO_REGS, b);
    return;
  }
  g_mutex_unlock (&lock);
  uintptr_t packed = ((uintptr_t) file << 16) | (n & 0xffff);
  qemu_plugin_register_vcpu_tb_exec_cb (
      tb, tb_exec, QEMU_PLUGIN_CB_NO_REGS, (void *) packed);
}

/* The guest's mmap, munmap, mprotect, mremap and mmap2 (the MIPS o32
 * numbers, 4000 + the call's number). */
static void
syscall_ret (
    qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num, int64_t ret)
{
  (void) id;
  (void) vcpu_index;
  (void) ret;
  if (num == 4090 || num == 4091 || num == 4125 || num == 4167 || num == 4210)
    __atomic_store_n (&maps_changed, 1, __ATOMIC_RELEASE);
}

static gint
by_count (gconstpointer a, gconstpointer b)
{
  uint64_t x = file_counts[*(const guint *) a],
           y = file_counts[*(const guint *) b];
  return x < y ? 1 : x > y ? -1 : 0;
}

static void
at_exit (qemu_plugin_id_t id, void *p)
{
  (void) id;
  (void) p;
  FILE *out = out_path ? fopen (out_path, "w") : stderr;
  if (!out)
    return;
  g_mutex_lock (&lock);
  fprintf (
      out, "total %" PRIu64 "\n", __atomic_load_n (&total, __ATOMIC_RELAXED));
  GArray *order = g_array_new (FALSE, FALSE, sizeof (guint));
  for (guint i = 0; i < files->len; i++)
    if (file_counts[i])
      g_array_append_val (order, i);
  g_array_sort (order, by_count);
  for (guint i = 0; i < order->len; i++) {
    guint f = g_array_index (order, guint, i);
    fprintf (out, "%" PRIu64 " %s\n", file_counts[f],
        (const char *) g_ptr_array_index (files, f));
  }
  if (blocks_path) {
    FILE *bf = fopen (blocks_path, "w");
    for (guint i = 0; bf && i < blocks->len; i++) {
      Block *b = g_ptr_array_index (blocks, i);
      if (b->execs)
        fprintf (bf, "%" PRIu64 " %u %s 0x%lx\n", b->execs, b->n,
            (const char *) g_ptr_array_index (files, b->file),
            (unsigned long) b->offset);
    }
    if (bf)
      fclose (bf);
  }
  g_mutex_unlock (&lock);
  if (out != stderr)
    fclose (out);
}

QEMU_PLUGIN_EXPORT int
qemu_plugin_install (
    qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
  (void) info;
  for (int i = 0; i < argc; i++) {
    if (g_str_has_prefix (argv[i], "out="))
      out_path = g_strdup (argv[i] + 4);
    else if (g_str_has_prefix (argv[i], "blocks="))
      blocks_path = g_strdup (argv[i] + 7);
    else {
      fprintf (stderr,
          "insncount: unknown argument %s (out=FILE, blocks=FILE)\n", argv[i]);
      return -1;
    }
  }
  ranges = g_array_new (FALSE, FALSE, sizeof (Range));
  files = g_ptr_array_new ();
  blocks = g_ptr_array_new ();
  g_mutex_lock (&lock);
  read_maps ();
  g_mutex_unlock (&lock);
  qemu_plugin_register_vcpu_tb_trans_cb (id, tb_trans);
  qemu_plugin_register_vcpu_syscall_ret_cb (id, syscall_ret);
  qemu_plugin_register_atexit_cb (id, at_exit, NULL);
  return 0;
}

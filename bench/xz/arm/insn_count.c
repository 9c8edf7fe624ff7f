// QEMU TCG plugin: counts the guest instructions a program executes.
//
//   qemu-arm -plugin insn_count.so,out=FILE[,profile=FILE] PROGRAM ARGS...
//
// Every translation block adds its instruction count to a total when it runs
// (an inline operation, so the count is exact and costs little). The total
// goes to the `out` file as "instructions N". With `profile`, each block also
// counts its runs, and the file lists "ADDRESS INSTRUCTIONS RUNS" per block
// start address (a block translated more than once is summed).
#include "qemu_plugin_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = 1;

struct block {
  uint64_t vaddr;
  uint64_t insns;
  uint64_t runs;
};

static uint64_t total;
static char *out_path;
static char *profile_path;
static struct block **blocks;
static size_t block_count, block_capacity;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total, n);
  if (profile_path == NULL)
    return;
  if (block_count == block_capacity) {
    block_capacity = block_capacity ? 2 * block_capacity : 4096;
    blocks = realloc(blocks, block_capacity * sizeof *blocks);
  }
  // Records stay where they are: the inline operation holds their address.
  struct block *b = calloc(1, sizeof *b);
  b->vaddr = qemu_plugin_tb_vaddr(tb);
  b->insns = n;
  blocks[block_count++] = b;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->runs, 1);
}

static int by_address(const void *a, const void *b) {
  const struct block *x = *(struct block *const *)a, *y = *(struct block *const *)b;
  return x->vaddr < y->vaddr ? -1 : x->vaddr > y->vaddr;
}

static void write_counts(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  FILE *f = fopen(out_path, "w");
  if (f != NULL) {
    fprintf(f, "instructions %llu\n", (unsigned long long)total);
    fclose(f);
  }
  if (profile_path == NULL)
    return;
  f = fopen(profile_path, "w");
  if (f == NULL)
    return;
  qsort(blocks, block_count, sizeof *blocks, by_address);
  for (size_t i = 0; i < block_count;) {
    const uint64_t vaddr = blocks[i]->vaddr;
    uint64_t insns = 0, runs = 0;
    for (; i < block_count && blocks[i]->vaddr == vaddr; ++i) {
      insns += blocks[i]->runs * blocks[i]->insns;
      runs += blocks[i]->runs;
    }
    if (runs != 0)
      fprintf(f, "%llx %llu %llu\n", (unsigned long long)vaddr, (unsigned long long)insns,
              (unsigned long long)runs);
  }
  fclose(f);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0)
      out_path = strdup(argv[i] + 4);
    else if (strncmp(argv[i], "profile=", 8) == 0)
      profile_path = strdup(argv[i] + 8);
    else {
      fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
      return -1;
    }
  }
  if (out_path == NULL) {
    fprintf(stderr, "insn_count: out=FILE is required\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, write_counts, NULL);
  return 0;
}

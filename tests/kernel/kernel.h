// The test kernel: what its entry code records and hands to the report.
#ifndef TALIX_TEST_KERNEL_H
#define TALIX_TEST_KERNEL_H

/* Header words at the start of test-kernel.bin, filled in by make_test_kernel.py. */
#define KERNEL_MAGIC        0x4E524B54  /* "TKRN" */
#define KERNEL_HDR_MAGIC    0x04
#define KERNEL_HDR_SIZE     0x08        /* bytes covered by the checksum: the whole file */
#define KERNEL_HDR_SUM      0x0C        /* checksum of the file with this word taken as 0 */
#define KERNEL_HDR_FLAGS    0x10
#define KERNEL_FLAG_COUNTER 0x1         /* read CNTVCT at entry (generic-timer cores only) */

#define KERNEL_MAX_SIZE     0x3000000   /* 48 MiB */
#define KERNEL_SCRATCH      0x2000      /* stack and report buffer past the kernel's end */

/* Offsets in the entry record (words, see struct entry_record). */
#define REC_R0      0x00
#define REC_R1      0x04
#define REC_R2      0x08
#define REC_CPSR    0x0C
#define REC_SCTLR   0x10
#define REC_HSCTLR  0x14
#define REC_ENTRY   0x18
#define REC_MIDR    0x1C
#define REC_CNT_LO  0x20
#define REC_CNT_HI  0x24
#define REC_FLAGS   0x28
#define REC_SIZE    0x2C

#define REC_HAVE_COUNTER 0x1
#define REC_HAVE_HSCTLR  0x2

#ifndef __ASSEMBLER__
#include <stdint.h>

#include "talix/arm.h"

struct entry_record {
  uint32_t r0, r1, r2, cpsr, sctlr, hsctlr, entry, midr;
  uint32_t counter_lo, counter_hi;
  uint32_t flags;
};
static_assert(sizeof(entry_record) == REC_SIZE);
static_assert(__builtin_offsetof(entry_record, cpsr) == REC_CPSR);
static_assert(__builtin_offsetof(entry_record, entry) == REC_ENTRY);
static_assert(__builtin_offsetof(entry_record, counter_lo) == REC_CNT_LO);
static_assert(__builtin_offsetof(entry_record, flags) == REC_FLAGS);

extern "C" [[noreturn]] void kernel_report(const entry_record *rec, uint32_t image_size);
#endif

#endif

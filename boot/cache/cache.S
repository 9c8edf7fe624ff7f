/*
 * Cache and MMU control by processor type.
 *
 * Three operations for the entry code, enable_caches, disable_caches and
 * clean_caches_range, each reached through one dispatcher that reads MIDR and
 * walks cpu_cache_table. A record is an identifier, a mask and three slots
 * (enable, disable, clean); each slot is one instruction executed in place: a
 * branch to the family routine, or a plain return where the operation does
 * nothing on that processor. The first matching record wins.
 *
 * Everything here runs without a stack and without data of its own, before the
 * GOT is fixed up and possibly with the MMU off: addresses come from the program
 * counter only, and the slots are PC-relative branches.
 *
 * Common register contract of every routine in this file:
 *   keeps     kaddr (r4, with its caches_deferred bit), reloc (r6), mach (r7),
 *             binfo (r8), sp, SPSR, processor mode and interrupt masks
 *   clobbers  r0-r3, r5, r9-r12, flags
 *   memory    no stack; writes only the section table (enable); reads only
 *             cpu_cache_table and, in the ARMv4 clean, lines of its own code
 *
 * Built for ARMv4 in ARM state: returns are `mov pc, lr`, and ARMv7-only
 * instructions appear only in routines that only ARMv7 cores reach.
 *
 * The UEFI handover cleans the stretch that starts at cpu_cache_dispatch, so
 * the dispatcher, the table, the disable routines and the clean routines share
 * the section .text.cache_dispatch, in that order; everything that only runs
 * while the caches are being turned on lives in .text.cache_enable, which the
 * image places before it.
 */
	.syntax	unified
	.arm

#include "talix/arm.h"
#include "talix/layout.h"
#include "talix/regs.S.h"
#include "cp15.S.h"

/* Offsets of the three slots in a record, and the size of a record. */
#define SLOT_ENABLE   8
#define SLOT_DISABLE  12
#define SLOT_CLEAN    16
#define RECORD_SIZE   20

/* First-level section descriptors (short-descriptor format). */
#define SECTION_SHIFT      20
#define SECTION_SIZE       (1 << SECTION_SHIFT)
#define SECT_TYPE          0x002      /* bits [1:0] = 0b10: section */
#define SECT_B             0x004
#define SECT_C             0x008
#define SECT_BIT4          0x010      /* XN on ARMv6/v7, must be one on ARMv4/v5 */
#define SECT_AP_FULL       0xC00      /* AP[1:0] = 0b11, domain 0, TEX 0 */
#define SECT_UNCACHED      (SECT_AP_FULL | SECT_BIT4 | SECT_TYPE)       /* 0xC12 */
#define SECT_CACHED_BASE   (SECT_AP_FULL | SECT_TYPE)                   /* 0xC02 | flags */
#define SECT_FLAGS_V4      (SECT_BIT4 | SECT_C | SECT_B | SECT_TYPE)    /* 0x1E */
#define SECT_FLAGS_V7      (SECT_C | SECT_B | SECT_TYPE)                /* 0x0E */
#define WINDOW_SIZE        0x10000000 /* 256 MiB cacheable around the kernel */

/* Control-register values. */
#define V4_ENABLE_BITS     (SCTLR_RR | SCTLR_I | SCTLR_D | SCTLR_P)   /* 0x5030 */
#define V7_ENABLE_BITS     (SCTLR_RR | SCTLR_I | SCTLR_CP15BEN | SCTLR_P | SCTLR_W | SCTLR_C) /* 0x503C */
#define MMU_ENABLE_BITS    (SCTLR_W | SCTLR_C | SCTLR_M)               /* 0xD */
#define MPU_V4_ENABLE_BITS (SCTLR_I | SCTLR_D | SCTLR_W | SCTLR_C | SCTLR_M) /* 0x102D */

/* Protection units: region 7 = base 0, size 4 GiB, enabled; full access. */
#define MPU_REGION_ALL     0x3F
#define MPU_REGION7_BIT    0x80
#define MPU_REGION7_FULL   0xC000

/* ID_MMFR1 bits [19:16]: L1 Harvard cache maintenance (whole-cache ops). */
#define MMFR1_L1_HARVARD   0xF0000

/*
 * ISB for code that only ARMv7 cores run (ARMv4 has no such instruction; the
 * file stays ARMv4 everywhere else).
 */
.macro isb_v7
	.arch	armv7-a
	isb
	.arch	armv4
.endm

/* A slot: branch to the routine, or `none` for a plain return. */
.macro SLOT routine
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
.endm

.macro CACHE_RECORD id, mask, enable, disable, clean
	.word	\id, \mask
	SLOT	\enable
	SLOT	\disable
	SLOT	\clean
.endm

/* ------------------------------------------------------------------------ */
	.section .text.cache_enable, "ax", %progbits

/*
 * enable_caches: MMU (or protection unit), caches and write buffer on, as the
 * family routine does it. Called at most once, with the MMU and caches off and
 * caches_deferred clear. For the MMU families the section table is written in
 * the 16 KiB below the kernel address first.
 * In: kaddr. Out: nothing.
 */
FUNC enable_caches
	mov	r2, #SLOT_ENABLE
	b	cpu_cache_dispatch
ENDFUNC enable_caches

/*
 * disable_caches: MMU (or protection unit) and data cache off. SCTLR.I is
 * left as it is, and nothing dirty is written back: callers clean first.
 */
FUNC disable_caches
	mov	r2, #SLOT_DISABLE
	b	cpu_cache_dispatch
ENDFUNC disable_caches

/*
 * clean_caches_range: r0 = start, r1 = end (exclusive). Writes back and
 * invalidates the data cache (the whole cache, or exactly the lines of the
 * range on ARMv7 cores without whole-cache operations), then invalidates the
 * instruction cache. While caches_deferred is set the data cache is left
 * alone. Keeps reloc in addition to the common set.
 * End moves to r11 because the table walk uses r1; start stays in r0.
 */
FUNC clean_caches_range
	mov	r11, r1
	mov	r2, #SLOT_CLEAN
	b	cpu_cache_dispatch
ENDFUNC clean_caches_range

/*
 * ARMv4 protection unit, separate instruction and data sides: region 7 covers
 * everything, cacheable, bufferable, full access; all caches invalidated before
 * and after the switch since nothing has kept them coherent while off.
 */
FUNC mpu_v4_enable_caches
	mov	r0, #MPU_REGION_ALL
	cp15_write r0, MPU_DREGION7
	cp15_write r0, MPU_IREGION7
	mov	r0, #MPU_REGION7_BIT
	cp15_write r0, MPU_DCACHEABLE
	cp15_write r0, MPU_ICACHEABLE
	cp15_write r0, MPU_BUFFERABLE
	mov	r0, #MPU_REGION7_FULL
	cp15_write r0, MPU_IACCESS
	cp15_write r0, MPU_DACCESS
	mov	r0, #0
	cp15_write r0, CP15DSB
	cp15_write r0, ICIALLU
	cp15_write r0, DCIALL
	cp15_read r0, SCTLR
	orr	r0, r0, #(MPU_V4_ENABLE_BITS & 0xF000)
	orr	r0, r0, #(MPU_V4_ENABLE_BITS & 0x0FFF)
	cp15_write r0, SCTLR
	mov	r0, #0
	cp15_write r0, ICIALLU
	cp15_write r0, DCIALL
	mov	pc, lr
ENDFUNC mpu_v4_enable_caches

/* ARMv3 protection unit: one unified cache, the same single region. */
FUNC mpu_v3_enable_caches
	mov	r0, #MPU_REGION_ALL
	cp15_write r0, MPU_DREGION7
	mov	r0, #MPU_REGION7_BIT
	cp15_write r0, MPU_DCACHEABLE
	cp15_write r0, MPU_BUFFERABLE
	mov	r0, #MPU_REGION7_FULL
	cp15_write r0, MPU_DACCESS
	mov	r0, #0
	cp15_write r0, V3_CACHE_INV
	cp15_read r0, SCTLR
	orr	r0, r0, #MMU_ENABLE_BITS
	cp15_write r0, SCTLR
	mov	r0, #0
	cp15_write r0, V3_CACHE_INV
	mov	pc, lr
ENDFUNC mpu_v3_enable_caches

/*
 * ARMv6: alignment faults off and the ARMv6 unaligned access model on (as the
 * ARMv7 routine also sets them), written at once; then as on ARMv4 and ARMv5.
 */
FUNC v6_enable_caches
	cp15_read r0, SCTLR
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	cp15_write r0, SCTLR
	b	v4_enable_caches
ENDFUNC v6_enable_caches

/*
 * ARMv4 and ARMv5 MMU (and ARMv6 through the above). The caches were off and
 * hold nothing this code relies on, so none is invalidated before they go on.
 */
FUNC v4_enable_caches
	mov	r12, lr
	mov	r3, #SECT_FLAGS_V4
	bl	build_section_table		@ r0 = table base
	mov	r1, r0
	mov	r0, #0
	cp15_write r0, CP15DSB			@ the table must reach memory before
	cp15_write r0, TLBIALL			@ the first walk
	cp15_read r0, SCTLR
	orr	r0, r0, #(V4_ENABLE_BITS & 0xF000)
	orr	r0, r0, #(V4_ENABLE_BITS & 0x0FFF)
	bl	mmu_enable_common
	mov	r0, #0
	cp15_write r0, TLBIALL
	mov	pc, r12
ENDFUNC v4_enable_caches

/* FA526: both caches invalidated before the switch; only I added to SCTLR. */
FUNC fa526_enable_caches
	mov	r12, lr
	mov	r3, #SECT_FLAGS_V4
	bl	build_section_table		@ r0 = table base
	mov	r1, r0
	mov	r0, #0
	cp15_write r0, IDCIALL
	cp15_write r0, CP15DSB
	cp15_write r0, TLBIALL
	cp15_read r0, SCTLR
	orr	r0, r0, #SCTLR_I
	bl	mmu_enable_common
	mov	r0, #0
	cp15_write r0, TLBIALL
	mov	pc, r12
ENDFUNC fa526_enable_caches

/*
 * ARMv7 and later. With a VMSA (ID_MMFR0[3:0] != 0) the MMU goes on over the
 * section table; a protection-unit ARMv7 core only gets its caches. The CP15
 * barrier operations are used throughout, so CP15BEN is turned on first (with
 * a real ISB, since the CP15 ISB is not available until it is on).
 * r9 holds the VMSA test and r12 the return address across the table build.
 */
FUNC v7_enable_caches
	mov	r12, lr
	cp15_read r0, SCTLR
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN
	cp15_write r0, SCTLR
	isb_v7
1:	cp15_read r9, ID_MMFR0
	ands	r9, r9, #0xF
	movne	r3, #SECT_FLAGS_V7
	blne	build_section_table		@ r0 = table base
	mov	r2, #0
	cp15_write r2, CP15DSB			@ table in memory before the walk
	cmp	r9, #0
	cp15_write r2, TLBIALL, ne
	cp15_read r1, SCTLR
	bic	r1, r1, #(SCTLR_TRE | SCTLR_A)
	orr	r1, r1, #(V7_ENABLE_BITS & 0xF000)
	orr	r1, r1, #(V7_ENABLE_BITS & 0x0FFF)
	orr	r1, r1, #SCTLR_U
	cmp	r9, #0
	beq	2f
	orr	r1, r1, #SCTLR_M
	cp15_write r0, TTBR0			@ 16 KiB aligned: walk attributes 0
	mvn	r2, #2				@ domain 0 client, 1-15 manager
	cp15_write r2, DACR
	cp15_read r2, TTBCR
	bic	r2, r2, #0x80000000		@ EAE: short descriptors
	bic	r2, r2, #0x17			@ PD0, N: every address walks TTBR0
	cp15_write r2, TTBCR
2:	mov	r2, #0
	cp15_write r2, CP15ISB
	cp15_write r1, SCTLR
	cp15_read r1, SCTLR
	cp15_write r2, CP15ISB
	mov	pc, r12
ENDFUNC v7_enable_caches

/*
 * build_section_table: writes the 4096-entry identity-mapped section table at
 * T = (kaddr - 16 KiB) rounded down to 16 KiB. Sections whose base lies in
 * [W, W + 256 MiB), W = T rounded down to 256 KiB, get the cached value
 * (base | 0xC02 | flags); all others are uncached and unbuffered (base | 0xC12).
 * The bounds are compared unsigned and W + 256 MiB wraps modulo 4 GiB, so a
 * window that would pass 4 GiB holds no section at all; the two running-code
 * sections below keep the code cacheable and executable in any case.
 * Then the section holding this code and the one after it get the cached value
 * whether or not they lie in the window: the image runs from there. When the
 * code lies in the last section (4095) there is no next entry, and nothing is
 * written: the table ends at T + 16 KiB, and whatever follows it is the kernel's.
 *
 * In: r3 = flags (0x1E or 0x0E), kaddr. Out: r0 = T.
 * Clobbers r0-r3, r5, r10, r11 only: callers keep values in r9 and r12.
 */
FUNC build_section_table
	mov	r0, kaddr, lsr #14		@ drop caches_deferred and low bits
	sub	r0, r0, #1			@ one table size down
	mov	r0, r0, lsl #14			@ r0 = T, the write pointer
	mov	r10, r0, lsr #18
	mov	r10, r10, lsl #18		@ r10 = W
	add	r11, r10, #WINDOW_SIZE		@ r11 = window end, modulo 4 GiB
	orr	r3, r3, #(SECT_CACHED_BASE & 0xF00)
	orr	r3, r3, #(SECT_CACHED_BASE & 0x0FF)	@ r3 = cached attributes
	mov	r2, #(SECT_UNCACHED & 0xF00)
	orr	r2, r2, #(SECT_UNCACHED & 0x0FF)	@ r2 = uncached attributes
	mov	r5, #0				@ r5 = section base
1:	mov	r1, r2
	cmp	r5, r10
	bcc	2f				@ below W
	cmp	r5, r11
	movcc	r1, r3				@ W <= base < window end
2:	orr	r1, r1, r5
	str	r1, [r0], #4
	adds	r5, r5, #SECTION_SIZE
	bne	1b				@ until the base wraps to 0
	sub	r0, r0, #TALIX_PAGE_TABLE_SIZE
	adr	r5, build_section_table
	mov	r5, r5, lsr #SECTION_SHIFT
	mov	r5, r5, lsl #SECTION_SHIFT	@ base of the running section
	orr	r1, r5, r3
	str	r1, [r0, r5, lsr #(SECTION_SHIFT - 2)]
	adds	r5, r5, #SECTION_SIZE		@ Z: running in section 4095
	orrne	r1, r5, r3
	strne	r1, [r0, r5, lsr #(SECTION_SHIFT - 2)]
	mov	pc, lr
ENDFUNC build_section_table

/*
 * mmu_enable_common: last step of the ARMv4, ARMv5, ARMv6 and FA526 enables.
 * In: r0 = control value (M, C and W are added), r1 = table base.
 * Clobbers r0, r2.
 *
 * The SCTLR write, its read-back and the return sit in one 32-byte cache line,
 * so that no fetch from memory falls between the MMU switch and the return;
 * the return address is made to depend on the read-back value, so the return
 * cannot complete before the write has taken effect.
 */
FUNC mmu_enable_common
	orr	r0, r0, #MMU_ENABLE_BITS
	cp15_write r1, TTBR0
	mvn	r2, #0				@ every domain manager
	cp15_write r2, DACR
	b	1f
	.p2align 5
1:	cp15_write r0, SCTLR
	cp15_read r0, SCTLR
	sub	pc, lr, r0, lsr #32		@ lr - 0, after the read-back
ENDFUNC mmu_enable_common

/* ------------------------------------------------------------------------ */
	.section .text.cache_dispatch, "ax", %progbits

/*
 * cpu_cache_dispatch: r2 = slot offset (8, 12 or 16). Reads MIDR afresh and
 * continues at the slot of the first matching record, with lr still the
 * entry's caller, so the family routine returns straight to it.
 * Out to the routine: r3 = MIDR; r0 and r11 (clean: start and end) untouched.
 * Uses r1, r9, r10.
 */
FUNC cpu_cache_dispatch
	cp15_read r3, MIDR
	adr	r1, cpu_cache_table
1:	ldmia	r1, {r9, r10}			@ identifier, mask
	eor	r9, r9, r3
	tst	r9, r10
	addeq	pc, r1, r2
	add	r1, r1, #RECORD_SIZE
	b	1b				@ the last record matches every MIDR
ENDFUNC cpu_cache_dispatch

/*
 * The processor types. Specific rows come before the architecture rows that
 * also match them; the last row matches everything, so the walk always ends.
 * Rows with no routines leave the caches as the decompressor found them.
 */
	.p2align 2
	.global	cpu_cache_table
	.type	cpu_cache_table, %object
cpu_cache_table:
	@ ARM, bits [15:12] = 0: ARMv3 and older ARM parts
	CACHE_RECORD 0x41000000, 0xFF00F000, none, none, none
	@ ARM7 parts 0x700-0x71F
	CACHE_RECORD 0x41007000, 0xFFF8FE00, none, none, none
	@ ARM720T
	CACHE_RECORD 0x41807200, 0xFFFFFF00, v4_enable_caches, v4_disable_caches, none
	@ ARM740T: ARMv3 protection unit
	CACHE_RECORD 0x41007400, 0xFF00FF00, mpu_v3_enable_caches, mpu_v3_disable_caches, v3_clean_caches
	@ ARM940T/946E: ARMv4 protection unit
	CACHE_RECORD 0x41009400, 0xFF00FF00, mpu_v4_enable_caches, mpu_v4_disable_caches, mpu_v4_clean_caches
	@ ARM926EJ-S
	CACHE_RECORD 0x41069260, 0xFF0FFFF0, v4_enable_caches, v4_disable_caches, v5tej_clean_caches
	@ any other ARM7-style identifier
	CACHE_RECORD 0x00007000, 0x0000F000, none, none, none
	@ DEC SA-110 and SA-1100
	CACHE_RECORD 0x4401A100, 0xFFFFFFE0, v4_enable_caches, v4_disable_caches, v4_clean_caches
	@ Intel SA-1110
	CACHE_RECORD 0x6901B110, 0xFFFFFFF0, v4_enable_caches, v4_disable_caches, v4_clean_caches
	@ Marvell, variant 0, ARMv5TE, 0x69xx
	CACHE_RECORD 0x56056900, 0xFFFFFF00, v4_enable_caches, v4_disable_caches, v4_clean_caches
	@ Marvell, variant 1, ARMv5TE, 0x8xxx
	CACHE_RECORD 0x56158000, 0xFFFFF000, v4_enable_caches, v4_disable_caches, v5tej_clean_caches
	@ other Marvell ARMv5TE
	CACHE_RECORD 0x56050000, 0xFF0F0000, v4_enable_caches, v4_disable_caches, v5tej_clean_caches
	@ Faraday FA526
	CACHE_RECORD 0x66015261, 0xFF01FFF1, fa526_enable_caches, v4_disable_caches, fa526_clean_caches
	@ architecture 2: ARMv4T
	CACHE_RECORD 0x00020000, 0x000F0000, v4_enable_caches, v4_disable_caches, v4_clean_caches
	@ architecture 5: ARMv5TE
	CACHE_RECORD 0x00050000, 0x000F0000, v4_enable_caches, v4_disable_caches, v4_clean_caches
	@ architecture 6: ARMv5TEJ
	CACHE_RECORD 0x00060000, 0x000F0000, v4_enable_caches, v4_disable_caches, v5tej_clean_caches
	@ architecture 7 with bits [15:12] = 0xB: ARMv6 (ARM11)
	CACHE_RECORD 0x0007B000, 0x000FF000, v6_enable_caches, v4_disable_caches, v6_clean_caches
	@ architecture 0xF: CPUID scheme, ARMv7 and later
	CACHE_RECORD 0x000F0000, 0x000F0000, v7_enable_caches, v7_disable_caches, v7_clean_caches
	@ everything else
	CACHE_RECORD 0x00000000, 0x00000000, none, none, none
	.size	cpu_cache_table, . - cpu_cache_table

/*
 * Disable routines. None touches SCTLR.I. The caches were cleaned by the
 * caller; what remains in them is stale once the MMU is off, so it is
 * invalidated rather than written back.
 */
FUNC mpu_v4_disable_caches
	cp15_read r0, SCTLR
	bic	r0, r0, #MMU_ENABLE_BITS
	cp15_write r0, SCTLR
	mov	r0, #0
	cp15_write r0, CP15DSB
	cp15_write r0, DCIALL
	cp15_write r0, ICIALLU
	mov	pc, lr
ENDFUNC mpu_v4_disable_caches

FUNC mpu_v3_disable_caches
	cp15_read r0, SCTLR
	bic	r0, r0, #MMU_ENABLE_BITS
	cp15_write r0, SCTLR
	mov	r0, #0
	cp15_write r0, V3_CACHE_INV
	mov	pc, lr
ENDFUNC mpu_v3_disable_caches

FUNC v4_disable_caches
	cp15_read r0, SCTLR
	bic	r0, r0, #MMU_ENABLE_BITS
	cp15_write r0, SCTLR
	mov	r0, #0
	cp15_write r0, IDCIALL
	cp15_write r0, TLBIALL
	mov	pc, lr
ENDFUNC v4_disable_caches

FUNC v7_disable_caches
	cp15_read r0, SCTLR
	bic	r0, r0, #(SCTLR_C | SCTLR_M)
	cp15_write r0, SCTLR
	mov	r0, #0
	cp15_write r0, TLBIALL
	cp15_write r0, BPIALL
	cp15_write r0, CP15DSB
	cp15_write r0, CP15ISB
	mov	pc, lr
ENDFUNC v7_disable_caches

/*
 * Clean routines: r0 = start, r11 = end, r3 = MIDR (from the dispatcher).
 * Each tests caches_deferred first: while it is set the data cache was never
 * turned on by this image and holds nothing of it.
 */

/* ARMv4 protection unit: clean and invalidate every entry of segments 7..0. */
FUNC mpu_v4_clean_caches
	tst	kaddr, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #(7 << 5)			@ segment
1:	mov	r0, #(63 << 26)			@ entry
2:	orr	r2, r0, r1
	cp15_write r2, DCCIINDEX
	subs	r0, r0, #(1 << 26)
	bcs	2b				@ down to entry 0
	subs	r1, r1, #(1 << 5)
	bcs	1b				@ down to segment 0
	mov	r0, #0
	cp15_write r0, ICIALLU
	cp15_write r0, CP15DSB
	mov	pc, lr
ENDFUNC mpu_v4_clean_caches

FUNC fa526_clean_caches
	tst	kaddr, #CACHES_DEFERRED
	movne	pc, lr
	mov	r0, #0
	cp15_write r0, DCCIALL
	cp15_write r0, ICIALLU
	cp15_write r0, CP15DSB
	mov	pc, lr
ENDFUNC fa526_clean_caches

/* ARMv6: the instruction cache and write buffer are handled even when deferred. */
FUNC v6_clean_caches
	mov	r0, #0
	tst	kaddr, #CACHES_DEFERRED
	cp15_write r0, DCCIALL, eq
	cp15_write r0, ICIALLU
	cp15_write r0, UCCIALL, eq
	cp15_write r0, CP15DSB
	mov	pc, lr
ENDFUNC v6_clean_caches

/*
 * ARMv7: the whole data cache where the core reports whole-cache maintenance,
 * otherwise every line of [start, end) by address. The line walk stops at the
 * last line rather than at an end address, so a range reaching the top of the
 * address space does not wrap. Barriers and the instruction cache always.
 */
FUNC v7_clean_caches
	cp15_read r2, SCTLR
	tst	r2, #SCTLR_CP15BEN
	bne	1f
	orr	r2, r2, #SCTLR_CP15BEN
	cp15_write r2, SCTLR
	isb_v7
1:	tst	kaddr, #CACHES_DEFERRED
	bne	4f
	cp15_read r2, ID_MMFR1
	tst	r2, #MMFR1_L1_HARVARD
	beq	2f
	mov	r2, #0
	cp15_write r2, DCCIALL
	b	4f
2:	cmp	r11, r0
	bls	4f				@ empty range
	cp15_read r2, CTR
	mov	r2, r2, lsr #16
	and	r2, r2, #0xF			@ DminLine: log2 of words per line
	mov	r3, #4
	mov	r3, r3, lsl r2			@ r3 = line size in bytes
	sub	r2, r3, #1
	bic	r0, r0, r2			@ first line
	sub	r1, r11, #1
	bic	r1, r1, r2			@ last line
3:	cp15_write r0, DCCIMVAC
	cmp	r0, r1
	add	r0, r0, r3
	bne	3b
4:	mov	r2, #0
	cp15_write r2, CP15DSB
	cp15_write r2, ICIALLU
	cp15_write r2, CP15DSB
	cp15_write r2, CP15ISB
	mov	pc, lr
ENDFUNC v7_clean_caches

/* ARMv5TEJ: test, clean and invalidate until the core reports the cache clean. */
FUNC v5tej_clean_caches
	tst	kaddr, #CACHES_DEFERRED
	movne	pc, lr
1:	mrc	p15, 0, APSR_nzcv, DCTCI
	bne	1b
	mov	r0, #0
	cp15_write r0, ICIALLU
	cp15_write r0, CP15DSB
	mov	pc, lr
ENDFUNC v5tej_clean_caches

/*
 * ARMv4 and ARMv5 without clean operations: evict dirty lines by reading twice
 * the data cache's size (64 KiB when the core has no cache type register, which
 * then reads as MIDR). The reads start at this code, which lies in a section the
 * table always makes cacheable, and stay within 192 KiB of it.
 */
FUNC v4_clean_caches
	tst	kaddr, #CACHES_DEFERRED
	movne	pc, lr
	mov	r1, #0x10000			@ r1 = span
	mov	r2, #32				@ r2 = line
	cp15_read r0, CTR
	cmp	r0, r3
	beq	1f				@ no cache type register
	mov	r9, r0, lsr #18
	and	r9, r9, #7			@ data cache size field
	mov	r1, #0x400
	mov	r1, r1, lsl r9
	tst	r0, #(1 << 14)			@ M: three-way multiple
	addne	r1, r1, r1, lsr #1
	mov	r9, r0, lsr #12
	and	r9, r9, #3			@ data cache line length field
	mov	r2, #8
	mov	r2, r2, lsl r9
1:	adr	r0, v4_clean_caches
	bic	r0, r0, #63
	add	r1, r0, r1
2:	ldr	r9, [r0], r2
	cmp	r0, r1
	bcc	2b
	mov	r0, #0
	cp15_write r0, ICIALLU
	cp15_write r0, DCIALL
	cp15_write r0, CP15DSB
	mov	pc, lr
ENDFUNC v4_clean_caches

/* ARMv3: one unified write-through cache; invalidating it is enough. */
FUNC v3_clean_caches
	tst	kaddr, #CACHES_DEFERRED
	movne	pc, lr
	mov	r0, #0
	cp15_write r0, V3_CACHE_INV
	mov	pc, lr
ENDFUNC v3_clean_caches

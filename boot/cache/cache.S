/*
 * Cache and MMU control by processor type: until the family routines exist
 * the table holds only its final record, which matches every processor and
 * makes all three operations return at once.
 */
#include "talix/regs.S.h"

	.syntax unified
	.arm
	.section .text.cache_enable, "ax", %progbits

FUNC enable_caches
	mov	r3, #8
	b	cpu_cache_dispatch
ENDFUNC enable_caches

FUNC disable_caches
	mov	r3, #12
	b	cpu_cache_dispatch
ENDFUNC disable_caches

FUNC clean_caches_range
	mov	r3, #16
	b	cpu_cache_dispatch
ENDFUNC clean_caches_range

	.section .text.cache_dispatch, "ax", %progbits
FUNC cpu_cache_dispatch
	mrc	p15, 0, r9, c0, c0, 0		@ MIDR
	adr	r12, cpu_cache_table
1:	ldmia	r12, {r1, r2}
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3
	add	r12, r12, #20
	b	1b
ENDFUNC cpu_cache_dispatch

	.p2align 2
	.global cpu_cache_table
	.type cpu_cache_table, %object
cpu_cache_table:
	.word	0x00000000, 0x00000000		@ every processor
	mov	pc, lr
	mov	pc, lr
	mov	pc, lr
	.size cpu_cache_table, . - cpu_cache_table

/*
 * Test kernel entry. The boot image (or QEMU, or the test loader) enters the
 * first byte in ARM state. Everything the report needs from the entry state
 * is taken before any other work: the boot registers, the program status, the
 * control registers and, when asked, the virtual counter.
 *
 * The kernel runs wherever it was put and on every core from ARMv4 (no Thumb,
 * so no BX) up: it reaches its own bytes relative to the program counter and
 * touches v7-only registers only after checking that the core has them.
 */
#include "kernel.h"
#include "talix/arm.h"

	.syntax unified
	.arm
	.arch armv4

	.section .text.entry, "ax"
	.global _start
	.type _start, %function
_start:
	b	kernel_entry
	.word	KERNEL_MAGIC		@ 0x04
	.word	0			@ 0x08 file size
	.word	0			@ 0x0C checksum, first word
	.word	0			@ 0x10 flags
	.word	0			@ 0x14 checksum, second word

/*
 * Takes r0-r2 from the caller. Keeps them in r8-r10, the CPSR in r11 and the
 * entry address in r12 until the record is written; uses no memory before the
 * header's size word has been checked.
 */
kernel_entry:
	mov	r8, r0
	mov	r9, r1
	mov	r10, r2
	mrs	r11, cpsr
	adr	r12, _start

	/* The counter first, so that the measured boot ends as close to the
	 * entry as possible; the few instructions before it are a fixed cost. */
	mov	r4, #0
	mov	r5, #0
	mov	r6, #0
	ldr	r0, [r12, #KERNEL_HDR_FLAGS]
	tst	r0, #KERNEL_FLAG_COUNTER
	beq	1f
	mrc	p15, 0, r0, c0, c0, 0		@ MIDR
	and	r1, r0, #0x000F0000
	cmp	r1, #0x000F0000			@ CPUID scheme: ID_PFR1 exists
	bne	1f
	mrc	p15, 0, r1, c0, c1, 1		@ ID_PFR1
	tst	r1, #0x000F0000			@ generic timer
	beq	1f
	.arch armv7-a
	mrrc	p15, 1, r4, r5, c14		@ CNTVCT
	.arch armv4
	orr	r6, r6, #REC_HAVE_COUNTER
1:
	mrc	p15, 0, r7, c0, c0, 0		@ MIDR
	mrc	p15, 0, r3, c1, c0, 0		@ SCTLR
	mov	r2, #0
	and	r0, r11, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	2f
	.arch armv7-a
	mrc	p15, 4, r2, c1, c0, 0		@ HSCTLR, only readable in HYP mode
	.arch armv4
	orr	r6, r6, #REC_HAVE_HSCTLR
2:
	/* The scratch area (stack and report buffer) lies past the kernel's
	 * last byte, so a size word that is not plausible must not be used. */
	ldr	r1, [r12, #KERNEL_HDR_SIZE]
	tst	r1, #3
	bne	bad_header
	ldr	r0, =kernel_end			@ linked at 0: the built size
	cmp	r1, r0
	blo	bad_header
	ldr	r0, =KERNEL_MAX_SIZE
	cmp	r1, r0
	bhi	bad_header

	add	sp, r12, r1
	add	sp, sp, #KERNEL_SCRATCH
	bic	sp, sp, #7
	sub	sp, sp, #REC_SIZE
	str	r8, [sp, #REC_R0]
	str	r9, [sp, #REC_R1]
	str	r10, [sp, #REC_R2]
	str	r11, [sp, #REC_CPSR]
	str	r3, [sp, #REC_SCTLR]
	str	r2, [sp, #REC_HSCTLR]
	str	r12, [sp, #REC_ENTRY]
	str	r7, [sp, #REC_MIDR]
	str	r4, [sp, #REC_CNT_LO]
	str	r5, [sp, #REC_CNT_HI]
	str	r6, [sp, #REC_FLAGS]
	mov	r0, sp
	sub	sp, sp, #8			@ keep 8-byte alignment below the record
	bl	kernel_report
3:	b	3b

/* The header is damaged: say so with a constant text and stop QEMU with a
 * failure status, writing nothing to memory. */
bad_header:
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	adr	r1, bad_header_text
	svc	SEMIHOSTING_SVC_ARM
	mov	r0, #SEMIHOSTING_SYS_EXIT	@ any reason but application exit fails
	ldr	r1, =ADP_STOPPED_RUNTIME_ERROR
	svc	SEMIHOSTING_SVC_ARM
4:	b	4b
	.ltorg
	.size _start, . - _start

bad_header_text:
	.asciz	"TALIX-KERNEL bad-header\n"
	.p2align 2

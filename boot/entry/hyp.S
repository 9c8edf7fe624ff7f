/*
 * HYP-mode support.
 *
 * A processor with the virtualization extensions may start the image in HYP
 * mode. The decompressor itself runs in supervisor mode, but the kernel must
 * be entered in HYP mode again, and supervisor mode can only get back there
 * through an exception taken to HYP mode. So, while still in HYP mode, the
 * entry code installs a minimal HYP stub: an exception table whose Hyp-trap
 * slot serves a two-function call interface through HVC #0:
 *
 *   r0 = 0   HVBAR = r1, returns r0 = 0
 *   r0 = 1   branch to r1 in HYP mode (bit 0 selects Thumb, as BX does)
 *   other    returns r0 = 0x0BADCA11
 *
 * Every call that returns keeps all registers but r0, the flags and the mode
 * (the exception return restores them from SPSR_hyp). At the end the entry
 * code points HVBAR at hyp_handover_vectors and issues one more HVC, which
 * enters the kernel in HYP mode.
 *
 * The setup, the stub and the handover vectors use no stack and no memory
 * (the setup runs before the decompressor has a stack), and everything here
 * forms its addresses from the program counter. HVC, ERET, ISB and BX are
 * encoded by macros, since the file is assembled for ARMv4; none of them runs
 * unless the processor is in HYP mode.
 */
#include "talix/arm.h"
#include "talix/hyp.S.h"
#include "talix/regs.S.h"

	.syntax unified
	.arm

	.text

/*
 * hyp_stub_setup: in HYP mode, install the stub and return in HYP mode;
 * in any other mode return at once without touching a system register.
 * Changes r0, r3 and the flags only (lr is the return address); uses no
 * stack and no memory.
 */
FUNC hyp_stub_setup
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	movne	pc, lr

	LOAD_HYP_VECTORS r0, r3, hyp_stub_exception_table
	mcr	HVBAR(r0)

	/* No traps to HYP mode, no stage-2 translation, no virtual interrupts;
	 * HYP MMU, caches and alignment checks off, ARM-state exceptions,
	 * little-endian. */
	mov	r3, #0
	mcr	HCR(r3)
	mcr	HCPTR(r3)
	mcr	HSTR(r3)
	mcr	HSCTLR(r3)

	/* Keep only the number of counters the PL1 modes may use. */
	mrc	HDCR(r0)
	and	r0, r0, #HDCR_HPMN_MASK
	mcr	HDCR(r0)

	mrc	SCTLR(r0)
	orr	r0, r0, #SCTLR_CP15BEN
	bic	r0, r0, #(SCTLR_ITD | SCTLR_SED)
	bic	r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	SCTLR(r0)

	/* The PL1 modes read the real identification values. */
	mrc	MIDR(r0)
	mcr	VPIDR(r0)
	mrc	MPIDR(r0)
	mcr	VMPIDR(r0)

	/* With the GIC system-register interface: let the PL1 modes use it,
	 * and switch the virtual CPU interface off if the enable took. */
	mrc	ID_PFR1(r0)
	tst	r0, #ID_PFR1_GIC_SYSREG
	beq	1f
	mrc	ICC_HSRE(r0)
	orr	r0, r0, #(ICC_SRE_SRE | ICC_SRE_ENABLE)
	mcr	ICC_HSRE(r0)
	ISB
	mrc	ICC_HSRE(r0)
	tst	r0, #ICC_SRE_SRE
	mcrne	ICH_HCR(r3)
1:
	ISB
	mov	pc, lr
ENDFUNC hyp_stub_setup

/*
 * hyp_call_set_hvbar: HVBAR = r0 through the stub's call 0. Returns the
 * stub's result in r0 and keeps every other register: r1 is saved on the
 * stack for the duration of the call, so sp must point at a usable stack.
 * Issued in HYP mode with hyp_handover_vectors installed, the HVC enters
 * the kernel instead and this does not return.
 */
FUNC hyp_call_set_hvbar
	str	r1, [sp, #-4]!
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_HVBAR
	HVC_0
	ldr	r1, [sp], #4
	mov	pc, lr
ENDFUNC hyp_call_set_hvbar

/*
 * hyp_call_jump: continue at r0 in HYP mode through the stub's call 1. Does
 * not return.
 */
FUNC hyp_call_jump
	mov	r1, r0
	mov	r0, #HYP_CALL_JUMP
	HVC_0
	mov	pc, lr				@ never reached
ENDFUNC hyp_call_jump

/*
 * A HYP vector table whose HVC-in-HYP-mode and Hyp-trap slots branch to the
 * given targets (`.`: hang like every other slot), laid down as a set of
 * eight copies, each followed by a spare word that also hangs, so that one
 * copy lies on a 32-byte boundary wherever the image runs. LOAD_HYP_VECTORS
 * (talix/regs.S.h) finds it; every branch is relative, so each copy works.
 */
.macro HYP_VECTOR_SET name, hvc_in_hyp, hyp_trap
	.p2align 5
	.global \name
	.type \name, %function
\name:
	.rept	8
	b	.				@ 0x00 reset
	b	.				@ 0x04 undefined instruction
	b	\hvc_in_hyp			@ 0x08 HVC in HYP mode
	b	.				@ 0x0C prefetch abort
	b	.				@ 0x10 data abort
	b	\hyp_trap			@ 0x14 Hyp trap
	b	.				@ 0x18 IRQ
	b	.				@ 0x1C FIQ
	b	.				@ spare word: copies lie 36 bytes apart
	.endr
	.size \name, . - \name
.endm

/*
 * The stub's HYP vector table. Only the Hyp trap (which includes an HVC
 * from a PL1 mode) is served; every other exception hangs.
 */
	HYP_VECTOR_SET hyp_stub_exception_table, ., hyp_call_handler

/*
 * hyp_call_handler: r0 = function, r1 = argument. Neither the HVC immediate
 * nor the syndrome is examined. Only r0 is changed before the exception
 * return, which restores the caller's flags and mode.
 */
FUNC hyp_call_handler
	cmp	r0, #HYP_CALL_SET_HVBAR
	bne	1f
	mcr	HVBAR(r1)			@ r0 is already 0
	ERET
1:	cmp	r0, #HYP_CALL_JUMP
	bne	2f
	BX_R1					@ ELR_hyp, SPSR_hyp as trapped
2:	ldr	r0, 3f
	ERET
3:	.word	HYP_STUB_ERROR_VALUE
ENDFUNC hyp_call_handler

/*
 * The vectors through which the last HVC enters the kernel in HYP mode.
 * They stay with jump_to_kernel in the stretch the UEFI handover cleans from
 * the data cache before it changes the processor state.
 */
	.section .text.hyp_vectors, "ax", %progbits
	HYP_VECTOR_SET hyp_handover_vectors, hyp_mmu_off_and_jump, jump_to_kernel

/*
 * hyp_mmu_off_and_jump: the HVC came from HYP mode, still on the firmware's
 * HYP translation. Turn the HYP MMU and data cache off (the instruction
 * cache stays as it is) and enter the kernel.
 */
FUNC hyp_mmu_off_and_jump
	mrc	HSCTLR(r0)
	bic	r0, r0, #(HSCTLR_M | HSCTLR_C)
	mcr	HSCTLR(r0)
	ISB
	b	jump_to_kernel
ENDFUNC hyp_mmu_off_and_jump

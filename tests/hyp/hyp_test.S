/*
 * Checks of the HYP stub, run under QEMU as a flat binary that QEMU enters
 * at its first byte (-kernel). Linked with the image's own HYP object.
 *
 * Entered in HYP mode (virt,virtualization=on): presets every register that
 * hyp_stub_setup writes, calls it with a pattern in every general register,
 * checks its effects, drops to SVC mode as the entry code does, and then
 * drives the HVC interface: the error value for unknown functions, HVBAR
 * writes through the raw call and through hyp_call_set_hvbar, the jump in
 * ARM and Thumb state, and both slots of hyp_handover_vectors (from SVC mode,
 * and from HYP mode with the HYP MMU and data cache on).
 *
 * Entered in SVC mode (plain virt): hyp_stub_setup must return at once.
 *
 * Result: on success the text "hyp test passed: ..." on the semihosting
 * output and exit status 0; on failure "hyp test failed at check 0x.." and
 * the check number as exit status. Any exception the checks do not expect
 * ends with status 0xE0 + vector slot (0xF0 + slot in HYP mode, until the
 * stub replaces the test's HYP vectors, after which such an exception
 * hangs and only the run's timeout ends it).
 */
#include "talix/arm.h"
#include "talix/hyp.S.h"
#include "talix/regs.S.h"

	.syntax unified
	.arch armv7-a
	.arch_extension virt
	.arm


#define HMAIR0(r)	p15, 4, r, c10, c2, 0
#define HTCR(r)		p15, 4, r, c2, c0, 2
#define TLBIALLH(r)	p15, 4, r, c8, c7, 0
#define VBAR(r)		p15, 0, r, c12, c0, 0

/* Values the setup must overwrite: traps, controls and identities that it
 * clears or replaces. Kept clear of anything that would disturb HYP mode
 * itself before the setup runs (no stage-2 translation, ARM-state
 * exceptions, no HYP MMU). */
#define HCR_PRESET	((1 << 19) | (1 << 13) | (1 << 5))	/* TSC, TWI, AMO */
#define HCPTR_PRESET	((1 << 11) | (1 << 10))			/* TCP11, TCP10 */
#define HSTR_PRESET	(1 << 15)				/* T15 */
#define HSCTLR_PRESET	(HSCTLR_I | (1 << 1))			/* I, A */
#define VPIDR_PRESET	0x12345678
#define VMPIDR_PRESET	0x80000F0F

/* Registers r0-r12 are loaded with n * 0x11111111 before a call. */
.macro LOAD_PATTERN
	ldr	r1, =0x11111111
	ldr	r2, =0x22222222
	ldr	r3, =0x33333333
	ldr	r4, =0x44444444
	ldr	r5, =0x55555555
	ldr	r6, =0x66666666
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	ldr	r9, =0x99999999
	ldr	r10, =0xAAAAAAAA
	ldr	r11, =0xBBBBBBBB
	ldr	r12, =0xCCCCCCCC
.endm

/*
 * After a call: r0-r12 onto the stack and compared with the pattern, except
 * the registers in mask (bit n = rn may change). Also checks that sp is back
 * where it was when saved_sp was recorded. Fails with code.
 */
.macro CHECK_PATTERN mask, code
	push	{r0-r12}
	ldr	r0, =\mask
	mov	r1, #\code
	bl	check_pattern
	add	sp, sp, #52
.endm

.macro RECORD_SP tmp
	LOAD_ADDR \tmp, saved_sp
	str	sp, [\tmp]
.endm

.macro EXPECT_EQ a, b, code
	cmp	\a, \b
	movne	r0, #\code
	bne	fail
.endm

.macro LOAD_VALUE reg, sym
	LOAD_ADDR \reg, \sym
	ldr	\reg, [\reg]
.endm

.macro STORE_VALUE reg, sym, tmp
	LOAD_ADDR \tmp, \sym
	str	\reg, [\tmp]
.endm

	.text
	.global _start
_start:
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	beq	hyp_start
	cmp	r0, #PSR_MODE_SVC
	movne	r0, #0x01
	bne	fail

/* --- Entered in SVC mode: the setup must change nothing. */
svc_only_start:
	LOAD_ADDR r0, svc_stack_top
	mov	sp, r0
	LOAD_ADDR r0, svc_trap_vectors
	mcr	VBAR(r0)
	/* Clear CP15BEN, which the setup would set in HYP mode. */
	mrc	SCTLR(r0)
	bic	r0, r0, #SCTLR_CP15BEN
	mcr	SCTLR(r0)
	isb
	STORE_VALUE r0, sctlr_before, r1
	RECORD_SP r1
	LOAD_PATTERN
	bl	hyp_stub_setup
	CHECK_PATTERN 0x0009, 0x02		@ r0 and r3 may change
	mrc	SCTLR(r0)
	LOAD_VALUE r1, sctlr_before
	EXPECT_EQ r0, r1, 0x03
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	EXPECT_EQ r0, #PSR_MODE_SVC, 0x04
	LOAD_ADDR r0, text_passed_svc
	b	pass

/* --- Entered in HYP mode. */
hyp_start:
	LOAD_ADDR r0, hyp_stack_top
	mov	sp, r0
	LOAD_ADDR r0, hyp_trap_vectors
	mcr	HVBAR(r0)
	isb

	/* Preset what the setup writes; keep what each register took. */
	ldr	r0, =HCR_PRESET
	mcr	HCR(r0)
	ldr	r0, =HCPTR_PRESET
	mcr	HCPTR(r0)
	ldr	r0, =HSTR_PRESET
	mcr	HSTR(r0)
	ldr	r0, =HSCTLR_PRESET
	mcr	HSCTLR(r0)
	mvn	r0, #0
	mcr	HDCR(r0)
	mrc	SCTLR(r0)
	bic	r0, r0, #SCTLR_CP15BEN
	orr	r0, r0, #(SCTLR_ITD | SCTLR_SED)
	orr	r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	SCTLR(r0)
	ldr	r0, =VPIDR_PRESET
	mcr	VPIDR(r0)
	ldr	r0, =VMPIDR_PRESET
	mcr	VMPIDR(r0)
	mrc	ID_PFR1(r0)
	tst	r0, #ID_PFR1_GIC_SYSREG
	movne	r0, #1				@ virtual CPU interface on
	mcrne	ICH_HCR(r0)
	isb

	/* Every preset must have taken, or its check below proves nothing. */
	mrc	HCR(r0)
	ldr	r1, =HCR_PRESET
	EXPECT_EQ r0, r1, 0x10
	mrc	HCPTR(r0)
	and	r0, r0, #HCPTR_PRESET
	EXPECT_EQ r0, #HCPTR_PRESET, 0x11
	mrc	HSTR(r0)
	EXPECT_EQ r0, #HSTR_PRESET, 0x12
	mrc	HSCTLR(r0)
	ldr	r1, =HSCTLR_PRESET
	tst	r0, r1
	moveq	r0, #0x13
	beq	fail
	mrc	HDCR(r0)
	bics	r1, r0, #HDCR_HPMN_MASK
	moveq	r0, #0x14
	beq	fail
	STORE_VALUE r0, hdcr_before, r1
	mrc	SCTLR(r0)
	STORE_VALUE r0, sctlr_before, r1
	mrc	VPIDR(r0)
	ldr	r1, =VPIDR_PRESET
	EXPECT_EQ r0, r1, 0x15

	RECORD_SP r1
	LOAD_PATTERN
	bl	hyp_stub_setup
	CHECK_PATTERN 0x0009, 0x20		@ r0 and r3 may change

	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	EXPECT_EQ r0, #PSR_MODE_HYP, 0x21
	mrc	HVBAR(r0)
	LOAD_HYP_VECTORS r1, r2, hyp_stub_exception_table
	EXPECT_EQ r0, r1, 0x22
	mrc	HCR(r0)
	EXPECT_EQ r0, #0, 0x23
	mrc	HCPTR(r0)
	tst	r0, #HCPTR_PRESET
	movne	r0, #0x24
	bne	fail
	mrc	HSTR(r0)
	EXPECT_EQ r0, #0, 0x25
	mrc	HSCTLR(r0)
	EXPECT_EQ r0, #0, 0x26
	mrc	HDCR(r0)
	LOAD_VALUE r1, hdcr_before
	and	r1, r1, #HDCR_HPMN_MASK
	EXPECT_EQ r0, r1, 0x27
	mrc	SCTLR(r0)
	LOAD_VALUE r1, sctlr_before
	orr	r1, r1, #SCTLR_CP15BEN
	bic	r1, r1, #(SCTLR_ITD | SCTLR_SED)
	bic	r1, r1, #(SCTLR_WXN | SCTLR_UWXN)
	EXPECT_EQ r0, r1, 0x28
	mrc	VPIDR(r0)
	mrc	MIDR(r1)
	EXPECT_EQ r0, r1, 0x29
	mrc	VMPIDR(r0)
	mrc	MPIDR(r1)
	EXPECT_EQ r0, r1, 0x2A
	STORE_VALUE r1, mpidr_real, r2
	mrc	MIDR(r1)
	STORE_VALUE r1, midr_real, r2

	/* The GIC system registers: enabled for PL1 and the virtual interface
	 * off, when the processor has them. (Without them, any access would
	 * have been an undefined instruction, which hangs in the stub.) */
	mrc	ID_PFR1(r0)
	tst	r0, #ID_PFR1_GIC_SYSREG
	beq	1f
	mrc	ICC_HSRE(r0)
	and	r0, r0, #(ICC_SRE_SRE | ICC_SRE_ENABLE)
	EXPECT_EQ r0, #(ICC_SRE_SRE | ICC_SRE_ENABLE), 0x2B
	mrc	ICH_HCR(r0)
	EXPECT_EQ r0, #0, 0x2C
	mov	r0, #1
	STORE_VALUE r0, gic_sysreg_seen, r1
1:
	/* Leave HYP mode the way the entry code does. */
	mov	r0, #(PSR_MODE_SVC | PSR_A_BIT | PSR_I_BIT | PSR_F_BIT)
	msr	spsr_cxsf, r0
	adr	r0, svc_checks
	msr	elr_hyp, r0
	eret

/* --- In SVC mode with the stub installed. */
svc_checks:
	LOAD_ADDR r0, svc_stack_top
	mov	sp, r0
	LOAD_ADDR r0, svc_trap_vectors
	mcr	VBAR(r0)
	isb

	/* The PL1 modes see the real identification values. */
	mrc	MIDR(r0)
	LOAD_VALUE r1, midr_real
	EXPECT_EQ r0, r1, 0x30
	mrc	MPIDR(r0)
	LOAD_VALUE r1, mpidr_real
	EXPECT_EQ r0, r1, 0x31

	/* Unknown functions: the error value, everything else kept, HVBAR
	 * unchanged (checked by the jump below, which reads it in HYP mode). */
	LOAD_ADDR r0, unknown_functions
	STORE_VALUE r0, table_cursor, r1
2:	LOAD_VALUE r1, table_cursor
	ldr	r0, [r1], #4
	cmp	r0, #1
	beq	3f				@ end of table
	STORE_VALUE r1, table_cursor, r2
	RECORD_SP r2
	LOAD_PATTERN
	msr	APSR_nzcvq, #0xA0000000		@ N and C set
	hvc	#0
	push	{r0-r12}
	mrs	r0, cpsr
	ldr	r1, =(0xF8000000 | PSR_MODE_MASK)
	and	r0, r0, r1
	ldr	r1, =(0xA0000000 | PSR_MODE_SVC)
	EXPECT_EQ r0, r1, 0x33
	ldr	r0, [sp]
	ldr	r1, =HYP_STUB_ERROR_VALUE
	EXPECT_EQ r0, r1, 0x34
	mov	r0, #0x0001			@ r0 carries the result
	mov	r1, #0x32
	bl	check_pattern
	add	sp, sp, #52
	b	2b
3:
	/* Call 1 to ARM code: HYP mode, ELR_hyp and SPSR_hyp as the trap set
	 * them, registers as the caller left them, HVBAR still the stub's. */
	LOAD_PATTERN
	mov	r0, #HYP_CALL_JUMP
	LOAD_ADDR r1, hyp_jump_target_arm
	msr	APSR_nzcvq, #0x50000000		@ Z and V set
	hvc	#0
after_jump_hvc:
	mov	r0, #0x35			@ the stub returned
	b	fail
back_from_arm_jump:
	/* Call 1 to Thumb code (bit 0 of the target set). */
	mov	r0, #HYP_CALL_JUMP
	LOAD_ADDR r1, hyp_jump_target_thumb
	orr	r1, r1, #1
	hvc	#0
	mov	r0, #0x36
	b	fail
back_from_thumb_jump:
	/* The same through hyp_call_jump. */
	LOAD_ADDR r0, hyp_jump_target_plain
	bl	hyp_call_jump
	mov	r0, #0x37
	b	fail
back_from_plain_jump:

	/* Call 0, raw: HVBAR = r1; r0 = 0 and everything else kept. The probe
	 * table's trap slot returns HVBAR in r0 and sets HVBAR = r1. */
	RECORD_SP r1
	LOAD_PATTERN
	mov	r0, #HYP_CALL_SET_HVBAR
	LOAD_ADDR r1, probe_vectors
	msr	APSR_nzcvq, #0x30000000		@ C and V set
	hvc	#0
	push	{r0-r12}
	mrs	r0, cpsr
	and	r0, r0, #0xF0000000
	EXPECT_EQ r0, #0x30000000, 0x39
	ldr	r0, [sp]
	EXPECT_EQ r0, #0, 0x3E
	ldr	r0, [sp, #4]
	LOAD_ADDR r1, probe_vectors
	EXPECT_EQ r0, r1, 0x38
	mov	r0, #0x0003			@ r0 and r1 carry the call
	mov	r1, #0x3F
	bl	check_pattern
	add	sp, sp, #52
	bl	probe_and_restore
	LOAD_ADDR r1, probe_vectors
	EXPECT_EQ r0, r1, 0x3A

	/* hyp_call_set_hvbar: the same, with every register but r0 kept. */
	RECORD_SP r1
	LOAD_PATTERN
	LOAD_ADDR r0, probe_vectors
	bl	hyp_call_set_hvbar
	EXPECT_EQ r0, #0, 0x3B
	CHECK_PATTERN 0x0001, 0x3C
	bl	probe_and_restore
	LOAD_ADDR r1, probe_vectors
	EXPECT_EQ r0, r1, 0x3D

	/* The handover vectors, from SVC mode: the Hyp-trap slot reaches
	 * jump_to_kernel in HYP mode with the stub's HSCTLR. */
	LOAD_HYP_VECTORS r0, r1, hyp_handover_vectors
	bl	hyp_call_set_hvbar
	EXPECT_EQ r0, #0, 0x40
	mov	r0, #1
	STORE_VALUE r0, handover_phase, r1
	LOAD_PATTERN
	hvc	#0
	mov	r0, #0x41
	b	fail

/*
 * r0 = the HVBAR the probe table found, then HVBAR = the stub table again.
 * Checks that the probe call left r0 = 0 on entry.
 */
probe_and_restore:
	mov	r2, lr
	LOAD_HYP_VECTORS r1, r3, hyp_stub_exception_table
	hvc	#0				@ taken by the probe table
	mov	pc, r2

/* --- Targets of call 1, in HYP mode. */
hyp_jump_target_arm:
	/* r2-r12 and the trap's ELR_hyp/SPSR_hyp as the caller left them;
	 * sp is SP_hyp, still at the HYP stack set at the start. */
	push	{r0-r12}
	mov	r0, #0x0003			@ r0 and r1 carry the call
	mov	r1, #0x50
	bl	check_pattern_no_sp
	add	sp, sp, #52
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	EXPECT_EQ r0, #PSR_MODE_HYP, 0x51
	mrs	r0, elr_hyp
	adr	r1, after_jump_hvc
	EXPECT_EQ r0, r1, 0x52
	mrs	r0, spsr
	ldr	r1, =(0xF0000000 | PSR_MODE_MASK)
	and	r0, r0, r1
	ldr	r1, =(0x50000000 | PSR_MODE_SVC)
	EXPECT_EQ r0, r1, 0x53
	mrc	HVBAR(r0)
	LOAD_HYP_VECTORS r1, r2, hyp_stub_exception_table
	EXPECT_EQ r0, r1, 0x54
	adr	r0, back_from_arm_jump
	b	return_to_svc

	.thumb
	.thumb_func
hyp_jump_target_thumb:
	/* MRS reads the T bit as 0: that this ran as Thumb code shows in r0. */
	movs	r0, #0x5A
	blx	thumb_jump_checked
	.arm
thumb_jump_checked:
	EXPECT_EQ r0, #0x5A, 0x55
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	EXPECT_EQ r0, #PSR_MODE_HYP, 0x56
	adr	r0, back_from_thumb_jump
	b	return_to_svc

hyp_jump_target_plain:
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	EXPECT_EQ r0, #PSR_MODE_HYP, 0x57
	adr	r0, back_from_plain_jump
	b	return_to_svc

/* Back to SVC mode at r0, with the SPSR the trap saved. */
return_to_svc:
	msr	elr_hyp, r0
	eret

/*
 * jump_to_kernel, which the handover vectors enter in HYP mode. Phase 1:
 * from SVC mode through the Hyp-trap slot. Phase 2: from HYP mode through
 * the HVC slot, after hyp_mmu_off_and_jump.
 */
	.global jump_to_kernel
jump_to_kernel:
	LOAD_ADDR r0, hyp_stack_top
	mov	sp, r0
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	EXPECT_EQ r0, #PSR_MODE_HYP, 0x60
	LOAD_VALUE r0, handover_phase
	cmp	r0, #1
	beq	handover_from_svc
	cmp	r0, #2
	beq	handover_from_hyp
	mov	r0, #0x61
	b	fail

handover_from_svc:
	/* kaddr, mach and binfo, which jump_to_kernel reads, came through. */
	ldr	r0, =0x44444444
	EXPECT_EQ r4, r0, 0x62
	ldr	r0, =0x77777777
	EXPECT_EQ r7, r0, 0x63
	ldr	r0, =0x88888888
	EXPECT_EQ r8, r0, 0x64
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	EXPECT_EQ r0, #PSR_MODE_SVC, 0x65
	mrc	HSCTLR(r0)
	EXPECT_EQ r0, #0, 0x66

	/*
	 * Now as on the UEFI road with the HYP MMU on: an identity map of the
	 * whole 4 GiB (four 1 GiB blocks, long descriptors), HYP MMU, data and
	 * instruction caches on, then HVC from HYP mode.
	 */
	LOAD_ADDR r2, hyp_page_table
	mov	r1, #0
	ldr	r3, =0x00000741			@ block, AF, inner shareable, AP[1]
1:	orr	r0, r3, r1, lsl #30
	str	r0, [r2, r1, lsl #3]
	add	r0, r2, r1, lsl #3
	mov	r5, #0
	str	r5, [r0, #4]
	add	r1, r1, #1
	cmp	r1, #4
	blo	1b
	mov	r0, #0xFF			@ attribute 0: normal, write-back
	mcr	HMAIR0(r0)
	ldr	r0, =0x80003500			@ T0SZ 0, WB-WA walks, inner shareable
	mcr	HTCR(r0)
	mov	r3, #0
	mcrr	p15, 4, r2, r3, c2		@ HTTBR
	dsb
	mcr	TLBIALLH(r0)
	dsb
	isb
	mrc	HSCTLR(r0)
	orr	r0, r0, #(HSCTLR_M | HSCTLR_C)
	orr	r0, r0, #HSCTLR_I
	mcr	HSCTLR(r0)
	isb
	mrc	HSCTLR(r0)
	STORE_VALUE r0, hsctlr_before, r1
	mov	r0, #2
	STORE_VALUE r0, handover_phase, r1
	hvc	#0
	mov	r0, #0x67
	b	fail

handover_from_hyp:
	mrc	HSCTLR(r0)
	LOAD_VALUE r1, hsctlr_before
	bic	r1, r1, #(HSCTLR_M | HSCTLR_C)	@ the instruction cache stays on
	EXPECT_EQ r0, r1, 0x68
	tst	r0, #HSCTLR_I
	moveq	r0, #0x69
	beq	fail
	LOAD_VALUE r0, gic_sysreg_seen
	cmp	r0, #0
	LOAD_ADDR r0, text_passed_hyp_gic
	bne	pass
	LOAD_ADDR r0, text_passed_hyp
	b	pass

/*
 * check_pattern: r0 = mask of registers that may change, r1 = failure code,
 * [sp + 4] .. = r0-r12 as saved by CHECK_PATTERN (after the return address
 * push below). Also compares the caller's sp with saved_sp.
 */
check_pattern:
	push	{lr}
	add	r2, sp, #(4 + 52)
	LOAD_ADDR r3, saved_sp
	ldr	r3, [r3]
	cmp	r2, r3
	movne	r0, r1
	bne	fail
	b	1f
check_pattern_no_sp:
	push	{lr}
1:	add	r2, sp, #4			@ saved r0
	mov	r3, #0				@ register number
	ldr	r5, =0x11111111
2:	mov	r6, #1
	tst	r0, r6, lsl r3
	bne	3f
	ldr	r7, [r2, r3, lsl #2]
	mul	r8, r3, r5
	cmp	r7, r8
	movne	r0, r1
	bne	fail
3:	add	r3, r3, #1
	cmp	r3, #13
	blo	2b
	pop	{pc}

/* Report success: r0 = text. */
pass:
	mov	r1, r0
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	#SEMIHOSTING_SVC_ARM
	mov	r0, #0
	b	exit

/* Report the failed check r0 and exit with it as status. */
fail:
	mov	r9, r0
	LOAD_ADDR r1, text_failed
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	#SEMIHOSTING_SVC_ARM
	LOAD_ADDR r1, hex_digits
	and	r2, r9, #0xF
	ldrb	r2, [r1, r2]
	lsr	r3, r9, #4
	and	r3, r3, #0xF
	ldrb	r3, [r1, r3]
	LOAD_ADDR r1, number_text
	strb	r3, [r1]
	strb	r2, [r1, #1]
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	#SEMIHOSTING_SVC_ARM
	mov	r0, r9
exit:
	LOAD_ADDR r1, exit_block
	str	r0, [r1, #4]
	mov	r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
	svc	#SEMIHOSTING_SVC_ARM
	b	.

	.ltorg

/* Every unexpected exception ends the run with a status naming its slot. */
	.p2align 5
hyp_trap_vectors:
	.irp slot, 0, 1, 2, 3, 4, 5, 6, 7
	mov	r0, #(0xF0 + \slot)
	b	exit
	.endr

	.p2align 5
svc_trap_vectors:
	.irp slot, 0, 1, 2, 3, 4, 5, 6, 7
	mov	r0, #(0xE0 + \slot)
	b	exit
	.endr

/* HVBAR probe: the trap slot returns HVBAR in r0 and sets HVBAR = r1. */
	.p2align 5
probe_vectors:
	.irp slot, 0, 1, 2, 3, 4
	b	probe_unexpected
	.endr
	b	probe_trap
	b	probe_unexpected
	b	probe_unexpected
probe_trap:
	mrc	HVBAR(r0)
	mcr	HVBAR(r1)
	eret
probe_unexpected:
	mov	r0, #0xFA
	b	exit

	.section .rodata, "a"
unknown_functions:
	.word	2, 3, 0x80000000, 0xFFFFFFFF
	.word	1				@ end
text_passed_svc:
	.asciz	"hyp test passed: entered in SVC mode, setup left it alone\n"
text_passed_hyp:
	.asciz	"hyp test passed: entered in HYP mode, GIC system registers absent\n"
text_passed_hyp_gic:
	.asciz	"hyp test passed: entered in HYP mode, GIC system registers enabled\n"
text_failed:
	.asciz	"hyp test failed at check 0x"
hex_digits:
	.ascii	"0123456789abcdef"

	.data
	.p2align 2
exit_block:
	.word	ADP_STOPPED_APPLICATION_EXIT, 0
number_text:
	.asciz	"..\n"
	.p2align 2
saved_sp:	.word 0
sctlr_before:	.word 0
hdcr_before:	.word 0
hsctlr_before:	.word 0
midr_real:	.word 0
mpidr_real:	.word 0
table_cursor:	.word 0
handover_phase:	.word 0
gic_sysreg_seen: .word 0
	.p2align 5
hyp_page_table:
	.space	32
	.p2align 3
	.space	1024
svc_stack_top:
	.space	1024
hyp_stack_top:
	.space	16

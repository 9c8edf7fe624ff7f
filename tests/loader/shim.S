/*
 * Stand-in for a boot image's entry, used to check the test loader and the
 * harness without an image: started like an image (any mode, r1, r2), it asks
 * for supervisor mode through semihosting request 0x17 when it runs in User
 * mode, masks IRQ and FIQ, and enters the test kernel that follows it at
 * offset 0x1000 with r0 = 0 and r1, r2 as it was given them.
 */
#include "talix/arm.h"

	.syntax unified
	.arm
	.arch armv4

	.section .text.entry, "ax"
	.global _start
_start:
	mov	r7, r1
	mov	r8, r2
	mrs	r0, cpsr
	tst	r0, #3				@ only User mode has both low bits clear
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	SEMIHOSTING_SVC_ARM
1:	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT
	msr	cpsr_c, r0
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	b	_start + 0x1000
	.p2align 12

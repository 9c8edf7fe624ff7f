/*
 * Entry and register-level helpers of the cache check program (see
 * cache_check.cpp). Built for ARMv4 like the routines it checks.
 */
	.syntax unified
	.arm

	.section .text.entry, "ax"
	.global _start
_start:
	adr	r0, _start
	add	sp, r0, #0x100000		@ 1 MiB above the program: clear of it
	bl	check_main
1:	b	1b

	.text
/*
 * cache_call(fn, kaddr, start, end, record): calls fn with kaddr in r4,
 * start and end in r0 and r1, and known values in r6-r8 and the SPSR, as the
 * entry code would. record[0..6] = r4, r6, r7, r8, CPSR, SPSR, sp before the
 * call; record[7..13] the same after it.
 */
	.global cache_call
	.type cache_call, %function
cache_call:
	push	{r4-r11, lr}
	ldr	r9, [sp, #36]			@ record (fifth argument)
	mov	r4, r1
	ldr	r6, =0x66666666
	ldr	r7, =0x77777777
	ldr	r8, =0x88888888
	mov	r12, r0
	mov	r0, r2
	mov	r1, r3
	mov	r10, #0x1F0			@ an SPSR value no routine would make
	orr	r10, r10, #0x3
	msr	spsr_cxsf, r10
	mrs	r10, cpsr
	mrs	r11, spsr
	stmia	r9, {r4, r6, r7, r8, r10, r11, sp}
	str	r9, [sp, #-4]!			@ the routines use no stack
	mov	lr, pc
	mov	pc, r12
	ldr	r9, [sp], #4
	add	r9, r9, #28
	mrs	r10, cpsr
	mrs	r11, spsr
	stmia	r9, {r4, r6, r7, r8, r10, r11, sp}
	pop	{r4-r11, lr}
	mov	pc, lr
	.ltorg

/*
 * walk_marker: does nothing. The maintenance-count run traces every executed
 * instruction and starts a new count wherever this one runs.
 */
	.global walk_marker
	.type walk_marker, %function
walk_marker:
	mov	pc, lr

	.global read_sctlr, write_sctlr, read_midr, read_ctr, semihost
read_sctlr:
	mrc	p15, 0, r0, c1, c0, 0
	mov	pc, lr
write_sctlr:
	mcr	p15, 0, r0, c1, c0, 0
	mov	pc, lr
read_midr:
	mrc	p15, 0, r0, c0, c0, 0
	mov	pc, lr
read_ctr:
	mrc	p15, 0, r0, c0, c0, 1
	mov	pc, lr
semihost:
	svc	0x123456
	mov	pc, lr

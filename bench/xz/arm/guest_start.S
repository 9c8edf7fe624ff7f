/*
 * Entry of the benchmark's guest program under qemu-arm (Linux user mode):
 * argc and argv lie on the stack the kernel set up; main's result is the exit
 * status.
 */
	.syntax unified
	.arm
	.text
	.global _start
	.type _start, %function
_start:
	ldr	r0, [sp]
	add	r1, sp, #4
	bic	sp, sp, #7
	bl	guest_main
	mov	r7, #248		@ exit_group
	svc	#0
1:	b	1b

/* long linux_syscall(long number, long a, long b, long c, long d, long e, long f) */
	.global linux_syscall
	.type linux_syscall, %function
linux_syscall:
	push	{r4, r5, r7, lr}
	mov	r7, r0
	mov	r0, r1
	mov	r1, r2
	mov	r2, r3
	ldr	r3, [sp, #16]
	ldr	r4, [sp, #20]
	ldr	r5, [sp, #24]
	svc	#0
	pop	{r4, r5, r7, lr}
	mov	pc, lr

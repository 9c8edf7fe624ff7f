/*
 * Test loader: starts a boot image like a classic boot loader, with the
 * address, r1, r2 and program status given in its parameter block. QEMU puts
 * the image in memory (-device loader,file=...,force-raw=on) and starts the
 * CPU here (-device loader,addr=LOADER,cpu-num=0), in SVC mode, or in HYP
 * mode with virtualization=on.
 *
 * Vectors: QEMU does not serve semihosting request 0x17 (enter supervisor
 * mode), so an image started in User mode reaches this loader's SVC vector,
 * which serves it: it returns to the caller in SVC mode. Every other
 * exception ends QEMU through semihosting with a status that names the
 * vector (EXIT_PL1_VECTOR + slot, EXIT_HYP_VECTOR + slot), so a fault never
 * looks like a successful boot. On ARMv7 the vectors are installed through
 * VBAR (and HVBAR when started in HYP mode): virt has flash at 0. Older cores
 * have no VBAR; there the harness asks for a copy at address 0
 * (FLAG_LOW_VECTORS) when the image does not lie there itself.
 *
 * With FLAG_HANDOVER the loader calls the image's UEFI handover entry instead
 * (P_IMAGE is its run address) with r0 = P_R0; with FLAG_MMU it first turns
 * the MMU and caches on, with an identity map, in the regime of the mode it
 * starts the image in, as UEFI firmware would leave them.
 *
 * The loader is position-independent; it and its parameter page use
 * [LOADER, LOADER + 0x2000), and FLAG_MMU's table
 * [LOADER + LOADER_TABLE, + LOADER_TABLE_SIZE).
 */
#include "loader.h"
#include "talix/arm.h"

	.syntax unified
	.arm
	.arch armv4

	.section .text.entry, "ax"
	.global _start
_start:
	b	loader_main

/* Both tables jump through an address word 32 bytes further on, filled in at
 * run time, so that the PL1 table still works when copied to address 0. */
	.p2align 5
pl1_vectors:
	.rept 8
	ldr	pc, [pc, #24]
	.endr
	.space	32

	.p2align 5
hyp_vectors:
	.rept 8
	ldr	pc, [pc, #24]
	.endr
	.space	32

/* One handler of two instructions per slot. */
pl1_handlers:
	mov	r4, #EXIT_PL1_VECTOR + 0
	b	fault_exit
	mov	r4, #EXIT_PL1_VECTOR + 1
	b	fault_exit
	b	svc_handler
	nop
	mov	r4, #EXIT_PL1_VECTOR + 3
	b	fault_exit
	mov	r4, #EXIT_PL1_VECTOR + 4
	b	fault_exit
	mov	r4, #EXIT_PL1_VECTOR + 5
	b	fault_exit
	mov	r4, #EXIT_PL1_VECTOR + 6
	b	fault_exit
	mov	r4, #EXIT_PL1_VECTOR + 7
	b	fault_exit

hyp_handlers:
	.irp slot, 0, 1, 2, 3, 4, 5, 6, 7
	mov	r4, #EXIT_HYP_VECTOR + \slot
	b	fault_exit
	.endr

/*
 * SVC from the image. Serves semihosting request 0x17 (r0 = 0x17, SVC
 * 0x123456): returns to the caller in SVC mode with its other status bits
 * and every register unchanged. Anything else is a fault.
 */
svc_handler:
	stmfd	sp!, {r1, r2}
	ldr	r1, [lr, #-4]
	bic	r1, r1, #0xFF000000
	ldr	r2, =SEMIHOSTING_SVC_ARM
	cmp	r1, r2
	cmpeq	r0, #SEMIHOSTING_ENTER_SVC
	movne	r4, #EXIT_PL1_VECTOR + 2
	bne	fault_exit
	mrs	r1, spsr
	bic	r1, r1, #PSR_MODE_MASK
	orr	r1, r1, #PSR_MODE_SVC
	msr	spsr_cxsf, r1
	ldmfd	sp!, {r1, r2}
	movs	pc, lr

/* Ends QEMU with exit status r4 (SYS_EXIT_EXTENDED). Works from any mode
 * but User: semihosting calls from privileged modes reach QEMU. */
fault_exit:
	adr	r1, _start
	add	r1, r1, #LOADER_PARAMS + S_EXIT
	ldr	r0, =ADP_STOPPED_APPLICATION_EXIT
	str	r0, [r1]
	str	r4, [r1, #4]
	mov	r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
	svc	SEMIHOSTING_SVC_ARM
1:	b	1b

/* put_str: copies the NUL-terminated text at r0 to r1 (without the NUL);
 * returns r1 past it. Clobbers r0, r2. */
put_str:
	ldrb	r2, [r0], #1
	cmp	r2, #0
	strbne	r2, [r1], #1
	bne	put_str
	mov	pc, lr

/* write_line: ends the line being built at r1 (newline, NUL) and writes the
 * line that starts at r11 + S_LINE through semihosting. Clobbers r0-r2
 * (the return address is kept in r2, away from the semihosting call). */
write_line:
	mov	r2, lr
	mov	r0, #'\n'
	strb	r0, [r1], #1
	mov	r0, #0
	strb	r0, [r1]
	add	r1, r11, #S_LINE
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	SEMIHOSTING_SVC_ARM
	mov	pc, r2

/* put_hex: writes r0 as eight hex digits at r1; returns r1 past them.
 * Clobbers r0, r2, r3. */
put_hex:
	mov	r3, #8
1:	mov	r2, r0, lsr #28
	cmp	r2, #10
	addlo	r2, r2, #'0'
	addhs	r2, r2, #'a' - 10
	strb	r2, [r1], #1
	mov	r0, r0, lsl #4
	subs	r3, r3, #1
	bne	1b
	mov	pc, lr

/* read_counter: r4 = CNTVCT low word, r5 = high word; the caller checked
 * that the core has the generic timer. */
read_counter:
	.arch armv7-a
	mrrc	p15, 1, r4, r5, c14
	.arch armv4
	mov	pc, lr

/* has_counter: Z clear when the core has the generic timer. Clobbers r0. */
has_counter:
	mrc	p15, 0, r0, c0, c0, 0		@ MIDR
	and	r0, r0, #0x000F0000
	cmp	r0, #0x000F0000			@ CPUID scheme: ID_PFR1 exists
	movne	r0, #0
	mrceq	p15, 0, r0, c0, c1, 1		@ ID_PFR1
	ands	r0, r0, #0x000F0000		@ generic timer field
	mov	pc, lr

/* Registers of loader_main: r12 loader start, r11 parameter page, r10 CPSR at
 * start, r9 its mode, r8 flags. */
loader_main:
	adr	r12, _start
	add	r11, r12, #LOADER_PARAMS
	mrs	r10, cpsr
	and	r9, r10, #PSR_MODE_MASK
	ldr	r0, [r11, #P_MAGIC]
	ldr	r1, =LOADER_MAGIC
	cmp	r0, r1
	movne	r4, #EXIT_NO_PARAMS
	bne	fault_exit
	ldr	r8, [r11, #P_FLAGS]

	/* SVC stack for the SVC handler. */
	add	r0, r11, #S_STACK
	cmp	r9, #PSR_MODE_HYP
	movne	sp, r0
	bne	1f
	.arch armv7ve
	msr	sp_svc, r0
	.arch armv4
1:
	/* Fill the address words of both tables. */
	adr	r0, pl1_vectors + 32
	adr	r1, pl1_handlers
	adr	r2, hyp_vectors + 32
	adr	r3, hyp_handlers
	mov	r4, #8
2:	str	r1, [r0], #4
	str	r3, [r2], #4
	add	r1, r1, #8
	add	r3, r3, #8
	subs	r4, r4, #1
	bne	2b

	/* Install them. */
	mrc	p15, 0, r0, c0, c0, 0		@ MIDR
	and	r0, r0, #0x000F0000
	cmp	r0, #0x000F0000
	bne	4f
	adr	r0, pl1_vectors
	mcr	p15, 0, r0, c12, c0, 0		@ VBAR
	cmp	r9, #PSR_MODE_HYP
	bne	5f
	adr	r0, hyp_vectors
	mcr	p15, 4, r0, c12, c0, 0		@ HVBAR
	b	5f
4:	tst	r8, #FLAG_LOW_VECTORS
	beq	5f
	adr	r0, pl1_vectors
	mov	r1, #0
	mov	r2, #16
3:	ldr	r3, [r0], #4
	str	r3, [r1], #4
	subs	r2, r2, #1
	bne	3b
5:
	tst	r8, #FLAG_COPY
	bne	measure_copy

	tst	r8, #FLAG_COUNTER
	beq	start_image
	bl	has_counter
	moveq	r4, #EXIT_NO_COUNTER
	beq	fault_exit
	/* From here to the image's first instruction the path is the same on
	 * every run: a measurement without an image (the kernel started
	 * directly) gives its length. */
	bl	read_counter
	add	r1, r11, #S_LINE
	adr	r0, text_counter
	bl	put_str
	mov	r0, r5
	bl	put_hex
	mov	r0, r4
	bl	put_hex
	bl	write_line

start_image:
	tst	r8, #FLAG_MMU
	beq	1f
	ldr	r4, [r11, #P_CPSR]
	and	r4, r4, #PSR_MODE_MASK
	cmp	r4, #PSR_MODE_HYP
	beq	2f
	bl	pl1_mmu_on
	b	1f
2:	cmp	r9, #PSR_MODE_HYP
	movne	r4, #EXIT_NO_HYP
	bne	fault_exit
	bl	hyp_mmu_on
1:
	ldr	r3, [r11, #P_IMAGE]
	ldr	r4, [r11, #P_CPSR]
	ldr	r1, [r11, #P_R1]
	ldr	r2, [r11, #P_R2]
	ldr	r0, =0xA5A5A5A5			@ r0 is not part of the classic contract
	tst	r8, #FLAG_HANDOVER
	ldrne	r0, [r11, #P_R0]		@ the handover's kernel address
	cmp	r9, #PSR_MODE_HYP
	beq	6f
	msr	spsr_cxsf, r4
	movs	pc, r3
6:	.arch armv7ve
	msr	spsr_cxsf, r4			@ SPSR_hyp
	msr	elr_hyp, r3
	eret
	.arch armv4

/*
 * MMU and caches on with an identity map, the way UEFI firmware leaves them
 * (virt's layout: the first GiB flash and devices, RAM above). The table lies
 * at LOADER_TABLE. Both clobber r0-r3.
 *
 * pl1_mmu_on: the PL1 regime (SCTLR), short-descriptor sections: below 1 GiB
 * strongly ordered and execute-never (0xC12), above normal write-back memory
 * (0xC0E); domain 0, client.
 */
pl1_mmu_on:
	.arch armv7-a
	add	r0, r12, #LOADER_TABLE
	mov	r1, #0				@ section index
1:	mov	r2, r1, lsl #20
	orr	r2, r2, #0xC00
	cmp	r1, #0x400
	orrlo	r2, r2, #0x12
	orrhs	r2, r2, #0x0E
	str	r2, [r0, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #0x1000
	bne	1b
	dsb
	mov	r1, #0
	mcr	p15, 0, r1, c2, c0, 2		@ TTBCR: short descriptors, TTBR0 only
	mcr	p15, 0, r0, c2, c0, 0		@ TTBR0
	ldr	r1, =0x55555555
	mcr	p15, 0, r1, c3, c0, 0		@ DACR: every domain client
	mov	r1, #0
	mcr	p15, 0, r1, c8, c7, 0		@ TLBIALL
	dsb
	isb
	mrc	p15, 0, r1, c1, c0, 0
	orr	r1, r1, #(SCTLR_M | SCTLR_C)
	orr	r1, r1, #SCTLR_I
	mcr	p15, 0, r1, c1, c0, 0
	isb
	.arch armv4
	mov	pc, lr

/*
 * hyp_mmu_on: the HYP regime (HSCTLR), long descriptors: four 1 GiB blocks,
 * the first device memory (HMAIR0 attribute 1) and execute-never, the others
 * normal write-back memory (attribute 0), inner shareable. HSCTLR gets M, C
 * and I, and TE too, so that a handover that left it set would take its HYP
 * exceptions in Thumb state; CP15BEN is cleared, so that CP15 barrier
 * operations are disabled in HYP mode until the handover enables them.
 */
hyp_mmu_on:
	.arch armv7ve
	add	r0, r12, #LOADER_TABLE
	ldr	r2, =0x445			@ block, attribute 1, AP[1], AF
	mov	r3, #0x00400000			@ XN (descriptor bit 54)
	stmia	r0!, {r2, r3}
	ldr	r2, =0x40000741			@ block, attribute 0, AP[1], inner shareable, AF
	mov	r3, #0
1:	str	r2, [r0], #4
	str	r3, [r0], #4
	adds	r2, r2, #0x40000000
	bcc	1b
	dsb
	ldr	r0, =0x000004FF			@ attribute 0 write-back, 1 device
	mcr	p15, 4, r0, c10, c2, 0		@ HMAIR0
	ldr	r0, =0x80803500			@ T0SZ 0, walks write-back inner shareable
	mcr	p15, 4, r0, c2, c0, 2		@ HTCR
	add	r0, r12, #LOADER_TABLE
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2		@ HTTBR
	mcr	p15, 4, r1, c8, c7, 0		@ TLBIALLH
	dsb
	isb
	mrc	p15, 4, r1, c1, c0, 0		@ HSCTLR
	orr	r1, r1, #(SCTLR_M | SCTLR_C)
	orr	r1, r1, #SCTLR_I
	orr	r1, r1, #SCTLR_TE
	bic	r1, r1, #SCTLR_CP15BEN
	mcr	p15, 4, r1, c1, c0, 0
	isb
	.arch armv4
	mov	pc, lr
	.ltorg

/* Copies P_COPY_LEN bytes one word at a time between two counter reads and
 * prints both readings; the length is a multiple of 4 and not 0. */
measure_copy:
	bl	has_counter
	moveq	r4, #EXIT_NO_COUNTER
	beq	fault_exit
	ldr	r0, [r11, #P_COPY_SRC]
	ldr	r1, [r11, #P_COPY_DST]
	ldr	r2, [r11, #P_COPY_LEN]
	bl	read_counter
	mov	r6, r4
	mov	r7, r5
7:	ldr	r3, [r0], #4
	str	r3, [r1], #4
	subs	r2, r2, #4
	bhi	7b
	bl	read_counter
	add	r1, r11, #S_LINE
	adr	r0, text_copy
	bl	put_str
	ldr	r0, [r11, #P_COPY_LEN]
	bl	put_hex
	adr	r0, text_t0
	bl	put_str
	mov	r0, r7
	bl	put_hex
	mov	r0, r6
	bl	put_hex
	adr	r0, text_t1
	bl	put_str
	mov	r0, r5
	bl	put_hex
	mov	r0, r4
	bl	put_hex
	bl	write_line
	mov	r4, #0
	b	fault_exit			@ status 0: a clean exit
	.ltorg

text_counter:	.asciz	"TALIX-LOADER cntvct="
text_copy:	.asciz	"TALIX-LOADER copy="
text_t0:	.asciz	" t0="
text_t1:	.asciz	" t1="
	.p2align 2
loader_end:

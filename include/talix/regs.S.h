/*
 * Register roles of the decompressor's hand-written code (assembler only).
 *
 * These values live in fixed registers from the entry to the kernel jump.
 * Every routine the entry code calls keeps them: the cache, MMU and HYP
 * routines by contract, the compiled C++ routines because they are
 * callee-saved under the ARM procedure-call standard.
 *
 *   kaddr  r4   kernel address; bit 0 set = caches not turned on yet
 *               (caches_deferred)
 *   reloc  r6   relocation offset, kept across clean_caches_range only
 *   mach   r7   machine type for the kernel (loader's r1)
 *   binfo  r8   boot-information address for the kernel (loader's r2)
 *   sp          stack pointer, stack_top of the running image once set
 *   SPSR        boot_mode: the CPSR at entry (mode 0x1A: started in HYP)
 *
 * mach and binfo are set only once boot_entry runs in supervisor mode: FIQ
 * mode banks r8-r12, so until then the entry keeps its values in registers
 * that no mode banks (r0-r7).
 *
 * hyp_stub_setup runs first of all and changes only r0 and r3 (so it keeps
 * the loader's r1 and r2 and the entry CPSR in r5); it uses no stack.
 * hyp_call_set_hvbar changes only r0; it keeps r1 on the stack during the
 * call, so sp must point at a usable stack.
 * Cache and MMU routines may clobber r0-r3, r5, r9-r12 and the flags; they use
 * no stack. They return with `mov pc, lr` (ARMv4 has no BX).
 */
#ifndef TALIX_REGS_S_H
#define TALIX_REGS_S_H

kaddr   .req r4
reloc   .req r6
mach    .req r7
binfo   .req r8

#define CACHES_DEFERRED 1

/* Open and close a global function so the ELF has its type and size. */
.macro FUNC name
	.global \name
	.type \name, %function
	.p2align 2
\name:
.endm

.macro ENDFUNC name
	.size \name, . - \name
.endm

/*
 * reg = run address of sym. The distance to sym is fixed at link time and
 * stored beside the code, so this works wherever the image runs.
 */
.macro LOAD_ADDR reg, sym
	ldr	\reg, .Ldist\@
.Lpc\@:
	add	\reg, pc, \reg
	b	.Lskip\@
.Ldist\@:
	.word	\sym - (.Lpc\@ + 8)
.Lskip\@:
.endm

/*
 * reg = run address of the HYP vector table set sym's copy that lies on a
 * 32-byte boundary where the image runs; changes tmp. HVBAR ignores the low
 * five bits of its value, and the image may be loaded at any word boundary,
 * so each set (hyp.S) holds eight copies of its table, 36 bytes apart, from a
 * 32-byte boundary of the link: copy k lies on a 32-byte boundary exactly
 * when the set lies 4 * k bytes below one, and then starts 36 * k bytes, that
 * is nine times that distance, into the set. The image moves only by
 * multiples of 32 bytes, so the same copy serves in the moved image.
 */
.macro LOAD_HYP_VECTORS reg, tmp, sym
	LOAD_ADDR \reg, \sym
	rsb	\tmp, \reg, #0
	and	\tmp, \tmp, #31			@ distance to the next 32-byte boundary
	add	\tmp, \tmp, \tmp, lsl #3		@ times nine
	add	\reg, \reg, \tmp
.endm

/* Instructions of the virtualization extensions, encoded by hand so that the
 * rest of the code stays assembled for ARMv4. They only run in HYP mode. */
.macro HVC_0
	.inst	0xe1400070		/* hvc #0 */
.endm
.macro ERET
	.inst	0xe160006e		/* eret */
.endm
.macro MSR_ELR_HYP_LR
	.inst	0xe12ef30e		/* msr elr_hyp, lr */
.endm
.macro ISB
	.inst	0xf57ff06f		/* isb sy */
.endm
.macro BX_R1
	.inst	0xe12fff11		/* bx r1 (ARMv4 without Thumb has no BX) */
.endm

#endif

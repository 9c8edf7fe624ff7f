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

#endif

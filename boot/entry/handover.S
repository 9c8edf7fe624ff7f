/*
 * UEFI handover entry: the UEFI boot stub's last call, after ExitBootServices.
 *
 *   uefi_stub_handover(r0 kernel address, r1 device-tree address,
 *                      r2 device-tree size)
 *
 * The stub has chosen and reserved the kernel's place (kernel address and the
 * 16 KiB page-table room below it) and built the device tree. This code
 * brings the processor state that the firmware left into the shape that
 * runtime_fixup expects and joins the classic route there; it takes no
 * memory-start decision and never moves the image.
 *
 *   state at the call      caches while decompressing   kernel entered in
 *   SVC, MMU on            the firmware's               SVC, by a branch
 *   SVC, MMU off           the decompressor's own       SVC, by a branch
 *   HYP, HYP MMU on        the firmware's HYP ones      HYP, HVC from HYP
 *   HYP, HYP MMU off       own, in SVC mode             HYP, HVC from SVC
 *
 * Relies on: the image where the firmware loaded it, a privileged mode, the
 * MMU off or on with an identity mapping. It never returns and keeps nothing
 * of the caller, stack included: it uses no stack until it sets its own.
 * Every address is formed from the program counter.
 */
#include "talix/arm.h"
#include "talix/hyp.S.h"
#include "talix/regs.S.h"

/* The tree's size, kept across the calls below (every routine they reach
 * keeps reloc, which this road does not otherwise use). */
fdt_size .req r6

	.syntax unified
	.arm
	.section .text.handover, "ax", %progbits

FUNC uefi_stub_handover
	mov	kaddr, r0			@ caches_deferred clear
	mov	binfo, r1
	mov	fdt_size, r2

	/*
	 * In HYP mode HSCTLR, not SCTLR, enables the CP15 barrier operations
	 * that the cache routines issue, and the firmware may have left them
	 * disabled (undefined). Enabling them changes nothing else.
	 */
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	1f
	mrc	HSCTLR(r0)
	orr	r0, r0, #HSCTLR_CP15BEN
	mcr	HSCTLR(r0)
	ISB
1:
	/*
	 * Write back, before anything changes the processor state, the code
	 * that runs once the caches are off: the dispatcher with the disable
	 * and clean routines, the HYP handover vectors, jump_to_kernel and this
	 * entry (the stretch up to handover_clean_end), and also the last
	 * instructions of decompress_and_boot, which run between the disable
	 * and the jump. The firmware loaded all of it through its data cache.
	 * caches_deferred is still clear, so the data cache is cleaned.
	 */
	LOAD_ADDR r0, decompress_and_boot
	LOAD_ADDR r1, handover_clean_end
	bl	clean_caches_range

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ boot_mode: the state at handover

	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	handover_not_hyp
	mrc	HSCTLR(r2)
	tst	r2, #HSCTLR_M
	beq	handover_hyp_mmu_off

	/*
	 * HYP mode on the firmware's HYP translation: stay there. The last HVC
	 * is then taken from HYP mode at offset 0x08 of the handover vectors,
	 * which must run in ARM state.
	 */
	bic	r2, r2, #HSCTLR_TE
	mcr	HSCTLR(r2)
	LOAD_HYP_VECTORS r0, r1, hyp_handover_vectors
	mcr	HVBAR(r0)
	ISB
	b	handover_clean_tree

handover_hyp_mmu_off:
	/*
	 * HYP mode with the HYP MMU off: install the stub and drop to SVC mode
	 * with A, I and F masked, as the classic entry does. boot_mode then
	 * only needs to say HYP.
	 */
	bl	hyp_stub_setup			@ changes r0, r3 only
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	lr, 1f
	MSR_ELR_HYP_LR
	ERET
1:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0			@ boot_mode: started in HYP
	orr	kaddr, kaddr, #CACHES_DEFERRED
	b	handover_clean_tree

handover_not_hyp:
	/* Any other mode stays. With the MMU off the decompressor turns its
	 * own caches on later; with it on, the firmware's mapping serves. */
	mrc	SCTLR(r0)
	tst	r0, #SCTLR_M
	orreq	kaddr, kaddr, #CACHES_DEFERRED

handover_clean_tree:
	/* The whole tree, now that caches_deferred is settled: the data cache
	 * is cleaned exactly when it has been in use. */
	mov	r0, binfo
	add	r1, binfo, fdt_size
	bl	clean_caches_range
handover_tree_cleaned:
	LOAD_ADDR r0, stack_top
	mov	sp, r0
	mvn	mach, #0			@ machine type 0xFFFFFFFF
	b	runtime_fixup
ENDFUNC uefi_stub_handover

	.unreq	fdt_size

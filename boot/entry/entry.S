/*
 * Classic entry of the boot image: from the loader's jump to the kernel.
 *
 * The code runs wherever the loader put the image and forms every address from
 * the program counter. Its long-lived values stay in the registers named in
 * talix/regs.S.h. It is one chain of steps; runtime_fixup is also entered by
 * the UEFI handover, and everything from placement_check on is copied when the
 * image moves, so nothing after it may depend on code before it.
 */
#include "talix/arm.h"
#include "talix/layout.h"
#include "talix/regs.S.h"

	.syntax unified
	.arm
	.section .text.entry, "ax", %progbits

/*
 * size = kernel_size_word, read as four bytes, least significant first: the
 * word follows the compressed payload and has no alignment.
 */
.macro READ_KERNEL_SIZE size, tmp, ptr
	LOAD_ADDR \ptr, kernel_size_word
	ldrb	\size, [\ptr]
	ldrb	\tmp, [\ptr, #1]
	orr	\size, \size, \tmp, lsl #8
	ldrb	\tmp, [\ptr, #2]
	orr	\size, \size, \tmp, lsl #16
	ldrb	\tmp, [\ptr, #3]
	orr	\size, \size, \tmp, lsl #24
.endm

/* Z set when boot_mode (the SPSR) says the image was started in HYP mode. */
.macro TEST_BOOT_MODE_HYP tmp
	mrs	\tmp, spsr
	and	\tmp, \tmp, #PSR_MODE_MASK
	cmp	\tmp, #PSR_MODE_HYP
.endm

/*
 * boot_entry: the loader jumps here through the header branch, in ARM state,
 * any mode, r1 = machine type, r2 = boot-information address.
 * Leaves: supervisor mode with IRQ and FIQ masked, mach and binfo set,
 * boot_mode in the SPSR.
 *
 * FIQ mode has its own r8-r12, so a value put there before the switch to
 * supervisor mode would not be seen after it: until the switch the entry
 * status and the boot-information address stay in r5 and r6, which no mode
 * banks.
 */
entry_psr	.req r5
entry_binfo	.req r6

FUNC boot_entry
	mrs	entry_psr, cpsr			@ the future boot_mode
	bl	hyp_stub_setup			@ HYP only; keeps r1, r2, r5, r6
	mov	mach, r1
	mov	entry_binfo, r2

	tst	entry_psr, #3			@ User mode is the only mode with
	bne	1f				@ both low mode bits clear
	mov	r0, #SEMIHOSTING_ENTER_SVC	@ ask the semihosting host for
	svc	#SEMIHOSTING_SVC_ARM		@ supervisor mode; not checked
1:
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	2f
	/* A write of the mode bits cannot leave HYP mode: return from it. */
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	lr, 3f
	MSR_ELR_HYP_LR
	ERET
2:
	msr	cpsr_c, r0			@ mode, T, F, I; A left as found
3:
	msr	spsr_cxsf, entry_psr		@ boot_mode
	mov	binfo, entry_binfo
ENDFUNC boot_entry

	.unreq	entry_psr
	.unreq	entry_binfo

/*
 * pick_kernel_address: memory start, kernel address and the cache decision.
 * The memory-start check runs before the GOT is fixed up: it gets a stack but
 * may use no global data.
 */
FUNC pick_kernel_address
	adr	r0, pick_kernel_address
	and	r0, r0, #0xF8000000		@ memory_start_guess: 128 MiB down
	LOAD_ADDR r1, stack_top
	mov	sp, r1
	mov	r1, binfo
	bl	memory_start_from_dt		@ r0 = memory start
	add	kaddr, r0, #TALIX_KERNEL_TEXT_OFFSET

	/*
	 * The page table goes in the 16 KiB below the kernel address. Caches on
	 * now only if that cannot touch anything still to run or still to be
	 * set up; otherwise defer to runtime_fixup.
	 */
	adr	r0, .
	cmp	kaddr, r0
	bls	1f				@ table wholly below running code
	LOAD_ADDR r0, bss_end
	add	r0, r0, #0x104000		@ 1 MiB + 16 KiB past the zeroed data
	cmp	kaddr, r0
	bhs	1f
	orr	kaddr, kaddr, #CACHES_DEFERRED
	b	placement_check
1:
	bl	enable_caches
ENDFUNC pick_kernel_address

/*
 * placement_check: decide whether the decompressed kernel would overwrite
 * the image. Runs again in the moved copy, which always passes.
 */
	.p2align 5
FUNC placement_check
	LOAD_ADDR r0, stack_top
	mov	sp, r0
	READ_KERNEL_SIZE r9, r1, r2
	bic	r3, kaddr, #CACHES_DEFERRED	@ r3 = kernel address

	add	r0, sp, #(TALIX_ARENA_SIZE + TALIX_PAGE_TABLE_SIZE)
	cmp	r3, r0
	bhs	runtime_fixup			@ kernel above arena and table room
	add	r0, r3, r9
	LOAD_ADDR r1, runtime_fixup
	cmp	r0, r1
	bls	runtime_fixup			@ kernel ends below what still runs
ENDFUNC placement_check

/*
 * relocate_self: copy [placement_check, data_end) above the decompressed
 * kernel and continue in the copy. r3 = kernel address, r9 = kernel size.
 *
 * Once the copy is written, this code still calls clean_caches_range where
 * it was loaded: the copy's own routines are not safe to run before they are
 * cleaned, since with the data cache on they may not have reached memory.
 * The old routines must therefore lie below the part of the image that the
 * copy overwrote. The image moves only when the kernel ends at least one byte
 * past runtime_fixup, and the copy then starts at (kernel end +
 * RELOCATION_HEADROOM) rounded down to 256 bytes, so never lower than
 * runtime_fixup + relocation_lowest_copy_distance. image.ld refuses a link
 * in which the cache routines reach that far.
 */
#define RELOCATION_HEADROOM 0x900
	.global	relocation_lowest_copy_distance
	.set	relocation_lowest_copy_distance, 1 + RELOCATION_HEADROOM - 0xFF

FUNC relocate_self
	add	r0, r3, r9
	add	r0, r0, #RELOCATION_HEADROOM
	bic	r10, r0, #0xFF			@ r10 = destination
	adr	r11, placement_check
	bic	r11, r11, #31			@ r11 = source
	sub	reloc, r10, r11

	TEST_BOOT_MODE_HYP r0
	bne	1f
	/* Point the HYP vectors at the copy's stub while this one still works. */
	LOAD_HYP_VECTORS r0, r1, hyp_stub_exception_table
	add	r0, r0, reloc
	bl	hyp_call_set_hvbar		@ changes r0 only
1:
	LOAD_ADDR r0, data_end
	sub	r0, r0, r11
	add	r0, r0, #31
	bic	r0, r0, #31			@ length, whole 32-byte blocks
	mov	sp, r11				@ sp = copy bound (no stack in use)
	add	r11, r11, r0			@ source end
	add	r12, r10, r0			@ destination end
	/* From the top down: the destination lies above the source and may
	 * overlap it. */
2:	ldmdb	r11!, {r0-r3, r5, r9, r10, lr}
	stmdb	r12!, {r0-r3, r5, r9, r10, lr}
	cmp	r11, sp
	bhi	2b

	mov	r0, r12				@ start of the copy
	LOAD_ADDR r1, stack_top
	add	r1, r1, reloc			@ the copy's stack top
	bl	clean_caches_range		@ keeps reloc
relocate_enter_copy:
	adr	r0, placement_check
	add	pc, r0, reloc			@ continue in the copy
ENDFUNC relocate_self

/*
 * runtime_fixup: entered with sp = stack_top, kaddr (with caches_deferred
 * when the caches are still to be turned on), mach, binfo and boot_mode set.
 * Shared by the classic route and the UEFI handover.
 */
FUNC runtime_fixup
	adr	r0, link_record
	ldmia	r0, {r1, r2, r3, r9, r10}	@ own, bss_start, bss_end, got_start, got_end
	subs	r0, r0, r1			@ load_delta
	beq	2f				@ linked here: all of it is right
	add	r2, r2, r0
	add	r3, r3, r0
	add	r9, r9, r0
	add	r10, r10, r0
	b	1f
0:	ldr	r1, [r9]
	add	r1, r1, r0
	str	r1, [r9], #4
1:	cmp	r9, r10
	blo	0b
2:
	/* Zero the zeroed data 16 bytes a round; the last round may run up to
	 * 12 bytes into the bottom of the stack, which holds nothing yet. */
	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r9, #0
	b	4f
3:	stmia	r2!, {r0, r1, r5, r9}
4:	cmp	r2, r3
	blo	3b

	tst	kaddr, #CACHES_DEFERRED
	beq	decompress_and_boot
	bic	kaddr, kaddr, #CACHES_DEFERRED
	bl	enable_caches
ENDFUNC runtime_fixup

/*
 * decompress_and_boot: payload into the kernel's place, clean it out of the
 * data cache, caches off, enter the kernel.
 */
FUNC decompress_and_boot
	mov	r0, kaddr
	mov	r1, sp				@ arena: [stack_top, +64 KiB)
	add	r2, sp, #TALIX_ARENA_SIZE
	bl	decompress_payload

	READ_KERNEL_SIZE r1, r2, r3
	mov	r0, kaddr
	add	r1, r0, r1
	bl	clean_caches_range
	bl	disable_caches

	TEST_BOOT_MODE_HYP r0
	bne	jump_to_kernel
	/* Enter the kernel in HYP mode through the HYP handover vectors. */
	LOAD_HYP_VECTORS r0, r1, hyp_handover_vectors
	bl	hyp_call_set_hvbar
	HVC_0
1:	b	1b
ENDFUNC decompress_and_boot

/*
 * Link addresses for the run-time fix-up. The first word is the record's own
 * link address, so run address minus that word is the load delta. These are
 * the only absolute addresses in the code: runtime_fixup adds the delta.
 */
	.p2align 2
	.global link_record
	.type link_record, %object
link_record:
	.word	link_record
	.word	bss_start
	.word	bss_end
	.word	got_start
	.word	got_end
	.size link_record, . - link_record

/*
 * jump_to_kernel: boot registers and a plain branch (ARM state, no
 * interworking). Also reached from the HYP handover vectors in HYP mode.
 */
	.section .text.kernel_jump, "ax", %progbits
FUNC jump_to_kernel
	mov	r0, #0
	mov	r1, mach
	mov	r2, binfo
	mov	pc, kaddr
ENDFUNC jump_to_kernel

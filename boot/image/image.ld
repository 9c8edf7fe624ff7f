/*
 * Layout of the boot image, linked at 0: a file offset is a link address.
 *
 *   0x0000  header (instructions, boot header words, PE/COFF headers)
 *   0x1000  code: entry code first, then the cache routines in the order the
 *           UEFI handover cleans them, then all other code
 *           read-only data: image_info_table first
 *           payload: the XZ stream and kernel_size_word
 *           zero padding to the next 4 KiB boundary
 *           data: the GOT, then the stub's initialised data, padded to 0x200
 *           = end of file (data_end)
 *   run-time only: zeroed data (ending on an 8-byte boundary), 4 KiB stack
 *           up to stack_top, 64 KiB arena
 *
 * The data section's virtual size, and so SizeOfImage, reaches past the arena:
 * UEFI firmware then allocates (and zeroes) the memory of the zeroed data,
 * stack and arena together with the image, and the decompressor owns it on
 * the UEFI route too. The file ends at data_end all the same.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_header)
/* The UEFI handover entry is linked whether or not the stub calls it yet. */
EXTERN(uefi_stub_handover)

SECTIONS
{
	. = 0;
	.head : { KEEP(*(.head)) }
	ASSERT(. == 0x1000, "the header must fill exactly 4 KiB")

	.text : {
		text_start = .;
		KEEP(*(.text.entry))
		KEEP(*(.text.cache_enable))
		handover_clean_start = .;
		KEEP(*(.text.cache_dispatch))
		cache_routines_end = .;
		KEEP(*(.text.hyp_vectors))
		KEEP(*(.text.kernel_jump))
		KEEP(*(.text.handover))
		handover_clean_end = .;
		*(.text .text.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
	}
	/*
	 * After a move, relocate_self cleans the copy with the cache routines
	 * where the image was loaded (their entry points, the dispatcher, the
	 * processor table and the family routines, all before this point): they
	 * must end below the lowest place a move can write the copy to.
	 */
	ASSERT(cache_routines_end <= runtime_fixup + relocation_lowest_copy_distance,
	       "the cache routines reach into the lowest place that relocate_self can move the image to")
	.rodata : {
		KEEP(*(.rodata.image_info))
		*(.rodata .rodata.*)
	}
	.payload : {
		payload_start = .;
		KEEP(*(.payload))
		payload_end = .;
	}
	. = ALIGN(0x1000);

	.data : {
		data_start = .;
		got_start = .;
		*(.got.plt) *(.got)
		got_end = .;
		*(.data .data.*)
		. = ALIGN(0x200);
		data_end = .;
	}
	.bss (NOLOAD) : {
		bss_start = .;
		*(.bss .bss.*) *(COMMON)
		/* The stack above starts where this ends: the procedure-call
		 * standard wants it 8-byte aligned. */
		. = ALIGN(8);
		bss_end = .;
	}
	stack_top = bss_end + 0x1000;
	ASSERT(stack_top % 8 == 0, "stack_top must be 8-byte aligned for the compiled code")
	arena_end = stack_top + 0x10000;

	image_end = data_end;
	text_size = data_start - text_start;
	data_file_size = data_end - data_start;
	data_virtual_size = ALIGN(arena_end - data_start, 0x200);
	image_virtual_size = data_start + data_virtual_size;

	/* Nothing may need constructors or unwinding tables. */
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
	.init_array : { *(.init_array*) *(.ctors*) }
	ASSERT(SIZEOF(.init_array) == 0, "static constructors are not allowed in the image")
	.ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

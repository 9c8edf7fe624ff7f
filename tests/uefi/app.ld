/* The test applications of talix_uefi_app(): headers in the first 0x200
 * bytes, then from RVA 0x1000 (also the file offset) code, constants and
 * initialised data in one section, padded to the file alignment. Nothing
 * may need the GOT or a cleared .bss: no loader fixes either up. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(efi_app_main)
SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.head))
		ASSERT(. <= 0x200, "the headers must fit in SizeOfHeaders");
		. = 0x1000;
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
		. = ALIGN(0x200);
		app_section_end = .;
	}
	app_section_size = app_section_end - 0x1000;
	app_image_size = ALIGN(app_section_end, 0x1000);
	.rest : { *(.bss .bss.* COMMON .got .got.plt) }
	ASSERT(SIZEOF(.rest) == 0, "a test application must not need the GOT or a cleared .bss")
	/DISCARD/ : { *(.ARM.exidx* .ARM.attributes .comment .note*) }
}

/* The probe application: headers in the first 0x200 bytes, code from RVA
 * 0x1000 (also its file offset), the file padded to 0x1200 bytes. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(probe_entry)
SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.head))
		ASSERT(. <= 0x200, "the headers must fit in SizeOfHeaders");
		. = 0x1000;
		*(.text .text.*)
		ASSERT(. <= 0x1200, "the code must fit in its 0x200-byte section");
		. = 0x1200;
	}
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.data*) *(.bss*) }
}

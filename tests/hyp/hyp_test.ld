/* A flat binary linked at 0 that runs wherever it is loaded. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(_start)
SECTIONS
{
	. = 0;
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}

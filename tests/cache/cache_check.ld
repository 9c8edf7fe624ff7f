/* A flat binary linked at 0 that runs wherever it is loaded; no writable data. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(_start)
SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.entry))
		*(.text.cache_enable)
		*(.text.cache_dispatch)
		*(.text .text.*)
		*(.rodata .rodata.*)
	}
	.data : { *(.data .data.* .bss .bss.* COMMON .got .got.plt) }
	ASSERT(SIZEOF(.data) == 0, "the cache check must not have writable data")
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note*) }
}

/* The test kernel is a flat binary linked at 0 and entered at its first
 * byte; it uses no absolute address, so it runs wherever it is put. It has
 * no writable data: everything it writes lives on its stack. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  }
  kernel_end = .;
  .data : { *(.data .data.* .bss .bss.* COMMON .got .got.plt) }
  ASSERT(SIZEOF(.data) == 0, "the test kernel must not have writable data")
  /DISCARD/ : { *(.ARM.exidx* .ARM.attributes .comment .note*) }
}

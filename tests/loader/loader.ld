/* The test loader: a flat binary linked at 0, position-independent. Its
 * parameter page starts 0x1000 bytes after its first byte. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : { KEEP(*(.text.entry)) *(.text .text.*) . = ALIGN(4); }
  ASSERT(. <= 0x1000, "the loader must end below its parameter page")
  .data : { *(.data .data.* .bss .bss.* COMMON) }
  ASSERT(SIZEOF(.data) == 0, "the loader must not have data of its own")
  /DISCARD/ : { *(.ARM.exidx* .ARM.attributes .comment .note*) }
}

/* The cache routines alone, in the order the image places them. */
SECTIONS
{
  . = 0x1000;
  .text : { *(.text.cache_enable) *(.text.cache_dispatch) }
  /DISCARD/ : { *(.ARM.attributes) }
}

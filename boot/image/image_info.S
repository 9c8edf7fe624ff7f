/*
 * Information for boot loaders, first in the read-only data: records of
 * words (length in words with the tag, four-character tag, values), ended by
 * a zero word. Nothing in the image reads it.
 */
#include "talix/layout.h"

	.section .rodata.image_info, "a", %progbits
	.p2align 2
	.global image_info_table
	.type image_info_table, %object
image_info_table:
	.word	6
	.ascii	"KLSZ"
	.word	kernel_size_word		@ file offset of the size word
	.word	kernel_zero_fill_size		@ supplied with the kernel
	.word	TALIX_KERNEL_TEXT_OFFSET
	.word	TALIX_ARENA_SIZE
	.word	0
	.size image_info_table, . - image_info_table

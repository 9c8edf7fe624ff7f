/*
 * The first 4 KiB of the image: instructions that a classic loader runs, the
 * boot header words, and the DOS and PE/COFF headers that UEFI firmware reads.
 * The words that depend on the link are linker symbols (image.ld); since the
 * image is linked at 0 they are file offsets and sizes, not addresses.
 */
#include "talix/layout.h"

	.syntax unified
	.arm
	.section .head, "ax", %progbits
	.global image_header
image_header:
	/* "MZ" and, as instructions, two exclusive-ors that cancel out. */
	.word	0xe2255a4d			@ eor r5, r5, #0x4d000
	.word	0xe2255a4d
	.rept	6
	.word	0xe1a00000			@ mov r0, r0
	.endr
	b	boot_entry			@ at 0x20: to 0x1000
	.word	0x016f2818			@ header_magic
	.word	0				@ load_address: runs anywhere
	.word	image_end			@ file size
	.word	0x04030201			@ endian_flag
	.word	0x45454545			@ table_marker
	.word	image_info_table		@ table_offset
	.word	pe_header - image_header	@ pe_header_offset (e_lfanew)

pe_header:
	.ascii	"PE\0\0"
	/* COFF file header */
	.hword	0x01c2				@ Machine: ARM (Thumb/ARM mixed)
	.hword	2				@ NumberOfSections
	.word	0				@ TimeDateStamp
	.word	0				@ PointerToSymbolTable
	.word	0				@ NumberOfSymbols
	.hword	optional_header_end - optional_header
	.hword	0x0306				@ executable, 32-bit, stripped
optional_header:
	.hword	0x010b				@ PE32
	.byte	linker_version_major, linker_version_minor
	.word	text_size			@ SizeOfCode
	.word	data_virtual_size		@ SizeOfInitializedData
	.word	0				@ SizeOfUninitializedData
	.word	stub_entry			@ AddressOfEntryPoint
	.word	text_start			@ BaseOfCode
	.word	data_start			@ BaseOfData
	.word	0				@ ImageBase
	.word	0x1000				@ SectionAlignment
	.word	0x200				@ FileAlignment
	.hword	0, 0				@ operating-system version
	.hword	3, 0				@ image version
	.hword	0, 0				@ subsystem version
	.word	0				@ Win32VersionValue
	.word	image_virtual_size		@ SizeOfImage
	.word	0x1000				@ SizeOfHeaders
	.word	0				@ CheckSum
	.hword	10				@ Subsystem: EFI application
	.hword	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ stack and heap reserve, commit
	.word	0				@ LoaderFlags
	.word	6				@ NumberOfRvaAndSizes
	.fill	6 * 2, 4, 0			@ data directories, all empty
optional_header_end:

section_table:
	.ascii	".text\0\0\0"
	.word	text_size			@ VirtualSize
	.word	text_start			@ VirtualAddress
	.word	text_size			@ SizeOfRawData
	.word	text_start			@ PointerToRawData
	.word	0, 0				@ relocations, line numbers
	.hword	0, 0
	.word	0x60000020			@ code, executable, readable

	.ascii	".data\0\0\0"
	.word	data_virtual_size
	.word	data_start
	.word	data_file_size
	.word	data_start
	.word	0, 0
	.hword	0, 0
	.word	0xc0000040			@ initialised data, readable, writable

	.word	0xe320f000, 0xe320f000		@ nop, nop
	.p2align 12, 0

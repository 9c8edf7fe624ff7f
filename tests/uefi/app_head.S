/*
 * DOS and PE/COFF headers of the test applications (talix_uefi_app() and
 * the probes): one section from RVA 0x1000 holding code, constants and
 * initialised data, entered at efi_app_main(image handle, system table).
 * Linked at 0 (app.ld): every address below is an RVA, and the section's
 * file offset equals its RVA.
 */
	.syntax unified
	.arm

	.equ	TEXT_RVA, 0x1000

	.section .text.head, "ax", %progbits
	.ascii	"MZ"
	.fill	0x3a, 1, 0
	.word	pe_header			@ e_lfanew

pe_header:
	.ascii	"PE\0\0"
	.hword	0x01c2				@ Machine: ARM (Thumb/ARM mixed)
	.hword	1				@ NumberOfSections
	.word	0, 0, 0				@ time stamp, symbol table, symbol count
	.hword	optional_header_end - optional_header
	.hword	0x0102				@ executable, 32-bit (relocations not stripped)
optional_header:
	.hword	0x010b				@ PE32
	.byte	0, 0				@ linker version
	.word	app_section_size		@ SizeOfCode
	.word	0, 0				@ initialised, uninitialised data
	.word	efi_app_main			@ AddressOfEntryPoint
	.word	TEXT_RVA			@ BaseOfCode
	.word	0				@ BaseOfData
	.word	0				@ ImageBase
	.word	0x1000				@ SectionAlignment
	.word	0x200				@ FileAlignment
	.hword	0, 0, 0, 0, 0, 0		@ OS, image and subsystem versions
	.word	0				@ Win32VersionValue
	.word	app_image_size			@ SizeOfImage
	.word	0x200				@ SizeOfHeaders
	.word	0				@ CheckSum
	.hword	10				@ Subsystem: EFI application
	.hword	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ stack and heap reserve, commit
	.word	0				@ LoaderFlags
	.word	6				@ NumberOfRvaAndSizes
	.fill	6 * 2, 4, 0			@ data directories, all empty
optional_header_end:
	.ascii	".text\0\0\0"
	.word	app_section_size		@ VirtualSize
	.word	TEXT_RVA			@ VirtualAddress
	.word	app_section_size		@ SizeOfRawData
	.word	TEXT_RVA			@ PointerToRawData
	.word	0, 0
	.hword	0, 0
	.word	0xe0000060			@ code and data: executable, readable, writable

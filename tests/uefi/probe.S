/*
 * A minimal EFI application for checking the UEFI test bench itself. It
 * prints one line on the firmware's console and then, by build variant:
 *   (default)     returns EFI_SUCCESS to the firmware;
 *   PROBE_FAULT   executes an undefined instruction, for the firmware's
 *                 exception dump;
 *   PROBE_EXIT    writes a line through semihosting and ends QEMU with exit
 *                 status PROBE_EXIT_STATUS, as a test kernel does.
 * It carries its own DOS and PE/COFF headers; linked at 0 (probe.ld), every
 * address below is an RVA.
 */
#include "talix/arm.h"
	.syntax unified
	.arm

	.equ	SYSTEM_TABLE_CON_OUT, 0x2c	@ EFI_SYSTEM_TABLE.ConOut
	.equ	TEXT_OUTPUT_STRING, 0x04	@ EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.OutputString
	.equ	TEXT_RVA, 0x1000
	.equ	TEXT_SIZE, 0x200
	.equ	IMAGE_SIZE, 0x2000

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
	.word	TEXT_SIZE			@ SizeOfCode
	.word	0, 0				@ initialised, uninitialised data
	.word	probe_entry			@ AddressOfEntryPoint
	.word	TEXT_RVA			@ BaseOfCode
	.word	0				@ BaseOfData
	.word	0				@ ImageBase
	.word	0x1000				@ SectionAlignment
	.word	0x200				@ FileAlignment
	.hword	0, 0, 0, 0, 0, 0		@ OS, image and subsystem versions
	.word	0				@ Win32VersionValue
	.word	IMAGE_SIZE			@ SizeOfImage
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
	.word	TEXT_SIZE			@ VirtualSize
	.word	TEXT_RVA			@ VirtualAddress
	.word	TEXT_SIZE			@ SizeOfRawData
	.word	TEXT_RVA			@ PointerToRawData
	.word	0, 0
	.hword	0, 0
	.word	0x60000020			@ code, executable, readable

	.text
/* r0 = image handle, r1 = system table; called from Thumb code, so the
 * return goes through an interworking pop. */
	.global	probe_entry
probe_entry:
	push	{r4, lr}
	ldr	r0, [r1, #SYSTEM_TABLE_CON_OUT]
	ldr	r3, [r0, #TEXT_OUTPUT_STRING]
	adr	r1, message
	blx	r3
#if defined(PROBE_FAULT)
	udf	#0
#elif defined(PROBE_EXIT)
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	adr	r1, semihosting_text
	svc	SEMIHOSTING_SVC_ARM
	mov	r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
	adr	r1, exit_block
	svc	SEMIHOSTING_SVC_ARM
1:	b	1b
#endif
	mov	r0, #0				@ EFI_SUCCESS
	pop	{r4, pc}

#ifdef PROBE_EXIT
	.equ	PROBE_EXIT_STATUS, 0x33
exit_block:
	.word	ADP_STOPPED_APPLICATION_EXIT, PROBE_EXIT_STATUS
semihosting_text:
	.asciz	"TALIX-PROBE: semihosting works under the firmware\n"
#endif

	.balign	2
message:
#if defined(PROBE_FAULT)
	.string16 "TALIX-PROBE: started, now faulting\r\n"
#elif defined(PROBE_EXIT)
	.string16 "TALIX-PROBE: started, now exiting QEMU\r\n"
#else
	.string16 "TALIX-PROBE: started\r\n"
#endif

/*
 * A minimal EFI application for checking the UEFI test bench itself. It
 * prints one line on the firmware's console and then, by build variant:
 *   (default)     returns EFI_SUCCESS to the firmware;
 *   PROBE_FAULT   executes an undefined instruction, for the firmware's
 *                 exception dump;
 *   PROBE_EXIT    writes a line through semihosting and ends QEMU with exit
 *                 status PROBE_EXIT_STATUS, as a test kernel does.
 * Its headers are those of the test applications (app_head.S, app.ld).
 */
#include "talix/arm.h"
	.syntax unified
	.arm

	.equ	SYSTEM_TABLE_CON_OUT, 0x2c	@ EFI_SYSTEM_TABLE.ConOut
	.equ	TEXT_OUTPUT_STRING, 0x04	@ EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.OutputString

	.text
/* r0 = image handle, r1 = system table; called from Thumb code, so the
 * return goes through an interworking pop. */
	.global	efi_app_main
efi_app_main:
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

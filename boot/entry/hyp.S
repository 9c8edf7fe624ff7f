/*
 * HYP-mode support. Until the HYP stub is in place an image entered in HYP
 * mode is not supported: setup returns at once and the vector tables are
 * empty markers that the entry code can name.
 */
#include "talix/regs.S.h"

	.syntax unified
	.arm
	.text

FUNC hyp_stub_setup
	mov	pc, lr
ENDFUNC hyp_stub_setup

FUNC hyp_call_set_hvbar
	mov	pc, lr
ENDFUNC hyp_call_set_hvbar

	.p2align 5
FUNC hyp_stub_exception_table
	b	.
ENDFUNC hyp_stub_exception_table

	.section .text.hyp_vectors, "ax", %progbits
	.p2align 5
FUNC hyp_handover_vectors
	b	.
ENDFUNC hyp_handover_vectors

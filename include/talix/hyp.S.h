/*
 * HYP-mode registers and the HYP stub's call interface (assembler only).
 *
 * Each register name expands to the coprocessor operands of MRC/MCR, so that
 * `mrc HSCTLR(r0)` reads and `mcr HVBAR(r1)` writes. The HYP-mode registers
 * are the CP15 registers with opc1 = 4; they exist only on processors with
 * the virtualization extensions and are accessed only in HYP mode.
 */
#ifndef TALIX_HYP_S_H
#define TALIX_HYP_S_H

#define HSCTLR(r)	p15, 4, r, c1, c0, 0
#define HCR(r)		p15, 4, r, c1, c1, 0
#define HDCR(r)		p15, 4, r, c1, c1, 1
#define HCPTR(r)	p15, 4, r, c1, c1, 2
#define HSTR(r)		p15, 4, r, c1, c1, 3
#define HVBAR(r)	p15, 4, r, c12, c0, 0
#define VPIDR(r)	p15, 4, r, c0, c0, 0
#define VMPIDR(r)	p15, 4, r, c0, c0, 5
#define ICC_HSRE(r)	p15, 4, r, c12, c9, 5	/* GIC: ICC_SRE for HYP mode */
#define ICH_HCR(r)	p15, 4, r, c12, c11, 0	/* GIC: virtual interface control */
#define MIDR(r)		p15, 0, r, c0, c0, 0
#define MPIDR(r)	p15, 0, r, c0, c0, 5
#define ID_PFR1(r)	p15, 0, r, c0, c1, 1
#define SCTLR(r)	p15, 0, r, c1, c0, 0

#define HDCR_HPMN_MASK		0x1F		/* counters left to PL1 */
#define HSCTLR_M		(1 << 0)
#define HSCTLR_C		(1 << 2)
#define HSCTLR_CP15BEN		(1 << 5)	/* CP15 barrier operations in HYP mode */
#define HSCTLR_I		(1 << 12)
#define HSCTLR_TE		(1 << 30)	/* HYP exceptions taken in Thumb state */
#define SCTLR_CP15BEN		(1 << 5)	/* CP15 barrier operations */
#define SCTLR_ITD		(1 << 7)	/* IT instruction disable */
#define SCTLR_SED		(1 << 8)	/* SETEND disable */
#define SCTLR_WXN		(1 << 19)
#define SCTLR_UWXN		(1 << 20)
#define ID_PFR1_GIC_SYSREG	0xF0000000	/* GIC system-register interface */
#define ICC_SRE_SRE		(1 << 0)
#define ICC_SRE_ENABLE		(1 << 3)

/* HVC #0 to the HYP stub: r0 = function, r1 = argument. */
#define HYP_CALL_SET_HVBAR	0
#define HYP_CALL_JUMP		1
#define HYP_STUB_ERROR_VALUE	0x0BADCA11

#endif

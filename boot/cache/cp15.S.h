/*
 * CP15 (system control coprocessor) registers and operations used by the
 * cache and MMU routines, as CRn, CRm, opc2 (opc1 is 0 for all of them).
 *
 *   cp15_read  r0, SCTLR      reads a register
 *   cp15_write r0, TLBIALL    writes a register or issues an operation
 *   cp15_write r0, DCCIALL, eq   the same, only when the condition holds
 *
 * Several encodings mean different things on different generations (c7, c6, 0
 * and c7, c14, 0 among them); the names say which meaning the routines use.
 */
#ifndef TALIX_CP15_S_H
#define TALIX_CP15_S_H

/* identification */
#define MIDR          c0, c0, 0
#define CTR           c0, c0, 1   /* reads MIDR where there is no cache type register */
#define ID_MMFR0      c0, c1, 4
#define ID_MMFR1      c0, c1, 5

/* control and translation */
#define SCTLR         c1, c0, 0
#define TTBR0         c2, c0, 0   /* TTB on ARMv4 and ARMv5 */
#define TTBCR         c2, c0, 2
#define DACR          c3, c0, 0

/* protection units (ARMv3 and ARMv4 cores without an MMU) */
#define MPU_DCACHEABLE c2, c0, 0  /* unified cacheable bits on ARMv3 */
#define MPU_ICACHEABLE c2, c0, 1
#define MPU_BUFFERABLE c3, c0, 0
#define MPU_DACCESS    c5, c0, 0  /* unified access permissions on ARMv3 */
#define MPU_IACCESS    c5, c0, 1
#define MPU_DREGION7   c6, c7, 0  /* unified region 7 on ARMv3 */
#define MPU_IREGION7   c6, c7, 1

/* caches, write buffer, barriers */
#define V3_CACHE_INV   c7, c0, 0  /* ARMv3: invalidate the unified cache */
#define ICIALLU        c7, c5, 0  /* invalidate the whole instruction cache */
#define CP15ISB        c7, c5, 4
#define BPIALL         c7, c5, 6
#define DCIALL         c7, c6, 0  /* invalidate the whole data cache (no write-back) */
#define IDCIALL        c7, c7, 0  /* invalidate both caches (no write-back) */
#define CP15DSB        c7, c10, 4 /* drain the write buffer, data synchronisation */
#define DCCIALL        c7, c14, 0 /* clean and invalidate the whole data cache */
#define DCCIMVAC       c7, c14, 1 /* clean and invalidate one line by address */
#define DCCIINDEX      c7, c14, 2 /* clean and invalidate one line by index */
#define DCTCI          c7, c14, 3 /* test, clean and invalidate (read into flags) */
#define UCCIALL        c7, c15, 0 /* ARMv6: clean and invalidate the unified cache */

/* TLBs */
#define TLBIALL        c8, c7, 0

.macro cp15_read reg, crn, crm, opc2, cond
	mrc\cond	p15, 0, \reg, \crn, \crm, \opc2
.endm

.macro cp15_write reg, crn, crm, opc2, cond
	mcr\cond	p15, 0, \reg, \crn, \crm, \opc2
.endm

#endif

// Architectural constants of 32-bit ARM, for the assembler and C++ alike.
#ifndef TALIX_ARM_H
#define TALIX_ARM_H

/* CPSR mode field (bits [4:0]) and mask bits */
#define PSR_MODE_MASK 0x1F
#define PSR_MODE_USR  0x10
#define PSR_MODE_FIQ  0x11
#define PSR_MODE_IRQ  0x12
#define PSR_MODE_SVC  0x13
#define PSR_MODE_ABT  0x17
#define PSR_MODE_HYP  0x1A
#define PSR_MODE_UND  0x1B
#define PSR_MODE_SYS  0x1F
#define PSR_T_BIT     0x20
#define PSR_F_BIT     0x40
#define PSR_I_BIT     0x80
#define PSR_A_BIT     0x100

/* SCTLR (CP15 c1 control register) bits */
#define SCTLR_M  (1 << 0)   /* MMU or protection unit */
#define SCTLR_A  (1 << 1)   /* alignment checking */
#define SCTLR_C  (1 << 2)   /* data (unified) cache */
#define SCTLR_W  (1 << 3)   /* write buffer */
#define SCTLR_P  (1 << 4)   /* ARMv4/v5: 32-bit exception handlers */
#define SCTLR_D  (1 << 5)   /* ARMv4/v5: 32-bit data address checking */
#define SCTLR_CP15BEN (1 << 5)  /* ARMv7: CP15 barrier operations enabled */
#define SCTLR_B  (1 << 7)   /* big-endian (ARMv4/v5) */
#define SCTLR_S  (1 << 8)
#define SCTLR_R  (1 << 9)
#define SCTLR_Z  (1 << 11)  /* branch prediction */
#define SCTLR_I  (1 << 12)  /* instruction cache */
#define SCTLR_V  (1 << 13)  /* high vectors */
#define SCTLR_RR (1 << 14)
#define SCTLR_U  (1 << 22)  /* ARMv6 unaligned access model */
#define SCTLR_XP (1 << 23)  /* ARMv6 extended page tables */
#define SCTLR_TRE (1 << 28)
#define SCTLR_TE (1 << 30)  /* Thumb exceptions */

/* ARM semihosting: the call from ARM state, and the operations used */
#define SEMIHOSTING_SVC_ARM      0x123456
#define SEMIHOSTING_SYS_WRITE0   0x04    /* r1 -> NUL-terminated text */
#define SEMIHOSTING_ENTER_SVC    0x17
#define SEMIHOSTING_SYS_EXIT     0x18    /* r1 = reason */
#define SEMIHOSTING_SYS_EXIT_EXTENDED 0x20  /* r1 -> {reason, status} */
#define ADP_STOPPED_APPLICATION_EXIT  0x20026
#define ADP_STOPPED_RUNTIME_ERROR     0x20023

#endif

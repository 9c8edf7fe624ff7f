/*
 * The test loader's parameter block, poked into memory by the harness with
 * QEMU's "-device loader,addr=LOADER+0x1000+OFFSET,data=V,data-len=4".
 */
#ifndef TALIX_TEST_LOADER_H
#define TALIX_TEST_LOADER_H

#define LOADER_PARAMS        0x1000     /* parameter page, from the loader's start */
#define LOADER_MAGIC         0x52444C54 /* "TLDR": the harness wrote the block */

#define P_MAGIC   0x00
#define P_IMAGE   0x04  /* address to start the image at */
#define P_R1      0x08
#define P_R2      0x0C
#define P_CPSR    0x10  /* program status to enter the image with (mode, I, F, A) */
#define P_FLAGS   0x14
#define P_COPY_SRC 0x18 /* copy measurement: source, destination, length in bytes */
#define P_COPY_DST 0x1C
#define P_COPY_LEN 0x20
#define P_R0      0x24  /* r0 for the UEFI handover (FLAG_HANDOVER): the kernel address */

#define FLAG_COUNTER     0x1  /* print CNTVCT just before the jump */
#define FLAG_COPY        0x2  /* measure a plain word copy instead of starting an image */
#define FLAG_LOW_VECTORS 0x4  /* cores without VBAR: put the vectors at address 0 */
#define FLAG_HANDOVER    0x8  /* P_IMAGE is the image's uefi_stub_handover: r0 = P_R0,
                                 r1 = tree address, r2 = tree size */
#define FLAG_MMU         0x10 /* MMU and caches on, identity-mapped, in the translation
                                 regime of the mode in P_CPSR (PL1 or HYP) */

/* The translation table for FLAG_MMU, from the loader's start: 16 KiB,
 * 16 KiB-aligned when the loader is. */
#define LOADER_TABLE      0x4000
#define LOADER_TABLE_SIZE 0x4000

/* Loader-owned scratch in the parameter page. */
#define S_LINE    0x100  /* text of the printed line */
#define S_EXIT    0x200  /* SYS_EXIT_EXTENDED block */
#define S_STACK   0xF00  /* SVC stack top for the SVC handler */

/* QEMU exit statuses that name a fault (the kernel itself exits 0, 1 or 2). */
#define EXIT_PL1_VECTOR   0x50  /* + vector slot: 0x51 undefined, 0x52 SVC not 0x17, ... */
#define EXIT_HYP_VECTOR   0x60  /* + HYP vector slot */
#define EXIT_NO_COUNTER   0x5E  /* counter asked for on a core without the generic timer */
#define EXIT_NO_PARAMS    0x5F  /* parameter block missing */
#define EXIT_NO_HYP       0x5D  /* HYP MMU asked for, but the loader is not in HYP mode */

#endif

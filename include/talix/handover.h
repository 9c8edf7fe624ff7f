// The boot decompressor's UEFI handover entry, called by the UEFI boot stub
// as its very last step (boot/entry/handover.S).
#ifndef TALIX_HANDOVER_H
#define TALIX_HANDOVER_H

#include <stdint.h>

// Decompresses the kernel to kernel_address and enters it with r0 = 0,
// r1 = 0xFFFFFFFF and r2 = fdt_address. Never returns.
//
// kernel_address: kernel_base + 0x8000, kernel_base 2 MiB-aligned; the 16 KiB
//   below it (the decompressor's page table) and the kernel's decompressed
//   size above it must lie in memory the stub has reserved.
// fdt_address, fdt_size: the finished device tree and its totalsize; the tree
//   must stay in allocated memory.
//
// Call it after ExitBootServices (and SetVirtualAddressMap, when used), in
// SVC or HYP mode, with the MMU off or on the firmware's identity mapping.
// The image must still lie where the firmware loaded it: the zeroed data,
// stack and arena that follow the data section are part of SizeOfImage. The
// caller's stack and registers are not kept; interrupt masks are left as they
// are, except that leaving HYP mode with the HYP MMU off masks A, I and F.
extern "C" [[noreturn]] void uefi_stub_handover(uint32_t kernel_address, uint32_t fdt_address,
                                                uint32_t fdt_size);

#endif

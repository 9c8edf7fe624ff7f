// The test kernel's check of a UEFI handover: what the boot stub left in the
// device tree, the system table and the configuration tables, checked with
// the kernel's own minimal readers and reported as one line.
//
// Pure code: it only reads memory inside the window it is given, keeps no
// globals (host tests may have it count its reads) and calls nothing, so the
// kernel runs it wherever it is entered and the host tests run it on trees
// and tables placed in a buffer.
#ifndef TALIX_TEST_KERNEL_UEFI_REPORT_H
#define TALIX_TEST_KERNEL_UEFI_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "report_line.h"

// The stretch of the physical address space [lo, end) that the report may
// read before the tree's memory nodes are known (afterwards only what lies in
// both), and how a physical address is reached: at address + bias (0 in the
// kernel; a host test puts the stretch in a buffer). The PCI configuration
// window that the tree names lies outside it and is reached at address +
// device_bias (0 in the kernel too).
struct address_window {
  uint32_t lo;
  uint64_t end;
  uintptr_t bias;
  uintptr_t device_bias;
};

// The window the kernel assumes, with the MMU off: from the start of the
// 1 GiB-aligned gigabyte that holds its own entry address up to the end of
// the 32-bit address space (on virt, 0x40000000 up: all of its RAM, whose
// top the firmware uses for the tree and its tables when there is more than
// 1 GiB). Only the tree's header and body are read before its memory nodes
// narrow this to RAM.
constexpr address_window window_around(uint32_t entry) {
  return address_window{entry & 0xC0000000u, 0x100000000ull, 0, 0};
}

// When r1 is 0xFFFFFFFF and r2 holds a device tree whose /chosen carries
// "talix,uefi-system-table", writes the "TALIX-UEFI ..." fields into `uefi`
// and, when the tree has a well-formed "bootargs", "TALIX-BOOTARGS <text>"
// (at most 200 bytes, unprintable bytes as '.') into `bootargs`, and returns
// true. Otherwise returns false and writes nothing. Neither line gets its
// line end. Outside the window it reads only the configuration space of the
// root bus of the ECAM host bridge that the tree names, once that window
// has passed its checks.
bool report_uefi_handover(uint32_t r1, uint32_t r2, const address_window &window, line &uefi,
                          line &bootargs);

// CRC-32 (the one of zlib and Ethernet) of `size` bytes at physical address
// `addr`, read through the window's bias; the caller has checked the range.
uint32_t crc32_physical(const address_window &window, uint32_t addr, uint32_t size);

#ifdef UEFI_REPORT_COUNT_READS
// Host tests only: the bytes of memory read so far, so that a test can bound
// what a tree or a table costs the report by its size.
extern uint64_t uefi_report_bytes_read;
#endif

#endif

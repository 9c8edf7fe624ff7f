// The stub's entry point and its boot sequence.
#ifndef EFI_STUB_ENTRY_H
#define EFI_STUB_ENTRY_H

#include <stdint.h>

#include "efi/efi.h"

// The image's PE entry point. Returns only when the boot fails.
extern "C" EFI_STATUS stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);

// The command line from the image's load options, with the stub's options
// applied. The line stays allocated for the rest of the boot.
EFI_STATUS fetch_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line);

// Gathers what the kernel needs, publishes it and leaves for the kernel.
// Returns only when the boot fails.
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             uint32_t image_addr, const char *command_line);

// The highest address an initial RAM disk may occupy: 512 MiB above the
// kernel address rounded down to 4 MiB, at most the top of the 32-bit space.
uint32_t initrd_hard_limit(uint32_t image_addr);

// The head of the memory-reservation list handed to the kernel: empty.
struct memreserve_record {
  uint32_t size;
  uint32_t count;
  uint64_t next;
};
static_assert(sizeof(memreserve_record) == 16);

#endif

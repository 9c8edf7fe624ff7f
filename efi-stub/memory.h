// The stub's dealings with the firmware's memory: a snapshot of the memory
// map, whole-page allocation and release, a first-fit search of the map, and
// the choice of the kernel's place in RAM.
//
// Every address the stub keeps is 32 bits wide; the firmware's 64-bit
// physical addresses are passed with a zero upper word.
#ifndef EFI_STUB_MEMORY_H
#define EFI_STUB_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

inline constexpr uint32_t efi_page_size = 4096;

// A snapshot of the firmware's memory map with room for 32 more descriptors
// than the map had when it was sized. The kernel reads it (it is installed as
// a configuration table at the exit from boot services), so its layout is
// fixed.
struct memory_map_snapshot {
  uint32_t map_size;     // bytes of descriptors the last GetMemoryMap reported
  uint32_t desc_size;    // distance between descriptors
  uint32_t desc_ver;
  uint32_t map_key;      // for ExitBootServices
  uint32_t buffer_size;  // capacity of the descriptor area
  uint32_t reserved;
  // Followed by the descriptors, desc_size bytes apart.
  uint8_t *descriptors() { return reinterpret_cast<uint8_t *>(this) + sizeof(memory_map_snapshot); }
  EFI_MEMORY_DESCRIPTOR *descriptor(uint32_t index) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors() + index * desc_size);
  }
};
static_assert(sizeof(memory_map_snapshot) == 24);
static_assert(offsetof(memory_map_snapshot, map_key) == 12);
static_assert(offsetof(memory_map_snapshot, buffer_size) == 16);

// Whether the firmware's descriptor size lets a walk over a map read every
// field of a descriptor from that descriptor: a smaller stride would read the
// fields from its neighbours, and the last descriptor's from past the map's
// end. The walks over a map refuse such a size before they read a descriptor.
constexpr bool descriptor_size_usable(uint32_t desc_size) { return desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR); }

// The pointer a 32-bit address stands for, and the address of a pointer.
inline uint8_t *address_to_pointer(uint32_t address) { return reinterpret_cast<uint8_t *>(uintptr_t{address}); }
inline uint32_t pointer_to_address(const void *pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Number of 4 KiB pages that hold size bytes.
constexpr uint32_t pages_for(uint32_t size) { return size / efi_page_size + (size % efi_page_size != 0); }

// value rounded up to a multiple of alignment, a power of two (0 stays 0).
constexpr uint64_t round_up(uint64_t value, uint64_t alignment) { return ((value - 1) | (alignment - 1)) + 1; }

// Builds a snapshot in pool memory: EfiACPIReclaimMemory, installed as the
// configuration table TALIX_EFI_EXIT_MEMORY_MAP_GUID before the map is read,
// when install is set; EfiLoaderData otherwise. The caller owns it.
// EFI_OUT_OF_RESOURCES, with nothing allocated, when the snapshot for the
// sizes the firmware reports would not fit in 32 bits.
EFI_STATUS read_memory_map(memory_map_snapshot **map, bool install);

// Reads the firmware's memory map into the snapshot's whole descriptor area
// and, on success, records its size, key, descriptor size and version there.
// EFI_BAD_BUFFER_SIZE when the firmware reports a map larger than the area.
// Calls nothing but GetMemoryMap, so it may run between ExitBootServices
// attempts.
EFI_STATUS refill_memory_map(memory_map_snapshot *map);

// Allocates whole pages of EfiLoaderData for size bytes, all of them at or
// below max. The address is written only on success.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max);

// Frees the pages that hold size bytes at address; size 0 does nothing.
void free_pages_sized(uint32_t size, uint32_t address);

// Allocates whole pages for size bytes at the first place, in the map's
// order, of conventional memory that starts at or above min, is aligned to
// alignment (a power of two, at least 4096) and ends at or below 4 GiB.
// EFI_NOT_FOUND when no region serves, EFI_INVALID_PARAMETER for a map whose
// descriptor size is not usable, else read_memory_map's failure.
EFI_STATUS allocate_first_fit_pages(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t min);

// Where the kernel goes: image_addr is the kernel address handed to the
// decompressor (a 2 MiB-aligned base + 0x8000), the 32 MiB reservation starts
// at reserve_addr (base + 0x3000); image_size is 0. Written only on success.
EFI_STATUS place_kernel(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                        uint32_t *reserve_size);

// Moves an image of image_size bytes to allocation_size bytes of fresh pages,
// at preferred_address if the firmware grants it, else at the first fit above
// min. The old copy stays allocated.
EFI_STATUS relocate_image(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred_address, uint32_t alignment, uint32_t min);

#endif

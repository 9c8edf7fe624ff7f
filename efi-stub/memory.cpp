#include "memory.h"

#include "console.h"
#include "system_table.h"
#include "talix/layout.h"
#include "talix/string.h"

namespace {

constexpr uint32_t granule_2m = 0x200000;
// The kernel's region: 34 MiB searched, 32 MiB kept from base + 0x3000.
constexpr uint32_t placement_request = 0x2200000;
constexpr uint32_t reserve_offset = 0x3000;
constexpr uint32_t reserve_size_bytes = 0x2000000;
constexpr uint64_t four_gib = 0x100000000ull;

static_assert(reserve_offset + talix::page_table_size <= talix::kernel_text_offset,
              "the decompressor's page table must lie inside the reservation");

}  // namespace

EFI_STATUS read_memory_map(memory_map_snapshot **out, bool install) {
  EFI_BOOT_SERVICES *bs = boot_services();
  UINTN map_size = 0, map_key = 0, desc_size = 0;
  UINT32 desc_ver = 0;
  EFI_STATUS status = bs->GetMemoryMap(&map_size, nullptr, &map_key, &desc_size, &desc_ver);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

  // Counted in 64 bits: sizes whose snapshot does not fit in 32 bits would
  // otherwise wrap to a pool of a few bytes, written past by the header and
  // then by the firmware, told it has almost 4 GiB of room.
  const uint64_t wanted = uint64_t{map_size} + 32 * uint64_t{desc_size};
  if (wanted > 0xFFFFFFFFu - sizeof(memory_map_snapshot)) return EFI_OUT_OF_RESOURCES;
  const uint32_t buffer_size = static_cast<uint32_t>(wanted);
  memory_map_snapshot *map;
  status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                            buffer_size + sizeof(memory_map_snapshot), reinterpret_cast<void **>(&map));
  if (status != EFI_SUCCESS) return status;

  // Installed before the map is read, so that the key taken below is the
  // one after the installation.
  if (install) {
    status = bs->InstallConfigurationTable(&TALIX_EFI_EXIT_MEMORY_MAP_GUID, map);
    if (status != EFI_SUCCESS) {
      bs->FreePool(map);
      return status;
    }
  }

  map->buffer_size = buffer_size;
  status = refill_memory_map(map);
  if (status != EFI_SUCCESS) {
    if (install) bs->InstallConfigurationTable(&TALIX_EFI_EXIT_MEMORY_MAP_GUID, nullptr);
    bs->FreePool(map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}

EFI_STATUS refill_memory_map(memory_map_snapshot *map) {
  UINTN map_size = map->buffer_size, map_key = 0, desc_size = 0;
  UINT32 desc_ver = 0;
  map->map_size = map->buffer_size;
  EFI_STATUS status = boot_services()->GetMemoryMap(
      &map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors()), &map_key, &desc_size, &desc_ver);
  if (status != EFI_SUCCESS) return status;
  // Every walk over the map reads map_size bytes: a firmware that claims
  // more than the buffer it was given would have them read past its end.
  if (map_size > map->buffer_size) return EFI_BAD_BUFFER_SIZE;
  map->map_size = map_size;
  map->map_key = map_key;
  map->desc_size = desc_size;
  map->desc_ver = desc_ver;
  return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max) {
  // The highest byte the pages may occupy: the end of the last whole page at
  // or below max. A max inside the first page leaves no room at all; asking
  // with such a limit would wrap to "anywhere".
  uint64_t limit = ((uint64_t{max} + 1) & ~uint64_t{efi_page_size - 1});
  if (limit == 0) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS memory = limit - 1;
  EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &memory);
  if (status != EFI_SUCCESS) return status;
  *address = static_cast<uint32_t>(memory);
  return EFI_SUCCESS;
}

void free_pages_sized(uint32_t size, uint32_t address) {
  if (size == 0) return;
  boot_services()->FreePages(address, pages_for(size));
}

EFI_STATUS allocate_first_fit_pages(uint32_t size, uint32_t alignment, uint32_t *address, uint32_t min) {
  memory_map_snapshot *map;
  EFI_STATUS status = read_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;
  if (!descriptor_size_usable(map->desc_size)) {
    boot_services()->FreePool(map);
    return EFI_INVALID_PARAMETER;
  }

  uint64_t rounded = uint64_t{pages_for(size)} * efi_page_size;
  uint32_t pages = pages_for(size);
  if (alignment < efi_page_size) alignment = efi_page_size;

  status = EFI_NOT_FOUND;
  uint32_t count = map->map_size / map->desc_size;
  for (uint32_t i = 0; i < count; ++i) {
    const EFI_MEMORY_DESCRIPTOR *d = map->descriptor(i);
    if (d->Type != EfiConventionalMemory) continue;
    if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) continue;
    if (d->NumberOfPages < pages) continue;

    uint64_t region_end = d->PhysicalStart + d->NumberOfPages * efi_page_size;
    uint64_t start = d->PhysicalStart > min ? d->PhysicalStart : min;
    start = round_up(start, alignment);
    if (start + rounded > region_end) continue;
    // Addresses are 32 bits wide in the stub: memory that reaches past
    // 4 GiB cannot be used.
    if (start + rounded > four_gib) continue;

    EFI_PHYSICAL_ADDRESS memory = start;
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &memory) != EFI_SUCCESS) continue;
    *address = static_cast<uint32_t>(start);
    status = EFI_SUCCESS;
    break;
  }
  boot_services()->FreePool(map);
  return status;
}

EFI_STATUS place_kernel(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                        uint32_t *reserve_size) {
  uint32_t alloc;
  EFI_STATUS status = allocate_first_fit_pages(placement_request, efi_page_size, &alloc, 0);
  if (status != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  // Rounding down keeps the reservation inside the allocation exactly when
  // the allocation starts no more than reserve_offset above the boundary.
  uint32_t kernel_base;
  if ((alloc & (granule_2m - 1)) <= reserve_offset) {
    kernel_base = alloc & ~(granule_2m - 1);
  } else {
    kernel_base = (alloc | (granule_2m - 1)) + 1;
    stub_print(STUB_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", alloc, kernel_base);
  }

  uint32_t reserve = kernel_base + reserve_offset;
  uint32_t reserve_end = reserve + reserve_size_bytes;
  EFI_BOOT_SERVICES *bs = boot_services();
  if (reserve > alloc) bs->FreePages(alloc, (reserve - alloc) / efi_page_size);
  bs->FreePages(reserve_end, (alloc + placement_request - reserve_end) / efi_page_size);

  *image_addr = kernel_base + talix::kernel_text_offset;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = reserve_size_bytes;
  stub_print(STUB_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_addr, *reserve_addr);
  return EFI_SUCCESS;
}

EFI_STATUS relocate_image(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred_address, uint32_t alignment, uint32_t min) {
  if (!image_address || image_size == 0 || image_size > allocation_size) return EFI_INVALID_PARAMETER;

  EFI_PHYSICAL_ADDRESS memory = preferred_address;
  uint32_t new_address = preferred_address;
  EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages_for(allocation_size), &memory);
  if (status != EFI_SUCCESS) {
    status = allocate_first_fit_pages(allocation_size, alignment, &new_address, min);
    if (status != EFI_SUCCESS) {
      stub_print(STUB_ERROR "Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(address_to_pointer(new_address), address_to_pointer(*image_address), image_size);
  *image_address = new_address;
  return EFI_SUCCESS;
}

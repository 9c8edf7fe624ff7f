#include "exit.h"

#include "cmdline.h"
#include "cpu_state.h"
#include "fdt/fdt.h"
#include "pci.h"
#include "system_table.h"
#include "talix/handover.h"
#include "talix/string.h"

// Placed in initialised data like every stub global.
constinit bool boot_services_exit_attempted = false;

bool boot_services_exited() { return boot_services_exit_attempted; }

namespace {

// Runtime regions get virtual addresses from here upward.
constexpr uint64_t runtime_virtual_base = 0x20000000;
constexpr uint64_t granule_2m = 0x200000;
constexpr uint64_t granule_64k = 0x10000;
constexpr uint64_t all_ones = ~uint64_t{0};

EFI_MEMORY_DESCRIPTOR *descriptor_at(uint8_t *descriptors, uint32_t offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors + offset);
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *d) { return (d->Attribute & EFI_MEMORY_RUNTIME) != 0; }

// Whether another whole descriptor starts at offset.
bool descriptor_fits(uint32_t offset, uint32_t map_size, uint32_t desc_size) {
  return offset <= map_size && map_size - offset >= desc_size;
}

// After a refused SetVirtualAddressMap the runtime regions have no virtual
// address: the published map says so with all ones.
void mark_runtime_unmapped(memory_map_snapshot *map) {
  for (uint32_t offset = 0; descriptor_fits(offset, map->map_size, map->desc_size); offset += map->desc_size) {
    EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map->descriptors(), offset);
    if (is_runtime(d)) d->VirtualStart = all_ones;
  }
}

}  // namespace

EFI_STATUS build_runtime_map(uint8_t *descriptors, uint32_t map_size, uint32_t desc_size, void *runtime_map,
                             uint32_t capacity, uint32_t *count) {
  *count = 0;
  if (!descriptor_size_usable(desc_size)) return EFI_INVALID_PARAMETER;

  // The runtime map was sized before the final map was read; the firmware
  // may have added or split runtime regions since. Check before anything is
  // changed, so that a map that does not fit leaves no trace.
  if (!novamap_flag) {
    uint32_t needed = 0;
    for (uint32_t offset = 0; descriptor_fits(offset, map_size, desc_size); offset += desc_size) {
      if (!is_runtime(descriptor_at(descriptors, offset))) continue;
      if (capacity - needed < desc_size) return EFI_BUFFER_TOO_SMALL;
      needed += desc_size;
    }
  }

  auto *slot = static_cast<uint8_t *>(runtime_map);
  uint64_t base = runtime_virtual_base;
  for (uint32_t offset = 0; descriptor_fits(offset, map_size, desc_size); offset += desc_size) {
    EFI_MEMORY_DESCRIPTOR *d = descriptor_at(descriptors, offset);
    if (!is_runtime(d)) continue;
    d->VirtualStart = d->PhysicalStart;
    if (novamap_flag) continue;

    // A region keeps its offset within 64 KiB; a large region on a 2 MiB
    // boundary also keeps its 2 MiB alignment.
    const uint64_t offset_64k = d->PhysicalStart & (granule_64k - 1);
    const uint64_t size = (d->NumberOfPages << 12) + offset_64k;
    if (size >= granule_2m && (d->PhysicalStart & (granule_2m - 1)) == 0)
      base = round_up(base, granule_2m);
    else
      base = round_up(base, granule_64k);
    d->VirtualStart = base + offset_64k;
    base += size;

    memcpy(slot, d, desc_size);
    slot += desc_size;
    ++*count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS fill_fdt_memmap_props(memory_map_snapshot *map, exit_context *context) {
  context->memory_map = map;
  // SetVirtualAddressMap is told the descriptor size of the call that sized
  // the runtime map. Copies made at any other size would reach the firmware
  // garbled, or over-long when the size shrank.
  if (!novamap_flag && map->desc_size != context->runtime_desc_size) return EFI_LOAD_ERROR;
  if (build_runtime_map(map->descriptors(), map->map_size, map->desc_size, context->runtime_map,
                        context->runtime_map_size, &context->runtime_count) != EFI_SUCCESS)
    return EFI_LOAD_ERROR;

  void *tree = context->new_fdt;
  const int node = talix::fdt_path_offset(tree, "/chosen");
  if (node < 0) return EFI_LOAD_ERROR;

  // The placeholders already have these sizes, so the packed tree is
  // overwritten in place and nothing moves.
  uint8_t start[8], size[4], desc_size[4], desc_ver[4];
  talix::fdt64_st(start, reinterpret_cast<uintptr_t>(map->descriptors()));
  talix::fdt32_st(size, map->map_size);
  talix::fdt32_st(desc_size, map->desc_size);
  talix::fdt32_st(desc_ver, map->desc_ver);
  if (talix::fdt_setprop_inplace(tree, node, "talix,uefi-mmap-start", start, sizeof start) != 0 ||
      talix::fdt_setprop_inplace(tree, node, "talix,uefi-mmap-size", size, sizeof size) != 0 ||
      talix::fdt_setprop_inplace(tree, node, "talix,uefi-mmap-desc-size", desc_size, sizeof desc_size) != 0 ||
      talix::fdt_setprop_inplace(tree, node, "talix,uefi-mmap-desc-ver", desc_ver, sizeof desc_ver) != 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_context *context, exit_callback callback) {
  EFI_BOOT_SERVICES *bs = boot_services();
  // Before the final map is read: releasing devices may change it.
  if (disable_early_pci_dma_flag) disable_pci_bus_mastering();

  memory_map_snapshot *map;
  EFI_STATUS status = read_memory_map(&map, true);
  if (status != EFI_SUCCESS) return status;

  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    // The table points at the snapshot: remove it before the memory goes.
    bs->InstallConfigurationTable(&TALIX_EFI_EXIT_MEMORY_MAP_GUID, nullptr);
    bs->FreePool(map);
    context->memory_map = nullptr;
    return status;
  }

  // From the first ExitBootServices call on, the firmware may have shut part
  // of its boot services down, whatever it answers: only GetMemoryMap and
  // ExitBootServices may follow, and nothing is allocated, freed or printed.
  context->exit_attempted = true;
  boot_services_exit_attempted = true;
  status = bs->ExitBootServices(image_handle, map->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed after it was read. Read it again into the same buffer,
  // which has room for 32 more descriptors, and try once more.
  status = refill_memory_map(map);
  if (status != EFI_SUCCESS) return status;

  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;
  return bs->ExitBootServices(image_handle, map->map_key);
}

EFI_STATUS leave_firmware_and_hand_over(EFI_HANDLE image_handle, uint32_t image_addr, exit_context *context) {
  EFI_STATUS status = leave_boot_services(image_handle, context, fill_fdt_memmap_props);
  if (status != EFI_SUCCESS) return status;

  // Boot services are gone. SetVirtualAddressMap is the last firmware call.
  if (!novamap_flag) {
    status = runtime_services()->SetVirtualAddressMap(
        context->runtime_count * context->runtime_desc_size, context->runtime_desc_size, context->runtime_desc_ver,
        static_cast<EFI_MEMORY_DESCRIPTOR *>(context->runtime_map));
    if (status != EFI_SUCCESS) mark_runtime_unmapped(context->memory_map);
  }

  record_cpu_state_at_handover();
  const auto *tree = static_cast<const uint8_t *>(context->new_fdt);
  uefi_stub_handover(image_addr, pointer_to_address(tree), talix::fdt_totalsize(tree));
}

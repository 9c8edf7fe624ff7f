// Leaving the firmware: the final memory map for the kernel, the runtime
// virtual map, ExitBootServices (with one retry), SetVirtualAddressMap and the
// call into the decompressor's handover entry.
#ifndef EFI_STUB_EXIT_H
#define EFI_STUB_EXIT_H

#include <stdint.h>

#include "efi/efi.h"
#include "memory.h"

// What passes through leave_boot_services to its callback, and on to the
// handover.
struct exit_context {
  memory_map_snapshot *memory_map;  // the map the kernel receives; set by the callback
  void *runtime_map;                // copies of the runtime descriptors; NULL with novamap
  uint32_t runtime_count;           // descriptors copied into runtime_map
  void *new_fdt;                    // the packed device tree handed to the kernel
  // The runtime map's capacity in bytes, and the descriptor size and version
  // for SetVirtualAddressMap, all from the probe that sized it.
  uint32_t runtime_map_size;
  uint32_t runtime_desc_size;
  uint32_t runtime_desc_ver;
  // Set just before the first ExitBootServices call. From then on no boot
  // service other than GetMemoryMap and ExitBootServices may be called, not
  // even to print or to release memory on a failure path.
  bool exit_attempted;
};

// Runs between the last map read and ExitBootServices; calls no boot service.
using exit_callback = EFI_STATUS (*)(memory_map_snapshot *map, exit_context *context);

// Whether ExitBootServices has been called in this boot, whatever it
// answered. Callers up the chain test it before they release anything or
// print on their way back to the firmware: once it is true, only returning
// (with EFI_LOAD_ERROR) is left to them.
bool boot_services_exited();
// The flag behind boot_services_exited(); written only by leave_boot_services
// (host tests put it back between cases).
extern bool boot_services_exit_attempted;

// First stops PCI bus mastering when "efi=disable_early_pci_dma" asked for
// it (whatever comes of that, the exit goes on). Then reads the final memory
// map into a snapshot installed as the configuration table
// TALIX_EFI_EXIT_MEMORY_MAP_GUID, runs the callback and calls
// ExitBootServices; when that answers EFI_INVALID_PARAMETER (the map changed
// after it was read), reads the map again into the same snapshot, runs the
// callback again and makes one more call. A failure before the first
// ExitBootServices call removes the table and frees the snapshot; after it,
// nothing is released.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_context *context, exit_callback callback);

// The exit callback: builds the runtime map from the snapshot and writes the
// map's location into the placeholders of the tree's /chosen. EFI_LOAD_ERROR
// when the snapshot's descriptor size differs from the one the runtime map
// was sized with (runtime_desc_size; not checked with novamap_flag), the
// runtime descriptors do not fit the runtime map, /chosen is missing or a
// placeholder cannot be overwritten in place.
EFI_STATUS fill_fdt_memmap_props(memory_map_snapshot *map, exit_context *context);

// Gives every runtime descriptor of the map a virtual address (from
// 0x20000000 up, in map order) and copies it into runtime_map, which holds
// capacity bytes. With novamap_flag set the runtime descriptors keep their
// physical address as virtual address and nothing is copied. Returns
// EFI_BUFFER_TOO_SMALL, having changed nothing, when the copies would not
// fit, and EFI_INVALID_PARAMETER for a descriptor size below the UEFI
// descriptor's.
EFI_STATUS build_runtime_map(uint8_t *descriptors, uint32_t map_size, uint32_t desc_size, void *runtime_map,
                             uint32_t capacity, uint32_t *count);

// Leaves the boot services, hands the runtime map to the firmware (unless
// novamap_flag is set), records the processor state and enters the
// decompressor with image_addr and context->new_fdt. Returns only when the
// exit failed; context->exit_attempted then tells whether the boot services
// may still be used.
EFI_STATUS leave_firmware_and_hand_over(EFI_HANDLE image_handle, uint32_t image_addr, exit_context *context);

#endif

// The device tree the kernel receives: built from a "dtb=" file, the
// firmware's tree or nothing, with the command line, the system table and
// the location of the final memory map under /chosen. Its preparation ends
// the boot sequence by leaving the firmware (exit.h).
#ifndef EFI_STUB_FDT_H
#define EFI_STUB_FDT_H

#include <stdint.h>

#include "efi/efi.h"

// Every byte of the new tree's pages; the packed tree is what the kernel is
// told about.
inline constexpr uint32_t new_fdt_size = 0x200000;

// Sets aside the runtime-map buffer, builds the new tree and leaves the
// firmware through exit.h. Returns only on failure: EFI_LOAD_ERROR, or the
// status of a failed runtime-map sizing. A failure before ExitBootServices
// releases what this step took (after "Failed to update FDT and exit boot
// services"); a failure after it releases and prints nothing
// (boot_services_exited() tells the callers to do the same).
EFI_STATUS prepare_fdt_and_leave_firmware(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                          uint32_t image_addr, const char *command_line);

// EfiLoaderData pool exactly as large as the memory map is now (no extra
// room), with the map's descriptor size and version. EFI_LOAD_ERROR when the
// map cannot be sized, else AllocatePool's status; outputs written only on
// success.
EFI_STATUS alloc_runtime_map_buffer(void **buffer, uint32_t *buffer_size, uint32_t *desc_size, uint32_t *desc_ver);

// The firmware's own tree (configuration table EFI_DTB_TABLE_GUID) if it has
// a valid header, else NULL; *size receives its total size only when a tree
// is returned.
const void *find_firmware_fdt(uint32_t *size);

#endif

// The initial RAM disk: loaded through the firmware's EFI_LOAD_FILE2_PROTOCOL
// on the initrd media device path, or else from the files that "initrd="
// names, and handed to the kernel as a configuration table.
#ifndef EFI_STUB_INITRD_H
#define EFI_STUB_INITRD_H

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// The device path on which a boot manager offers the initial RAM disk: one
// vendor media node with TALIX_EFI_INITRD_MEDIA_GUID, then the end node.
struct initrd_device_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24);
static_assert(offsetof(initrd_device_path, end) == 20);

extern const initrd_device_path initrd_media_device_path;

// The configuration table TALIX_EFI_INITRD_MEDIA_GUID.
struct initrd_table {
  uint32_t base;  // physical address of the first byte
  uint32_t size;  // in bytes
};
static_assert(sizeof(initrd_table) == 8);

// Loads the initial RAM disk and publishes it, unless "noinitrd" was given.
// The EFI_LOAD_FILE2_PROTOCOL route places it at or below hard_limit; only
// when that route finds no handle or no pages (EFI_NOT_FOUND) are the
// "initrd=" files loaded (soft_limit first, when it is the lower), and only
// when image is not NULL. The first is measured into PCR 9, the files are
// not.
//
// EFI_SUCCESS when an initial RAM disk was published or there is none; *table
// (when table is not NULL) then receives the installed record, or is left
// alone. Any other status: nothing is published or kept, after an error
// message.
EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit,
                         initrd_table **table);

#endif

// Files named on the command line ("dtb=", "initrd="): found in the image's
// raw UTF-16 load options, read through the firmware's file systems and
// concatenated into one run of pages.
#ifndef EFI_STUB_FILES_H
#define EFI_STUB_FILES_H

#include <stdint.h>

#include "efi/efi.h"

// The firmware's text-to-device-path protocol, looked up the first time a
// file is opened and kept for the rest of the boot; NULL until a lookup
// succeeds.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *device_path_from_text;

// May move the start of the load-option text and shrink its size (in bytes)
// before it is searched. Leaves both as they are.
void adjust_load_options(const CHAR16 **text, uint32_t *size);

// Loads every file that option (option_bytes bytes of UTF-16, no terminator)
// names in the image's load options, in the order they are named, back to
// back into whole pages of EfiLoaderData. The pages lie below soft_limit if
// possible (when it is below hard_limit), else below hard_limit; both limits
// are inclusive.
//
// EFI_SUCCESS: *load_addr and *load_size receive the pages' start and the
// total byte size; the caller owns the pages. EFI_NOT_READY: nothing named,
// or only empty files; both outputs 0. EFI_INVALID_PARAMETER: an output is
// NULL. Any other status: loading failed after a message; the outputs are
// not written and no pages are kept.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_bytes,
                             uint32_t soft_limit, uint32_t hard_limit, uint32_t *load_addr, uint32_t *load_size);

#endif

// Access rights for a loaded image through the firmware's memory-attribute
// protocol: code read-only and executable, data non-executable.
#ifndef EFI_STUB_PROTECT_IMAGE_H
#define EFI_STUB_PROTECT_IMAGE_H

#include <stdint.h>

// The image occupies [base, base + size); its first code_size bytes (at most
// size) are code, the rest data. Without the protocol nothing happens; a
// failing call prints a warning and ends the operation.
void protect_image(uint32_t base, uint32_t size, uint32_t code_size);

#endif

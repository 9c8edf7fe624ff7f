// Whether the firmware enforces secure boot, read from its UEFI variables.
#ifndef EFI_STUB_SECURE_BOOT_H
#define EFI_STUB_SECURE_BOOT_H

#include <stdint.h>

// Numbered from 1; no result is 0. Only secure_boot_disabled lets a device
// tree named on the command line be loaded.
enum secure_boot_state : uint32_t {
  secure_boot_undetermined = 1,  // "SecureBoot" exists but cannot be read
  secure_boot_disabled = 2,      // off, in setup mode, or turned off through the shim
  secure_boot_enabled = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT", one byte each. Prints
// an error when "SecureBoot" cannot be read and an info line when secure boot
// is found enabled. Allocates nothing.
secure_boot_state determine_secure_boot_state();

#endif

#include "secure_boot.h"

#include "console.h"
#include "system_table.h"

namespace {

// Reads a variable of exactly one byte. A longer variable fails with
// EFI_BUFFER_TOO_SMALL and is never read in part.
EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, uint8_t *value) {
  UINTN size = 1;
  return runtime_services()->GetVariable(name, vendor, attributes, &size, value);
}

}  // namespace

secure_boot_state determine_secure_boot_state() {
  // Preset to "on": a firmware that reports success without handing over
  // the byte must not make the platform look insecure.
  uint8_t secure_boot = 1;
  EFI_STATUS status = read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Could not determine UEFI Secure Boot status.\n");
    return secure_boot_undetermined;
  }

  // A failed read leaves 0: no setup mode.
  uint8_t setup_mode = 0;
  read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

  // The shim turns verification off with a volatile "MokSBStateRT" of 1; a
  // non-volatile variable of that name could have been planted and does not
  // count. The presets again fail towards "enabled".
  uint8_t mok_state = 0;
  UINT32 attributes = EFI_VARIABLE_NON_VOLATILE;
  status = read_byte_variable(u"MokSBStateRT", &MOK_STATE_VENDOR_GUID, &attributes, &mok_state);
  if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
    return secure_boot_disabled;

  stub_print(STUB_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}

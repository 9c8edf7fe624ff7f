// An EFI application that sets or shows the "RandomSeed" variable (vendor
// TALIX_EFI_SEED_BYTES_GUID) through the firmware's own runtime services, so
// that UEFI scenarios can prepare a variable store and look into it
// afterwards. Its load options say what to do:
//
//   set N   store N bytes (N from 1 to 4096; byte i is (i * 7 + 1) & 0xff),
//           non-volatile, boot-service and runtime access;
//   show    report whether the variable exists and its size.
//
// One line on the console tells the result:
//   "TALIX-VARIABLE: RandomSeed set, N bytes" or "... not set, status 0x..."
//   "TALIX-VARIABLE: RandomSeed present, N bytes" or "... absent"
// The tool then returns to the firmware.
#include <stdint.h>

#include "efi-stub/console.h"
#include "efi-stub/system_table.h"

// The start of every line the tool prints.
#define VARIABLE_LINE "TALIX-VARIABLE: RandomSeed "

namespace {

constexpr CHAR16 variable_name[] = u"RandomSeed";
constexpr uint32_t max_size = 4096;

// The load options as 8-bit text: EDK II passes -append one byte per unit.
bool options_start_with(const CHAR16 *options, uint32_t units, const char *word, uint32_t *rest) {
  uint32_t i = 0;
  for (; word[i]; ++i)
    if (i >= units || options[i] != static_cast<CHAR16>(word[i])) return false;
  *rest = i;
  return true;
}

uint32_t parse_decimal(const CHAR16 *options, uint32_t units, uint32_t at) {
  while (at < units && options[at] == ' ') ++at;
  uint32_t value = 0;
  for (; at < units && options[at] >= '0' && options[at] <= '9'; ++at) value = value * 10 + (options[at] - '0');
  return value;
}

EFI_STATUS set_variable(EFI_SYSTEM_TABLE *st, uint32_t size) {
  if (size == 0 || size > max_size) {
    stub_print(VARIABLE_LINE "bad size\n");
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *data;
  EFI_STATUS status = st->BootServices->AllocatePool(EfiLoaderData, size, reinterpret_cast<void **>(&data));
  if (status == EFI_SUCCESS) {
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    status = st->RuntimeServices->SetVariable(
        variable_name, &TALIX_EFI_SEED_BYTES_GUID,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, size, data);
    st->BootServices->FreePool(data);
  }
  if (status == EFI_SUCCESS)
    stub_print(VARIABLE_LINE "set, %lu bytes\n", size);
  else
    stub_print(VARIABLE_LINE "not set, status 0x%08lx\n", status);
  return status;
}

EFI_STATUS show_variable(EFI_SYSTEM_TABLE *st) {
  UINTN size = 0;
  EFI_STATUS status =
      st->RuntimeServices->GetVariable(variable_name, &TALIX_EFI_SEED_BYTES_GUID, nullptr, &size, nullptr);
  if (status == EFI_NOT_FOUND) {
    stub_print(VARIABLE_LINE "absent\n");
    return EFI_SUCCESS;
  }
  if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS) {
    stub_print(VARIABLE_LINE "unreadable, status 0x%08lx\n", status);
    return status;
  }
  stub_print(VARIABLE_LINE "present, %lu bytes\n", static_cast<unsigned long>(size));
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS efi_app_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  system_table = st;

  EFI_LOADED_IMAGE_PROTOCOL *loaded;
  EFI_STATUS status = st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                       reinterpret_cast<void **>(&loaded));
  const CHAR16 *options = nullptr;
  uint32_t units = 0;
  if (status == EFI_SUCCESS && loaded->LoadOptions) {
    options = static_cast<const CHAR16 *>(loaded->LoadOptions);
    units = loaded->LoadOptionsSize / 2;
  }

  uint32_t rest;
  if (options && options_start_with(options, units, "set ", &rest)) {
    return set_variable(st, parse_decimal(options, units, rest));
  }
  if (options && options_start_with(options, units, "show", &rest)) {
    return show_variable(st);
  }
  stub_print(VARIABLE_LINE "untouched: load options must be \"set N\" or \"show\"\n");
  return EFI_INVALID_PARAMETER;
}

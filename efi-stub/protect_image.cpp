#include "protect_image.h"

#include "console.h"
#include "system_table.h"

void protect_image(uint32_t base, uint32_t size, uint32_t code_size) {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory;
  if (boot_services()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                      reinterpret_cast<void **>(&memory)) != EFI_SUCCESS)
    return;

  // The protocol works on 64-bit addresses and lengths: every value is
  // zero-extended, the data region's start included.
  EFI_PHYSICAL_ADDRESS code_start = base;
  EFI_PHYSICAL_ADDRESS data_start = code_start + code_size;
  UINT64 attributes;
  EFI_STATUS status = memory->GetMemoryAttributes(memory, code_start, size, &attributes);
  if (status != EFI_SUCCESS) {
    stub_print(STUB_WARNING "Failed to retrieve memory attributes for image region: 0x%lx\n", status);
    return;
  }

  if (memory->SetMemoryAttributes(memory, code_start, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
    stub_print(STUB_WARNING "Failed to remap code region read-only\n");
    return;
  }

  // Where the image is non-executable as a whole, the code is made
  // executable; otherwise the data is made non-executable.
  if (attributes & EFI_MEMORY_XP) {
    if (memory->ClearMemoryAttributes(memory, code_start, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
      stub_print(STUB_WARNING "Failed to remap code region executable\n");
  } else {
    if (memory->SetMemoryAttributes(memory, data_start, size - code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
      stub_print(STUB_WARNING "Failed to remap data region non-executable\n");
  }
}

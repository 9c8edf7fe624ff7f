/*
 * Fetches the list of every handle that offers PCI I/O, then walks it twice: first detaching
 * drivers from devices behind bridges, then clearing bus mastering on PCI-to-PCI bridges. Each
 * helper looks up the handle's PCI I/O protocol itself and skips handles where a lookup or
 * configuration read fails, so one bad device never stops the walk.
 */
#include "pci.h"

#include "console.h"
#include "system_table.h"

namespace {

// Null when the handle does not offer PCI I/O; both passes then leave that handle alone.
EFI_PCI_IO_PROTOCOL *pci_io(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&pci)) !=
      EFI_SUCCESS)
    return nullptr;
  return pci;
}

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// Devices on bus 0 sit on the root complex itself and stay connected; so does
// a VGA-compatible display controller anywhere, which may be the console.
void disconnect_if_off_root_bus(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = pci_io(handle);
  if (!pci) return;
  UINTN segment, bus, device, function;
  // If the location cannot be read, the device stays connected, just as on bus 0.
  if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) return;
  uint16_t class_word;
  // A failed class read also keeps the device connected rather than risk detaching the console.
  if (!read_config_word(pci, pci_class_offset, &class_word) || class_word == pci_class_display_vga) return;
  boot_services()->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_bus_mastering(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = pci_io(handle);
  if (!pci) return;
  uint16_t class_word, command;
  if (!read_config_word(pci, pci_class_offset, &class_word) || class_word != pci_class_bridge_pci) return;
  // Writes only when Bus Master Enable is set; a bridge whose command word cannot be read is
  // skipped.
  if (!read_config_word(pci, pci_command_offset, &command) || !(command & pci_command_bus_master)) return;
  command &= static_cast<uint16_t>(~pci_command_bus_master);
  if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) != EFI_SUCCESS)
    stub_print(STUB_ERROR "Failed to disable PCI busmastering\n");
}

}  // namespace

void disable_pci_bus_mastering() {
  EFI_BOOT_SERVICES *bs = boot_services();

  UINTN size = 0;
  // With size 0 and no buffer this only asks for the needed size; success or EFI_NOT_FOUND here
  // means there are no handles to act on.
  EFI_STATUS status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_print(STUB_ERROR "Failed to locate PCI I/O handles'\n");
    return;
  }

  EFI_HANDLE *handles;
  if (bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void **>(&handles)) != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  // Kept because the second call overwrites size with what it actually returned.
  UINTN allocated = size;
  if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles) != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Failed to locate PCI I/O handles'\n");
    bs->FreePool(handles);
    return;
  }
  // Never walk past the buffer, whatever size the firmware reports.
  UINTN count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);

  // Both passes walk the same list: the disconnections do not refresh it.
  for (UINTN i = 0; i < count; ++i) disconnect_if_off_root_bus(handles[i]);
  for (UINTN i = 0; i < count; ++i) stop_bridge_bus_mastering(handles[i]);

  bs->FreePool(handles);
}

// Stopping PCI DMA before the kernel takes over, on request ("efi=
// disable_early_pci_dma"): the firmware's drivers let go of the devices
// behind bridges, and no bridge forwards bus-master cycles any more.
#ifndef EFI_STUB_PCI_H
#define EFI_STUB_PCI_H

#include <stdint.h>

// Configuration-space words the stub reads and writes, 16 bits each.
inline constexpr uint32_t pci_command_offset = 0x04;
inline constexpr uint32_t pci_class_offset = 0x0a;  // sub-class low byte, base class high byte
inline constexpr uint16_t pci_command_bus_master = 0x0004;
inline constexpr uint16_t pci_class_display_vga = 0x0300;
inline constexpr uint16_t pci_class_bridge_pci = 0x0604;

// Disconnects every PCI device off bus 0 that is not a VGA-compatible display
// controller, then clears Bus Master Enable on every PCI-to-PCI bridge.
// Failures print at most an error; the caller goes on in every case.
void disable_pci_bus_mastering();

#endif

// An EFI application that runs the stub's PCI bus-master shutdown under the
// firmware, with the firmware's real PCI I/O protocol, and reports what it
// did as the hardware sees it: the command register of every PCI function,
// read through the ECAM window of QEMU's virt machine (not through the
// firmware), before and after. One line per function, then a last one:
//
//   TALIX-PCI: BB:DD.F class CCCC command XXXX -> YYYY
//   TALIX-PCI: done
//
// It then returns to the firmware.
#include <stdint.h>

#include "efi-stub/console.h"
#include "efi-stub/pci.h"
#include "efi-stub/system_table.h"

namespace {

// virt's configuration window below 4 GiB (the one a 32-bit machine with
// firmware gets): buses 0 to 15, 4 KiB per function.
constexpr uintptr_t ecam_base = 0x3f000000;
constexpr uint32_t ecam_buses = 16;
constexpr uint32_t max_functions = 32;

volatile uint16_t *config_word(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
  return reinterpret_cast<volatile uint16_t *>(ecam_base + (bus << 20 | device << 15 | function << 12 | offset));
}

struct Function {
  uint32_t bus, device, function;
  uint16_t class_word, command;
};

}  // namespace

extern "C" EFI_STATUS efi_app_main(EFI_HANDLE, EFI_SYSTEM_TABLE *table) {
  system_table = table;

  Function found[max_functions];
  uint32_t count = 0;
  for (uint32_t bus = 0; bus < ecam_buses; ++bus) {
    for (uint32_t device = 0; device < 32 && count < max_functions; ++device) {
      if (*config_word(bus, device, 0, 0) == 0xFFFF) continue;
      found[count++] = {bus, device, 0, *config_word(bus, device, 0, pci_class_offset),
                        *config_word(bus, device, 0, pci_command_offset)};
    }
  }

  disable_pci_bus_mastering();

  for (uint32_t i = 0; i < count; ++i) {
    const Function &f = found[i];
    stub_print("TALIX-PCI: %02x:%02x.%x class %04x command %04x -> %04x\n", f.bus, f.device, f.function,
               f.class_word, f.command, *config_word(f.bus, f.device, f.function, pci_command_offset));
  }
  stub_print("TALIX-PCI: done\n");
  return EFI_SUCCESS;
}

/*
 * Each FakePciDevice serves 16-bit configuration reads and writes on a 256-byte little-endian
 * array through EFI_PCI_IO_PROTOCOL, recovering itself from the owner pointer stored after the
 * protocol table. Every access is first validated by check, which records any other width, count,
 * odd offset or out-of-range offset as an error string and answers EFI_INVALID_PARAMETER without
 * logging an access. Valid accesses are logged before scripted failures apply, so a failed write
 * is recorded yet leaves the space unchanged. FakePciBus numbers devices by position and installs
 * each on its own firmware handle.
 */
#include "tests/support/fake_pci.h"

#include <cstring>

FakePciDevice::FakePciDevice(uint32_t bus_number, uint16_t class_word, uint16_t command) : bus(bus_number) {
  interface_.protocol.Pci.Read = read;
  interface_.protocol.Pci.Write = write;
  interface_.protocol.GetLocation = get_location;
  interface_.owner = this;
  set_word(0x00, 0x1af4);  // a vendor, so the space does not read as absent
  set_word(0x04, command);
  // The class word sits at offset 0x0a, the sub-class and base-class bytes of the class-code
  // register.
  set_word(0x0a, class_word);
}

void FakePciDevice::install(FakeFirmware &fw) {
  handle_ = fw.new_handle();
  fw.install_protocol(handle_, EFI_PCI_IO_PROTOCOL_GUID, protocol());
}

uint16_t FakePciDevice::word(uint32_t offset) const {
  // Low byte first: bytes 0xf4 then 0x1a at offset 0 read back as 0x1af4.
  return static_cast<uint16_t>(config_[offset] | config_[offset + 1] << 8);
}

void FakePciDevice::set_word(uint32_t offset, uint16_t value) {
  config_[offset] = static_cast<uint8_t>(value);
  config_[offset + 1] = static_cast<uint8_t>(value >> 8);
}

unsigned FakePciDevice::writes() const {
  unsigned n = 0;
  for (const auto &access : accesses_) n += access.write;
  return n;
}

bool FakePciDevice::check(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count) {
  // An even offset below 256 keeps offset + 1 inside config_, so word and set_word never step past
  // the array.
  if (width == EfiPciIoWidthUint16 && count == 1 && offset % 2 == 0 && offset < sizeof config_) return true;
  errors_.push_back("access of width " + std::to_string(width) + ", count " + std::to_string(count) +
                    " at " + std::to_string(offset));
  return false;
}

EFI_STATUS FakePciDevice::read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                               UINTN count, VOID *buffer) {
  FakePciDevice &dev = of(self);
  if (!dev.check(width, offset, count)) return EFI_INVALID_PARAMETER;
  auto failure = dev.read_failures.find(offset);
  if (failure != dev.read_failures.end()) {
    // A failed read is logged with value 0 and writes nothing into buffer.
    dev.accesses_.push_back({false, offset, 0});
    return failure->second;
  }
  uint16_t value = dev.word(offset);
  std::memcpy(buffer, &value, sizeof value);
  dev.accesses_.push_back({false, offset, value});
  return EFI_SUCCESS;
}

EFI_STATUS FakePciDevice::write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                UINTN count, VOID *buffer) {
  FakePciDevice &dev = of(self);
  if (!dev.check(width, offset, count)) return EFI_INVALID_PARAMETER;
  uint16_t value;
  std::memcpy(&value, buffer, sizeof value);
  dev.accesses_.push_back({true, offset, value});
  if (dev.write_status != EFI_SUCCESS) return dev.write_status;
  dev.set_word(offset, value);
  return EFI_SUCCESS;
}

EFI_STATUS FakePciDevice::get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                       UINTN *function) {
  FakePciDevice &dev = of(self);
  if (dev.location_status != EFI_SUCCESS) return dev.location_status;
  *segment = dev.segment;
  *bus = dev.bus;
  *device = dev.device;
  *function = dev.function;
  return EFI_SUCCESS;
}

FakePciDevice &FakePciBus::add(uint32_t bus, uint16_t class_word, uint16_t command) {
  // The deque keeps earlier devices where they are, so each owner pointer and returned reference
  // stays valid as more are added.
  FakePciDevice &dev = devices_.emplace_back(bus, class_word, command);
  // Device numbers start at 1: the first device added gets 1, the second 2.
  dev.device = static_cast<uint32_t>(devices_.size());
  dev.install(fw_);
  return dev;
}

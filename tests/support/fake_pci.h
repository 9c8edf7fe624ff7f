// Fake PCI functions behind EFI_PCI_IO_PROTOCOL for host tests of stub code:
// each has a location, a 256-byte configuration space and chosen failures,
// and logs its configuration accesses.
#ifndef TESTS_SUPPORT_FAKE_PCI_H
#define TESTS_SUPPORT_FAKE_PCI_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "tests/support/fake_firmware.h"

class FakePciDevice {
 public:
  struct Access {
    bool write;
    uint32_t offset;
    uint16_t value;  // the word read or written
  };

  FakePciDevice(uint32_t bus, uint16_t class_word, uint16_t command);
  FakePciDevice(const FakePciDevice &) = delete;
  FakePciDevice &operator=(const FakePciDevice &) = delete;

  EFI_PCI_IO_PROTOCOL *protocol() { return &interface_.protocol; }
  EFI_HANDLE handle() const { return handle_; }
  // On a handle of its own, with EFI_PCI_IO_PROTOCOL_GUID.
  void install(FakeFirmware &fw);

  uint16_t word(uint32_t offset) const;
  void set_word(uint32_t offset, uint16_t value);
  uint16_t command() const { return word(0x04); }

  uint32_t segment = 0, bus, device = 0, function = 0;
  EFI_STATUS location_status = EFI_SUCCESS;
  std::map<uint32_t, EFI_STATUS> read_failures;  // by offset
  EFI_STATUS write_status = EFI_SUCCESS;

  const std::vector<Access> &accesses() const { return accesses_; }
  unsigned writes() const;
  // Accesses of another width than one 16-bit item, or out of range.
  const std::vector<std::string> &errors() const { return errors_; }

 private:
  struct Interface {
    EFI_PCI_IO_PROTOCOL protocol;
    FakePciDevice *owner;
  };
  static FakePciDevice &of(EFI_PCI_IO_PROTOCOL *self) { return *reinterpret_cast<Interface *>(self)->owner; }
  bool check(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count);
  static EFI_STATUS read(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *);
  static EFI_STATUS write(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *);
  static EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL *, UINTN *, UINTN *, UINTN *, UINTN *);

  Interface interface_{};
  EFI_HANDLE handle_ = nullptr;
  uint8_t config_[256] = {};
  std::vector<Access> accesses_;
  std::vector<std::string> errors_;
};

// Devices in the order they were added (the order LocateHandle reports them);
// they keep their place in memory.
class FakePciBus {
 public:
  explicit FakePciBus(FakeFirmware &fw) : fw_(fw) {}
  FakePciDevice &add(uint32_t bus, uint16_t class_word, uint16_t command = 0x0007);
  std::deque<FakePciDevice> &devices() { return devices_; }

 private:
  FakeFirmware &fw_;
  std::deque<FakePciDevice> devices_;
};

#endif

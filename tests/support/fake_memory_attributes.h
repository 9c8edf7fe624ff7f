// A fake EFI_MEMORY_ATTRIBUTE_PROTOCOL for host tests of stub code: keeps
// attributes per 4 KiB page, logs every call with its 64-bit arguments as
// received, and fails chosen calls.
#ifndef TESTS_SUPPORT_FAKE_MEMORY_ATTRIBUTES_H
#define TESTS_SUPPORT_FAKE_MEMORY_ATTRIBUTES_H

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "efi/efi.h"
#include "tests/support/fake_firmware.h"

class FakeMemoryAttributes {
 public:
  enum class Op { get, set, clear };
  struct Call {
    Op op;
    uint64_t base;
    uint64_t length;
    uint64_t attributes;  // for get: what was reported
    bool operator==(const Call &) const = default;
  };

  FakeMemoryAttributes();
  FakeMemoryAttributes(const FakeMemoryAttributes &) = delete;
  FakeMemoryAttributes &operator=(const FakeMemoryAttributes &) = delete;

  EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol() { return &interface_.protocol; }
  void install(FakeFirmware &fw);

  // Pages of [base, base + size) start with these attributes.
  void set_region(uint64_t base, uint64_t size, uint64_t attributes);
  // The attributes of the page that holds address.
  uint64_t attributes_at(uint64_t address) const;
  // The nth call from now (1 = the next one), of any kind, answers status
  // and changes nothing.
  void fail(unsigned nth, EFI_STATUS status) { failures_[calls_.size() + nth] = status; }

  const std::vector<Call> &calls() const { return calls_; }

 private:
  struct Interface {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
    FakeMemoryAttributes *owner;
  };
  static FakeMemoryAttributes &of(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self) {
    return *reinterpret_cast<Interface *>(self)->owner;
  }
  std::optional<EFI_STATUS> enter(Op op, uint64_t base, uint64_t length, uint64_t attributes);
  static EFI_STATUS get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64 *);
  static EFI_STATUS set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64);
  static EFI_STATUS clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64);

  Interface interface_{};
  std::map<uint64_t, uint64_t> pages_;
  std::map<size_t, EFI_STATUS> failures_;  // by call number, from 1
  std::vector<Call> calls_;
};

#endif

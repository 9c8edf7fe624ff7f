/*
 * Keeps memory attributes per 4 KiB page in a map and serves them through the three protocol
 * functions, each of which finds its fake through the owner pointer stored next to the protocol
 * table. Every call first goes through enter, which logs it and looks up a scripted failure by its
 * call number; a failing call changes no page. get ORs together the attributes of every page the
 * range touches, while set ORs bits in and clear masks them out page by page.
 */
#include "tests/support/fake_memory_attributes.h"

namespace {
// Pages are numbered by address / page_size, and a range covers every page from the one holding
// its base through the one holding its last byte.
constexpr uint64_t page_size = 4096;
}

FakeMemoryAttributes::FakeMemoryAttributes() {
  interface_.protocol.GetMemoryAttributes = get;
  interface_.protocol.SetMemoryAttributes = set;
  interface_.protocol.ClearMemoryAttributes = clear;
  interface_.owner = this;
}

void FakeMemoryAttributes::install(FakeFirmware &fw) {
  fw.install_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, protocol());
}

void FakeMemoryAttributes::set_region(uint64_t base, uint64_t size, uint64_t attributes) {
  // Example: base 0x1800 and size 0x1000 touch pages 1 and 2, since 0x2000 is still below the end
  // 0x2800 but 0x3000 is not.
  for (uint64_t page = base / page_size; page * page_size < base + size; ++page) pages_[page] = attributes;
}

uint64_t FakeMemoryAttributes::attributes_at(uint64_t address) const {
  auto it = pages_.find(address / page_size);
  // A page never set reports 0.
  return it == pages_.end() ? 0 : it->second;
}

std::optional<EFI_STATUS> FakeMemoryAttributes::enter(Op op, uint64_t base, uint64_t length, uint64_t attributes) {
  calls_.push_back({op, base, length, attributes});
  // calls_.size() is now this call's number counted from 1, the same key fail stored; erasing the
  // entry makes the failure fire once.
  auto it = failures_.find(calls_.size());
  if (it == failures_.end()) return std::nullopt;
  EFI_STATUS status = it->second;
  failures_.erase(it);
  return status;
}

// The attributes of every page the range touches, together.
EFI_STATUS FakeMemoryAttributes::get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                     UINT64 *attributes) {
  FakeMemoryAttributes &fake = of(self);
  uint64_t found = 0;
  // The value is gathered before enter so the log records what get reported; a failing get still
  // logs it but leaves *attributes untouched.
  for (uint64_t page = base / page_size; page * page_size < base + length; ++page) found |= fake.attributes_at(page * page_size);
  if (auto status = fake.enter(Op::get, base, length, found)) return *status;
  *attributes = found;
  return EFI_SUCCESS;
}

EFI_STATUS FakeMemoryAttributes::set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                     UINT64 attributes) {
  FakeMemoryAttributes &fake = of(self);
  if (auto status = fake.enter(Op::set, base, length, attributes)) return *status;
  for (uint64_t page = base / page_size; page * page_size < base + length; ++page) fake.pages_[page] |= attributes;
  return EFI_SUCCESS;
}

EFI_STATUS FakeMemoryAttributes::clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                       UINT64 length, UINT64 attributes) {
  FakeMemoryAttributes &fake = of(self);
  if (auto status = fake.enter(Op::clear, base, length, attributes)) return *status;
  for (uint64_t page = base / page_size; page * page_size < base + length; ++page) fake.pages_[page] &= ~attributes;
  return EFI_SUCCESS;
}

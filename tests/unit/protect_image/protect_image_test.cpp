// Memory-attribute protection against the fake firmware: the three calls in
// each of the two cases, the rights the image ends up with, the warning of
// each failure, and the 64-bit arguments as the firmware receives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-stub/protect_image.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_memory_attributes.h"

namespace {

using Op = FakeMemoryAttributes::Op;
using Call = FakeMemoryAttributes::Call;

constexpr uint64_t RO = EFI_MEMORY_RO;
constexpr uint64_t XP = EFI_MEMORY_XP;
constexpr uint64_t WB = EFI_MEMORY_WB;

class Protect : public testing::Test {
 protected:
  FakeFirmware fw;
  FakeMemoryAttributes memory;
};

TEST_F(Protect, WithoutTheProtocolNothingHappens) {
  protect_image(0x40000000, 0x20000, 0x8000);
  EXPECT_EQ(fw.services_called(), std::vector<Service>{Service::LocateProtocol});
  EXPECT_EQ(fw.console(), "");
  EXPECT_TRUE(memory.calls().empty());
}

struct Layout {
  const char *name;
  uint32_t base;
  uint32_t size;
  uint32_t code_size;
  uint64_t attributes;  // of the whole image before
  std::vector<Call> calls;
};

class Rights : public Protect, public testing::WithParamInterface<Layout> {};

// Code ends read-only and executable, data non-executable, whatever the
// image was before; 64-bit arguments arrive zero-extended.
TEST_P(Rights, CodeReadOnlyExecutableDataNonExecutable) {
  const Layout &c = GetParam();
  memory.install(fw);
  memory.set_region(c.base, c.size, c.attributes);
  protect_image(c.base, c.size, c.code_size);
  EXPECT_EQ(memory.calls(), c.calls);
  for (uint64_t page = c.base; page < uint64_t{c.base} + c.size; page += 4096) {
    uint64_t expected = page < uint64_t{c.base} + c.code_size ? (c.attributes | RO) & ~XP : c.attributes | XP;
    EXPECT_EQ(memory.attributes_at(page), expected) << std::hex << page;
  }
  EXPECT_EQ(fw.console(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rights,
    testing::Values(
        // Non-executable as a whole: Get, RO on the code, XP cleared on the code.
        Layout{"image_not_executable", 0x40000000, 0x20000, 0x8000, WB | XP,
               {{Op::get, 0x40000000, 0x20000, WB | XP},
                {Op::set, 0x40000000, 0x8000, RO},
                {Op::clear, 0x40000000, 0x8000, XP}}},
        // Executable: Get, RO on the code, XP set on the data.
        Layout{"image_executable", 0x40000000, 0x20000, 0x8000, WB,
               {{Op::get, 0x40000000, 0x20000, WB},
                {Op::set, 0x40000000, 0x8000, RO},
                {Op::set, 0x40008000, 0x18000, XP}}},
        // All code: the data call still goes out, with length 0.
        Layout{"all_code", 0x40000000, 0x20000, 0x20000, WB,
               {{Op::get, 0x40000000, 0x20000, WB},
                {Op::set, 0x40000000, 0x20000, RO},
                {Op::set, 0x40020000, 0, XP}}},
        // Addresses with bit 31 set are not sign-extended.
        Layout{"high_addresses", 0xBFF00000u, 0x100000, 0x40000, 0,
               {{Op::get, 0xBFF00000u, 0x100000, 0},
                {Op::set, 0xBFF00000u, 0x40000, RO},
                {Op::set, 0xBFF40000u, 0xC0000, XP}}},
        // An image that reaches the top of the 32-bit space.
        Layout{"up_to_4_gib", 0xFFFF0000u, 0x10000, 0x8000, XP,
               {{Op::get, 0xFFFF0000u, 0x10000, XP},
                {Op::set, 0xFFFF0000u, 0x8000, RO},
                {Op::clear, 0xFFFF0000u, 0x8000, XP}}}),
    [](const auto &info) { return std::string(info.param.name); });

struct Failure {
  const char *name;
  uint64_t attributes;
  unsigned nth;  // the failing call
  EFI_STATUS status;
  unsigned calls;
  const char *console;
};

class Failures : public Protect, public testing::WithParamInterface<Failure> {};

TEST_P(Failures, WarnAndStop) {
  const Failure &c = GetParam();
  memory.install(fw);
  memory.set_region(0x40000000, 0x20000, c.attributes);
  memory.fail(c.nth, c.status);
  protect_image(0x40000000, 0x20000, 0x8000);
  EXPECT_EQ(memory.calls().size(), c.calls);
  EXPECT_EQ(fw.console(), c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    testing::Values(
        Failure{"get_fails", WB, 1, EFI_NO_MAPPING, 1,
                "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000011\n"},
        Failure{"get_unsupported", WB | XP, 1, EFI_UNSUPPORTED, 1,
                "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000003\n"},
        Failure{"read_only_fails", WB | XP, 2, EFI_UNSUPPORTED, 2,
                "EFI stub: WARNING: Failed to remap code region read-only\n"},
        Failure{"read_only_fails_executable_image", WB, 2, EFI_INVALID_PARAMETER, 2,
                "EFI stub: WARNING: Failed to remap code region read-only\n"},
        Failure{"clearing_xp_fails", WB | XP, 3, EFI_UNSUPPORTED, 3,
                "EFI stub: WARNING: Failed to remap code region executable\n"},
        Failure{"setting_xp_fails", WB, 3, EFI_UNSUPPORTED, 3,
                "EFI stub: WARNING: Failed to remap data region non-executable\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Protect, ClearingXpFailsLeavesCodeReadOnlyAndNonExecutable) {
  memory.install(fw);
  memory.set_region(0x40000000, 0x20000, XP);
  memory.fail(3, EFI_UNSUPPORTED);
  protect_image(0x40000000, 0x20000, 0x8000);
  EXPECT_EQ(memory.attributes_at(0x40000000), RO | XP);
  EXPECT_EQ(memory.attributes_at(0x40008000), XP);
}

TEST_F(Protect, SettingXpFailsLeavesTheDataAsItWas) {
  memory.install(fw);
  memory.set_region(0x40000000, 0x20000, WB);
  memory.fail(3, EFI_UNSUPPORTED);
  protect_image(0x40000000, 0x20000, 0x8000);
  EXPECT_EQ(memory.attributes_at(0x40000000), WB | RO);
  EXPECT_EQ(memory.attributes_at(0x40008000), WB);
}

}  // namespace

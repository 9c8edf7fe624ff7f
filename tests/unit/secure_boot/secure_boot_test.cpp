// The secure-boot decision: one table from the contents of the three
// variables to the result, the message and the reads made.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "efi-stub/secure_boot.h"
#include "tests/support/fake_firmware.h"

// The device-tree step compares with these values.
static_assert(sizeof(secure_boot_state) == 4);
// The numeric values are fixed because the device-tree step compares against them.
static_assert(secure_boot_undetermined == 1 && secure_boot_disabled == 2 && secure_boot_enabled == 3);

namespace {

using Bytes = std::vector<uint8_t>;
// Lacks EFI_VARIABLE_NON_VOLATILE; a MokSBStateRT carrying that bit does not disable the result.
constexpr uint32_t volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t non_volatile_attributes = volatile_attributes | EFI_VARIABLE_NON_VOLATILE;

// How each GetVariable call was made, seen between the stub and the fake.
struct Read {
  std::string name;
  bool wants_attributes;
  UINTN data_size;
  bool operator==(const Read &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Read &r) {
  return out << r.name << (r.wants_attributes ? " +attributes" : "") << " size " << r.data_size;
}

// Globals, because recording_get_variable replaces a plain function pointer. reads is cleared at
// the start of each test.
std::vector<Read> reads;
// The fake's own GetVariable, saved so the recorder can forward each call to it.
EFI_GET_VARIABLE firmware_get_variable;

EFI_STATUS recording_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                  VOID *data) {
  std::string narrow;
  // Narrows each CHAR16 to char, which keeps the ASCII variable names readable in the record.
  for (const CHAR16 *c = name; *c; ++c) narrow += static_cast<char>(*c);
  // Records the size the caller passed in, before the firmware can rewrite it.
  reads.push_back({narrow, attributes != nullptr, *size});
  return firmware_get_variable(name, guid, attributes, size, data);
}

const Read secure_boot_read{"SecureBoot", false, 1};
const Read setup_mode_read{"SetupMode", false, 1};
// Every read asks for one byte, and only MokSBStateRT also asks for attributes.
const Read mok_read{"MokSBStateRT", true, 1};

const char *const enabled_message = "EFI stub: UEFI Secure Boot is enabled.\n";
const char *const undetermined_message = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";

struct Case {
  const char *name;
  std::optional<Bytes> secure_boot;
  std::optional<Bytes> setup_mode;
  std::optional<Bytes> mok_state;
  uint32_t mok_attributes;
  // Calls are counted from 1: SecureBoot is 1, SetupMode 2, MokSBStateRT 3. A fail_read of 0
  // (EFI_SUCCESS) means nothing fails.
  EFI_STATUS fail_read;    // the nth GetVariable (fail_nth) answers this, when set
  unsigned fail_nth;
  secure_boot_state expected;
  const char *message;
  std::vector<Read> expected_reads;
};

// Lets gtest print a failing parameter by its case name.
std::ostream &operator<<(std::ostream &out, const Case &c) { return out << c.name; }

class SecureBoot : public testing::TestWithParam<Case> {};

TEST_P(SecureBoot, DecidesFromTheVariables) {
  const Case &c = GetParam();
  FakeFirmware fw;
  if (c.secure_boot) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, *c.secure_boot);
  if (c.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, *c.setup_mode);
  if (c.mok_state) fw.set_variable(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, *c.mok_state, c.mok_attributes);
  if (c.fail_read) fw.fail(Service::GetVariable, c.fail_read, c.fail_nth);
  reads.clear();
  firmware_get_variable = fw.table()->RuntimeServices->GetVariable;
  // From here on, every GetVariable the stub makes passes through the recorder before reaching the
  // fake.
  fw.table()->RuntimeServices->GetVariable = recording_get_variable;
  FirmwareLedger before = fw.ledger();

  EXPECT_EQ(determine_secure_boot_state(), c.expected);
  EXPECT_EQ(fw.console(), c.message);
  EXPECT_EQ(reads, c.expected_reads);
  // The decision allocates nothing, installs nothing and writes no variable.
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_EQ(fw.count(Service::SetVariable), 0u);
}

const std::vector<Read> first_only{secure_boot_read};
const std::vector<Read> first_two{secure_boot_read, setup_mode_read};
const std::vector<Read> three{secure_boot_read, setup_mode_read, mok_read};

// Walking the table: an absent SecureBoot means disabled after one read; an unreadable or two-byte
// SecureBoot means undetermined; SetupMode 1 means disabled; otherwise a one-byte MokSBStateRT of
// 1 without NON_VOLATILE means disabled, and anything else means enabled.
INSTANTIATE_TEST_SUITE_P(
    Variables, SecureBoot,
    testing::Values(
        Case{"no_secure_boot_variable", {}, Bytes{1}, Bytes{1}, volatile_attributes, 0, 0, secure_boot_disabled, "",
             first_only},
        Case{"secure_boot_of_two_bytes", Bytes{1, 0}, Bytes{0}, {}, 0, 0, 0, secure_boot_undetermined,
             undetermined_message, first_only},
        Case{"secure_boot_unreadable", Bytes{1}, Bytes{0}, {}, 0, EFI_DEVICE_ERROR, 1, secure_boot_undetermined,
             undetermined_message, first_only},
        Case{"secure_boot_off_in_user_mode", Bytes{0}, Bytes{0}, {}, 0, 0, 0, secure_boot_disabled, "", first_two},
        Case{"secure_boot_off_in_setup_mode", Bytes{0}, Bytes{1}, {}, 0, 0, 0, secure_boot_disabled, "", first_two},
        Case{"secure_boot_on_in_setup_mode", Bytes{1}, Bytes{1}, {}, 0, 0, 0, secure_boot_disabled, "", first_two},
        Case{"setup_mode_two_is_not_setup_mode", Bytes{1}, Bytes{2}, {}, 0, 0, 0, secure_boot_enabled,
             enabled_message, three},
        Case{"no_setup_mode_consults_mok", Bytes{1}, {}, Bytes{1}, volatile_attributes, 0, 0, secure_boot_disabled,
             "", three},
        Case{"setup_mode_of_two_bytes_counts_as_zero", Bytes{1}, Bytes{1, 1}, {}, 0, 0, 0, secure_boot_enabled,
             enabled_message, three},
        Case{"setup_mode_unreadable_counts_as_zero", Bytes{1}, Bytes{1}, {}, 0, EFI_DEVICE_ERROR, 2,
             secure_boot_enabled, enabled_message, three},
        Case{"secure_boot_five_counts_as_on", Bytes{5}, Bytes{0}, {}, 0, 0, 0, secure_boot_enabled, enabled_message,
             three},
        Case{"volatile_mok_one", Bytes{1}, Bytes{0}, Bytes{1}, volatile_attributes, 0, 0, secure_boot_disabled, "",
             three},
        Case{"volatile_mok_one_without_other_attributes", Bytes{1}, Bytes{0}, Bytes{1}, 0, 0, 0,
             secure_boot_disabled, "", three},
        Case{"non_volatile_mok_one", Bytes{1}, Bytes{0}, Bytes{1}, non_volatile_attributes, 0, 0,
             secure_boot_enabled, enabled_message, three},
        Case{"mok_two", Bytes{1}, Bytes{0}, Bytes{2}, volatile_attributes, 0, 0, secure_boot_enabled,
             enabled_message, three},
        Case{"mok_absent", Bytes{1}, Bytes{0}, {}, 0, 0, 0, secure_boot_enabled, enabled_message, three},
        Case{"mok_of_two_bytes", Bytes{1}, Bytes{0}, Bytes{1, 0}, volatile_attributes, 0, 0, secure_boot_enabled,
             enabled_message, three},
        Case{"mok_unreadable", Bytes{1}, Bytes{0}, Bytes{1}, volatile_attributes, EFI_DEVICE_ERROR, 3,
             secure_boot_enabled, enabled_message, three},
        // A firmware that reports success but hands over no byte: the
        // presets decide, towards "enabled".
        Case{"empty_secure_boot_counts_as_on", Bytes{}, Bytes{0}, {}, 0, 0, 0, secure_boot_enabled,
             enabled_message, three},
        Case{"empty_mok_does_not_disable", Bytes{1}, Bytes{0}, Bytes{}, volatile_attributes, 0, 0,
             secure_boot_enabled, enabled_message, three}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace

// apply_stub_options: which options set log_level and the option flags, in
// which order, and how the working copy is taken from the firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-stub/cmdline.h"
#include "efi-stub/console.h"
#include "tests/support/fake_firmware.h"

namespace {

// Snapshot of the four globals that apply_stub_options writes. The member defaults 7, 0, 0, 0 are
// the same values reset() stores, so `Globals{}` is the state before any option acts. The
// defaulted operator== lets one EXPECT_EQ compare all four fields at once.
struct Globals {
  int32_t log_level = 7;
  uint8_t novamap = 0;
  uint8_t noinitrd = 0;
  uint8_t disable_pci_dma = 0;
  bool operator==(const Globals &) const = default;
};

// Prints a snapshot in gtest failure messages. The uint8_t flags are cast to int so they print as
// numbers rather than as raw characters.
std::ostream &operator<<(std::ostream &os, const Globals &g) {
  return os << "{log_level " << g.log_level << ", novamap " << int(g.novamap) << ", noinitrd " << int(g.noinitrd)
            << ", disable_early_pci_dma " << int(g.disable_pci_dma) << "}";
}

// The aggregate order is log_level, novamap_flag, noinitrd_flag, disable_early_pci_dma_flag,
// matching the field order of Globals.
Globals current() { return {log_level, novamap_flag, noinitrd_flag, disable_early_pci_dma_flag}; }

// Puts every global back to its default. Globals outlive a test, so without this a flag set by one
// case would leak into the next one.
void reset() {
  log_level = 7;
  novamap_flag = 0;
  noinitrd_flag = 0;
  disable_early_pci_dma_flag = 0;
}

class StubOptions : public testing::Test {
 protected:
  // Resets both before and after each test, so each case starts from the defaults whatever ran
  // earlier, and leaves the defaults for later suites.
  StubOptions() { reset(); }
  ~StubOptions() override { reset(); }
  FakeFirmware fw;
};

// One table case. The name becomes the gtest test name through the lambda at the end of the
// instantiation, so it must be unique and a valid identifier. All lines act on the same globals,
// and after is the snapshot expected once the last line has been applied.
struct Options {
  std::string name;
  std::vector<std::string> lines;  // applied in this order
  Globals after;
};

std::ostream &operator<<(std::ostream &os, const Options &o) { return os << o.name; }

class ApplyOptions : public StubOptions, public testing::WithParamInterface<Options> {};

// Each line is passed as a fresh std::string. Comparing it afterwards proves the parser works on
// its own copy and writes nothing into the caller's text. A ledger equal to the one taken before
// shows every pool taken was given back. The test also requires no firmware errors and no console
// output.
TEST_P(ApplyOptions, SetsTheGlobals) {
  const Options &o = GetParam();
  FirmwareLedger before = fw.ledger();
  for (const std::string &line : o.lines) {
    std::string copy = line;
    EXPECT_EQ(apply_stub_options(copy.c_str()), EFI_SUCCESS) << line;
    EXPECT_EQ(copy, line) << "the line itself is not changed";
  }
  EXPECT_EQ(current(), o.after);
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty());
  EXPECT_EQ(fw.console(), "");
}

// Named expected snapshots in the field order log_level, novamap, noinitrd, disable_pci_dma. An
// inline value such as {10, 1, 0, 1} therefore means debug, novamap and disable_early_pci_dma.
const Globals defaults{};
const Globals quiet{4, 0, 0, 0};
const Globals debug{10, 0, 0, 0};
const Globals noinitrd{7, 0, 1, 0};
const Globals novamap{7, 1, 0, 0};
const Globals pci_dma{7, 0, 0, 1};

// Traced rules: "quiet efi=debug" ends at 10 and "efi=debug quiet" at 4, because the later option
// wins. Inside one efi list, no_disable_early_pci_dma clears the flag even if
// disable_early_pci_dma follows it. A bare "--" stops parsing, but "--=x" and "---" do not. Length
// limit: 1017 x's, a space and "quiet" make 1023 bytes and quiet acts. With 1018 x's the line is
// cut to "quie", which matches nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyOptions, testing::Values(
  Options{"empty", {""}, defaults},
  Options{"blank", {" \t\r\n "}, defaults},
  Options{"quiet", {"quiet"}, quiet},
  Options{"quiet_with_value", {"quiet=0"}, quiet},
  Options{"quiet_then_efi_debug", {"quiet efi=debug"}, debug},
  Options{"efi_debug_then_quiet", {"efi=debug quiet"}, quiet},
  Options{"noinitrd", {"noinitrd"}, noinitrd},
  Options{"noinitrd_with_value", {"noinitrd=0"}, noinitrd},
  Options{"efi_novamap", {"efi=novamap"}, novamap},
  Options{"efi_items_in_any_order", {"efi=debug,disable_early_pci_dma,novamap"}, {10, 1, 0, 1}},
  Options{"efi_empty_items", {"efi=,novamap,,debug,"}, {10, 1, 0, 0}},
  Options{"efi_disable_pci_dma", {"efi=disable_early_pci_dma"}, pci_dma},
  Options{"no_disable_wins_within_one_option",
          {"efi=disable_early_pci_dma", "efi=no_disable_early_pci_dma,disable_early_pci_dma"}, defaults},
  Options{"second_efi_option_leaves_pci_dma",
          {"efi=disable_early_pci_dma efi=novamap"}, {7, 1, 0, 1}},
  Options{"later_option_wins", {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma"}, defaults},
  Options{"efi_nochunk", {"efi=nochunk"}, defaults},
  Options{"efi_item_with_letter_before", {"efi=xnovamap"}, defaults},
  Options{"efi_item_with_letter_after", {"efi=novamapx,debugs"}, defaults},
  Options{"efi_item_in_upper_case", {"efi=NOVAMAP"}, defaults},
  Options{"efi_name_in_upper_case", {"EFI=novamap"}, defaults},
  Options{"efi_without_value", {"efi"}, defaults},
  Options{"efi_empty_value", {"efi="}, defaults},
  Options{"efi_item_after_space_is_a_token", {"efi=novamap, debug"}, novamap},
  Options{"nokaslr", {"nokaslr"}, defaults},
  Options{"video_efifb", {"video=efifb:800x600"}, defaults},
  Options{"video_efifb_empty", {"video=efifb: quiet"}, quiet},
  Options{"video_other", {"video=vesafb:auto quiet"}, quiet},
  Options{"bare_video", {"video quiet"}, quiet},
  Options{"files_ignored", {"dtb=board.dtb initrd=\\initrd.img"}, defaults},
  Options{"unknown_tokens", {"root=/dev/vda rw console=ttyAMA0 quiet2 quie"}, defaults},
  Options{"double_dash_ends", {"-- quiet"}, defaults},
  Options{"double_dash_after_options", {"noinitrd -- quiet efi=debug"}, noinitrd},
  Options{"double_dash_with_value", {"--=x quiet"}, quiet},
  Options{"triple_dash", {"--- quiet"}, quiet},
  Options{"quoted_name", {"\"quiet\""}, quiet},
  Options{"quoted_list", {"efi=\"novamap,debug\""}, {10, 1, 0, 0}},
  Options{"whole_token_quoted", {"\"efi=debug\""}, debug},
  Options{"quoted_value_with_space", {"efi=\"novamap debug\""}, defaults},
  Options{"quoted_stretch_joins", {"noinitrd\" \"quiet"}, defaults},
  Options{"unbalanced_quote_swallows_the_rest", {"noinitrd \"x quiet"}, noinitrd},
  Options{"tab_and_line_feed_separate", {"quiet\tnoinitrd\nefi=novamap"}, {4, 1, 1, 0}},
  // 0xA0 is white space in the line, so the bytes C2 A0 end a token.
  Options{"latin1_hard_space_separates", {"noinitrd\xC2\xA0quiet"}, quiet},
  // Two applications in a row act together.
  Options{"cumulative", {"quiet", ""}, quiet},
  Options{"cumulative_flags", {"efi=novamap", "noinitrd", "efi=debug"}, {10, 1, 1, 0}},
  // Only the first 1023 bytes are parsed.
  Options{"quiet_ends_at_byte_1023", {std::string(1017, 'x') + " quiet"}, quiet},
  Options{"quiet_past_byte_1023", {std::string(1018, 'x') + " quiet"}, defaults},
  Options{"quiet_far_past_the_limit", {std::string(2000, 'x') + " quiet"}, defaults}
), [](const auto &info) { return info.param.name; });

// A null line returns success before any pool is taken. The globals stay at their defaults.
TEST_F(StubOptions, NullLineChangesNothing) {
  EXPECT_EQ(apply_stub_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(current(), defaults);
  EXPECT_EQ(fw.count(Service::AllocatePool), 0u);
}

// The working copy is one EfiLoaderData pool of the parsed length + 1, given
// back before returning.
TEST_F(StubOptions, CopyIsOnePoolOfTheParsedLength) {
  // Pool size is the parsed length plus one, where the parsed length is capped at 1023. So ""
  // gives 1 and "quiet" gives 6. Inputs of 1023, 1024 and 5000 bytes all give 1024.
  struct Row {
    std::string line;
    uint32_t size;
  };
  for (const Row &row : {Row{"", 1}, Row{"quiet", 6}, Row{std::string(1023, 'a'), 1024},
                         Row{std::string(1024, 'a'), 1024}, Row{std::string(5000, 'a'), 1024}}) {
    // fw.calls() keeps growing across iterations, so each row only looks at the calls made after
    // this index.
    size_t first = fw.calls().size();
    EXPECT_EQ(apply_stub_options(row.line.c_str()), EFI_SUCCESS);
    std::vector<Service> services;
    for (size_t i = first; i < fw.calls().size(); ++i) services.push_back(fw.calls()[i].service);
    // Exactly one AllocatePool followed by one FreePool per application, and no other service
    // call.
    ASSERT_EQ(services, (std::vector<Service>{Service::AllocatePool, Service::FreePool}));
    // The detail of the AllocatePool call records the memory type and the requested size.
    EXPECT_EQ(fw.calls()[first].detail,
              "memory " + std::to_string(EfiLoaderData) + ", size " + std::to_string(row.size));
  }
  EXPECT_TRUE(fw.ledger().pools.empty());
  EXPECT_TRUE(fw.errors().empty());
}

// The parameter is the status the fake firmware returns from AllocatePool.
class ApplyAllocationFailure : public StubOptions, public testing::WithParamInterface<EFI_STATUS> {};

// The copy cannot be taken: the status comes back, no option acts and
// nothing is held.
TEST_P(ApplyAllocationFailure, ReturnsTheStatus) {
  FirmwareLedger before = fw.ledger();
  fw.fail(Service::AllocatePool, GetParam());
  // The failure status is handed back unchanged. No option has acted, so the globals stay at their
  // defaults. No FreePool follows, because nothing was allocated.
  EXPECT_EQ(apply_stub_options("quiet noinitrd efi=novamap"), GetParam());
  EXPECT_EQ(current(), defaults);
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_EQ(fw.count(Service::FreePool), 0u);
  EXPECT_TRUE(fw.errors().empty());
  // The next call is served again.
  EXPECT_EQ(apply_stub_options("quiet"), EFI_SUCCESS);
  EXPECT_EQ(current(), quiet);
  // After the successful retry the ledger again equals the starting one, so that call also gave
  // its pool back.
  EXPECT_EQ(fw.ledger(), before);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ApplyAllocationFailure,
                         testing::Values(EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR));

// A line converted from load options and then applied, as the boot does.
TEST_F(StubOptions, ConvertedLineApplies) {
  // UTF-16 load options with a quoted word and a line feed. The expected snapshot sets quiet after
  // efi=debug, giving 4, and leaves noinitrd at 0. On this path the text after the line feed
  // therefore does not take effect.
  fw.set_load_options(u"efi=debug \"quiet\"\nnoinitrd");
  uint32_t size = 0;
  char *line = convert_load_options(&fw.loaded_image(), &size);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(apply_stub_options(line), EFI_SUCCESS);
  EXPECT_EQ(current(), quiet);
  // The converted line is a firmware pool that the caller frees through boot services. The ledger
  // then holds no pools.
  fw.table()->BootServices->FreePool(line);
  EXPECT_TRUE(fw.ledger().pools.empty());
}

// Applying efi options with an empty value and with no value at all leaves option_flag_clear()
// true, just as it was before the call.
TEST_F(StubOptions, OptionFlagStaysClear) {
  EXPECT_TRUE(option_flag_clear());
  EXPECT_EQ(apply_stub_options("efi=debug efi= efi"), EFI_SUCCESS);
  EXPECT_TRUE(option_flag_clear());
}

}  // namespace

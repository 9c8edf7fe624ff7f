// Files named on the command line, loaded through fake firmware file systems:
// the search of the raw load options, the two ways to a volume, the growth of
// the pages, and every failure with its message and its clean-up.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "efi-stub/files.h"
#include "efi-stub/memory.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/fake_firmware.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Op = FakeFileSystem::Op;

// Preset into each output; a failing call must leave it there.
constexpr uint32_t untouched = 0xDEADBEEF;
constexpr uint32_t no_limit = 0xFFFFFFFF;
// Passed as its length in bytes without a terminator: 7 units give 14, as NullOutputsDoNothing
// passes directly.
const std::u16string initrd = u"initrd=";

std::u16string repeated(char16_t unit, size_t count) { return std::u16string(count, unit); }

// Outputs start as untouched so that writes made only on success can be told apart.
struct Result {
  EFI_STATUS status;
  uint32_t address = untouched;
  uint32_t size = untouched;
};

// The option's length goes in bytes, two per UTF-16 unit.
Result load(FakeFirmware &fw, uint32_t soft_limit = no_limit, uint32_t hard_limit = no_limit,
            const std::u16string &option = initrd) {
  Result r;
  r.status = load_option_files(&fw.loaded_image(), option.data(), static_cast<uint32_t>(option.size() * 2),
                               soft_limit, hard_limit, &r.address, &r.size);
  return r;
}

// The page calls in order, as "alloc N" / "free N" (N pages).
std::vector<std::string> page_calls(const FakeFirmware &fw) {
  // Takes the count between "pages " and the next comma of each call's detail, so a two-page
  // allocation reads "alloc 2".
  std::vector<std::string> calls;
  for (const auto &call : fw.calls()) {
    if (call.service != Service::AllocatePages && call.service != Service::FreePages) continue;
    std::string pages = call.detail.substr(call.detail.find("pages ") + 6);
    pages = pages.substr(0, pages.find(','));
    calls.push_back((call.service == Service::AllocatePages ? "alloc " : "free ") + pages);
  }
  return calls;
}

// A firmware whose image volume is a fake file system. The cached
// text-to-device-path protocol belongs to the firmware of an earlier test, so
// every test starts without it.
class Files : public testing::Test {
 protected:
  // The global cache is cleared on construction and destruction so that no protocol pointer
  // carries over between tests.
  Files() { device_path_from_text = nullptr; }
  ~Files() override { device_path_from_text = nullptr; }

  // Nothing misused, nothing left open, no page or pool beyond the result.
  void expect_clean(const Result &r) {
    // gtest evaluates the streamed message only when the check fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
    EXPECT_TRUE(fs.errors().empty()) << fs.errors().front();
    EXPECT_EQ(fs.open_handles(), 0);
    FirmwareLedger expected = before;
    // On success the only pages allowed beyond the baseline are the run holding the result.
    if (r.status == EFI_SUCCESS) expected.pages = page_run(r.address, r.size);
    EXPECT_EQ(fw.ledger(), expected);
  }

  FakeFirmware fw;
  FakeFileSystem fs{fw};
  // Captured after fs is built, since members initialise in order, so its setup belongs to the
  // baseline.
  FirmwareLedger before = fw.ledger();
};

// --- the search of the load options ------------------------------------------

struct SearchCase {
  const char *name;
  std::u16string text;
  // Without the NUL, the options end right after the text, which tests an option that ends at the
  // buffer's edge.
  bool nul;                            // the options end with a NUL unit, as firmware passes them
  // Each listed name is created as a file, so any omission or extra open shows up in the
  // comparison.
  std::vector<std::u16string> opened;  // the names opened, in order; each file exists
};
std::ostream &operator<<(std::ostream &out, const SearchCase &c) { return out << c.name; }

class Search : public Files, public testing::WithParamInterface<SearchCase> {};

TEST_P(Search, OpensTheNamedFilesInOrder) {
  const SearchCase &c = GetParam();
  fw.set_load_options(c.text, c.nul);
  std::map<std::u16string, Bytes> files;
  Bytes expected;
  // Each new name gets a distinct size (1000 + 613k) and fill byte; a repeated name reuses its
  // first contents, so same_file_twice expects 2000 bytes.
  for (size_t k = 0; k < c.opened.size(); ++k) {
    auto [it, fresh] = files.try_emplace(c.opened[k], contents(1000 + 613 * k, static_cast<uint8_t>(k + 1)));
    if (fresh) fs.add_file(c.opened[k], it->second);
    expected.insert(expected.end(), it->second.begin(), it->second.end());
  }

  Result r = load(fw);

  EXPECT_EQ(fs.opened(), c.opened);
  // No file named gives EFI_NOT_READY with zero outputs and no allocation, which is how callers
  // tell "none named" from a failure.
  if (c.opened.empty()) {
    EXPECT_EQ(r.status, EFI_NOT_READY);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(fw.count(Service::AllocatePages), 0u);
  } else {
    EXPECT_EQ(r.status, EFI_SUCCESS);
    ASSERT_EQ(r.size, expected.size());
    EXPECT_EQ(memory_at(r.address, r.size), expected);
  }
  EXPECT_EQ(fw.console(), "");
  expect_clean(r);
}

// 255 x's, "initrd=c.img" and 33 y's give a 300-unit value; only 255 units are taken as the first
// name, and the search resumes at the cut and finds the inner option.
const std::u16string long_value = repeated(u'x', 255) + u"initrd=c.img" + repeated(u'y', 33);

// Matching is case-sensitive and ignores word boundaries; a name ends at a space, a line feed or a
// NUL, quotes and tabs stay in it, leading slashes and backslashes are dropped and the rest become
// backslashes.
INSTANTIATE_TEST_SUITE_P(
    LoadOptions, Search,
    testing::Values(
        SearchCase{"no_option", u"root=/dev/vda quiet", true, {}},
        SearchCase{"option_at_the_very_end", u"quiet initrd=", false, {}},
        SearchCase{"option_alone", u"initrd=", false, {}},
        SearchCase{"option_needs_a_unit_after_it", u"initrd=a.img initrd=", false, {u"a.img"}},
        SearchCase{"case_matters", u"INITRD=a.img Initrd=a.img", true, {}},
        SearchCase{"one_file", u"initrd=a.img", true, {u"a.img"}},
        SearchCase{"two_files_back_to_back", u"initrd=a.img initrd=b.img", true, {u"a.img", u"b.img"}},
        SearchCase{"same_file_twice", u"initrd=a.img initrd=a.img", true, {u"a.img", u"a.img"}},
        SearchCase{"inside_a_word", u"xinitrd=a.img", true, {u"a.img"}},
        SearchCase{"after_double_dash", u"quiet -- initrd=a.img", true, {u"a.img"}},
        SearchCase{"inside_quotes", u"\"initrd=a.img\"", true, {u"a.img\""}},
        SearchCase{"leading_separators_skipped", u"initrd=\\/\\boot/a.img", true, {u"boot\\a.img"}},
        SearchCase{"slashes_become_backslashes", u"initrd=/EFI/boot/a.img", true, {u"EFI\\boot\\a.img"}},
        SearchCase{"ends_at_line_feed", u"initrd=a.img\ninitrd=b.img", true, {u"a.img", u"b.img"}},
        SearchCase{"ends_at_nul", u"initrd=a.img" + repeated(0, 1) + u"initrd=b.img", true, {u"a.img", u"b.img"}},
        SearchCase{"tab_and_quote_belong_to_the_name", u"initrd=a\tb\"c", true, {u"a\tb\"c"}},
        SearchCase{"value_holding_the_option", u"initrd=initrd=a.img", true, {u"initrd=a.img"}},
        SearchCase{"value_of_255_units", u"initrd=" + repeated(u'x', 255) + u" initrd=b.img", true,
                   {repeated(u'x', 255), u"b.img"}},
        SearchCase{"value_of_300_units_cut_and_resumed", u"initrd=" + long_value, false,
                   {repeated(u'x', 255), u"c.img" + repeated(u'y', 33)}}),
    [](const testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

// An odd trailing byte does not form a whole unit, so it is left out of the search.
TEST_F(Files, OddLastByteOfTheOptionsIsIgnored) {
  Bytes bytes = utf16le(u"initrd=a.img");
  bytes.push_back('Z');
  fw.set_load_options_bytes(bytes);
  Bytes a = contents(10, 1);
  fs.add_file(u"a.img", a);

  Result r = load(fw);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(fs.opened(), std::vector<std::u16string>{u"a.img"});
  expect_clean(r);
}

// A null address or size output is refused before any firmware or file system call, and the other
// output is not written.
TEST_F(Files, NullOutputsDoNothing) {
  fw.set_load_options(u"initrd=a.img");
  fs.add_file(u"a.img", contents(10, 1));
  uint32_t value = untouched;
  EXPECT_EQ(load_option_files(&fw.loaded_image(), initrd.data(), 14, no_limit, no_limit, nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_option_files(&fw.loaded_image(), initrd.data(), 14, no_limit, no_limit, &value, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, untouched);
  EXPECT_TRUE(fw.calls().empty());
  EXPECT_TRUE(fs.calls().empty());
}

// Every file is opened, read and closed, file before volume, before the
// next is looked for; each Read asks for all that remains.
TEST_F(Files, OneFileAtATime) {
  // The 3000-byte file fills most of a page, so the reads for "b" start in memory already held.
  fw.set_load_options(u"initrd=a initrd=b");
  fs.add_file(u"a", contents(3000, 1));
  fs.add_file(u"b", contents(100, 2));

  Result r = load(fw);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  std::vector<std::string> calls;
  for (const auto &call : fs.calls()) {
    const char *ops[] = {"OpenVolume", "Open", "GetInfo", "Read", "Close"};
    // Each call becomes its op name, the file name if any, and for Read the number of bytes asked.
    std::string text = ops[static_cast<int>(call.op)];
    if (!call.name.empty()) text += " " + std::string(call.name.begin(), call.name.end());
    if (call.op == Op::Read) text += " " + std::to_string(call.asked);
    calls.push_back(text);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"OpenVolume", "Open a", "GetInfo a", "Read a 3000", "Close a", "Close",
                                             "OpenVolume", "Open b", "GetInfo b", "Read b 100", "Close b", "Close"}));
  expect_clean(r);
}

// Reads return at most 1000, then 1, then 500 bytes; each new Read asks for the remainder: 3000,
// 2000, 1999, then 1499, which completes it.
TEST_F(Files, ShortReadsAreContinued) {
  fw.set_load_options(u"initrd=a");
  Bytes a = contents(3000, 1);
  fs.add_file(u"a", a).read_limits = {1000, 1, 500};

  Result r = load(fw);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(memory_at(r.address, r.size), a);
  std::vector<uint64_t> asked;
  for (const auto &call : fs.calls())
    if (call.op == Op::Read) asked.push_back(call.asked);
  EXPECT_EQ(asked, (std::vector<uint64_t>{3000, 2000, 1999, 1499}));
  expect_clean(r);
}

// --- empty files and the growth of the pages -----------------------------------

struct GrowthCase {
  const char *name;
  std::vector<uint32_t> sizes;
  std::vector<std::string> page_calls;
};
std::ostream &operator<<(std::ostream &out, const GrowthCase &c) { return out << c.name; }

class Growth : public Files, public testing::WithParamInterface<GrowthCase> {};

// Files are named f0, f1 and so on, each option followed by a space.
TEST_P(Growth, PagesGrowOnlyPastTheirRoundedSize) {
  const GrowthCase &c = GetParam();
  std::u16string text;
  Bytes expected;
  for (size_t k = 0; k < c.sizes.size(); ++k) {
    std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + k));
    text += u"initrd=" + name + u" ";
    Bytes data = contents(c.sizes[k], static_cast<uint8_t>(k + 1));
    fs.add_file(name, data);
    expected.insert(expected.end(), data.begin(), data.end());
  }
  fw.set_load_options(text);

  Result r = load(fw);

  EXPECT_EQ(page_calls(fw), c.page_calls);
  if (expected.empty()) {
    EXPECT_EQ(r.status, EFI_NOT_READY);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
  } else {
    EXPECT_EQ(r.status, EFI_SUCCESS);
    ASSERT_EQ(r.size, expected.size());
    EXPECT_EQ(memory_at(r.address, r.size), expected);
    EXPECT_EQ(fw.page_type(r.address), EfiLoaderData);
  }
  EXPECT_EQ(fs.count(Op::Open), c.sizes.size());
  EXPECT_EQ(fw.console(), "");
  expect_clean(r);
}

// Pages are the total rounded up to whole pages: in grows_twice the totals 1, 4097 and 12289 bytes
// need 1, 2 and 4 pages, while empty files add nothing and take no page.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Growth,
    testing::Values(
        // The new pages come before the old ones go: the bytes so far are
        // copied across once, and at most two runs are held at a time.
        GrowthCase{"grows_to_two_pages_with_one_copy", {3000, 2000}, {"alloc 1", "alloc 2", "free 1"}},
        GrowthCase{"fits_in_the_page_held", {3000, 1000, 2000}, {"alloc 1", "alloc 2", "free 1"}},
        GrowthCase{"one_byte_past_a_page", {4096, 1}, {"alloc 1", "alloc 2", "free 1"}},
        GrowthCase{"grows_twice", {1, 4096, 8192}, {"alloc 1", "alloc 2", "free 1", "alloc 4", "free 2"}},
        GrowthCase{"one_file_of_two_pages", {5000}, {"alloc 2"}},
        GrowthCase{"empty_file_adds_nothing", {1000, 0, 2000}, {"alloc 1"}},
        GrowthCase{"empty_file_first", {0, 4096}, {"alloc 1"}},
        GrowthCase{"only_empty_files", {0, 0}, {}}),
    [](const testing::TestParamInfo<GrowthCase> &info) { return std::string(info.param.name); });

// --- soft and hard limits ------------------------------------------------------

struct LimitCase {
  const char *name;
  uint32_t soft_limit;
  uint32_t hard_limit;
  // Zero means no injected answer.
  EFI_STATUS first_answer;  // injected answer of the first AllocatePages, when set
  std::vector<std::string> limits;
  EFI_STATUS status;
};
std::ostream &operator<<(std::ostream &out, const LimitCase &c) { return out << c.name; }

class Limits : public Files, public testing::WithParamInterface<LimitCase> {};

// The file is 5000 bytes, so every allocation asks for two pages.
TEST_P(Limits, SoftLimitFirstOnlyForLackOfRoom) {
  const LimitCase &c = GetParam();
  fw.set_load_options(u"initrd=a");
  Bytes a = contents(5000, 1);
  fs.add_file(u"a", a);
  // Only the first AllocatePages answers first_answer; later calls behave normally.
  if (c.first_answer) fw.fail(Service::AllocatePages, c.first_answer);

  Result r = load(fw, c.soft_limit, c.hard_limit);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(allocation_limits(fw), c.limits);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(memory_at(r.address, r.size), a);
    EXPECT_EQ(fw.console(), "");
  } else {
    EXPECT_EQ(r.address, untouched);
    EXPECT_EQ(r.size, untouched);
    EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to allocate memory for files\n");
  }
  expect_clean(r);
}

// The fake grants host memory, which lies far above 0x1000 and 0x2000.
INSTANTIATE_TEST_SUITE_P(
    SoftAndHard, Limits,
    testing::Values(
        LimitCase{"room_below_soft_limit", 0xFFFFEFFF, no_limit, 0, {"0xffffefff"}, EFI_SUCCESS},
        LimitCase{"no_room_below_soft_limit", 0x1000, no_limit, 0, {"0xfff", "0xffffffff"}, EFI_SUCCESS},
        LimitCase{"soft_limit_fails_otherwise", 0x7FFFFFFF, no_limit, EFI_NOT_FOUND, {"0x7fffffff"}, EFI_NOT_FOUND},
        LimitCase{"no_room_below_either", 0x1000, 0x2000, 0, {"0xfff", "0x1fff"}, EFI_OUT_OF_RESOURCES},
        LimitCase{"equal_limits_ask_once", 0x1000, 0x1000, 0, {"0xfff"}, EFI_OUT_OF_RESOURCES},
        LimitCase{"soft_above_hard_is_ignored", no_limit, 0xFFFFEFFF, 0, {"0xffffefff"}, EFI_SUCCESS},
        LimitCase{"soft_above_hard_no_room", no_limit, 0x1000, 0, {"0xfff"}, EFI_OUT_OF_RESOURCES}),
    [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// --- failures: three files, the third one fails ----------------------------------

struct FailureCase {
  const char *name;
  std::function<void(FakeFirmware &, FakeFileSystem &, FakeFileSystem::File &third)> arrange;
  EFI_STATUS status;
  const char *message;
  // With 3000 and 5000 bytes loaded, two allocations have happened before the third file is
  // handled.
  unsigned allocations;  // AllocatePages calls made
};
std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.name; }

class ThirdFileFails : public Files, public testing::WithParamInterface<FailureCase> {};

// Files of 3000 and 5000 bytes load (two allocations, the second growing to
// two pages); the third, of 2000 bytes, would need a third page.
TEST_P(ThirdFileFails, NothingIsKept) {
  const FailureCase &c = GetParam();
  // The third name "/c" is opened as "c", since leading separators are dropped.
  fw.set_load_options(u"initrd=a initrd=b initrd=/c");
  fs.add_file(u"a", contents(3000, 1));
  fs.add_file(u"b", contents(5000, 2));
  FakeFileSystem::File &third = fs.add_file(u"c", contents(2000, 3));
  c.arrange(fw, fs, third);
  // The baseline is taken after arranging, so only what the load leaves behind is compared.
  before = fw.ledger();

  Result r = load(fw);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.address, untouched);
  EXPECT_EQ(r.size, untouched);
  EXPECT_EQ(fw.console(), std::string("EFI stub: ") + c.message);
  EXPECT_EQ(fw.count(Service::AllocatePages), c.allocations);
  // One OpenVolume per file, including the third, which fails.
  EXPECT_EQ(fs.count(Op::OpenVolume), 3u);
  expect_clean(r);
}

// Failures before the page step leave 2 allocations and later ones 3; a Read that returns nothing
// or stops early gives EFI_END_OF_FILE, and a Read that claims more than asked gives
// EFI_DEVICE_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Failures, ThirdFileFails,
    testing::Values(
        FailureCase{"open_volume_fails", [](auto &, auto &fs, auto &) { fs.fail(Op::OpenVolume, EFI_DEVICE_ERROR, 3); },
                    EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n", 2},
        FailureCase{"file_missing",
                    [](auto &fw, auto &, auto &) { fw.set_load_options(u"initrd=a initrd=b initrd=/boot/x"); },
                    EFI_NOT_FOUND, "ERROR: Failed to open file: boot\\x\n", 2},
        FailureCase{"open_fails", [](auto &, auto &fs, auto &) { fs.fail(Op::Open, EFI_ACCESS_DENIED, 3); },
                    EFI_ACCESS_DENIED, "ERROR: Failed to open file: c\n", 2},
        FailureCase{"get_info_fails", [](auto &, auto &fs, auto &) { fs.fail(Op::GetInfo, EFI_DEVICE_ERROR, 3); },
                    EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n", 2},
        FailureCase{"info_does_not_fit",
                    [](auto &, auto &fs, auto &) { fs.fail(Op::GetInfo, EFI_BUFFER_TOO_SMALL, 3); },
                    EFI_BUFFER_TOO_SMALL, "ERROR: Failed to get file info\n", 2},
        FailureCase{"no_pages",
                    [](auto &fw, auto &, auto &) { fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES, 3); },
                    EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n", 3},
        FailureCase{"read_fails", [](auto &, auto &fs, auto &) { fs.fail(Op::Read, EFI_DEVICE_ERROR, 3); },
                    EFI_DEVICE_ERROR, "ERROR: Failed to read file\n", 3},
        // A Read that succeeds without bytes while bytes remain would
        // otherwise be asked again for ever.
        FailureCase{"read_brings_nothing", [](auto &, auto &, auto &third) { third.read_limits = {0}; },
                    EFI_END_OF_FILE, "ERROR: Failed to read file\n", 3},
        FailureCase{"read_stops_partway", [](auto &, auto &, auto &third) { third.read_limits = {700, 0}; },
                    EFI_END_OF_FILE, "ERROR: Failed to read file\n", 3},
        FailureCase{"file_shorter_than_reported", [](auto &, auto &, auto &third) { third.reported_size = 2500; },
                    EFI_END_OF_FILE, "ERROR: Failed to read file\n", 3},
        FailureCase{"read_claims_more_than_asked", [](auto &, auto &, auto &third) { third.overstate_reads = true; },
                    EFI_DEVICE_ERROR, "ERROR: Failed to read file\n", 3},
        // Sizes are 32 bits: these are refused before any page is taken.
        FailureCase{"file_of_4_gib", [](auto &, auto &, auto &third) { third.reported_size = 0x100000000ull; },
                    EFI_BAD_BUFFER_SIZE, "ERROR: Files too large to load: 8000 bytes loaded, 4294967296 more\n", 2},
        FailureCase{"size_not_truncated_to_32_bits",
                    [](auto &, auto &, auto &third) { third.reported_size = 0x100000000ull + 2000; },
                    EFI_BAD_BUFFER_SIZE, "ERROR: Files too large to load: 8000 bytes loaded, 4294969296 more\n", 2},
        FailureCase{"total_past_4_gib_minus_1",
                    [](auto &, auto &, auto &third) { third.reported_size = 0xFFFFFFFFull - 8000 + 1; },
                    EFI_BAD_BUFFER_SIZE, "ERROR: Files too large to load: 8000 bytes loaded, 4294959296 more\n", 2}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// A total of exactly 4 GiB - 1 is within the limit: the allocator is asked.
TEST_F(Files, TotalOfFourGibMinusOneIsAskedFor) {
  // 1 byte plus 0xFFFFFFFE gives exactly 0xFFFFFFFF, which rounds up to 1048576 pages; that
  // allocation is failed on purpose and the first page is freed.
  fw.set_load_options(u"initrd=a initrd=b");
  fs.add_file(u"a", contents(1, 1));
  fs.add_file(u"b").reported_size = 0xFFFFFFFEull;
  fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES, 2);

  Result r = load(fw);
  EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(page_calls(fw), (std::vector<std::string>{"alloc 1", "alloc 1048576", "free 1"}));
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to allocate memory for files\n");
  expect_clean(r);
}

// The image's device has no file system (the fake one sits elsewhere).
TEST_F(Files, ImageVolumeWithoutFileSystem) {
  // The image's device handle is replaced with a fresh one that has no file system, so handling it
  // fails with EFI_UNSUPPORTED before any volume is opened.
  fw.set_load_options(u"initrd=a");
  fs.add_file(u"a", contents(10, 1));
  fw.loaded_image().DeviceHandle = fw.new_handle();

  Result r = load(fw);
  EXPECT_EQ(r.status, EFI_UNSUPPORTED);
  EXPECT_EQ(r.address, untouched);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to handle fs_proto\n");
  EXPECT_EQ(fs.count(Op::OpenVolume), 0u);
  expect_clean(r);
}

// --- device-path texts ---------------------------------------------------------------

// A second volume, reached only through a device path.
class DevicePaths : public Files {
 protected:
  // A second handle with its own file system, reachable only through a device path that begins
  // with volume_node(2).
  EFI_HANDLE other_handle = fw.new_handle();
  FakeFileSystem other{fw, other_handle};
  FakeDevicePaths paths{fw};

  // Registers the path-to-handle mapping that LocateDevicePath resolves.
  DevicePaths() { paths.add_volume(volume_node(2), other_handle); }

  void expect_clean_everywhere(const Result &r) {
    expect_clean(r);
    EXPECT_TRUE(other.errors().empty());
    EXPECT_EQ(other.open_handles(), 0);
  }
};

struct NodeCase {
  const char *name;
  // Appended after volume_node(2) to form the path that the text "vol2-file" converts to.
  Bytes node;           // follows the volume's node in the path
  EFI_STATUS status;
  std::u16string opened;  // on the other volume, when the node is accepted
  const char *message;
};
std::ostream &operator<<(std::ostream &out, const NodeCase &c) { return out << c.name; }

class Nodes : public DevicePaths, public testing::WithParamInterface<NodeCase> {};

TEST_P(Nodes, FileIsTakenFromTheFilePathNode) {
  const NodeCase &c = GetParam();
  // The loaded option names the text, which converts to the volume node followed by the case's
  // node.
  paths.add_text(u"vol2-file", joined({volume_node(2), c.node}));
  fw.set_load_options(u"initrd=vol2-file");
  Bytes data = contents(1234, 7);
  if (!c.opened.empty()) other.add_file(c.opened, data);

  Result r = load(fw);

  EXPECT_EQ(r.status, c.status);
  // A converted path never touches the image's volume, whether the node is accepted or refused.
  EXPECT_EQ(fs.count(Op::OpenVolume), 0u);
  EXPECT_EQ(fw.console(), c.message);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(other.opened(), std::vector<std::u16string>{c.opened});
    EXPECT_EQ(memory_at(r.address, r.size), data);
  } else {
    EXPECT_EQ(other.count(Op::OpenVolume), 0u);
    EXPECT_EQ(r.address, untouched);
  }
  // The converted path went back to the pool.
  expect_clean_everywhere(r);
}

const std::u16string name_255 = repeated(u'n', 255);
const std::u16string name_256 = repeated(u'n', 256);

// The name ends at its first NUL or at the node's end, and an odd trailing byte is ignored; 256
// units is too long, a length below the 4-byte header is refused, and any node other than media
// file path is refused, including the end node (7f, ff) when the volume stands alone.
INSTANTIATE_TEST_SUITE_P(
    Paths, Nodes,
    testing::Values(
        NodeCase{"file_path_node", file_path_node(u"\\boot\\b.img"), EFI_SUCCESS, u"\\boot\\b.img", ""},
        NodeCase{"slashes_in_the_node", file_path_node(u"/boot/b.img"), EFI_SUCCESS, u"\\boot\\b.img", ""},
        NodeCase{"name_ends_at_its_nul", device_path_node(4, 4, utf16le(std::u16string(u"b.img\0junk", 10))),
                 EFI_SUCCESS, u"b.img", ""},
        NodeCase{"odd_byte_after_the_name", device_path_node(4, 4, joined({utf16le(u"b.img"),
                                                                           Bytes{0, 0, 'q'}})),
                 EFI_SUCCESS, u"b.img", ""},
        NodeCase{"name_of_255_units", file_path_node(name_255), EFI_SUCCESS, name_255, ""},
        NodeCase{"name_of_255_units_without_nul", device_path_node(4, 4, utf16le(name_255)), EFI_SUCCESS,
                 name_255, ""},
        NodeCase{"name_of_256_units", file_path_node(name_256), EFI_BUFFER_TOO_SMALL, u"",
                 "EFI stub: ERROR: File name in device path too long: 256 units\n"},
        NodeCase{"name_of_256_units_without_nul", device_path_node(4, 4, utf16le(name_256)),
                 EFI_BUFFER_TOO_SMALL, u"", "EFI stub: ERROR: File name in device path too long: 256 units\n"},
        NodeCase{"length_below_the_header", Bytes{4, 4, 3, 0}, EFI_BAD_BUFFER_SIZE, u"",
                 "EFI stub: ERROR: Device path node too short: 3 bytes\n"},
        NodeCase{"not_a_media_node", device_path_node(3, 0x12, Bytes(8, 1)), EFI_LOAD_ERROR, u"",
                 "EFI stub: WARNING: Unexpected device path node type: (3, 12)\n"},
        NodeCase{"media_but_not_a_file_path", device_path_node(4, 3, Bytes(16, 1)), EFI_LOAD_ERROR, u"",
                 "EFI stub: WARNING: Unexpected device path node type: (4, 3)\n"},
        NodeCase{"volume_alone", Bytes{}, EFI_LOAD_ERROR, u"",
                 "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\n"}),
    [](const testing::TestParamInfo<NodeCase> &info) { return std::string(info.param.name); });

// Two texts on the same volume resolve through one protocol lookup, which is then cached in
// device_path_from_text.
TEST_F(DevicePaths, ProtocolIsLookedUpOnceAndKept) {
  paths.add_text(u"p1", joined({volume_node(2), file_path_node(u"\\one")}));
  paths.add_text(u"p2", joined({volume_node(2), file_path_node(u"\\two")}));
  fw.set_load_options(u"initrd=p1 initrd=p2");
  Bytes one = contents(100, 1), two = contents(200, 2);
  other.add_file(u"\\one", one);
  other.add_file(u"\\two", two);

  Result r = load(fw);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(memory_at(r.address, r.size), joined({one, two}));
  EXPECT_EQ(fw.count(Service::LocateProtocol), 1u);
  EXPECT_EQ(device_path_from_text, paths.protocol());
  // Each file opens its volume afresh, so the second volume is opened twice.
  EXPECT_EQ(other.count(Op::OpenVolume), 2u);
  expect_clean_everywhere(r);
}

// Texts that lead to no volume fall back to the image's volume, with the
// value text as the name.
struct FallbackCase {
  const char *name;
  // Each arrangement leaves the text "/boot/a.img" with no usable volume, so the image volume
  // opens "boot\a.img".
  std::function<void(FakeFirmware &, FakeDevicePaths &)> arrange;
};
std::ostream &operator<<(std::ostream &out, const FallbackCase &c) { return out << c.name; }

class Fallback : public DevicePaths, public testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, ImageVolumeServes) {
  GetParam().arrange(fw, paths);
  fw.set_load_options(u"initrd=/boot/a.img");
  Bytes a = contents(300, 1);
  fs.add_file(u"boot\\a.img", a);

  Result r = load(fw);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(memory_at(r.address, r.size), a);
  EXPECT_EQ(fs.opened(), std::vector<std::u16string>{u"boot\\a.img"});
  EXPECT_EQ(other.count(Op::OpenVolume), 0u);
  EXPECT_EQ(fw.console(), "");
  expect_clean_everywhere(r);
}

// A plain name, a null conversion, an exhausted pool, a failed LocateDevicePath and a volume
// without a file system all fall back silently.
INSTANTIATE_TEST_SUITE_P(
    NoVolume, Fallback,
    testing::Values(
        FallbackCase{"plain_name", [](auto &, auto &) {}},
        FallbackCase{"conversion_gives_null", [](auto &, auto &paths) { paths.unknown_gives_null = true; }},
        FallbackCase{"conversion_out_of_pool", [](auto &fw, auto &) { fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES); }},
        FallbackCase{"locate_device_path_fails",
                     [](auto &fw, auto &paths) {
                       paths.add_text(u"boot/a.img", joined({volume_node(2), file_path_node(u"x")}));
                       fw.fail(Service::LocateDevicePath, EFI_NOT_FOUND);
                     }},
        FallbackCase{"volume_without_file_system",
                     [](auto &fw, auto &paths) {
                       paths.add_volume(volume_node(3), fw.new_handle());
                       paths.add_text(u"boot/a.img", joined({volume_node(3), file_path_node(u"x")}));
                     }}),
    [](const testing::TestParamInfo<FallbackCase> &info) { return std::string(info.param.name); });

// Without the protocol every file falls back, and the lookup is tried again
// for each.
TEST_F(Files, MissingProtocolIsLookedUpForEachFile) {
  // No FakeDevicePaths is installed, so the protocol is not found and the cache stays null.
  fw.set_load_options(u"initrd=a initrd=b");
  fs.add_file(u"a", contents(10, 1));
  fs.add_file(u"b", contents(20, 2));

  Result r = load(fw);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 30u);
  // A failed lookup is not cached, so it is tried again for each file.
  EXPECT_EQ(fw.count(Service::LocateProtocol), 2u);
  EXPECT_EQ(device_path_from_text, nullptr);
  expect_clean(r);
}

// OpenVolume on the path's volume answering EFI_NOT_FOUND falls back too,
// now with the file-path node's name; any other failure ends the call.
TEST_F(DevicePaths, OpenVolumeNotFoundFallsBackWithTheNodeName) {
  // When OpenVolume answers EFI_NOT_FOUND, the fallback uses the node's name as written, leading
  // backslash included, and the error line is still printed.
  paths.add_text(u"p", joined({volume_node(2), file_path_node(u"\\boot\\b.img")}));
  fw.set_load_options(u"initrd=p");
  other.fail(Op::OpenVolume, EFI_NOT_FOUND);
  Bytes b = contents(50, 1);
  fs.add_file(u"\\boot\\b.img", b);

  Result r = load(fw);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(memory_at(r.address, r.size), b);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to open volume\n");
  expect_clean_everywhere(r);
}

TEST_F(DevicePaths, OpenVolumeFailureEndsTheCall) {
  // The first file loads from the image volume before the second, path-based one fails.
  paths.add_text(u"p", joined({volume_node(2), file_path_node(u"\\boot\\b.img")}));
  fw.set_load_options(u"initrd=a initrd=p");
  fs.add_file(u"a", contents(5000, 1));
  other.fail(Op::OpenVolume, EFI_DEVICE_ERROR);

  Result r = load(fw);
  EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(r.address, untouched);
  // Only "a" opened the image's volume; the failing file does not fall back to it.
  EXPECT_EQ(fs.count(Op::OpenVolume), 1u);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to open volume\n");
  // expect_clean confirms that the first file's pages were freed.
  expect_clean_everywhere(r);
}

}  // namespace

// convert_load_options: the image's UTF-16 load options turned into the UTF-8
// command line, against a fake firmware. The load options are placed right
// before an inaccessible page, so a read past LoadOptionsSize faults. Where
// the line is not cut, it is compared with the host library's own UTF-16 to
// UTF-8 conversion.
#include <gtest/gtest.h>

#include <codecvt>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "efi-stub/cmdline.h"
#include "efi-stub/printf.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_tcg2.h"
#include "tests/support/guarded_bytes.h"

namespace {

constexpr char16_t high = 0xD83D;  // with low: U+1F600
constexpr char16_t low = 0xDE00;

// The host's conversion, with unpaired surrogates first replaced by U+FFFD as
// the stub writes them (the host converter refuses them).
std::string host_utf8(std::u16string units) {
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      units[i] = 0xFFFD;
    }
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t> convert;
  return convert.to_bytes(units);
#pragma GCC diagnostic pop
}

// The units up to the first 0 or line feed.
std::u16string first_line(const std::u16string &units) {
  return units.substr(0, units.find_first_of(std::u16string(u"\0\n", 2)));
}

std::string readable(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

struct Conversion {
  std::string name;
  std::u16string units;
  bool nul = false;          // a 0 unit after the units, counted in LoadOptionsSize
  int32_t odd_byte = -1;     // a byte after the units, counted in LoadOptionsSize
  int32_t cut = -1;          // the length reported as cut; -1: no message
  // The line: the host's conversion of these units; unset: of the units up to
  // the first 0 or line feed.
  std::optional<std::u16string> kept = std::nullopt;
  // The line written out, where it differs from the host's conversion.
  std::optional<std::string> exact = std::nullopt;
  // The buffer's size when it is not the line's length + 1.
  std::optional<uint32_t> size = std::nullopt;
};

std::ostream &operator<<(std::ostream &os, const Conversion &c) { return os << c.name; }

std::u16string as(size_t n, char16_t c = u'a') { return std::u16string(n, c); }

// n units of 'a' with a space at each of the given offsets.
std::u16string spaced(size_t n, std::initializer_list<size_t> spaces, char16_t space = u' ') {
  std::u16string s = as(n);
  for (size_t at : spaces) s[at] = space;
  return s;
}

std::vector<Conversion> conversions() {
  const std::u16string a1023 = as(1023);
  const std::u16string pair = {high, low};
  std::vector<Conversion> cases = {
      {"quiet_with_nul", u"quiet", true},
      {"quiet_without_nul", u"quiet"},
      {"line_feed_ends_the_line", u"quiet\nnoinitrd", true},
      {"nul_ends_the_line", std::u16string(u"quiet\0noinitrd", 14)},
      {"carriage_return_stays", u"a\rb c"},
      {"quotes_stay", u"efi=\"debug, novamap\" x", true},
      {"odd_size_ignores_last_byte", u"ab", false, 'c'},
      {"single_byte", u"", false, 'q'},
      {"empty_with_nul", u"", true},
      {"multibyte", u"caf\u00e9 \u20ac \U0001F600 \u00a0x", true},
      {"pair_at_the_very_end", u"ab\U0001F600"},
      {"three_bytes_at_the_very_end", u"ab\u20ac"},
      {"lone_low_surrogate", std::u16string{u'a', low, u'b'}},
      {"lone_high_surrogate_then_x", std::u16string{high, u'x'}},
      {"two_high_surrogates_then_low", std::u16string{high, high, low, u'z'}},
      {"low_before_high", std::u16string{low, high, u'y'}},
      // A high surrogate as the last unit adds nothing to the line.
      {"high_surrogate_last_unit", std::u16string{u'a', u'b', high}, false, -1, -1, std::nullopt, "ab", 3},
      // Before a line end it counts 3 bytes, but the formatter keeps a high
      // surrogate only where 4 bytes are left, so the line ends before it.
      {"high_surrogate_before_nul", std::u16string{u'a', u'b', high}, true, -1, -1, std::nullopt, "ab", 6},
      {"high_surrogates_ending_the_options", std::u16string{u'a', high, high}, false, -1, -1, std::nullopt, "a", 5},
      {"high_surrogate_before_line_feed", std::u16string{u'a', high, u'\n', u'b'}, false, -1, -1, std::nullopt, "a", 5},

      // The limit: 1023 bytes are kept whole.
      {"ascii_1023_without_nul", a1023},
      {"ascii_1023_with_nul", a1023, true},
      {"ascii_1023_then_line_feed", a1023 + u"\nmore text"},
      {"ascii_1000_then_line_feed", as(1000) + u"\n" + as(100, u'b')},
      {"three_bytes_to_1023", as(1020) + u"\u20ac"},
      {"pair_to_1023", as(1019) + pair},
      {"lone_low_to_1023", spaced(1020, {3}) + std::u16string{low}},
      // A high surrogate as the last unit adds 0, so 1023 + it stays whole.
      {"high_surrogate_last_after_1023", a1023 + std::u16string{high}, false, -1, -1, a1023},
      {"quoted_1023", u"\"" + spaced(1021, {10, 500}) + u"\""},

      // 1024 bytes or more: cut at the last white space outside quotes.
      {"cut_at_last_space", spaced(1024, {100, 500}), false, -1, 500, spaced(500, {100})},
      {"space_as_byte_1024", a1023 + u" ", false, -1, 1023, a1023},
      {"space_as_byte_1024_with_nul", a1023 + u" ", true, -1, 1023, a1023},
      {"only_quoted_spaces", u"\"" + spaced(1022, {10, 700}) + u"\"", false, -1, 0, u""},
      {"unbalanced_quote", spaced(100, {40}) + u"\"" + spaced(1000, {50}), false, -1, 40, spaced(40, {})},
      {"space_after_closed_quote", u"\"a b\"" + spaced(1100, {600}), false, -1, 605,
       u"\"a b\"" + spaced(600, {})},
      {"quote_reopened", u"\"a\" b \"" + spaced(1100, {300}), true, -1, 5, u"\"a\" b"},
      {"tab_is_a_cut_point", spaced(1100, {300}, u'\t'), false, -1, 300, as(300)},
      {"carriage_return_is_a_cut_point", spaced(1100, {300}, u'\r'), false, -1, 300, as(300)},
      {"form_feed_is_a_cut_point", spaced(1100, {300}, u'\f'), false, -1, 300, as(300)},
      {"no_break_space_is_not", spaced(1100, {300}, u'\u00a0'), false, -1, 0, u""},
      {"ideographic_space_is_not", spaced(20, {10}) + spaced(1100, {1}, u'\u3000'), false, -1, 10, as(10)},
      {"three_bytes_from_1022_to_1025", spaced(1022, {100}) + u"\u20ac", false, -1, 100, spaced(100, {})},
      {"two_bytes_to_1024", spaced(1022, {7}) + u"\u00e9", false, -1, 7, as(7)},
      {"pair_to_1024", spaced(1020, {10}) + pair + u"b", false, -1, 10, as(10)},
      {"lone_low_to_1024", spaced(1021, {5}) + std::u16string{low}, false, -1, 5, as(5)},
      {"lone_high_to_1024", spaced(1021, {5}) + std::u16string{high, u'x'}, false, -1, 5, as(5)},
      {"multibyte_before_the_cut", as(300, u'\u00e9') + u" " + as(500), false, -1, 600, as(300, u'\u00e9')},
      {"pairs_before_the_cut", u"x " + [&] {
         std::u16string s;
         for (int i = 0; i < 256; ++i) s += pair;
         return s;
       }(), false, -1, 1, u"x"},
      {"line_feed_after_the_limit", spaced(1030, {50}) + u"\nquiet", false, -1, 50, as(50)},
  };
  return cases;
}

class Convert : public testing::TestWithParam<Conversion> {
 protected:
  FakeFirmware fw;
};

TEST_P(Convert, BuildsTheLine) {
  const Conversion &c = GetParam();
  std::u16string units = c.units;
  if (c.nul) units.push_back(0);
  std::vector<uint8_t> bytes = utf16le(units);
  if (c.odd_byte >= 0) bytes.push_back(static_cast<uint8_t>(c.odd_byte));
  GuardedBytes options(bytes, alignof(CHAR16));
  fw.loaded_image().LoadOptions = options.data();
  fw.loaded_image().LoadOptionsSize = static_cast<uint32_t>(bytes.size());

  std::string expected = c.exact ? *c.exact : host_utf8(c.kept ? *c.kept : first_line(c.units));
  uint32_t expected_size = c.size ? *c.size : static_cast<uint32_t>(expected.size() + 1);
  FirmwareLedger before = fw.ledger();

  uint32_t size = 0;
  char *line = convert_load_options(&fw.loaded_image(), &size);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(readable(line), readable(expected));
  EXPECT_LE(std::strlen(line), 1023u);
  EXPECT_EQ(size, expected_size);
  ASSERT_EQ(fw.pools().count(line), 1u);
  EXPECT_EQ(fw.pools().at(line).first, EfiLoaderData);
  EXPECT_EQ(fw.pools().at(line).second, expected_size);

  std::string message;
  if (c.cut >= 0) message = "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(c.cut) + " bytes\n";
  EXPECT_EQ(fw.console(), message);

  fw.table()->BootServices->FreePool(line);
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Convert, testing::ValuesIn(conversions()),
                         [](const auto &info) { return info.param.name; });

struct Absent {
  const char *name;
  bool null_pointer;
  uint32_t size;
};

std::ostream &operator<<(std::ostream &os, const Absent &a) { return os << a.name; }

class ConvertAbsent : public testing::TestWithParam<Absent> {
 protected:
  FakeFirmware fw;
};

// No options at all give the empty line in a 1-byte buffer.
TEST_P(ConvertAbsent, GivesTheEmptyLine) {
  const Absent &a = GetParam();
  GuardedBytes options(utf16le(u"quiet"), alignof(CHAR16));
  fw.loaded_image().LoadOptions = a.null_pointer ? nullptr : options.data();
  fw.loaded_image().LoadOptionsSize = a.size;
  uint32_t size = 0;
  char *line = convert_load_options(&fw.loaded_image(), &size);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(fw.pools().at(line).second, 1u);
  EXPECT_EQ(fw.console(), "");
  fw.table()->BootServices->FreePool(line);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertAbsent, testing::Values(
  Absent{"null_and_size_zero", true, 0},
  Absent{"null_with_a_size", true, 10},
  Absent{"size_zero", false, 0},
  Absent{"size_one", false, 1}
), [](const auto &info) { return std::string(info.param.name); });

// The formatter alone, over units that fill their buffer with no 0 unit: the
// precision ends the conversion before the unit after the last one is read.
TEST(ConvertFormatter, StopsAtThePrecision) {
  for (const std::u16string &units : {std::u16string(u"quiet"), std::u16string(u"\u00e9\u20ac"),
                                      std::u16string{u'a', high, low}, std::u16string{u'b', low}}) {
    GuardedBytes options(utf16le(units), alignof(CHAR16));
    std::string expected = host_utf8(units);
    std::vector<char> buf(expected.size() + 1);
    int32_t n = static_cast<int32_t>(expected.size());
    EXPECT_EQ(talix::snprintf(buf.data(), static_cast<uint32_t>(buf.size()), "%.*ls", n,
                              reinterpret_cast<const CHAR16 *>(options.data())),
              n);
    EXPECT_EQ(std::string(buf.data()), expected);
  }
}

struct AllocationFailure {
  const char *name;
  EFI_STATUS status;
};

std::ostream &operator<<(std::ostream &os, const AllocationFailure &f) { return os << f.name; }

class ConvertAllocationFailure : public testing::TestWithParam<AllocationFailure> {
 protected:
  FakeFirmware fw;
};

// Whatever AllocatePool answers, the conversion gives NULL, says nothing and
// holds nothing.
TEST_P(ConvertAllocationFailure, ReturnsNull) {
  fw.set_load_options(u"quiet efi=debug");
  FirmwareLedger before = fw.ledger();
  fw.fail(Service::AllocatePool, GetParam().status);
  uint32_t size = 0;
  EXPECT_EQ(convert_load_options(&fw.loaded_image(), &size), nullptr);
  EXPECT_EQ(fw.count(Service::AllocatePool), 1u);
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_EQ(fw.console(), "");
  EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, ConvertAllocationFailure, testing::Values(
  AllocationFailure{"out_of_resources", EFI_OUT_OF_RESOURCES},
  AllocationFailure{"invalid_parameter", EFI_INVALID_PARAMETER},
  AllocationFailure{"device_error", EFI_DEVICE_ERROR}
), [](const auto &info) { return std::string(info.param.name); });

// --- the measurement of the raw load options --------------------------------
// The fake TPM reads the measured bytes through the 32-bit address that the
// stub hands over, so these run in the 32-bit build only.
#if UINTPTR_MAX == 0xFFFFFFFFu

struct Measured {
  const char *name;
  std::vector<uint8_t> bytes;  // the raw options; empty: size 0
  bool null_pointer;
  bool measured;
};

std::ostream &operator<<(std::ostream &os, const Measured &m) { return os << m.name; }

class ConvertMeasures : public testing::TestWithParam<Measured> {
 protected:
  FakeFirmware fw;
};

// Every byte as the firmware passed it, before anything is cut or converted.
TEST_P(ConvertMeasures, TheRawBytesBeforeTheConversion) {
  const Measured &m = GetParam();
  FakeTcg2 tcg2(fw);
  GuardedBytes options(m.bytes.empty() ? utf16le(u"quiet") : m.bytes, alignof(CHAR16));
  fw.loaded_image().LoadOptions = m.null_pointer ? nullptr : options.data();
  fw.loaded_image().LoadOptionsSize = static_cast<uint32_t>(m.bytes.size());
  uint32_t size = 0;
  char *line = convert_load_options(&fw.loaded_image(), &size);
  ASSERT_NE(line, nullptr);
  if (m.measured) {
    ASSERT_EQ(tcg2.measurements().size(), 1u);
    EXPECT_EQ(tcg2.measurements()[0].data, m.bytes);
    EXPECT_EQ(tcg2.measurements()[0].event[18], 0xED) << "tagged as the load options";
  } else {
    EXPECT_TRUE(tcg2.measurements().empty());
  }
  fw.table()->BootServices->FreePool(line);
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> bytes, uint8_t extra) {
  bytes.push_back(extra);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertMeasures, testing::Values(
  Measured{"with_nul", utf16le(std::u16string(u"quiet\0", 6)), false, true},
  Measured{"odd_size", with_byte(utf16le(u"quiet"), 'x'), false, true},
  Measured{"after_a_line_feed", utf16le(u"quiet\nnoinitrd"), false, true},
  Measured{"cut_line", utf16le(std::u16string(600, u'a') + u" " + std::u16string(600, u'b')), false, true},
  Measured{"single_byte", {'q'}, false, true},
  Measured{"size_zero", {}, false, false},
  Measured{"null_pointer", utf16le(u"quiet"), true, false}
), [](const auto &info) { return std::string(info.param.name); });

TEST(ConvertMeasuresFailure, DoesNotStopTheConversion) {
  FakeFirmware fw;
  FakeTcg2 tcg2(fw);
  tcg2.hash_status = EFI_DEVICE_ERROR;
  fw.set_load_options(u"root=/dev/vda");
  uint32_t size = 0;
  char *line = convert_load_options(&fw.loaded_image(), &size);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "root=/dev/vda");
  EXPECT_EQ(fw.console(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\n");
  fw.table()->BootServices->FreePool(line);
}

#endif

}  // namespace

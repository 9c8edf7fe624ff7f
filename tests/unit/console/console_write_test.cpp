// console_write: UTF-8 to UTF-16 for the firmware console, CR before LF, and
// how the text is split into OutputString calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "tests/support/fake_console.h"

namespace {

// One text given to console_write, and the UTF-16 units that must reach the console.
struct Conversion {
  const char *name;
  std::string utf8;
  std::u16string units;
};

std::ostream &operator<<(std::ostream &os, const Conversion &c) { return os << c.name; }

class ConsoleWriteConversion : public testing::TestWithParam<Conversion> {};

TEST_P(ConsoleWriteConversion, ReachesConsoleAsUnits) {
  const Conversion &c = GetParam();
  FakeConsole console;
  console_write(c.utf8.c_str());
  EXPECT_EQ(describe(console.text()), describe(c.units));
  // Each of these texts is short enough to go out in a single OutputString call.
  EXPECT_EQ(console.calls().size(), 1u);
}

// Every invalid sequence shows its bytes one unit each (as Latin-1) and
// decoding resumes at the next byte.
INSTANTIATE_TEST_SUITE_P(Utf8, ConsoleWriteConversion, testing::Values(
  // valid sequences of 1 to 4 bytes, at the edges of each length
  Conversion{"ascii", "Az~", u"Az~"},
  Conversion{"del", "\x7f", u"\u007f"},
  Conversion{"two_byte_min", "\xc2\x80", u"\u0080"},
  Conversion{"two_byte_e_acute", "\xc3\xa9", u"\u00e9"},
  Conversion{"two_byte_max", "\xdf\xbf", u"\u07ff"},
  Conversion{"three_byte_min", "\xe0\xa0\x80", u"\u0800"},
  Conversion{"three_byte_euro", "\xe2\x82\xac", u"\u20ac"},
  Conversion{"three_byte_below_surrogates", "\xed\x9f\xbf", u"\ud7ff"},
  Conversion{"three_byte_above_surrogates", "\xee\x80\x80", u"\ue000"},
  Conversion{"three_byte_max", "\xef\xbf\xbf", u"\uffff"},
  Conversion{"four_byte_min", "\xf0\x90\x80\x80", {0xd800, 0xdc00}},
  Conversion{"four_byte_emoji", "\xf0\x9f\x98\x80", {0xd83d, 0xde00}},
  Conversion{"four_byte_max", "\xf4\x8f\xbf\xbf", {0xdbff, 0xdfff}},
  Conversion{"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", {'a', 0xe9, 0x20ac, 0xd83d, 0xde00, 'z'}},
  // overlong forms
  Conversion{"overlong_nul", "\xc0\x80", {0xc0, 0x80}},
  Conversion{"overlong_two_byte", "\xc1\xbf", {0xc1, 0xbf}},
  Conversion{"overlong_three_byte", "\xe0\x9f\xbf", {0xe0, 0x9f, 0xbf}},
  Conversion{"overlong_four_byte", "\xf0\x8f\xbf\xbf", {0xf0, 0x8f, 0xbf, 0xbf}},
  // encoded surrogates
  Conversion{"surrogate_low_end", "\xed\xa0\x80", {0xed, 0xa0, 0x80}},
  Conversion{"surrogate_high_end", "\xed\xbf\xbf", {0xed, 0xbf, 0xbf}},
  // above U+10FFFF
  Conversion{"above_max", "\xf4\x90\x80\x80", {0xf4, 0x90, 0x80, 0x80}},
  Conversion{"lead_f7", "\xf7\xbf\xbf\xbf", {0xf7, 0xbf, 0xbf, 0xbf}},
  Conversion{"lead_f8_is_no_lead", "\xf8\x88\x80\x80\x80", {0xf8, 0x88, 0x80, 0x80, 0x80}},
  Conversion{"lead_ff", "\xff", {0xff}},
  // stray continuation bytes and bad continuations
  Conversion{"lone_continuation", "\x80\xbf", {0x80, 0xbf}},
  Conversion{"continuation_is_ascii", "\xc3\x41", {0xc3, 'A'}},
  Conversion{"continuation_is_lead", "\xe2\xc3\xa9", {0xe2, 0xe9}},
  Conversion{"second_continuation_bad", "\xe2\x82(", {0xe2, 0x82, '('}},
  // the terminating NUL inside a sequence
  Conversion{"nul_after_two_byte_lead", "\xc3", {0xc3}},
  Conversion{"nul_after_three_byte_lead", "\xe2", {0xe2}},
  Conversion{"nul_inside_three_byte", "\xe2\x82", {0xe2, 0x82}},
  Conversion{"nul_inside_four_byte", "\xf0\x9f\x98", {0xf0, 0x9f, 0x98}},
  // line feeds
  Conversion{"line_feed", "a\nb", u"a\r\nb"},
  Conversion{"two_line_feeds", "\n\n", u"\r\n\r\n"},
  Conversion{"existing_cr_kept", "a\r\n", u"a\r\r\n"},
  Conversion{"line_feed_after_bad_lead", "\xc3\n", {0xc3, '\r', '\n'}}
), [](const auto &info) { return std::string(info.param.name); });

// An empty string leads to no OutputString call at all.
TEST(ConsoleWrite, EmptyStringMakesNoCall) {
  FakeConsole console;
  console_write("");
  EXPECT_TRUE(console.calls().empty());
}

struct Split {
  const char *name;
  std::string utf8;
  // Expected unit count of each OutputString call, in order.
  std::vector<size_t> call_lengths;  // units per OutputString call
};

std::ostream &operator<<(std::ostream &os, const Split &s) { return os << s.name; }

class ConsoleWriteSplit : public testing::TestWithParam<Split> {};

// A call goes out once more than 125 units are held, so one call carries at
// most 127 units (125, then CR LF or a surrogate pair).
TEST_P(ConsoleWriteSplit, CallsCarryTheRightLengths) {
  const Split &s = GetParam();
  FakeConsole console;
  console_write(s.utf8.c_str());
  std::vector<size_t> lengths;
  // Collects the unit count of each recorded call, in order.
  for (const auto &call : console.calls()) lengths.push_back(call.size());
  EXPECT_EQ(lengths, s.call_lengths);
}

std::string x(size_t n) { return std::string(n, 'x'); }

// Traced against the 125-unit rule: x(127) sends 126 and then 1. x(300) sends 126, 126 and 48. 125
// x's and a line feed make 127 (125 plus CR LF) in one call. A pair after 124 x's makes 126, which
// flushes before the 'y'. 100 line feeds are 200 units: 63 of them make 126, and 37 more make 74.
// Each euro sign is one unit, giving 126 then 4.
INSTANTIATE_TEST_SUITE_P(Lengths, ConsoleWriteSplit, testing::Values(
  Split{"one", "x", {1}},
  Split{"held_125", x(125), {125}},
  Split{"held_126", x(126), {126}},
  Split{"held_127", x(127), {126, 1}},
  Split{"ascii_300", x(300), {126, 126, 48}},
  Split{"line_feed_after_125", x(125) + "\n", {127}},
  Split{"line_feed_after_125_then_more", x(125) + "\nab", {127, 2}},
  Split{"pair_after_125", x(125) + "\xf0\x9f\x98\x80", {127}},
  Split{"pair_after_124", x(124) + "\xf0\x9f\x98\x80" + "y", {126, 1}},
  Split{"all_line_feeds", std::string(100, '\n'), {126, 74}},
  Split{"three_byte_chars", [] { std::string s; for (int i = 0; i < 130; ++i) s += "\xe2\x82\xac"; return s; }(), {126, 4}}
), [](const auto &info) { return std::string(info.param.name); });

// 200 copies of emoji plus line feed, each 4 units. The calls joined together must equal the whole
// text, and no single call may exceed 127 units.
TEST(ConsoleWrite, SplitKeepsTheWholeText) {
  FakeConsole console;
  std::string text;
  std::u16string expected;
  for (int i = 0; i < 200; ++i) {
    text += "\xf0\x9f\x98\x80\n";
    expected += u"\U0001F600\r\n";
  }
  console_write(text.c_str());
  EXPECT_EQ(console.text(), expected);
  for (const auto &call : console.calls()) EXPECT_LE(call.size(), 127u);
}

// An error status from the console does not stop the output. All three calls are still made and
// all 300 units arrive.
TEST(ConsoleWrite, FailingConsoleStillGetsAllText) {
  FakeConsole console;
  console.fail_with(EFI_DEVICE_ERROR);
  console_write(x(300).c_str());
  EXPECT_EQ(console.calls().size(), 3u);
  EXPECT_EQ(console.text(), std::u16string(300, u'x'));
}

// console_out_utf16 passes its text through as given and returns the console's status. In the
// second call a single U+20AC unit goes out unchanged.
TEST(ConsoleOutUtf16, PassesStringAndReturnsFirmwareStatus) {
  FakeConsole console;
  EXPECT_EQ(console_out_utf16(u"hi\r\n"), EFI_SUCCESS);
  console.fail_with(EFI_UNSUPPORTED);
  EXPECT_EQ(console_out_utf16(u"\u20ac"), EFI_UNSUPPORTED);
  ASSERT_EQ(console.calls().size(), 2u);
  EXPECT_EQ(console.calls()[0], u"hi\r\n");
  EXPECT_EQ(console.calls()[1], u"\u20ac");
}

}  // namespace

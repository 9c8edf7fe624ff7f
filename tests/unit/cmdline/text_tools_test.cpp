// The text tools of the command line: character classes, the tokenizer,
// item lists and the number parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi-stub/cmdline.h"

namespace {

// ---------------------------------------------------------------------------
// Character classes, range by range over all 256 byte values.

struct ClassRange {
  // Inclusive bounds of one byte range, and the table value expected for every byte in it.
  unsigned first, last;
  uint8_t value;
};

// The 23 ranges must tile 0 through 255 in order, with no gap and no overlap. Each range must
// start at the byte after the previous one, and the walk must end at 256, so any byte the list
// missed fails the test.
TEST(CharClassTable, EveryByteValue) {
  const ClassRange ranges[] = {
      {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0}, {0x21, 0x2F, 0x10},
      {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10},
      {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02}, {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00},
      {0xA0, 0xA0, 0xA0}, {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
      {0xDF, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
  };
  unsigned next = 0;
  for (const ClassRange &r : ranges) {
    ASSERT_EQ(r.first, next);
    for (unsigned b = r.first; b <= r.last; ++b) EXPECT_EQ(char_class_table[b], r.value) << "byte " << b;
    next = r.last + 1;
  }
  EXPECT_EQ(next, 256u);
}

// skip_whitespace returns a pointer to the first byte it does not skip. 0xA0 is skipped
// ("\xA0\xA0y" gives 2). "\xC2\xA0" gives 0 because 0xC2 is not skipped. The control bytes 0x01
// and 0x1C are not skipped either.
TEST(SkipWhitespace, StopsAtTheFirstOtherByte) {
  struct Row {
    const char *text;
    size_t skipped;
  };
  for (const Row &row : {Row{"", 0}, Row{"x", 0}, Row{" \t\n\v\f\rx", 6}, Row{"\xA0\xA0y", 2}, Row{"   ", 3},
                         Row{"\xC2\xA0", 0}, Row{"\x01x", 0}, Row{"\x1c", 0}}) {
    EXPECT_EQ(skip_whitespace(row.text) - row.text, static_cast<ptrdiff_t>(row.skipped)) << row.text;
    // The second call passes a writable char pointer into a copy. Both pointer types must give the
    // same count.
    std::string copy = row.text;
    EXPECT_EQ(skip_whitespace(copy.data()) - copy.data(), static_cast<ptrdiff_t>(row.skipped));
  }
}

// ---------------------------------------------------------------------------
// split_next_token

struct Split {
  const char *name;
  const char *input;
  const char *token_name;
  // A nullptr value here means split_next_token must write nullptr into its value output.
  const char *value;  // nullptr: no value
  const char *rest;   // where the next token starts
};

std::ostream &operator<<(std::ostream &os, const Split &s) { return os << s.name; }

class SplitNextToken : public testing::TestWithParam<Split> {};

// The buffer includes its terminating NUL because splitting happens in place: terminators are
// written into it, and next may point at that final NUL.
TEST_P(SplitNextToken, SplitsInPlace) {
  const Split &s = GetParam();
  std::vector<char> text(s.input, s.input + std::strlen(s.input) + 1);
  char *name = nullptr;
  // A non-null sentinel, so the test can tell that nullptr was really written when the token has
  // no value.
  char *value = reinterpret_cast<char *>(1);
  char *next = split_next_token(text.data(), &name, &value);
  EXPECT_STREQ(name, s.token_name);
  if (s.value) {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, s.value);
  } else {
    EXPECT_EQ(value, nullptr);
  }
  // next must stay inside the buffer, including its NUL, before it is read as a string.
  ASSERT_GE(next, text.data());
  ASSERT_LT(next, text.data() + text.size());
  EXPECT_STREQ(next, s.rest);
}

// Traced rules: only the first '=' splits, so "a=b=c" gives name "a" and value "b=c". An '=' at
// position 0 does not split, so "=x" is a name with no value. Quotes count when finding '=': in
// x"a=b" the name keeps `x"a` and the value keeps `b"`. An unbalanced quote runs to the end of the
// line, so "a=\"b c" gives the value "b c".
INSTANTIATE_TEST_SUITE_P(Cases, SplitNextToken, testing::Values(
  Split{"word", "quiet", "quiet", nullptr, ""},
  Split{"word_then_next", "quiet  noinitrd", "quiet", nullptr, "noinitrd"},
  Split{"tab_separates", "a\tb", "a", nullptr, "b"},
  Split{"hard_space_separates", "a=x\xA0" "b", "a", "x", "b"},
  Split{"quoted_word", "\"quiet\" x", "quiet", nullptr, "x"},
  Split{"quoted_list", "efi=\"novamap,debug\"", "efi", "novamap,debug", ""},
  Split{"whole_token_quoted", "\"video=efifb:800x600\" quiet", "video", "efifb:800x600", "quiet"},
  Split{"quoted_value_keeps_space", "name=\"a b\" next", "name", "a b", "next"},
  Split{"empty_value", "name= x", "name", "", "x"},
  Split{"equals_first_is_name", "=x y", "=x", nullptr, "y"},
  Split{"quoted_equals_first", "\"=x\"", "=x", nullptr, ""},
  Split{"second_equals_in_value", "a=b=c", "a", "b=c", ""},
  Split{"equals_inside_quotes_counts", "x\"a=b\"", "x\"a", "b\"", ""},
  Split{"leading_quote_pair", "\"a\"=b", "a\"", "b", ""},
  Split{"quoted_stretch_in_word", "ab\"c d\"ef g", "ab\"c d\"ef", nullptr, "g"},
  Split{"unbalanced_value_quote", "a=\"b c", "a", "b c", ""},
  Split{"quote_at_value_end_only", "a=b\" c", "a", "b\" c", ""},
  Split{"quoted_empty_value", "\"a=\"", "a", "", ""},
  Split{"empty_quotes", "\"\" x", "", nullptr, "x"},
  Split{"double_dash", "-- quiet", "--", nullptr, "quiet"},
  Split{"double_dash_with_value", "--=x", "--", "x", ""},
  Split{"trailing_space", "quiet ", "quiet", nullptr, ""}
), [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// option_list_contains

struct ListCase {
  const char *list;
  const char *word;
  bool found;
};

// Items are separated by commas only, and matching is whole-item and case-sensitive. Empty items
// are skipped. A space is part of the item, so "debug " does not match "debug". Also,
// "no_disable_early_pci_dma" and "disable_early_pci_dma" never match each other.
TEST(OptionListContains, WholeItemsOnly) {
  const ListCase cases[] = {
      {"novamap", "novamap", true},
      {"novamap,,debug", "debug", true},
      {"novamap,,debug", "novamap", true},
      {",debug,", "debug", true},
      {"", "debug", false},
      {"xnovamap", "novamap", false},
      {"novamapx", "novamap", false},
      {"novamapx,novamap", "novamap", true},
      {"NOVAMAP", "novamap", false},
      {"de,bug", "debug", false},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
      {"disable_early_pci_dma", "no_disable_early_pci_dma", false},
      {"debug ", "debug", false},
  };
  for (const ListCase &c : cases) EXPECT_EQ(option_list_contains(c.list, c.word), c.found) << c.list << " / " << c.word;
}

// ---------------------------------------------------------------------------
// parse_unsigned

struct Unsigned {
  const char *text;
  uint32_t base;
  uint64_t value;
  // taken is the number of bytes consumed, checked through the end pointer.
  size_t taken;
};

// With base 0, a "0x" or "0X" prefix followed by a hex digit selects 16, a leading 0 selects 8,
// and anything else selects 10. With "0x" or "0xg" only the '0' is taken. "09" stops after the
// '0'. With base 16 given, the prefix is consumed even when no digit follows, so "0xg" takes 2. No
// sign or leading space is accepted. Overflow wraps: 2^64 written in decimal reads as 0 after all
// 20 digits.
TEST(ParseUnsigned, BasesAndEnds) {
  const Unsigned cases[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"0x1fz", 0, 31, 4},
      {"010", 0, 8, 3},
      {"0", 0, 0, 1},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"09", 0, 0, 1},
      {"0b1", 0, 0, 1},
      {"123abc", 0, 123, 3},
      {"-5", 0, 0, 0},
      {" 5", 0, 0, 0},
      {"", 0, 0, 0},
      {"1f", 0, 1, 1},
      {"0xg", 16, 0, 2},
      {"0x", 16, 0, 2},
      {"0Xff", 16, 255, 4},
      {"ffG", 16, 255, 2},
      {"DeadBeef", 16, 0xdeadbeef, 8},
      {"0x10", 10, 0, 1},
      {"129", 10, 129, 3},
      {"1a", 10, 1, 1},
      {"777", 8, 511, 3},
      {"8", 8, 0, 0},
      {"z", 16, 0, 0},
      {"0xffffffffffffffff", 0, UINT64_MAX, 18},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},          // wraps modulo 2^64
      {"0x10000000000000001", 0, 1, 19},            // likewise
      {"4294967296", 10, 4294967296ull, 10},
      {"101", 2, 5, 3},
      {"12", 2, 1, 1},
  };
  for (const Unsigned &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.taken)) << c.text << " base " << c.base;
    // A null end pointer is allowed and gives the same value.
    EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value);
  }
}

// parse_signed reads an optional '-' and then an unsigned number (base 0 here), keeping the low 32
// bits. So 4294967295 gives -1, 4294967301 (2^32+5) gives 5, and 2147483648 gives INT32_MIN. A
// lone '-' is consumed with value 0. "--5" stops after the first '-'.
TEST(ParseSigned, LowBitsWithSign) {
  struct Row {
    const char *text;
    int32_t value;
    size_t taken;
  };
  for (const Row &r : {Row{"5", 5, 1}, Row{"-5", -5, 2}, Row{"-0x10", -16, 5}, Row{"4294967295", -1, 10},
                       Row{"4294967301", 5, 10}, Row{"-", 0, 1}, Row{"--5", 0, 1}, Row{"2147483648", INT32_MIN, 10},
                       Row{"-2147483648", INT32_MIN, 11}, Row{"x", 0, 0}}) {
    const char *end = nullptr;
    EXPECT_EQ(parse_signed(r.text, &end, 0), r.value) << r.text;
    EXPECT_EQ(end - r.text, static_cast<ptrdiff_t>(r.taken)) << r.text;
  }
}

// One suffix letter, in either case, shifts the number: K by 10, M by 20, G by 30, T by 40, P by
// 50, E by 60. Only that one letter is taken, so "1Mb" takes 2. An unknown letter is not taken
// ("1x" takes 1). The shift wraps: 16<<60 is 2^64, giving 0, and 17<<60 gives 1<<60. "Kb" takes
// its letter even though there are no digits.
TEST(ParseSizeWithSuffix, ShiftsBySuffix) {
  struct Row {
    const char *text;
    uint64_t value;
    size_t taken;
  };
  for (const Row &r : {Row{"2M", 2097152, 2}, Row{"4k", 4096, 2}, Row{"4K", 4096, 2}, Row{"1x", 1, 1},
                       Row{"5", 5, 1}, Row{"3g", 3ull << 30, 2}, Row{"1T", 1ull << 40, 2}, Row{"2p", 2ull << 50, 2},
                       Row{"1E", 1ull << 60, 2}, Row{"16E", 0, 3}, Row{"17e", 1ull << 60, 3},
                       Row{"0x10K", 16384, 5}, Row{"010m", 8ull << 20, 4}, Row{"Kb", 0, 1}, Row{"1Mb", 1 << 20, 2},
                       Row{"", 0, 0}}) {
    const char *end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(r.text, &end), r.value) << r.text;
    EXPECT_EQ(end - r.text, static_cast<ptrdiff_t>(r.taken)) << r.text;
    EXPECT_EQ(parse_size_with_suffix(r.text, nullptr), r.value);
  }
}

// ---------------------------------------------------------------------------
// parse_int_item and parse_int_list

TEST(ParseIntItem, ResultsAndCursor) {
  // Result codes: 0 means no number (cursor and value untouched), 1 means a number ended by any
  // other byte, 2 means a number ended by a comma (the comma is consumed), and 3 means a number
  // ended by '-' (the hyphen is not consumed). So "12-3" gives 3 with the cursor at 2. A lone "-"
  // is no number.
  struct Row {
    const char *text;
    int32_t result;
    std::optional<int32_t> value;  // unset: not stored
    size_t moved;
  };
  for (const Row &r : {Row{"", 0, std::nullopt, 0}, Row{"x", 0, std::nullopt, 0}, Row{"-", 0, std::nullopt, 0},
                       Row{"12", 1, 12, 2}, Row{"12 3", 1, 12, 2}, Row{"12,3", 2, 12, 3}, Row{"12-3", 3, 12, 2},
                       Row{"-7", 1, -7, 2}, Row{"-7,", 2, -7, 3}, Row{"0x1f-", 3, 31, 4}, Row{"010", 1, 8, 3}}) {
    const char *cursor = r.text;
    // A sentinel value that must survive whenever the result says no number was stored.
    int32_t value = 12345678;
    EXPECT_EQ(parse_int_item(&cursor, &value), r.result) << r.text;
    EXPECT_EQ(value, r.value.value_or(12345678)) << r.text;
    EXPECT_EQ(cursor - r.text, static_cast<ptrdiff_t>(r.moved)) << r.text;
    cursor = r.text;
    EXPECT_EQ(parse_int_item(&cursor, nullptr), r.result) << r.text;
  }
  const char *null_cursor = nullptr;
  // A null cursor and a null cursor pointer both return 0.
  EXPECT_EQ(parse_int_item(&null_cursor, nullptr), 0);
  EXPECT_EQ(parse_int_item(nullptr, nullptr), 0);
}

struct IntList {
  const char *name;
  const char *text;
  int32_t slots;
  std::vector<int32_t> values;  // elements 0, 1, ... expected afterwards
  // stopped is the offset of the returned pointer from the start of the text.
  size_t stopped;               // where reading stopped
};

std::ostream &operator<<(std::ostream &os, const IntList &l) { return os << l.name; }

class ParseIntList : public testing::TestWithParam<IntList> {};

TEST_P(ParseIntList, FillsTheSlots) {
  const IntList &l = GetParam();
  // Slots beyond the count hold a marker that must survive.
  constexpr int32_t untouched = -99999;
  // Element 0 holds the count and elements 1 onward hold values. A zero slot count still uses one
  // element. Four guard elements filled with the marker follow, to catch writes past the slots.
  std::vector<int32_t> array(static_cast<size_t>(l.slots > 0 ? l.slots : 1) + 4, untouched);
  const char *end = parse_int_list(l.text, l.slots, array.data());
  EXPECT_EQ(end - l.text, static_cast<ptrdiff_t>(l.stopped));
  std::vector<int32_t> got(array.begin(), array.begin() + static_cast<ptrdiff_t>(l.values.size()));
  EXPECT_EQ(got, l.values);
  for (size_t i = static_cast<size_t>(l.slots > 0 ? l.slots : 1); i < array.size(); ++i)
    EXPECT_EQ(array[i], untouched) << "element " << i << " lies beyond the slots";
  // The count must fit the slots left after element 0, so it lies between 0 and slots-1.
  if (l.slots > 0) {
    EXPECT_GE(array[0], 0);
    EXPECT_LE(array[0], l.slots - 1);
  }
}

// Traced: "1,2,3" with 3 slots stores two values and stops at offset 4, before the '3'. "5" with 1
// slot has no room, so the count is 0 and it stops at 0. "5-3" keeps 5 and stops at the '-'. With
// "-2147483648-2147483647" and 3 slots, it stops at 12, just past the hyphen after the 11-byte
// start. With 0 slots only the count in element 0 changes.
INSTANTIATE_TEST_SUITE_P(Cases, ParseIntList, testing::Values(
  IntList{"three_items", "1,2,3", 4, {3, 1, 2, 3}, 5},
  IntList{"more_items_than_slots", "1,2,3", 3, {2, 1, 2}, 4},
  IntList{"one_slot", "5", 1, {0}, 0},
  IntList{"empty", "", 4, {0}, 0},
  IntList{"no_digit", "x", 4, {0}, 0},
  IntList{"single", "7", 4, {1, 7}, 1},
  IntList{"stops_at_other_byte", "7 8", 4, {1, 7}, 1},
  IntList{"trailing_comma", "1,2,", 4, {2, 1, 2}, 4},
  IntList{"negative_items", "-2,-1", 4, {2, -2, -1}, 5},
  IntList{"bases", "0x10,010", 3, {2, 16, 8}, 8},
  IntList{"range", "1-4", 6, {4, 1, 2, 3, 4}, 3},
  IntList{"range_then_item", "1-3,9", 6, {4, 1, 2, 3, 9}, 5},
  IntList{"range_filling_the_slots", "1-3", 4, {3, 1, 2, 3}, 3},
  IntList{"range_of_one", "2-2,5", 4, {2, 2, 5}, 5},
  IntList{"negative_range", "-3--1", 5, {3, -3, -2, -1}, 5},
  IntList{"range_end_below_start", "5-3", 4, {0, 5}, 1},
  IntList{"range_end_below_start_later", "1,5-3", 4, {1, 1, 5}, 3},
  IntList{"range_without_end", "1,5-", 4, {1, 1, 5}, 3},
  // A range running past the slots fills them all; the count stays within
  // the array.
  IntList{"range_past_the_slots", "1-3", 3, {2, 1, 2}, 2},
  IntList{"range_far_past_the_slots", "1-10", 4, {3, 1, 2, 3}, 2},
  IntList{"range_past_the_slots_later", "7,1-100000", 4, {3, 7, 1, 2}, 4},
  IntList{"huge_range", "-2147483648-2147483647", 3, {2, INT32_MIN, INT32_MIN + 1}, 12},
  // With no slot count, every item goes to element 0, which ends as the count.
  IntList{"unlimited_items", "1,2,3", 0, {3}, 5},
  IntList{"unlimited_range", "1-5", 0, {5}, 3},
  IntList{"unlimited_range_then_item", "1-5,7", 0, {6}, 5},
  IntList{"unlimited_empty", "", 0, {0}, 0}
), [](const auto &info) { return std::string(info.param.name); });

}  // namespace

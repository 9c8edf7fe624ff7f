// The stub's formatter: compared with the host C library wherever the two
// are meant to agree, and against written-out expectations where the stub's
// formatter differs (%p, '#' with zero, UTF-16 text, unknown conversions).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/printf.h"

namespace {

constexpr size_t capacity = 512;

struct Formatted {
  int32_t result;
  std::string text;
  bool operator==(const Formatted &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Formatted &f) {
  os << f.result << " \"";
  for (unsigned char c : f.text) {
    if (c >= 0x20 && c < 0x7f) {
      os << c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      os << hex;
    }
  }
  return os << '"';
}

Formatted from_buffer(int32_t result, const char *buf) {
  size_t stored = result < 0 ? 0 : static_cast<size_t>(result);
  if (stored > capacity - 1) stored = capacity - 1;
  return {result, std::string(buf, stored)};
}

template <typename... A>
Formatted ours(const char *format, A... args) {
  char buf[capacity];
  return from_buffer(talix::snprintf(buf, capacity, format, args...), buf);
}

template <typename... A>
Formatted libc(const char *format, A... args) {
  char buf[capacity];
  return from_buffer(std::snprintf(buf, capacity, format, args...), buf);
}

template <typename... A>
void expect_like_libc(const char *format, A... args) {
  EXPECT_EQ(ours(format, args...), libc(format, args...)) << "format \"" << format << "\"";
}

// Compares without a gtest assertion per case, for the large sweeps.
template <typename... A>
bool agrees_with_libc(int &failures, const std::string &format, A... args) {
  Formatted a = ours(format.c_str(), args...);
  Formatted b = libc(format.c_str(), args...);
  if (a == b) return true;
  if (++failures <= 20) ADD_FAILURE() << "format \"" << format << "\": ours " << a << ", C library " << b;
  return false;
}

template <typename... A>
void expect_format(const std::string &expected, const char *format, A... args) {
  Formatted f = ours(format, args...);
  EXPECT_EQ(f, (Formatted{static_cast<int32_t>(expected.size()), expected})) << "format \"" << format << "\"";
}

// ---------------------------------------------------------------------------
// Integer conversions against the C library: every conversion, length
// modifier, flag combination, width and precision over values at the edges of
// each argument width.

const char *const integer_flags[] = {"",   "-",  "+",  " ",  "#",  "0",  "-0", "+0",
                                     " 0", "#0", "-#", "+ ", "0-", "00--", "-+#0 "};
const char *const widths[] = {"", "1", "6", "25"};
const char *const precisions[] = {"", ".", ".0", ".1", ".5", ".22"};

template <typename T>
void sweep_integers(int &failures, const char *length, const char *conversions, const std::vector<T> &values) {
  // The bits of the argument that the length modifier keeps.
  uint64_t kept = std::strcmp(length, "hh") == 0 ? 0xff
                  : std::strcmp(length, "h") == 0 ? 0xffff
                  : std::strcmp(length, "ll") == 0 ? ~0ull
                                                    : 0xffffffffull;
  for (const char *c = conversions; *c; ++c) {
    bool is_signed = *c == 'd' || *c == 'i';
    bool is_hex = *c == 'x' || *c == 'X';
    for (const char *flags : integer_flags) {
      bool alternate = std::strchr(flags, '#') != nullptr;
      // '#' is undefined in C for d, i and u.
      if (alternate && (is_signed || *c == 'u')) continue;
      for (const char *width : widths) {
        for (const char *precision : precisions) {
          std::string format = std::string("<%") + flags + width + precision + length + *c + ">";
          for (T value : values) {
            // C prints %#x of zero without "0x"; checked by hand below.
            if (alternate && is_hex && (static_cast<uint64_t>(value) & kept) == 0) continue;
            agrees_with_libc(failures, format, value);
          }
        }
      }
    }
  }
}

TEST(PrintfLikeLibc, IntegerConversions) {
  int failures = 0;
  std::vector<int> ints = {0, 1, -1, 7, -42, 127, 128, -128, -129, 255, 256, 9999, 10000, 32767, 32768,
                           -32768, 65535, 65536, 70000, 123456789, INT_MAX, INT_MIN};
  std::vector<unsigned> uints = {0, 1, 7, 127, 128, 255, 256, 9999, 10000, 32767, 32768, 65535, 65536,
                                 70000, 123456789, 0x7fffffffu, 0x80000000u, 0xdeadbeefu, UINT_MAX};
  // l is 32 bits here; on a 64-bit host only values of 32 bits agree with C.
  std::vector<long> longs(ints.begin(), ints.end());
  std::vector<unsigned long> ulongs(uints.begin(), uints.end());
  std::vector<long long> llongs = {0, 1, -1, 9999, 10000, INT_MIN, INT_MAX, 0x100000000ll, -0x100000000ll,
                                   10000000000000000ll, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1};
  std::vector<unsigned long long> ullongs = {0, 1, 9999, 10000, 0xffffffffull, 0x100000000ull,
                                             10000000000000000ull, 0x8000000000000000ull, ULLONG_MAX};

  sweep_integers(failures, "hh", "di", ints);
  sweep_integers(failures, "hh", "uoxX", uints);
  sweep_integers(failures, "h", "di", ints);
  sweep_integers(failures, "h", "uoxX", uints);
  sweep_integers(failures, "", "di", ints);
  sweep_integers(failures, "", "uoxX", uints);
  sweep_integers(failures, "l", "di", longs);
  sweep_integers(failures, "l", "uoxX", ulongs);
  sweep_integers(failures, "ll", "di", llongs);
  sweep_integers(failures, "ll", "uoxX", ullongs);
  EXPECT_EQ(failures, 0);
}

// Width and precision from arguments, negative ones included: a negative
// width left-justifies, a negative precision counts as none.
TEST(PrintfLikeLibc, StarWidthAndPrecision) {
  int failures = 0;
  const int stars[] = {-12, -5, -1, 0, 1, 3, 12};
  const char *const formats[] = {"[%*d]", "[%-*d]", "[%0*d]", "[%+*d]", "[%*x]", "[%#*o]", "[%*s]", "[%-*s]", "[%*c]"};
  for (const char *format : formats) {
    for (int width : stars) {
      if (std::strstr(format, "s]")) {
        agrees_with_libc(failures, format, width, "abc");
      } else if (std::strstr(format, "c]")) {
        agrees_with_libc(failures, format, width, 'q');
      } else {
        for (int value : {0, 42, -42}) agrees_with_libc(failures, format, width, value);
      }
    }
  }
  const char *const precision_formats[] = {"[%.*d]", "[%08.*d]", "[%.*x]", "[%#.*o]", "[%.*u]", "[%.*s]"};
  for (const char *format : precision_formats) {
    for (int precision : stars) {
      if (std::strstr(format, "s]")) {
        agrees_with_libc(failures, format, precision, "abcdef");
      } else {
        for (int value : {0, 5, 12345}) agrees_with_libc(failures, format, precision, value);
      }
    }
  }
  for (int width : stars) {
    for (int precision : stars) {
      agrees_with_libc(failures, "[%*.*d]", width, precision, -77);
      agrees_with_libc(failures, "[%-*.*s]", width, precision, "hello");
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(PrintfLikeLibc, Characters) {
  int failures = 0;
  const char *const formats[] = {"[%c]", "[%4c]", "[%-4c]", "[%1c]", "[%.0c]"};
  for (const char *format : formats) {
    for (int c : {int{'A'}, int{' '}, int{'%'}, 0x7f, 0x80, 0xff}) agrees_with_libc(failures, format, c);
  }
  EXPECT_EQ(failures, 0);
  // A 0 byte is stored and counted like any other.
  expect_like_libc("a%cb", 0);
  expect_like_libc("%3c|", 0);
}

TEST(PrintfLikeLibc, Strings) {
  int failures = 0;
  const char *const formats[] = {"[%s]",  "[%8s]",  "[%-8s]", "[%.0s]",  "[%.2s]", "[%.20s]",
                                 "[%.s]", "[%3.1s]", "[%-3.1s]", "[%1s]"};
  for (const char *format : formats) {
    for (const char *s : {"", "a", "ab", "hello", "with space", "\xc3\xa9t\xc3\xa9"}) {
      agrees_with_libc(failures, format, s);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(PrintfLikeLibc, PlainTextAndPercent) {
  expect_like_libc("plain text, no directives", 0);
  expect_like_libc("100%% sure", 0);
  expect_like_libc("%%%d%%", 5);
  expect_like_libc("%%s", 0);
  expect_like_libc("%d%s%c%x%o%u%i", -1, "s", 'c', 0xabu, 8u, 3000000000u, 17);
}

// ---------------------------------------------------------------------------
// The decimal path: 64-bit values through base-10000 groups.

TEST(PrintfDecimal, BoundariesAgreeWithLibc) {
  std::vector<unsigned long long> values = {
      9999,       10000,        65535,        65536,        0xffffffffull, 0x100000000ull, 0x100000001ull,
      99999999,   100000000,    100000001,    9999999999999999ull, 10000000000000000ull, 10000000000000001ull,
      0xffffffffffffull, 0x1000000000000ull, 0x7fffffffffffffffull, 0x8000000000000000ull,
      0x8000000000000001ull, 0xfffffffffffffffeull, 0xffffffffffffffffull};
  // Every power of ten and its neighbours.
  unsigned long long p = 1;
  for (int i = 0; i < 20; ++i, p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  // Each 16-bit quarter empty, full or in between; the carries of the groups
  // peak when the upper quarters are full.
  for (int mask = 0; mask < 81; ++mask) {
    unsigned long long v = 0;
    int m = mask;
    for (int q = 0; q < 4; ++q, m /= 3) {
      static constexpr unsigned long long quarter[] = {0, 0xffff, 0x9c3f};
      v |= quarter[m % 3] << (16 * q);
    }
    values.push_back(v);
  }

  int failures = 0;
  for (unsigned long long v : values) {
    agrees_with_libc(failures, "%llu", v);
    agrees_with_libc(failures, "%lld", static_cast<long long>(v));
    agrees_with_libc(failures, "%lli", static_cast<long long>(0 - v));
    if (v <= UINT_MAX) {
      agrees_with_libc(failures, "%u", static_cast<unsigned>(v));
      agrees_with_libc(failures, "%d", static_cast<int>(v));
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(PrintfDecimal, PseudoRandomValuesAgreeWithLibc) {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Spread over all magnitudes, not only 20-digit numbers.
    unsigned long long v = state >> (i % 64);
    agrees_with_libc(failures, "%llu %lld %llx %llo", v, static_cast<long long>(state), v, v);
  }
  EXPECT_EQ(failures, 0);
}

TEST(PrintfDecimal, ExtremesWrittenOut) {
  expect_format("18446744073709551615", "%llu", ULLONG_MAX);
  expect_format("-9223372036854775808", "%lld", LLONG_MIN);
  expect_format("4294967295", "%u", UINT_MAX);
  expect_format("-2147483648", "%d", INT_MIN);
  expect_format("0", "%llu", 0ull);
}

// ---------------------------------------------------------------------------
// Written-out expectations, including where the stub's formatter is not C's.

TEST(PrintfExpected, IntegerEdgeCases) {
  expect_format("  -42", "%5d", -42);
  expect_format("-0042", "%05d", -42);
  expect_format("42   |", "%-5d|", 42);
  expect_format("+0", "%+d", 0);
  expect_format(" 7", "% d", 7);
  expect_format("", "%.0d", 0);
  expect_format("007", "%.3d", 7);
  expect_format("     007", "%08.3d", 7);
  expect_format("0xff", "%#x", 255);
  expect_format("0XFF", "%#X", 255);
  expect_format("0x00001234", "%#010x", 0x1234);
  expect_format("010", "%#o", 8);
  expect_format("0", "%#o", 0);
  expect_format("0", "%#.0o", 0);
  expect_format("", "%.0hhu", 0);
  expect_format("24", "%.0hhu", 24);
  expect_format("Mode  12 *-: Resolution 800x600-BGR", "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu", 12, '*', '-',
                800, 600, "BGR", 0);
  expect_format("ffffffff 5", "%lx %d", 0xfffffffful, 5);
}

// Where C prints %#x of zero as "0", the stub's formatter keeps the prefix.
TEST(PrintfExpected, AlternateFormOfZero) {
  expect_format("0x0", "%#x", 0);
  expect_format("0X0", "%#X", 0);
  expect_format("0x000", "%#.3x", 0);
  expect_format("  0x0", "%#5x", 0);
  expect_format("0x000", "%#05x", 0);
  expect_format("", "%#.0x", 0);
  expect_format("   ", "%#3.0x", 0);
}

TEST(PrintfExpected, Pointers) {
  expect_format("00000012", "%p", reinterpret_cast<void *>(0x12));
  expect_format("0x00000012", "%#p", reinterpret_cast<void *>(0x12));
  expect_format("00000000", "%p", static_cast<void *>(nullptr));
  expect_format("deadbeef", "%p", reinterpret_cast<void *>(0xdeadbeefu));
  expect_format("  00000012", "%10p", reinterpret_cast<void *>(0x12));
  expect_format("00000012  |", "%-10p|", reinterpret_cast<void *>(0x12));
  expect_format("000000000012", "%012p", reinterpret_cast<void *>(0x12));
  expect_format("0x0000000012", "%#012p", reinterpret_cast<void *>(0x12));
  expect_format("12", "%.1p", reinterpret_cast<void *>(0x12));
  expect_format("", "%.0p", static_cast<void *>(nullptr));
  expect_format("0x0012", "%#.4p", reinterpret_cast<void *>(0x12));
  // Whatever the length modifier, one 32-bit argument.
  expect_format("00000034 next", "%llp %s", reinterpret_cast<void *>(0x34), "next");
  expect_format("00000034", "%hhp", reinterpret_cast<void *>(0x34));
  // Sign flags do not apply.
  expect_format("00000001", "%+p", reinterpret_cast<void *>(1));
}

TEST(PrintfExpected, NullStrings) {
  expect_format("(null)", "%s", static_cast<const char *>(nullptr));
  expect_format("", "%.3s", static_cast<const char *>(nullptr));
  expect_format("", "%.0s", static_cast<const char *>(nullptr));
  expect_format("", "%.5s", static_cast<const char *>(nullptr));
  expect_format("(null)", "%.6s", static_cast<const char *>(nullptr));
  expect_format("(null)", "%.9s", static_cast<const char *>(nullptr));
  expect_format("  (null)", "%8s", static_cast<const char *>(nullptr));
  expect_format("(null)", "%ls", static_cast<const char16_t *>(nullptr));
  expect_format("", "%.2ls", static_cast<const char16_t *>(nullptr));
  expect_format("(null)", "%.*s", -1, static_cast<const char *>(nullptr));
}

TEST(PrintfExpected, TextIgnoresNumericFlags) {
  expect_format("ab      |", "%-8s|", "ab");
  expect_format("   ab", "%05s", "ab");
  expect_format("ab", "%+s", "ab");
  expect_format("ab", "%#s", "ab");
  expect_format("    x", "%05c", 'x');
  expect_format("  x", "%+ #3c", 'x');
}

struct EndsOutput {
  const char *format;
  const char *text;
};

// Anything but a known conversion ends the whole output where it stands.
TEST(PrintfExpected, UnknownConversionEndsOutput) {
  const EndsOutput rows[] = {
      {"a%fb", "a"},   {"a%", "a"},       {"x%5%y", "x"},    {"%-%rest", ""},  {"a%hld", "a"},
      {"a%llld", "a"}, {"a%hhhd", "a"},   {"a%Lf", "a"},     {"a%jd", "a"},    {"a%zu", "a"},
      {"a%td", "a"},   {"a%n", "a"},      {"a%e", "a"},      {"a%S", "a"},     {"a%C", "a"},
      {"a%q", "a"},    {"a%5", "a"},      {"a%.", "a"},      {"a%l", "a"},     {"a%%b%", "a%b"},
      {"a% ", "a"},    {"%d%k%d", "1"},
  };
  for (const EndsOutput &row : rows) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    int32_t result = talix::snprintf(buf, sizeof buf, row.format, 1, 2, 3);
    EXPECT_EQ(result, static_cast<int32_t>(std::strlen(row.text))) << row.format;
    EXPECT_STREQ(buf, row.text) << row.format;
  }
}

// ---------------------------------------------------------------------------
// UTF-16 text: %ls and %lc write UTF-8 and never split a character.

TEST(PrintfUtf16, Conversion) {
  expect_format("abc", "%ls", u"abc");
  expect_format("a\xc3\xa9\xe2\x82\xac", "%ls", u"a\u00e9\u20ac");
  expect_format("\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", "%ls", u"\u07ff\u0800\uffff");
  expect_format("\xf0\x9f\x98\x80", "%ls", u"\U0001F600");
  expect_format("\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "%ls", u"\U00010000\U0010FFFF");
  expect_format("", "%ls", u"");
  expect_format("   \xc3\xa9|", "%5ls|", u"\u00e9");
  expect_format("\xc3\xa9   |", "%-5ls|", u"\u00e9");
  expect_format("ab", "%lls", u"ab");
}

TEST(PrintfUtf16, UnpairedSurrogatesBecomeReplacementCharacter) {
  const char16_t lone_high_then_x[] = {0xd800, 'x', 0};
  const char16_t lone_low_then_x[] = {0xdc00, 'x', 0};
  const char16_t high_at_end[] = {'a', 0xdbff, 0};
  const char16_t reversed_pair[] = {0xde00, 0xd83d, 0};
  const char16_t two_highs_then_low[] = {0xd83d, 0xd83d, 0xde00, 0};
  expect_format("\xef\xbf\xbdx", "%ls", lone_high_then_x);
  expect_format("\xef\xbf\xbdx", "%ls", lone_low_then_x);
  expect_format("a\xef\xbf\xbd", "%ls", high_at_end);
  expect_format("\xef\xbf\xbd\xef\xbf\xbd", "%ls", reversed_pair);
  expect_format("\xef\xbf\xbd\xf0\x9f\x98\x80", "%ls", two_highs_then_low);
}

struct Precision {
  int precision;
  const char *text;
};

// The precision counts output bytes; the first character that does not fit
// ends the text. A high surrogate needs room for 4 bytes even when unpaired.
TEST(PrintfUtf16, PrecisionNeverSplitsACharacter) {
  const char16_t *text = u"a\u00e9\u20ac\U0001F600b";
  const Precision rows[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xc3\xa9"},
      {4, "a\xc3\xa9"},
      {5, "a\xc3\xa9"},
      {6, "a\xc3\xa9\xe2\x82\xac"},
      {9, "a\xc3\xa9\xe2\x82\xac"},
      {10, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {11, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b"},
      {99, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b"},
      {-1, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b"},
  };
  for (const Precision &row : rows) {
    SCOPED_TRACE(row.precision);
    expect_format(row.text, "%.*ls", row.precision, text);
  }

  const char16_t lone_high[] = {0xd800, 'x', 0};
  expect_format("", "%.3ls", lone_high);
  expect_format("\xef\xbf\xbdx", "%.4ls", lone_high);
  const char16_t lone_high_at_end[] = {'a', 0xd800, 0};
  expect_format("a", "%.3ls", lone_high_at_end);
  expect_format("a\xef\xbf\xbd", "%.5ls", lone_high_at_end);
  const char16_t lone_low[] = {0xdc00, 0};
  expect_format("\xef\xbf\xbd", "%.3ls", lone_low);
  expect_format("a\xc3\xa9", "%.3ls", u"a\u00e9\u20ac");
  // The width pads to the measured length.
  expect_format("   a\xc3\xa9", "%6.3ls", u"a\u00e9\u20ac");
}

// With a precision the text need not be terminated: once the precision is
// reached, no further unit is read. Each text lies in a heap block of exactly
// its units, so the sanitized build catches a read of the unit after them.
TEST(PrintfUtf16, PrecisionEndsReadingUnterminatedText) {
  struct Row {
    std::u16string units;
    const char *text;
  };
  const Row rows[] = {
      {u"quiet", "quiet"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {u"a\U0001F600", "a\xf0\x9f\x98\x80"},
      {std::u16string{u'b', 0xdc00}, "b\xef\xbf\xbd"},
  };
  for (const Row &row : rows) {
    std::vector<char16_t> exact(row.units.begin(), row.units.end());
    int32_t n = static_cast<int32_t>(std::strlen(row.text));
    expect_format(row.text, "%.*ls", n, exact.data());
  }
}

TEST(PrintfUtf16, SingleCharacter) {
  expect_format("A", "%lc", u'A');
  expect_format("\xc3\xa9", "%lc", u'\u00e9');
  expect_format("\xe2\x82\xac", "%lc", u'\u20ac');
  expect_format("\xef\xbf\xbd", "%lc", static_cast<char16_t>(0xd800));
  expect_format("\xef\xbf\xbd", "%lc", static_cast<char16_t>(0xdfff));
  // The precision does not limit %lc.
  expect_format("\xe2\x82\xac", "%.1lc", u'\u20ac');
  expect_format("   \xc3\xa9|", "%5lc|", u'\u00e9');
  expect_format("\xc3\xa9   |", "%-5lc|", u'\u00e9');
  // A 0 unit is an empty string.
  expect_format("[]", "[%lc]", static_cast<char16_t>(0));
}

// ---------------------------------------------------------------------------
// Buffer sizes: result and terminating NUL for every size from 0 up.

constexpr char sentinel = '\x5a';

// Formats with the given size into a larger buffer filled with the sentinel,
// checks that nothing at or above size was touched and returns the bytes
// below size.
template <typename... A>
std::string format_sized(uint32_t size, int32_t *result, const char *format, A... args) {
  char buf[64];
  std::memset(buf, sentinel, sizeof buf);
  *result = talix::snprintf(buf, size, format, args...);
  for (size_t i = size; i < sizeof buf; ++i) {
    EXPECT_EQ(buf[i], sentinel) << "byte " << i << " written with size " << size;
  }
  return std::string(buf, size);
}

template <typename... A>
void expect_sizes_like_libc(const char *format, A... args) {
  int32_t full = talix::snprintf(nullptr, 0, format, args...);
  ASSERT_GE(full, 0);
  for (uint32_t size = 0; size <= static_cast<uint32_t>(full) + 3; ++size) {
    SCOPED_TRACE(testing::Message() << "format \"" << format << "\" size " << size);
    int32_t result;
    std::string got = format_sized(size, &result, format, args...);
    char theirs[64];
    std::memset(theirs, sentinel, sizeof theirs);
    int expected = std::snprintf(theirs, size, format, args...);
    EXPECT_EQ(result, expected);
    EXPECT_EQ(got, std::string(theirs, size));
  }
}

TEST(PrintfBufferSize, ResultAndNulLikeLibc) {
  expect_sizes_like_libc("abcdef", 0);
  expect_sizes_like_libc("%d|%s|%x", -123, "str", 0xbeefu);
  expect_sizes_like_libc("%-6c|%06d", 'c', 42);
  expect_sizes_like_libc("%llu", ULLONG_MAX);
  expect_sizes_like_libc("%s", "abc\xc3\xa9");  // bytes: the e-acute is cut after its first byte
  expect_sizes_like_libc("%c%c", 'a', 0);
  expect_sizes_like_libc("", 0);
}

TEST(PrintfBufferSize, SizeZeroStoresNothing) {
  EXPECT_EQ(talix::snprintf(nullptr, 0, "abcdef"), 6);
  EXPECT_EQ(talix::snprintf(nullptr, 0, "%ls", u"\U0001F600"), 4);
  int32_t result;
  EXPECT_EQ(format_sized(0, &result, "%s", "xyz"), "");
  EXPECT_EQ(result, 3);
}

TEST(PrintfBufferSize, SixLettersInFourBytes) {
  int32_t result;
  EXPECT_EQ(format_sized(4, &result, "abcdef"), std::string("abc\0", 4));
  EXPECT_EQ(result, 6);
}

struct SizedUtf16 {
  uint32_t size;
  const char *visible;  // the text before the first NUL
};

// A character that would end on or after the last position is not stored;
// a 0 takes its first position instead. The result is always the full length.
TEST(PrintfBufferSize, Utf16CutAtEverySize) {
  const char16_t *text = u"a\u00e9\u20ac\U0001F600b";  // UTF-8 offsets 0, 1, 3, 6, 10; 11 bytes
  const SizedUtf16 rows[] = {
      {1, ""},
      {2, "a"},
      {3, "a"},
      {4, "a\xc3\xa9"},
      {5, "a\xc3\xa9"},
      {6, "a\xc3\xa9"},
      {7, "a\xc3\xa9\xe2\x82\xac"},
      {8, "a\xc3\xa9\xe2\x82\xac"},
      {10, "a\xc3\xa9\xe2\x82\xac"},
      {11, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {12, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b"},
      {13, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b"},
  };
  for (const SizedUtf16 &row : rows) {
    SCOPED_TRACE(testing::Message() << "size " << row.size);
    int32_t result;
    std::string got = format_sized(row.size, &result, "%ls", text);
    EXPECT_EQ(result, 11);
    EXPECT_EQ(std::string(got.c_str()), row.visible);
    EXPECT_EQ(got[row.size - 1 < 11 ? row.size - 1 : 11], '\0');
  }
}

TEST(PrintfBufferSize, Utf16EndingOnTheLastPositionIsNotStored) {
  int32_t result;
  EXPECT_EQ(format_sized(5, &result, "%ls", u"abc\u00e9"), std::string("abc\0\0", 5));
  EXPECT_EQ(result, 5);
  // The same text as UTF-8 bytes is copied byte by byte.
  EXPECT_EQ(format_sized(5, &result, "%s", "abc\xc3\xa9"), std::string("abc\xc3\0", 5));
  EXPECT_EQ(result, 5);
}

}  // namespace

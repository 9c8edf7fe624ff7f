// stub_print: level markers, filtering by log_level, the prefix, formatting
// and truncation at 256 bytes.
#include <gtest/gtest.h>

#include <string>

#include "efi-stub/console.h"
#include "tests/support/fake_console.h"

namespace {

// Sets log_level for one test and puts the default back afterwards.
class StubPrint : public testing::Test {
 protected:
  // Only log_level is reset, back to 7, after the test. The constructor sets nothing, so each test
  // sets the level it needs.
  ~StubPrint() override { log_level = 7; }
  FakeConsole console;
};

TEST_F(StubPrint, DefaultLevelIsSeven) { EXPECT_EQ(log_level, 7); }

struct Filtering {
  const char *name;
  const char *format;
  int32_t log_level;
  // shown is compared with the whole console text. nullptr means no call may happen at all.
  const char16_t *shown;  // nullptr: filtered out
  // The expected return value of stub_print.
  int32_t result;
};

std::ostream &operator<<(std::ostream &os, const Filtering &f) { return os << f.name; }

class StubPrintFiltering : public StubPrint, public testing::WithParamInterface<Filtering> {};

// The level is set before printing, because filtering depends on log_level at the time of the
// call.
TEST_P(StubPrintFiltering, ShowsOrDrops) {
  const Filtering &f = GetParam();
  log_level = f.log_level;
  EXPECT_EQ(stub_print(f.format), f.result);
  if (f.shown) {
    EXPECT_EQ(describe(console.text()), describe(f.shown));
  } else {
    EXPECT_TRUE(console.calls().empty());
  }
}

// The same message before and after printing. The prefix "EFI stub: " is added and the final LF
// becomes CR LF. error_length uses sizeof minus 1 to drop the NUL, and counts neither the marker
// nor the prefix.
#define ERROR_TEXT "ERROR: Failed to get loaded image protocol\n"
#define ERROR_SHOWN u"EFI stub: ERROR: Failed to get loaded image protocol\r\n"
constexpr int32_t error_length = sizeof(ERROR_TEXT) - 1;

// A message of level n is shown only when log_level is greater than n: level 3 shows at 4 but not
// at 3, and level 5 shows at 6 but not at 5. The result counts the text after the marker:
// "WARNING: w\n" is 11 bytes. Only a digit 0 through 7 after 0x01 forms a marker, so 8, 9 and
// letters stay in the text.
INSTANTIATE_TEST_SUITE_P(Levels, StubPrintFiltering, testing::Values(
  Filtering{"error_default", STUB_MARKER "3" ERROR_TEXT, 7, ERROR_SHOWN, error_length},
  Filtering{"error_quiet", STUB_MARKER "3" ERROR_TEXT, 4, ERROR_SHOWN, error_length},
  Filtering{"error_debug", STUB_MARKER "3" ERROR_TEXT, 10, ERROR_SHOWN, error_length},
  Filtering{"error_at_level_three", STUB_MARKER "3" ERROR_TEXT, 3, nullptr, 0},
  Filtering{"warning_default", STUB_WARNING "w\n", 7, u"EFI stub: WARNING: w\r\n", 11},
  Filtering{"warning_quiet", STUB_WARNING "w\n", 4, nullptr, 0},
  Filtering{"info_default", STUB_INFO "Booting Talix Kernel...\n", 7, u"EFI stub: Booting Talix Kernel...\r\n", 24},
  Filtering{"info_quiet", STUB_INFO "Booting Talix Kernel...\n", 4, nullptr, 0},
  Filtering{"debug_default", STUB_DEBUG "d\n", 7, nullptr, 0},
  Filtering{"debug_quiet", STUB_DEBUG "d\n", 4, nullptr, 0},
  Filtering{"debug_debug", STUB_DEBUG "d\n", 10, u"EFI stub: DEBUG: d\r\n", 9},
  Filtering{"level_zero_quiet", STUB_MARKER "0z", 4, u"EFI stub: z", 1},
  Filtering{"level_zero_at_zero", STUB_MARKER "0z", 0, nullptr, 0},
  Filtering{"level_five_default", STUB_MARKER "5z", 7, u"EFI stub: z", 1},
  Filtering{"level_five_at_five", STUB_MARKER "5z", 5, nullptr, 0},
  Filtering{"level_five_at_six", STUB_MARKER "5z", 6, u"EFI stub: z", 1},
  // no level: always shown, never prefixed
  Filtering{"plain_quiet", "Mode 1\n", 4, u"Mode 1\r\n", 7},
  Filtering{"plain_default", "Mode 1\n", 7, u"Mode 1\r\n", 7},
  Filtering{"plain_debug", "Mode 1\n", 10, u"Mode 1\r\n", 7},
  Filtering{"continuation_quiet", STUB_CONTINUE "more", 4, u"more", 4},
  Filtering{"continuation_debug", STUB_CONTINUE "more", 10, u"more", 4},
  // not a marker: the byte 0x01 and what follows stay in the text
  Filtering{"marker_nine", STUB_MARKER "9abc", 4, u"\u0001" u"9abc", 5},
  Filtering{"marker_eight", STUB_MARKER "8abc", 7, u"\u0001" u"8abc", 5},
  Filtering{"marker_letter", STUB_MARKER "xy", 7, u"\u0001xy", 3},
  Filtering{"marker_at_end", STUB_MARKER, 7, u"\u0001", 1},
  Filtering{"marker_later", "a" STUB_MARKER "3b", 7, u"a\u0001" u"3b", 4},
  Filtering{"empty", "", 7, nullptr, 0}
), [](const auto &info) { return std::string(info.param.name); });

// The prefix goes out in one OutputString call, and the formatted text with CR added goes out in
// the next.
TEST_F(StubPrint, PrefixIsACallOfItsOwn) {
  stub_print(STUB_ERROR "x\n");
  ASSERT_EQ(console.calls().size(), 2u);
  EXPECT_EQ(console.calls()[0], u"EFI stub: ");
  EXPECT_EQ(console.calls()[1], u"ERROR: x\r\n");
}

TEST_F(StubPrint, FormatsTheArguments) {
  log_level = 10;
  // 60 is the byte length of the formatted text from "DEBUG: " to the final LF, without the
  // prefix: 7 + 24 + 18 + 10 + 1.
  EXPECT_EQ(stub_print(STUB_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", 0x40208000ul, 0x40203000ul), 60);
  EXPECT_EQ(console.text(), u"EFI stub: DEBUG: image addr == 0x40208000, reserve_addr == 0x40203000\r\n");
}

TEST_F(StubPrint, DebugMessageDroppedByDefaultIgnoresArguments) {
  // A message filtered by level returns 0 and makes no console call, even though it carries
  // arguments.
  EXPECT_EQ(stub_print(STUB_DEBUG "image addr == 0x%lx, reserve_addr == 0x%lx\n", 1ul, 2ul), 0);
  EXPECT_TRUE(console.calls().empty());
}

struct Truncation {
  const char *name;
  // Length of the formatted text, including "ERROR: " when a level is used.
  int32_t length;  // of the formatted text
};

std::ostream &operator<<(std::ostream &os, const Truncation &t) { return os << t.name; }

class StubPrintTruncation : public StubPrint, public testing::WithParamInterface<Truncation> {};

// The 256-byte buffer holds 255 bytes of text: exactly that much is shown
// whole, one more is cut and reported. The prefix does not count.
TEST_P(StubPrintTruncation, CutsAfter255Bytes) {
  const Truncation &t = GetParam();
  std::string text(static_cast<size_t>(t.length), 'm');
  for (bool with_level : {false, true}) {
    console.clear();
    // STUB_ERROR adds the 7 bytes of "ERROR: ". The argument starts 7 bytes later in that case, so
    // the formatted length is t.length in both loop passes.
    int32_t result = stub_print(with_level ? STUB_ERROR "%s" : "%s", text.c_str() + (with_level ? 7 : 0));
    std::u16string expected = with_level ? u"EFI stub: ERROR: " : u"";
    // The number of 'm's shown is min(length, 255), less the 7 bytes of "ERROR: " when a level is
    // used.
    expected += std::u16string(static_cast<size_t>(t.length > 255 ? 255 : t.length) - (with_level ? 7 : 0), u'm');
    if (t.length > 255) {
      expected += u"[Message truncated]\r\n";
      // Any cut returns -1 instead of a length, and the notice is appended after the 255 kept
      // bytes.
      EXPECT_EQ(result, -1);
    } else {
      EXPECT_EQ(result, t.length);
    }
    EXPECT_EQ(console.text(), expected) << "with level: " << with_level;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, StubPrintTruncation, testing::Values(
  Truncation{"fits_254", 254},
  Truncation{"fits_255", 255},
  Truncation{"cut_256", 256},
  Truncation{"cut_257", 257},
  Truncation{"cut_1000", 1000}
), [](const auto &info) { return std::string(info.param.name); });

TEST_F(StubPrint, TruncationNoticeIsACallOfItsOwn) {
  // "%300d" formats 299 spaces and a '1'. Only the first 255 spaces are kept, and the notice
  // arrives as the last call.
  stub_print("%300d", 1);
  ASSERT_FALSE(console.calls().empty());
  EXPECT_EQ(console.calls().back(), u"[Message truncated]\r\n");
  EXPECT_EQ(console.text(), std::u16string(255, u' ') + u"[Message truncated]\r\n");
}

// A cut inside a UTF-8 character leaves its lead byte alone at the end, which
// the console shows as the Latin-1 character of that byte.
TEST_F(StubPrint, CutInsideUtf8CharacterShowsTheLeadByte) {
  // 254 'a's plus the two bytes of é make 256. Byte 255 is the lead 0xC3, so that is the byte left
  // at the cut.
  std::string text(254, 'a');
  text += "\xc3\xa9";
  EXPECT_EQ(stub_print("%s", text.c_str()), -1);
  EXPECT_EQ(console.text(), std::u16string(254, u'a') + u"\u00c3[Message truncated]\r\n");
}

// Whatever the level, neither a level marker nor a continuation marker leaves 0x01 in the output.
TEST_F(StubPrint, MarkerIsNeverShown) {
  for (int32_t level : {4, 7, 10}) {
    log_level = level;
    console.clear();
    stub_print(STUB_ERROR "e\n");
    stub_print(STUB_CONTINUE "c\n");
    EXPECT_EQ(console.text().find(u'\u0001'), std::u16string::npos) << "log_level " << level;
  }
}

TEST_F(StubPrint, Utf16ArgumentReachesConsole) {
  // %ls takes UTF-16 text. The result of 11 counts UTF-8 bytes: 3 + 2 + 1 + 4 + 1. The argument
  // therefore lands in the buffer as UTF-8 and reaches the console as UTF-16 again.
  EXPECT_EQ(stub_print(STUB_INFO "%ls\n", u"caf\u00e9 \U0001F600"), 11);
  EXPECT_EQ(console.text(), u"EFI stub: caf\u00e9 \U0001F600\r\n");
}

}  // namespace

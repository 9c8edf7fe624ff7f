// The graphics request: the items after "efifb:" and how the option parser
// hands them over, in command-line order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efi-stub/cmdline.h"
#include "efi-stub/console.h"
#include "efi-stub/graphics.h"
#include "tests/support/fake_firmware.h"

namespace {

struct Request {
  uint32_t kind, value, height;
  int32_t pixel_format;
  uint8_t depth;
  bool operator==(const Request &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Request &r) {
  return os << "{kind " << r.kind << ", value " << r.value << ", height " << r.height << ", format "
            << r.pixel_format << ", depth " << int(r.depth) << "}";
}

// Copies the global video_request field by field into a Request, so a single EXPECT_EQ compares
// all five fields and prints both sides when they differ.
Request current() {
  const graphics_request &r = video_request;
  return {r.kind, r.value, r.height, r.pixel_format, r.depth};
}

// Fields a later item does not write keep their values: every case starts
// from this request, so that a skipped item shows as no change at all.
constexpr Request start = {0, 111, 222, 5, 7};

// Overwrites all five fields of the global. SetUp uses it to install start, and TearDown uses it
// to leave a zeroed request for the suites that run later.
void set(const Request &r) { video_request = {r.kind, r.value, r.height, r.pixel_format, r.depth}; }

// Builds the result expected from a mode=N item. Kind and value change, while height, format and
// depth keep start's 222, 5 and 7, because the cases expect a mode item to leave them alone.
Request mode(uint32_t n) { return {video_mode_number, n, start.height, start.pixel_format, start.depth}; }
// Builds the result expected from a WxH item. When no suffix is given the cases expect format -1
// and depth 0, so a resolution item writes all five fields. For example, "1024x768-bgr,auto" keeps
// format 1 and depth 0.
Request resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0) {
  return {video_resolution, w, h, format, depth};
}
// Builds the result expected from a bare word such as auto or list: only kind differs from start.
Request kind(uint32_t k) { return {k, start.value, start.height, start.pixel_format, start.depth}; }

// The lambda at the end of the instantiation turns name into the test's name, so each name must be
// unique and a valid identifier.
struct Case {
  const char *name;
  const char *text;
  Request after;
};

class VideoOptions : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { set(start); }
  void TearDown() override { set({}); }
};

TEST_P(VideoOptions, Request) {
  const Case &c = GetParam();
  // A heap copy of exactly the text's size, so that the sanitizers see any
  // read past its end.
  std::string text = c.text;
  // Allocates text.size() + 1 bytes so the array ends right after the terminator and has no slack
  // for an overread to land in.
  char *copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  parse_video_options(copy);
  // The parser receives a writable char*, yet the text must come back unchanged. For example,
  // "mode=3," must still read "mode=3," after the call.
  EXPECT_EQ(std::string(copy), text) << "the text is not changed";
  delete[] copy;
  // Runs after delete[] because it reads only the global, not the freed buffer.
  EXPECT_EQ(current(), c.after);
}

// Two worked numbers: 4294967298 is 2^32 + 2, so keeping the low 32 bits gives mode 2. Likewise
// 288 is 256 + 32, so keeping the low 8 bits gives depth 32.
INSTANTIATE_TEST_SUITE_P(
    Items, VideoOptions,
    testing::Values(
        // Mode numbers in any base parse_unsigned takes.
        Case{"mode_decimal", "mode=2", mode(2)},
        Case{"mode_hexadecimal", "mode=0x1f", mode(31)},
        Case{"mode_hexadecimal_upper_x", "mode=0X1F", mode(31)},
        Case{"mode_octal", "mode=010", mode(8)},
        Case{"mode_without_digits", "mode=", mode(0)},
        Case{"mode_low_32_bits", "mode=4294967298", mode(2)},
        Case{"mode_letters", "mode=abc", start},
        Case{"mode_trailing_garbage", "mode=3x", start},
        Case{"mode_octal_with_8", "mode=08", start},
        Case{"mode_0x_without_hex_digit", "mode=0x", start},
        Case{"mode_trailing_blank", "mode=3 ", start},
        Case{"mode_upper_case", "MODE=3", start},
        // Resolutions with their suffixes.
        Case{"resolution", "1024x768", resolution(1024, 768)},
        Case{"resolution_rgb", "1024x768-rgb", resolution(1024, 768, 0)},
        Case{"resolution_bgr", "1024x768-bgr", resolution(1024, 768, 1)},
        Case{"resolution_depth", "1024x768-32", resolution(1024, 768, -1, 32)},
        Case{"resolution_depth_low_8_bits", "1024x768-288", resolution(1024, 768, -1, 32)},
        Case{"resolution_depth_0", "1024x768-0", resolution(1024, 768, -1, 0)},
        Case{"resolution_low_32_bits", "4294968320x768", resolution(1024, 768)},
        Case{"resolution_leading_zeros_decimal", "0800x0600", resolution(800, 600)},
        Case{"resolution_upper_x", "1024X768", start},
        Case{"resolution_without_height", "1024x", start},
        Case{"resolution_height_not_digit", "1024x-768", start},
        Case{"resolution_without_x", "1024", start},
        Case{"resolution_lone_dash", "1024x768-", start},
        Case{"resolution_format_with_more_letters", "1024x768-rgbx", start},
        Case{"resolution_format_upper_case", "1024x768-BGR", start},
        Case{"resolution_depth_with_letters", "1024x768-32bpp", start},
        Case{"resolution_two_suffixes", "1024x768-bgr-32", start},
        Case{"resolution_hexadecimal", "0x400x768", start},
        Case{"resolution_leading_blank", " 1024x768", start},
        // The words.
        Case{"auto", "auto", kind(video_auto)},
        Case{"list", "list", kind(video_list)},
        Case{"auto_with_more", "autox", start},
        Case{"auto_upper_case", "Auto", start},
        Case{"list_cut_short", "lis", start},
        Case{"list_with_value", "list=1", start},
        Case{"unknown_word", "bogus", start},
        // Lists: later accepted items win, skipped ones change nothing.
        Case{"empty", "", start},
        Case{"bare_commas", ",,,", start},
        Case{"auto_then_mode", "auto,mode=2", mode(2)},
        Case{"mode_then_bogus", "mode=2,bogus", mode(2)},
        Case{"list_then_bad_auto", "list,autox", kind(video_list)},
        Case{"empty_items_between", "mode=2,,auto,", {video_auto, 2, 222, 5, 7}},
        Case{"resolution_then_auto_keeps_fields", "1024x768-bgr,auto",
             {video_auto, 1024, 768, 1, 0}},
        Case{"resolution_then_mode_keeps_height", "1024x768-16,mode=1", {video_mode_number, 1, 768, -1, 16}},
        Case{"rejected_item_does_not_spill", "1024x768-,auto", kind(video_auto)},
        Case{"rejected_mode_then_resolution", "mode=x,640x480", resolution(640, 480)},
        Case{"comma_ends_an_item", "mode=3,", mode(3)}),
    [](const auto &info) { return std::string(info.param.name); });

// The prefix must match in full and in the same case. An empty prefix matches any text, and a text
// shorter than the prefix never matches.
TEST(HasPrefix, CaseSensitiveAndWholePrefix) {
  EXPECT_TRUE(has_prefix("mode=1", "mode="));
  EXPECT_TRUE(has_prefix("auto", "auto"));
  EXPECT_TRUE(has_prefix("anything", ""));
  EXPECT_FALSE(has_prefix("Mode=1", "mode="));
  EXPECT_FALSE(has_prefix("aut", "auto"));
  EXPECT_FALSE(has_prefix("", "a"));
}

// --- through the option parser -------------------------------------------------

struct LineCase {
  const char *name;
  std::vector<const char *> lines;
  Request after;
};

class VideoOption : public testing::TestWithParam<LineCase> {
 protected:
  void SetUp() override { set(start); }
  // Clears the request and also puts log_level back to 7, so one case cannot leave a different
  // level for the tests after it.
  void TearDown() override {
    set({});
    log_level = 7;
  }
  // A fresh FakeFirmware is built before each case and destroyed after it, around the
  // apply_stub_options calls.
  FakeFirmware fw;
};

TEST_P(VideoOption, HandedOverInCommandLineOrder) {
  // Hands each line over separately, in vector order, so a later line's video option overrides an
  // earlier one. Every call must return EFI_SUCCESS, even when its video option is skipped, as
  // with bogus.
  for (const char *line : GetParam().lines) EXPECT_EQ(apply_stub_options(line), EFI_SUCCESS) << line;
  EXPECT_EQ(current(), GetParam().after);
}

// In quoted_blank_item_skipped, the item after the comma is " auto"; its leading blank makes it
// rejected like " 1024x768", so mode(1) stands. The after_double_dash case expects a video option
// that follows "--" to leave the request unchanged.
INSTANTIATE_TEST_SUITE_P(
    Lines, VideoOption,
    testing::Values(LineCase{"one_option", {"video=efifb:1024x768"}, resolution(1024, 768)},
                    LineCase{"later_option_wins", {"video=efifb:auto video=efifb:list"}, kind(video_list)},
                    LineCase{"across_lines", {"video=efifb:list", "video=efifb:mode=1"}, mode(1)},
                    LineCase{"bad_later_option_keeps_earlier", {"video=efifb:auto video=efifb:bogus"},
                             kind(video_auto)},
                    LineCase{"other_driver", {"video=vesafb:auto"}, start},
                    LineCase{"efifb_upper_case", {"video=EFIFB:auto"}, start},
                    LineCase{"empty_after_efifb", {"video=efifb:"}, start},
                    LineCase{"without_value", {"video"}, start},
                    LineCase{"quoted_value", {"video=\"efifb:mode=1,auto\""}, {video_auto, 1, 222, 5, 7}},
                    LineCase{"quoted_blank_item_skipped", {"video=\"efifb:mode=1, auto\""}, mode(1)},
                    LineCase{"after_double_dash", {"-- video=efifb:auto"}, start}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

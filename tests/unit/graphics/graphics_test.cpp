// Choosing the graphics output and its mode against the fake firmware and
// fake graphics outputs: which handle, which mode, which SetMode call, which
// message, the record filled afterwards, and that every path gives back the
// handle buffer and the firmware's mode copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/graphics.h"
#include "efi-stub/system_table.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_graphics.h"

namespace {

using Mode = FakeGraphicsOutput::Mode;

// Red in bits 11-15, green in 5-10, blue in 0-4: pixel_depth_of gives 16 for these masks.
constexpr EFI_PIXEL_BITMASK rgb565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr auto rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr auto bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr auto blt = PixelBltOnly;

// video_request and log_level are globals. Resetting them both before and after each test keeps
// one test's parsed request or level from reaching the next.
class Graphics : public testing::Test {
 protected:
  void SetUp() override {
    video_request = {};
    log_level = 7;
  }
  void TearDown() override {
    video_request = {};
    log_level = 7;
  }

  // Outputs are held by unique_ptr, so each installed fake keeps its address while the vector
  // grows. The order of add calls is the handle order that the choice tests index by.
  FakeGraphicsOutput &add(std::vector<Mode> modes, uint32_t current, bool console_out = false) {
    outputs.push_back(std::make_unique<FakeGraphicsOutput>(std::move(modes), current));
    outputs.back()->install(fw, console_out);
    return *outputs.back();
  }

  void request(const char *text) { parse_video_options(text); }

  // As the boot sequence does it: the probe, the record, then the choice.
  EFI_STATUS configure() {
    // The probe passes a zero size and no buffer, so it must answer EFI_BUFFER_TOO_SMALL and leave
    // the needed byte count in size. That count is then handed on, cut to 32 bits.
    UINTN size = 0;
    EXPECT_EQ(fw.table()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                     &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    return configure(static_cast<uint32_t>(size));
  }
  // The record, then the choice, with the probe's answer given.
  EFI_STATUS configure(uint32_t probed_size) {
    // The snapshot is taken before the record is allocated, so expect_only_the_record_left can
    // demand exactly one more pool: the record.
    before = fw.ledger();
    record = alloc_framebuffer_record();
    EXPECT_NE(record, nullptr);
    return configure_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, probed_size);
  }

  // Whatever configure_framebuffer took is back: only the record remains.
  void expect_only_the_record_left() {
    FirmwareLedger after = fw.ledger();
    // Any handle buffer or mode copy left unfreed by configure_framebuffer would raise the pool
    // count above before plus one.
    EXPECT_EQ(after.pools.size(), before.pools.size() + 1) << after;
    EXPECT_EQ(after.pools.count(record), 1u);
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
  }

  FakeFirmware fw;
  std::vector<std::unique_ptr<FakeGraphicsOutput>> outputs;
  framebuffer_info *record = nullptr;
  FirmwareLedger before;
};

// --- which graphics output ----------------------------------------------------

struct Output {
  // A usable output's single mode is BGR; an unusable one's is blt-only.
  bool usable;
  bool console_out;
};

struct ChoiceCase {
  const char *name;
  std::vector<Output> outputs;
  int chosen;  // index, or -1 for none
};

class Choice : public Graphics, public testing::WithParamInterface<ChoiceCase> {};

// Each output has a width of its own: 100 + its index.
TEST_P(Choice, PrefersTheConsolesUsableOutput) {
  const ChoiceCase &c = GetParam();
  for (size_t i = 0; i < c.outputs.size(); ++i)
    add({{static_cast<uint32_t>(100 + i), 50, c.outputs[i].usable ? bgr : blt}}, 0, c.outputs[i].console_out);
  EFI_STATUS status = configure();
  if (c.chosen < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    // A video_type of 0 means fill_framebuffer_record never ran on the record.
    EXPECT_EQ(record->video_type, 0) << "the record is not filled";
  } else {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(record->screen_width, 100 + c.chosen);
  }
  EXPECT_EQ(fw.console(), "");
  expect_only_the_record_left();
}

// The console's output wins only when usable. Otherwise the first usable output wins. A blt-only
// console is passed over even when it comes before a usable plain output. In the last-but-one case
// the second console at index 2 is chosen.
INSTANTIATE_TEST_SUITE_P(
    Handles, Choice,
    testing::Values(ChoiceCase{"one", {{true, false}}, 0},
                    ChoiceCase{"console_second", {{true, false}, {true, true}}, 1},
                    ChoiceCase{"no_console_first_usable", {{true, false}, {true, false}}, 0},
                    ChoiceCase{"console_first", {{true, true}, {true, false}}, 0},
                    ChoiceCase{"blt_only_console_passed_over", {{false, true}, {true, false}}, 1},
                    ChoiceCase{"blt_only_first_passed_over", {{false, false}, {true, false}}, 1},
                    ChoiceCase{"console_after_blt_only_console", {{true, false}, {false, true}, {true, true}}, 2},
                    ChoiceCase{"only_blt_only", {{false, true}, {false, false}}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Graphics, HandleWithoutTheProtocolInterfaceIsPassedOver) {
  add({{100, 50}}, 0, true);
  add({{101, 50}}, 0);
  // The first HandleProtocol of the walk is the first handle's.
  fw.fail(Service::HandleProtocol, EFI_UNSUPPORTED);
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(record->screen_width, 101);
  expect_only_the_record_left();
}

TEST_F(Graphics, CurrentModeWithoutInformationIsPassedOver) {
  FakeGraphicsOutput &broken = add({{100, 50}}, 0, true);
  add({{101, 50}}, 0);
  // Clearing Info on the console's current mode makes that output unusable, so the other output,
  // at width 101, is chosen.
  broken.protocol()->Mode->Info = nullptr;
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(record->screen_width, 101);
}

// The walk covers the handles the second call reports; a remainder of the
// byte count is no handle.
TEST_F(Graphics, HandleCountFromTheReportedSize) {
  add({{100, 50}}, 0);
  add({{101, 50}}, 0, true);
  // With 8-byte handles, 2 * 8 + 3 = 19 bytes give 19 / 8 = 2 handles. The console's second output
  // is still reached and chosen.
  EXPECT_EQ(configure(2 * sizeof(EFI_HANDLE) + 3), EFI_SUCCESS);
  EXPECT_EQ(record->screen_width, 101);
  expect_only_the_record_left();
}

struct FetchFailure {
  const char *name;
  Service service;
  // Which call of the service fails, counted from 1, as the instantiation below relies on.
  unsigned nth;
};

class HandleFetch : public Graphics, public testing::WithParamInterface<FetchFailure> {};

TEST_P(HandleFetch, FailureReturnsTheFirmwaresStatusAndFreesTheBuffer) {
  add({{100, 50}}, 0, true);
  fw.fail(GetParam().service, EFI_DEVICE_ERROR, GetParam().nth);
  // The firmware's status comes back unchanged, and the ledger check shows the handle buffer was
  // freed on this path too.
  EXPECT_EQ(configure(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console(), "");
  expect_only_the_record_left();
}

// The AllocatePool calls: the record, then the handle buffer; the
// LocateHandle calls: the probe, then the fetch.
INSTANTIATE_TEST_SUITE_P(Services, HandleFetch,
                         testing::Values(FetchFailure{"buffer", Service::AllocatePool, 2},
                                         FetchFailure{"second_locate", Service::LocateHandle, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// A handle added between the probe and the fetch: the buffer is too small.
TEST_F(Graphics, MoreHandlesThanProbedFails) {
  add({{100, 50}}, 0, true);
  UINTN size = 0;
  // The probe sees one handle, so its size fits one. The output added next makes the fetch need
  // two, and configure_framebuffer is expected to pass EFI_BUFFER_TOO_SMALL back.
  fw.table()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
  add({{101, 50}}, 0);
  EXPECT_EQ(configure(static_cast<uint32_t>(size)), EFI_BUFFER_TOO_SMALL);
  expect_only_the_record_left();
}

TEST_F(Graphics, ModeTooLargeToDescribeFails) {
  // At 32 bits, 16384 pixels need 65536 line bytes, one more than line_length holds, so the chosen
  // output cannot be described.
  add({{16384, 100}}, 0, true);
  EXPECT_EQ(configure(), EFI_UNSUPPORTED);
  EXPECT_EQ(record->video_type, 0);
  expect_only_the_record_left();
}

// --- which mode -----------------------------------------------------------------

struct ModeCase {
  const char *name;
  const char *request;
  std::vector<Mode> modes;
  uint32_t current;
  // Mode numbers whose QueryMode call the fake makes fail.
  std::vector<uint32_t> failing_queries;
  std::vector<uint32_t> set;  // SetMode calls expected
  uint32_t width, height;     // in the record
  const char *console;
};

class ModeChoice : public Graphics, public testing::WithParamInterface<ModeCase> {};

// gop.set lists every SetMode call. It stays empty whenever the chosen mode is already current, so
// the record then describes the current mode.
TEST_P(ModeChoice, SwitchesOnlyWhenTheChoiceDiffers) {
  const ModeCase &c = GetParam();
  FakeGraphicsOutput &gop = add(c.modes, c.current, true);
  gop.failing_queries.insert(c.failing_queries.begin(), c.failing_queries.end());
  request(c.request);
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(gop.set, c.set);
  EXPECT_EQ(record->screen_width, c.width);
  EXPECT_EQ(record->screen_height, c.height);
  EXPECT_EQ(fw.console(), c.console);
  expect_only_the_record_left();
}

// From the cases below, modes 0 to 2 are 640x480, 800x600 and 1024x768 in BGR, and mode 3 lies
// beyond them.
const std::vector<Mode> ramfb = FakeGraphicsOutput::ramfb_modes();
// Mode 2 here is blt-only, so no request may land on it.
const std::vector<Mode> with_blt = {{640, 480}, {800, 600}, {1024, 768, blt}};
// Mode 2 is 1024x768 at depth 16 from the 565 masks; mode 3 is the same size at 32.
const std::vector<Mode> bitmask = {{640, 480}, {800, 600}, {1024, 768, PixelBitMask, rgb565}, {1024, 768}};

// A resolution picks the first usable mode that matches size and, if given, format or depth. The
// current mode is checked first, so resolution_current_first needs no switch although mode 0 also
// matches. "auto" takes the largest area, then the greater depth, keeping the current mode on a
// full tie and otherwise the first of equals. In the last case 800x1200 (960000 pixels) beats
// 1024x768 (786432).
INSTANTIATE_TEST_SUITE_P(
    Requests, ModeChoice,
    testing::Values(
        ModeCase{"none_keeps_the_current_mode", "", ramfb, 1, {}, {}, 800, 600, ""},
        ModeCase{"unknown_request_keeps_the_current_mode", "bogus", ramfb, 1, {}, {}, 800, 600, ""},
        // Mode numbers.
        ModeCase{"mode_number", "mode=0", ramfb, 1, {}, {0}, 640, 480, ""},
        ModeCase{"mode_number_current", "mode=1", ramfb, 1, {}, {}, 800, 600, ""},
        ModeCase{"mode_number_beyond", "mode=3", ramfb, 1, {}, {}, 800, 600,
                 "EFI stub: ERROR: Requested mode is invalid\n"},
        ModeCase{"mode_number_query_fails", "mode=2", ramfb, 1, {2}, {}, 800, 600,
                 "EFI stub: ERROR: Couldn't get mode information\n"},
        ModeCase{"mode_number_blt_only", "mode=2", with_blt, 1, {}, {}, 800, 600,
                 "EFI stub: ERROR: Invalid PixelFormat\n"},
        // Resolutions.
        ModeCase{"resolution", "1024x768", ramfb, 1, {}, {2}, 1024, 768, ""},
        ModeCase{"resolution_format", "1024x768-bgr", ramfb, 1, {}, {2}, 1024, 768, ""},
        ModeCase{"resolution_wrong_format", "1024x768-rgb", ramfb, 1, {}, {}, 800, 600,
                 "EFI stub: ERROR: Couldn't find requested mode\n"},
        ModeCase{"resolution_depth", "1024x768-32", ramfb, 1, {}, {2}, 1024, 768, ""},
        ModeCase{"resolution_wrong_depth", "1024x768-24", ramfb, 1, {}, {}, 800, 600,
                 "EFI stub: ERROR: Couldn't find requested mode\n"},
        ModeCase{"resolution_first_match", "1024x768", bitmask, 1, {}, {2}, 1024, 768, ""},
        ModeCase{"resolution_bitmask_depth", "1024x768-16", bitmask, 1, {}, {2}, 1024, 768, ""},
        ModeCase{"resolution_depth_skips_bitmask", "1024x768-32", bitmask, 1, {}, {3}, 1024, 768, ""},
        ModeCase{"resolution_query_fails_goes_on", "1024x768", bitmask, 1, {2}, {3}, 1024, 768, ""},
        ModeCase{"resolution_current_first", "800x600", {{800, 600}, {1024, 768}, {800, 600}}, 2, {}, {}, 800,
                 600, ""},
        ModeCase{"resolution_blt_only_no_match", "1024x768", with_blt, 1, {}, {}, 800, 600,
                 "EFI stub: ERROR: Couldn't find requested mode\n"},
        ModeCase{"resolution_none", "1920x1080", ramfb, 1, {}, {}, 800, 600,
                 "EFI stub: ERROR: Couldn't find requested mode\n"},
        // The largest mode.
        ModeCase{"auto", "auto", ramfb, 1, {}, {2}, 1024, 768, ""},
        ModeCase{"auto_current_largest", "auto", ramfb, 2, {}, {}, 1024, 768, ""},
        ModeCase{"auto_skips_blt_only", "auto", with_blt, 0, {}, {1}, 800, 600, ""},
        ModeCase{"auto_skips_failing_query", "auto", ramfb, 0, {2}, {1}, 800, 600, ""},
        ModeCase{"auto_equal_area_and_depth_keeps_current", "auto", {{800, 600}, {800, 600}}, 1, {}, {}, 800,
                 600, ""},
        ModeCase{"auto_equal_area_greater_depth", "auto", {{800, 600}, {800, 600, PixelBitMask, rgb565}}, 1, {},
                 {0}, 800, 600, ""},
        ModeCase{"auto_equal_area_smaller_depth", "auto", {{800, 600, PixelBitMask, rgb565}, {800, 600}}, 1, {},
                 {}, 800, 600, ""},
        ModeCase{"auto_first_of_equals", "auto", {{640, 480}, {1024, 768}, {768, 1024}}, 0, {}, {1}, 1024, 768,
                 ""},
        ModeCase{"auto_other_shape_larger_area", "auto", {{1024, 768}, {800, 1200}}, 0, {}, {1}, 800, 1200,
                 ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Graphics, SetModeFailureDescribesTheModeStillCurrent) {
  FakeGraphicsOutput &gop = add(FakeGraphicsOutput::ramfb_modes(), 1, true);
  // SetMode is called for mode 2 and fails. The request only prints an error: the status stays
  // EFI_SUCCESS and the record describes mode 1, still current.
  gop.set_mode_status = EFI_DEVICE_ERROR;
  request("mode=2");
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(gop.set, std::vector<uint32_t>{2});
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to set requested mode\n");
  EXPECT_EQ(record->screen_width, 800);
  expect_only_the_record_left();
}

// The record is filled from the mode read after SetMode, not from the mode before the switch. For
// BGR at 1024 wide that gives 4096 line bytes, red at 16 and blue at 0.
TEST_F(Graphics, RecordDescribesTheModeAfterTheSwitch) {
  FakeGraphicsOutput &gop = add(FakeGraphicsOutput::ramfb_modes(), 1, true);
  request("1024x768");
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(gop.current(), 2u);
  EXPECT_EQ(record->video_type, 0x70);
  EXPECT_EQ(record->screen_width, 1024);
  EXPECT_EQ(record->screen_height, 768);
  EXPECT_EQ(record->line_length, 4096);
  EXPECT_EQ(record->base_low, 0x10000000u);
  EXPECT_EQ(record->red_pos, 16);
  EXPECT_EQ(record->blue_pos, 0);
  EXPECT_EQ(fw.config_table(TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID), record);
}

// Every mode copy QueryMode hands out is given back, whichever way the
// request ends (SetMode failing too).
TEST(ModeCopies, AreAllGivenBack) {
  // Each request gets a fresh firmware, and gop is declared after fw so it is destroyed first.
  // Every request ends in EFI_SUCCESS even with SetMode failing. "list" runs with no key queued,
  // so it waits out the timer.
  for (const char *text : {"mode=0", "mode=2", "mode=3", "1024x768", "1024x768-rgb", "640x400", "auto", "list"}) {
    SCOPED_TRACE(text);
    FakeFirmware fw;
    video_request = {};
    FakeGraphicsOutput gop({{640, 480}, {800, 600}, {1024, 768, blt}, {1024, 768, rgb}}, 1);
    gop.install(fw, true);
    gop.set_mode_status = EFI_DEVICE_ERROR;
    parse_video_options(text);
    FirmwareLedger start = fw.ledger();
    framebuffer_info *record = alloc_framebuffer_record();
    // 64 bytes stand in for the probe's answer, enough room for the one handle installed.
    EXPECT_EQ(configure_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 64), EFI_SUCCESS);
    EXPECT_FALSE(gop.queried.empty());
    free_framebuffer_record(record);
    // Once the record is freed too, the ledger must match its start, so every mode copy and the
    // handle buffer were returned.
    EXPECT_EQ(fw.ledger(), start);
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
  }
  // This test has no fixture to reset the global request, so it clears it itself.
  video_request = {};
}

// --- mode information in a block shorter than the structure ------------------------

// A mode whose information block is cut short (by SizeOfInfo) is not usable:
// no field of it is read, not even those the block holds.
Mode cut(Mode mode, uint32_t query_size, uint32_t current_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)) {
  // info_size is the size QueryMode reports for the mode; current_info_size is the SizeOfInfo seen
  // when the mode is current.
  mode.info_size = query_size;
  mode.current_info_size = current_size;
  return mode;
}
constexpr uint32_t full = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
// Ends the block just before PixelsPerScanLine, so the stride is outside it.
constexpr uint32_t without_stride = offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine);
// Ends the block just before PixelInformation, so the masks and the stride are outside it.
constexpr uint32_t without_masks = offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation);

struct ShortInfoCase {
  const char *name;
  const char *request;
  std::vector<Mode> modes;  // the console's output
  uint32_t current;
  std::vector<Mode> other;  // a second output, current mode 0; none when empty
  EFI_STATUS status;
  std::vector<uint32_t> set;  // SetMode calls expected
  // A width of 0 here also means video_type must stay 0.
  uint32_t width, height;     // in the record; 0: not filled
  const char *console;
};

class ShortInfo : public Graphics, public testing::WithParamInterface<ShortInfoCase> {};

TEST_P(ShortInfo, ModeIsNotUsable) {
  const ShortInfoCase &c = GetParam();
  FakeGraphicsOutput &gop = add(c.modes, c.current, true);
  if (!c.other.empty()) add(c.other, 0);
  request(c.request);
  EXPECT_EQ(configure(), c.status);
  EXPECT_EQ(gop.set, c.set);
  EXPECT_EQ(record->screen_width, c.width);
  EXPECT_EQ(record->screen_height, c.height);
  EXPECT_EQ(record->video_type, c.width ? framebuffer_video_type : 0) << "filled only with a width";
  EXPECT_EQ(fw.console(), c.console);
  expect_only_the_record_left();
}

// A short current block makes the output be passed over, and with no other output the result is
// EFI_NOT_FOUND. A short QueryMode block makes that mode unmatchable for a number, a resolution or
// "auto", and leaves it out of the listing, not even marked unusable. Switching to a mode whose
// current block is short gives EFI_UNSUPPORTED after the SetMode call. Blocks longer than the
// structure are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortInfo,
    testing::Values(
        // The choice of the output, by its current mode.
        ShortInfoCase{"current_without_stride_passed_over", "", {cut({100, 50}, full, without_stride)}, 0,
                      {{101, 50}}, EFI_SUCCESS, {}, 101, 50, ""},
        ShortInfoCase{"current_without_masks_passed_over", "", {cut({100, 50}, full, without_masks)}, 0,
                      {{101, 50}}, EFI_SUCCESS, {}, 101, 50, ""},
        ShortInfoCase{"current_one_byte_short_passed_over", "", {cut({100, 50}, full, full - 1)}, 0, {{101, 50}},
                      EFI_SUCCESS, {}, 101, 50, ""},
        ShortInfoCase{"current_empty_passed_over", "", {cut({100, 50}, full, 0)}, 0, {{101, 50}}, EFI_SUCCESS, {},
                      101, 50, ""},
        ShortInfoCase{"only_output_with_short_current", "", {cut({100, 50}, full, without_stride)}, 0, {},
                      EFI_NOT_FOUND, {}, 0, 0, ""},
        // The requests, by the modes QueryMode describes.
        ShortInfoCase{"mode_number_short", "mode=2", {{640, 480}, {800, 600}, cut({1024, 768}, without_stride)}, 1,
                      {}, EFI_SUCCESS, {}, 800, 600, "EFI stub: ERROR: Couldn't get mode information\n"},
        ShortInfoCase{"resolution_skips_short", "1024x768",
                      {{640, 480}, {800, 600}, cut({1024, 768}, without_masks), {1024, 768}}, 1, {}, EFI_SUCCESS,
                      {3}, 1024, 768, ""},
        ShortInfoCase{"resolution_only_match_short", "1024x768",
                      {{640, 480}, {800, 600}, cut({1024, 768}, full - 1)}, 1, {}, EFI_SUCCESS, {}, 800, 600,
                      "EFI stub: ERROR: Couldn't find requested mode\n"},
        ShortInfoCase{"auto_skips_short", "auto", {{640, 480}, {800, 600}, cut({1024, 768}, without_stride)}, 0, {},
                      EFI_SUCCESS, {1}, 800, 600, ""},
        ShortInfoCase{"auto_skips_empty", "auto", {{640, 480}, {800, 600}, cut({1024, 768}, 0)}, 0, {},
                      EFI_SUCCESS, {1}, 800, 600, ""},
        ShortInfoCase{"listing_leaves_short_out", "list", {{640, 480}, cut({1024, 768}, without_masks), {800, 600}},
                      0, {}, EFI_SUCCESS, {}, 640, 480,
                      "Available graphics modes are 0-2\n"
                      "  * = current mode\n"
                      "  - = unusable mode\n"
                      "Mode   0 * : Resolution 640x480-bgr\n"
                      "Mode   2   : Resolution 800x600-bgr\n"
                      "\n"
                      "Press any key to continue (or wait 10 seconds)\n"},
        // The mode switched to is described by its information as current.
        ShortInfoCase{"switched_to_short_current", "mode=2",
                      {{640, 480}, {800, 600}, cut({1024, 768}, full, without_stride)}, 1, {}, EFI_UNSUPPORTED, {2},
                      0, 0, ""},
        // Blocks longer than the structure are read as far as it goes.
        ShortInfoCase{"longer_blocks", "mode=2", {{640, 480}, {800, 600}, cut({1024, 768}, full + 8, full + 8)}, 1,
                      {}, EFI_SUCCESS, {2}, 1024, 768, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the listing -------------------------------------------------------------------

TEST_F(Graphics, ListingShowsEveryModeItCanQueryThenWaitsForAKey) {
  // Expected listing: the failing query of mode 5 drops its line entirely. Blt-only and the
  // unknown format 7 are marked '-' and shown as "blt" and "xxx". The 565 bit-mask mode shows its
  // depth, 16. The 0x0 bit-mask mode with no mask bits has an empty suffix and is not marked
  // unusable.
  FakeGraphicsOutput &gop = add({{640, 480, bgr},
                                 {800, 600, rgb},
                                 {1024, 768, blt},
                                 {800, 600, PixelBitMask, rgb565},
                                 {320, 200, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7)},
                                 {1280, 1024},
                                 {0, 0, PixelBitMask}},
                                0, true);
  gop.failing_queries = {5};
  // A queued key ends the wait at once: exactly one ReadKeyStroke and no stall.
  fw.push_key({0, u'x'});
  request("list");
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(fw.console(),
            "Available graphics modes are 0-6\n"
            "  * = current mode\n"
            "  - = unusable mode\n"
            "Mode   0 * : Resolution 640x480-bgr\n"
            "Mode   1   : Resolution 800x600-rgb\n"
            "Mode   2  -: Resolution 1024x768-blt\n"
            "Mode   3   : Resolution 800x600-16\n"
            "Mode   4  -: Resolution 320x200-xxx\n"
            "Mode   6   : Resolution 0x0-\n"
            "\n"
            "Press any key to continue (or wait 10 seconds)\n");
  EXPECT_TRUE(gop.set.empty()) << "listing never switches";
  EXPECT_EQ(fw.count(Service::ReadKeyStroke), 1u);
  EXPECT_TRUE(fw.stalls.empty());
  expect_only_the_record_left();
}

TEST_F(Graphics, ListingIsShownWhenQuiet) {
  add(FakeGraphicsOutput::ramfb_modes(), 1, true);
  // At log level 4 the listing still appears on the console.
  log_level = 4;
  request("list");
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_NE(fw.console().find("Mode   1 * : Resolution 800x600-bgr\n"), std::string::npos) << fw.console();
}

// With no key queued, the timer ends the wait: no ReadKeyStroke, no stall and no error line.
TEST_F(Graphics, ListingWaitsOutTheTimeoutSilently) {
  add(FakeGraphicsOutput::ramfb_modes(), 1, true);
  request("list");
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(fw.console().find("ERROR"), std::string::npos);
  EXPECT_EQ(fw.count(Service::ReadKeyStroke), 0u);
  EXPECT_TRUE(fw.stalls.empty());
}

struct KeyFailure {
  const char *name;
  std::optional<Service> service;  // none: no ConIn
};

class ListingKeyFailure : public Graphics, public testing::WithParamInterface<KeyFailure> {};

TEST_P(ListingKeyFailure, StallsTenSecondsInstead) {
  add(FakeGraphicsOutput::ramfb_modes(), 1, true);
  // Either one key-wait service fails or ConIn is removed. Each path must fall back to printing
  // the error and stalling.
  if (GetParam().service)
    fw.fail(*GetParam().service, EFI_DEVICE_ERROR);
  else
    fw.table()->ConIn = nullptr;
  fw.push_key({0, u'x'});
  request("list");
  EXPECT_EQ(configure(), EFI_SUCCESS);
  std::string console = fw.console();
  std::string tail = "Press any key to continue (or wait 10 seconds)\n"
                     "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
  // The min keeps substr in range if the console holds less than the expected tail.
  EXPECT_EQ(console.substr(console.size() - std::min(console.size(), tail.size())), tail);
  // Stall takes microseconds, so 10000000 is the ten seconds the message promises.
  EXPECT_EQ(fw.stalls, std::vector<uint64_t>{10000000});
  // When CreateEvent itself fails, its failed call is counted but made no event, so one fewer
  // CloseEvent is expected. With ConIn missing, both counts are expected to stay equal.
  EXPECT_EQ(fw.count(Service::CloseEvent), fw.count(Service::CreateEvent) - (GetParam().service == Service::CreateEvent));
  expect_only_the_record_left();
}

INSTANTIATE_TEST_SUITE_P(Failures, ListingKeyFailure,
                         testing::Values(KeyFailure{"no_con_in", std::nullopt},
                                         KeyFailure{"create_event", Service::CreateEvent},
                                         KeyFailure{"set_timer", Service::SetTimer},
                                         KeyFailure{"wait_for_event", Service::WaitForEvent},
                                         KeyFailure{"read_key_stroke", Service::ReadKeyStroke}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- waiting for a key ------------------------------------------------------------

class KeyWait : public Graphics {};

// Expected order: CreateEvent, SetTimer, WaitForEvent, ReadKeyStroke, CloseEvent. A time-out of
// 2500000 becomes 25000000 in the timer, ten times the argument.
TEST_F(KeyWait, KeyReadAndTimerClosed) {
  fw.push_key({0x17, u'q'});
  EFI_INPUT_KEY key{};
  EXPECT_EQ(await_key_press(2500000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  EXPECT_EQ(key.UnicodeChar, u'q');
  EXPECT_EQ(fw.services_called(), (std::vector<Service>{Service::CreateEvent, Service::SetTimer,
                                                        Service::WaitForEvent, Service::ReadKeyStroke,
                                                        Service::CloseEvent}));
  EXPECT_EQ(fw.calls()[0].detail, "type 0x80000000");
  EXPECT_EQ(fw.calls()[1].detail, "type 2, 25000000") << "relative, in 100 ns units";
}

// The product is 64 bits wide: the largest time-out does not wrap.
TEST_F(KeyWait, TimeoutInHundredNanosecondUnitsWithoutWrapping) {
  EFI_INPUT_KEY key{};
  // 0xFFFFFFFF * 10 = 42949672950 needs more than 32 bits. With no key queued the timer fires, so
  // EFI_TIMEOUT is returned, no key is read and the timer is still closed.
  EXPECT_EQ(await_key_press(0xFFFFFFFF, &key), EFI_TIMEOUT);
  EXPECT_EQ(fw.calls()[1].detail, "type 2, 42949672950");
  EXPECT_EQ(fw.count(Service::ReadKeyStroke), 0u);
  EXPECT_EQ(fw.services_called().back(), Service::CloseEvent);
}

struct WaitFailure {
  const char *name;
  Service service;
  bool closes;
};

class KeyWaitFailure : public Graphics, public testing::WithParamInterface<WaitFailure> {};

// The failing service's status is returned. The timer is closed only when CreateEvent succeeded
// and so made an event to close.
TEST_P(KeyWaitFailure, ReturnsTheStatusAndClosesTheTimer) {
  fw.push_key({0, u'x'});
  fw.fail(GetParam().service, EFI_DEVICE_ERROR);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(await_key_press(10, &key), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.count(Service::CloseEvent), GetParam().closes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Services, KeyWaitFailure,
                         testing::Values(WaitFailure{"create_event", Service::CreateEvent, false},
                                         WaitFailure{"set_timer", Service::SetTimer, true},
                                         WaitFailure{"wait_for_event", Service::WaitForEvent, true},
                                         WaitFailure{"read_key_stroke", Service::ReadKeyStroke, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Without ConIn, await_key_press returns EFI_UNSUPPORTED before making any firmware call.
TEST_F(KeyWait, NoConInIsUnsupportedWithoutACall) {
  fw.table()->ConIn = nullptr;
  EFI_INPUT_KEY key{};
  EXPECT_EQ(await_key_press(10, &key), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.calls().empty());
}

}  // namespace

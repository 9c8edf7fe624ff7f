// The framebuffer record: the bit-mask arithmetic, the record filled from a
// mode (read back byte by byte, as the kernel reads it), and its allocation
// and removal against the fake firmware's ledger.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/framebuffer.h"
#include "tests/support/fake_firmware.h"

namespace {

// --- masks -------------------------------------------------------------------

struct MaskCase {
  // The expected position is the index of the lowest set bit, and the expected size is the span
  // from the lowest to the highest set bit inclusive. For 0xF0F0 the lowest bit is 4 and the
  // highest is 15, so pos 4 and size 12; for 0x80000001 the span is 0 to 31, so size 32.
  uint32_t mask;
  uint8_t pos;
  uint8_t size;
};

class MaskToPosSize : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskToPosSize, LowestBitAndSpan) {
  const MaskCase &c = GetParam();
  // Both outputs start at 0xEE, so a case expecting 0 fails if mask_to_pos_size leaves an output
  // unwritten instead of storing zero.
  uint8_t pos = 0xEE, size = 0xEE;
  mask_to_pos_size(c.mask, &pos, &size);
  EXPECT_EQ(pos, c.pos);
  EXPECT_EQ(size, c.size);
}

// For a zero mask both outputs are expected to be 0. The name generator turns each mask into eight
// lowercase hex digits after an 'x', such as x0000f800, so failures name the mask.
INSTANTIATE_TEST_SUITE_P(Masks, MaskToPosSize,
                         testing::Values(MaskCase{0, 0, 0}, MaskCase{0xFFFFFFFF, 0, 32}, MaskCase{1, 0, 1},
                                         MaskCase{0x80000000, 31, 1}, MaskCase{0xF800, 11, 5},
                                         MaskCase{0x07E0, 5, 6}, MaskCase{0x001F, 0, 5},
                                         MaskCase{0xF0F0, 4, 12},           // a hole counts
                                         MaskCase{0x3FF00000, 20, 10},      // 10 bits
                                         MaskCase{0xC0000000, 30, 2},       // 2 bits at the top
                                         MaskCase{0x80000001, 0, 32},       // both ends
                                         MaskCase{0x7FFFFFFE, 1, 30}),
                         [](const auto &info) {
                           // 16 bytes hold the 'x', eight hex digits and the terminator.
                           char name[16];
                           std::snprintf(name, sizeof name, "x%08x", info.param.mask);
                           return std::string(name);
                         });

struct DepthCase {
  const char *name;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  uint8_t depth;
};

class PixelDepth : public testing::TestWithParam<DepthCase> {};

// Any format other than PixelBitMask gives 32 whatever the masks hold. PixelBitMask gives the span
// of the OR of all four masks. With 565 the OR is 0xFFFF, giving 16. With overlapping masks
// 0xFF00|0xFF00|0xFF it is 0xFFFF, also 16. The gap case 0xFF0000|0xFF spans 24. A reserved-only
// 0x80000000 gives 1.
TEST_P(PixelDepth, ThirtyTwoOrTheSpanOfTheMasks) {
  const DepthCase &c = GetParam();
  EXPECT_EQ(pixel_depth_of(c.format, c.masks), c.depth);
}

constexpr EFI_PIXEL_BITMASK rgb565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr auto bgr = PixelBlueGreenRedReserved8BitPerColor;

INSTANTIATE_TEST_SUITE_P(
    Formats, PixelDepth,
    testing::Values(DepthCase{"rgb_ignores_masks", PixelRedGreenBlueReserved8BitPerColor, rgb565, 32},
                    DepthCase{"bgr", bgr, {}, 32},
                    DepthCase{"blt_only", PixelBltOnly, rgb565, 32},
                    DepthCase{"unknown_format", static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7), {}, 32},
                    DepthCase{"bitmask_565", PixelBitMask, rgb565, 16},
                    DepthCase{"bitmask_no_bits", PixelBitMask, {}, 0},
                    DepthCase{"bitmask_10_10_10_2", PixelBitMask, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, 32},
                    DepthCase{"bitmask_overlap_counts_once", PixelBitMask, {0xFF00, 0xFF00, 0xFF, 0}, 16},
                    DepthCase{"bitmask_gap_counts", PixelBitMask, {0xFF0000, 0, 0xFF, 0}, 24},
                    DepthCase{"bitmask_reserved_only", PixelBitMask, {0, 0, 0, 0x80000000}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// --- filling the record ---------------------------------------------------------

// The record as the kernel sees it: little-endian fields at fixed offsets.
uint32_t field(const framebuffer_info &record, size_t offset, size_t width) {
  // Bytes are assembled little-endian whatever the host order, so these checks pin the record's
  // byte layout rather than its member names. Two bytes 0x00 0x04 at offset 0x12 read as 0x0400, a
  // width of 1024.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

struct Expected {
  uint16_t width, height, bits_per_pixel, line_length;
  uint32_t base_low, byte_size, base_high, capabilities;
  // size and position: red, green, blue, reserved
  uint8_t colours[8];
};

struct FillCase {
  const char *name;
  uint32_t width, height, stride;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  uint64_t base;
  Expected expected;
};

class FillRecord : public testing::TestWithParam<FillCase> {};

// Holds the mode information, the mode and the protocol in one object so that gop.Mode and
// mode.Info point at its own members. A copy would keep pointers into the source object, so each
// test uses it in place.
struct ModeOf {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
  ModeOf(uint32_t width, uint32_t height, uint32_t stride, EFI_GRAPHICS_PIXEL_FORMAT format,
         EFI_PIXEL_BITMASK masks, uint64_t base) {
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = format;
    info.PixelInformation = masks;
    info.PixelsPerScanLine = stride;
    mode.MaxMode = 1;
    mode.Info = &info;
    mode.SizeOfInfo = sizeof info;
    mode.FrameBufferBase = base;
    // The record's byte size is line length times height, not this value. For 1024x768 at 32 bits
    // that is 4096 * 768 = 3145728, whatever FrameBufferSize says.
    mode.FrameBufferSize = 0x12345;  // not used
    gop.Mode = &mode;
  }
};

TEST_P(FillRecord, FieldsAtTheirOffsets) {
  const FillCase &c = GetParam();
  ModeOf m(c.width, c.height, c.stride, c.format, c.masks, c.base);
  framebuffer_info record{};
  // The fill must succeed before any byte is read. A false return here stops the test rather than
  // checking an untouched record.
  ASSERT_TRUE(fill_framebuffer_record(&record, &m.gop));

  const Expected &e = c.expected;
  // Every filled record carries 0x70 as its type byte at 0x0f, and 1 in the 16-bit field at 0x32.
  EXPECT_EQ(field(record, 0x0f, 1), 0x70u);
  EXPECT_EQ(field(record, 0x12, 2), e.width);
  EXPECT_EQ(field(record, 0x14, 2), e.height);
  EXPECT_EQ(field(record, 0x16, 2), e.bits_per_pixel);
  EXPECT_EQ(field(record, 0x18, 4), e.base_low);
  EXPECT_EQ(field(record, 0x1c, 4), e.byte_size);
  EXPECT_EQ(field(record, 0x24, 2), e.line_length);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(field(record, 0x26 + i, 1), e.colours[i]) << "colour byte " << i;
  EXPECT_EQ(field(record, 0x32, 2), 1u);
  // Capabilities are 1 for a base below 4 GiB and 3 when base_high is non-zero, as the
  // base_above_4gib and base_at_4gib cases show.
  EXPECT_EQ(field(record, 0x36, 4), e.capabilities);
  EXPECT_EQ(field(record, 0x3a, 4), e.base_high);

  // Every other byte stays zero.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
  // These offsets lie between and around the checked fields; each is expected to remain zero after
  // the fill.
  for (size_t offset : {0x00, 0x01, 0x07, 0x0e, 0x10, 0x11, 0x20, 0x21, 0x22, 0x23, 0x2e, 0x2f, 0x30, 0x31,
                        0x34, 0x35, 0x3e, 0x3f})
    EXPECT_EQ(bytes[offset], 0) << "byte " << offset;
}

// Line length is stride times bits per pixel over 8, and byte size is line length times height.
// The padded 565 case gives 832 * 16 / 8 = 1664 and 1664 * 600 = 998400. The 64-bit base
// 0x1_2345_6000 splits into a low word of 0x23456000 and a high word of 1. For RGB the colour
// bytes read red 8 at 0, green 8 at 8, blue 8 at 16, reserved 8 at 24; BGR swaps red and blue to
// 16 and 0. The largest case has 16383 * 4 = 65532 line bytes, the most a 16-bit field holds at 4
// bytes per pixel.
INSTANTIATE_TEST_SUITE_P(
    Modes, FillRecord,
    testing::Values(
        FillCase{"rgb_1024x768", 1024, 768, 1024, PixelRedGreenBlueReserved8BitPerColor, {}, 0x10000000,
                 {1024, 768, 32, 4096, 0x10000000, 3145728, 0, 1, {8, 0, 8, 8, 8, 16, 8, 24}}},
        FillCase{"bgr_1024x768", 1024, 768, 1024, bgr, {}, 0x10000000,
                 {1024, 768, 32, 4096, 0x10000000, 3145728, 0, 1, {8, 16, 8, 8, 8, 0, 8, 24}}},
        // Any format but RGB and a bit mask is laid out as BGR.
        FillCase{"unknown_format_as_bgr", 640, 480, 640, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(9), {}, 0x1000,
                 {640, 480, 32, 2560, 0x1000, 1228800, 0, 1, {8, 16, 8, 8, 8, 0, 8, 24}}},
        // The scan line may be longer than the width.
        FillCase{"bitmask_565_padded_lines", 800, 600, 832, PixelBitMask, rgb565, 0x40000000,
                 {800, 600, 16, 1664, 0x40000000, 998400, 0, 1, {5, 11, 6, 5, 5, 0, 0, 0}}},
        // The record sums the mask sizes, overlaps included.
        FillCase{"bitmask_overlapping_masks", 100, 10, 100, PixelBitMask, {0x00FF00, 0x00FF00, 0x0000FF, 0}, 0,
                 {100, 10, 24, 300, 0, 3000, 0, 1, {8, 8, 8, 8, 8, 0, 0, 0}}},
        FillCase{"bitmask_10_10_10_2", 1920, 1080, 1920, PixelBitMask, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000},
                 0x80000000, {1920, 1080, 32, 7680, 0x80000000, 8294400, 0, 1, {10, 20, 10, 10, 10, 0, 2, 30}}},
        FillCase{"base_above_4gib", 800, 600, 800, bgr, {}, 0x1'2345'6000ull,
                 {800, 600, 32, 3200, 0x23456000, 1920000, 1, 3, {8, 16, 8, 8, 8, 0, 8, 24}}},
        FillCase{"base_at_4gib", 800, 600, 800, bgr, {}, 0x1'0000'0000ull,
                 {800, 600, 32, 3200, 0, 1920000, 1, 3, {8, 16, 8, 8, 8, 0, 8, 24}}},
        // The largest mode the 16-bit fields hold.
        FillCase{"largest_describable", 16383, 65535, 16383, bgr, {}, 0x1000,
                 {16383, 65535, 32, 65532, 0x1000, 65532u * 65535u, 0, 1, {8, 16, 8, 8, 8, 0, 8, 24}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A mode whose size the 16-bit fields would cut is not described.
struct TooLarge {
  const char *name;
  uint32_t width, height, stride;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
};

class FillTooLarge : public testing::TestWithParam<TooLarge> {};

// After a refused fill the whole record must still equal a value-initialised one, checked byte for
// byte with memcmp.
TEST_P(FillTooLarge, LeavesTheRecordAlone) {
  const TooLarge &c = GetParam();
  ModeOf m(c.width, c.height, c.stride, c.format, c.masks, 0x1000);
  framebuffer_info record{};
  EXPECT_FALSE(fill_framebuffer_record(&record, &m.gop));
  framebuffer_info zero{};
  EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
}

// Width 65536 and height 65536 overflow their 16-bit fields directly. In the third case 16384 * 4
// = 65536 line bytes overflow line_length even though the width itself fits.
INSTANTIATE_TEST_SUITE_P(Modes, FillTooLarge,
                         testing::Values(TooLarge{"width", 65536, 100, 65536, PixelBitMask, {0xFF, 0, 0, 0}},
                                         TooLarge{"height", 100, 65536, 100, bgr, {}},
                                         TooLarge{"scan_line_bytes", 16384, 100, 16384, bgr, {}},
                                         // 2^27 pixels x 128 bits would wrap to 0 in 32 bits.
                                         TooLarge{"scan_line_bytes_wrapping", 100, 100, 1u << 27, PixelBitMask,
                                                  {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- allocation and removal -------------------------------------------------------

class Record : public testing::Test {
 protected:
  // Returns the configuration table the fake firmware holds under the framebuffer GUID, or null
  // when none is installed.
  void *table() { return fw.config_table(TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID); }
  // gtest builds a fresh fixture per test, so each test starts with an empty ledger, call list and
  // console.
  FakeFirmware fw;
};

// The record is a 64-byte pool of type EfiACPIReclaimMemory, installed as the configuration table
// itself. It must read as zeros and must print nothing.
TEST_F(Record, AllocatedZeroedAndInstalled) {
  framebuffer_info *record = alloc_framebuffer_record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(table(), record);
  auto pool = fw.pools().at(record);
  EXPECT_EQ(pool.first, EfiACPIReclaimMemory);
  EXPECT_EQ(pool.second, 64u);
  framebuffer_info zero{};
  EXPECT_EQ(std::memcmp(record, &zero, sizeof zero), 0) << "pool memory comes dirty";
  EXPECT_EQ(fw.console(), "");
}

// Each pass fails one service and expects a null result. The ledger must equal its snapshot, so a
// pool allocated before a failed install is freed again, and no table may be left installed.
TEST_F(Record, FailuresLeaveNothingBehind) {
  for (Service service : {Service::AllocatePool, Service::InstallConfigurationTable}) {
    SCOPED_TRACE(service_name(service));
    auto before = fw.ledger();
    fw.fail(service, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc_framebuffer_record(), nullptr);
    EXPECT_EQ(fw.ledger(), before);
    EXPECT_EQ(table(), nullptr);
  }
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
  EXPECT_EQ(fw.console(), "");
}

// Freeing first removes the table with an InstallConfigurationTable call and then frees the pool,
// in that order. The firmware's table is therefore gone before its memory is released.
TEST_F(Record, FreedAfterTheTableIsRemovedAndOnlyOnce) {
  auto before = fw.ledger();
  framebuffer_info *record = alloc_framebuffer_record();
  ASSERT_NE(record, nullptr);
  size_t calls = fw.calls().size();
  free_framebuffer_record(record);
  // free_framebuffer_record clears the caller's variable through its parameter. That is why the
  // second call below sees null and makes no firmware call.
  EXPECT_EQ(record, nullptr) << "the holder's pointer is cleared";
  EXPECT_EQ(fw.ledger(), before);
  ASSERT_EQ(fw.calls().size(), calls + 2);
  EXPECT_EQ(fw.calls()[calls].service, Service::InstallConfigurationTable);
  EXPECT_EQ(fw.calls()[calls + 1].service, Service::FreePool);

  // Again on the same (now cleared) pointer: nothing happens.
  free_framebuffer_record(record);
  EXPECT_EQ(fw.calls().size(), calls + 2);
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

// A table that is gone already (the removal answers EFI_NOT_FOUND) does not
// keep the memory.
TEST_F(Record, FreedAlsoWhenTheTableIsGone) {
  auto before = fw.ledger();
  framebuffer_info *record = alloc_framebuffer_record();
  ASSERT_NE(record, nullptr);
  // Removes the table behind the record's back. The removal inside free_framebuffer_record
  // therefore answers EFI_NOT_FOUND, and the pool must still be freed afterwards.
  fw.table()->BootServices->InstallConfigurationTable(&TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID, nullptr);
  free_framebuffer_record(record);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(fw.calls().back().service, Service::FreePool);
  EXPECT_EQ(fw.calls()[fw.calls().size() - 2].status, EFI_NOT_FOUND);
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

}  // namespace

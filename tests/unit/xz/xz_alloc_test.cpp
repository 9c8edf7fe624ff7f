// The decoder's memory: three small blocks through the hooks, none left
// behind on failure or at the end; and the CRC-32 table.
#include "xz_support.h"
#include "xz/xz_private.h"

#include <gtest/gtest.h>

#include <numeric>

namespace xz_test {
namespace {

TEST(XzMemory, InitTakesThreeSmallBlocksAndEndReturnsThem) {
  auto &log = allocations();
  log = alloc_log{};
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(log.live, 3);
  ASSERT_EQ(log.sizes, (std::vector<int32_t>{xz_dec_state_size, xz_dec_bcj_size, xz_dec_lzma2_size}));
  for (int32_t size : log.sizes)
    EXPECT_EQ(size % 8, 0);
  // Must fit easily in the decompressor's 64 KiB arena.
  EXPECT_LT(std::accumulate(log.sizes.begin(), log.sizes.end(), 0), 32 * 1024);
  xz_dec_end(s);
  EXPECT_EQ(log.live, 0);
}

TEST(XzMemory, FailedAllocationReturnsNullAndFreesEarlierBlocks) {
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    auto &log = allocations();
    log = alloc_log{};
    log.fail_at = failing;
    EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr);
    EXPECT_EQ(log.live, 0);
    EXPECT_EQ(log.sizes.size(), size_t(failing + 1));
  }
  allocations() = alloc_log{};
}

TEST(XzMemory, DictionaryLimitIsIgnoredAndOtherModesAreRefused) {
  allocations() = alloc_log{};
  xz_dec *s = xz_dec_init(XZ_SINGLE, 0xFFFFFFFFu);
  ASSERT_NE(s, nullptr);
  xz_dec_end(s);
  EXPECT_EQ(xz_dec_init(xz_mode(1), 1u << 20), nullptr);
  EXPECT_EQ(allocations().live, 0);
  xz_dec_end(nullptr);
}

TEST(XzMemory, RunWithoutDecoderIsMemError) {
  uint8_t in[1] = {0};
  uint8_t out[1];
  xz_buf b{in, 0, 1, out, 0, 1};
  EXPECT_EQ(xz_dec_run(nullptr, &b), XZ_MEM_ERROR);
}

TEST(XzCrc32, TableAndCheckValues) {
  xz_crc32_init();
  EXPECT_EQ(crc32_table[0], 0u);
  EXPECT_EQ(crc32_table[1], 0x77073096u);
  EXPECT_EQ(crc32_table[128], 0xEDB88320u);
  EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(xz_crc32(check, sizeof check, 0), 0xCBF43926u);
  // Continuing over a split gives the same value, whatever the alignment.
  for (uint32_t split = 0; split <= sizeof check; ++split)
    EXPECT_EQ(xz_crc32(check + split, sizeof check - split, xz_crc32(check, split, 0)), 0xCBF43926u);
  EXPECT_EQ(xz_crc32(check, 0, 0), 0u);
}

// The four-bytes-per-step CRC that checks block data agrees with the
// table-driven one for every length and start alignment, and continues.
TEST(XzCrc32, SlicedMatchesBytewise) {
  xz_crc32_init();
  xz::crc32_slices slices;
  xz::crc32_slices_init(&slices);
  const bytes data = random_bytes(300, 99);
  for (uint32_t start = 0; start < 4; ++start) {
    for (uint32_t len = 0; len + start <= data.size(); len += (len < 20 ? 1 : 37)) {
      const uint8_t *p = data.data() + start;
      ASSERT_EQ(xz::crc32_sliced(&slices, p, len, 0), xz_crc32(p, len, 0)) << start << "+" << len;
      ASSERT_EQ(xz::crc32_sliced(&slices, p, len, 0x12345678u), xz_crc32(p, len, 0x12345678u));
    }
  }
}

}  // namespace
}  // namespace xz_test

// The decoder's memory: three small blocks through the hooks, none left
// behind on failure or at the end; the CRC-32 table and the word-wise
// helpers of the decoder's output pass: sliced CRC-32 in two halves, the
// joining shift, the fused branch filter, and the word copy.
#include "xz_support.h"
#include "xz/xz_private.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The register of A followed by B is the register of A moved past B's
// length, XOR B's register started from 0.
TEST(XzCrc32, ShiftJoinsTwoParts) {
  xz_crc32_init();
  const bytes data = random_bytes(100003, 7);
  for (uint32_t split : {0u, 1u, 3u, 4u, 1000u, 65536u, 99999u, 100003u}) {
    SCOPED_TRACE(split);
    const uint32_t a = ~xz_crc32(data.data(), split, 0);
    const uint32_t b = ~xz_crc32(data.data() + split, uint32_t(data.size()) - split, 0xFFFFFFFFu);
    EXPECT_EQ(~(xz::crc32_shift(a, uint32_t(data.size()) - split) ^ b), xz_crc32(data.data(), uint32_t(data.size()), 0));
  }
  EXPECT_EQ(xz::crc32_shift(0x12345678u, 0), 0x12345678u);
}

// Buffers long enough for the two halves, at every start alignment and with
// lengths that leave bytes over.
TEST(XzCrc32, SlicedInHalvesMatchesBytewise) {
  xz_crc32_init();
  xz::crc32_slices slices;
  xz::crc32_slices_init(&slices);
  const bytes data = random_bytes(4 * xz::crc32_halves_min + 64, 13);
  for (uint32_t start = 0; start < 4; ++start) {
    for (uint32_t len : {4 * xz::crc32_halves_min - 1, 4 * xz::crc32_halves_min, 4 * xz::crc32_halves_min + 7,
                         4 * xz::crc32_halves_min + 53}) {
      const uint8_t *p = data.data() + start;
      ASSERT_EQ(xz::crc32_sliced(&slices, p, len, 0), xz_crc32(p, len, 0)) << start << "+" << len;
      ASSERT_EQ(xz::crc32_sliced(&slices, p, len, 0xCAFEF00Du), xz_crc32(p, len, 0xCAFEF00Du));
    }
  }
}

// The fused pass gives the filter's bytes and their CRC-32, in one half and
// two, on data full of BL instructions (every other word) and with bytes
// left after the last whole word.
TEST(XzBcj, FusedPassMatchesFilterThenCrc) {
  xz_crc32_init();
  xz::crc32_slices slices;
  xz::crc32_slices_init(&slices);
  bytes data = random_bytes(4 * xz::crc32_halves_min + 40, 17);
  for (size_t i = 3; i < data.size(); i += 8)
    data[i] = 0xEB;
  for (uint32_t len : {0u, 3u, 4u, 101u, 4096u, 4 * xz::crc32_halves_min - 4, 4 * xz::crc32_halves_min + 6,
                       uint32_t(data.size())}) {
    SCOPED_TRACE(len);
    bytes expected(data.begin(), data.begin() + len);
    xz::bcj_arm_decode(expected.data(), len);
    // Word-aligned, as the decoder calls it.
    std::vector<uint32_t> words(len / 4 + 1);
    auto *fused = reinterpret_cast<uint8_t *>(words.data());
    std::copy(data.begin(), data.begin() + len, fused);
    EXPECT_EQ(xz::bcj_arm_decode_crc32(&slices, fused, len, 0), xz_crc32(expected.data(), len, 0));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fused));
  }
}

// The word copy gives what a byte loop gives, for every alignment of source
// and destination, for lengths around its word steps, and for forward
// copies that repeat their own output (destination 8 or more bytes ahead).
TEST(XzCopy, ForwardCopyMatchesByteLoop) {
  const bytes pattern = random_bytes(512, 21);
  for (uint32_t src_off = 0; src_off < 4; ++src_off) {
    for (uint32_t dst_off = 0; dst_off < 4; ++dst_off) {
      for (uint32_t len = 0; len <= 64; len += (len < 24 ? 1 : 13)) {
        std::vector<uint32_t> a(64), b(64);
        auto *pa = reinterpret_cast<uint8_t *>(a.data());
        auto *pb = reinterpret_cast<uint8_t *>(b.data());
        std::copy(pattern.begin(), pattern.begin() + 256, pa);
        std::copy(pattern.begin(), pattern.begin() + 256, pb);
        xz::copy_forward(pa + 128 + dst_off, pa + src_off, len);
        for (uint32_t i = 0; i < len; ++i)
          pb[128 + dst_off + i] = pb[src_off + i];
        ASSERT_TRUE(a == b) << src_off << " " << dst_off << " " << len;
      }
    }
  }
  for (uint32_t dist = 8; dist < 16; ++dist) {
    for (uint32_t len : {8u, 9u, 15u, 16u, 40u, 201u}) {
      bytes a = pattern, b = pattern;
      xz::copy_forward(a.data() + 100, a.data() + 100 - dist, len);
      for (uint32_t i = 0; i < len; ++i)
        b[100 + i] = b[100 - dist + i];
      ASSERT_TRUE(a == b) << dist << " " << len;
    }
  }
}

}  // namespace
}  // namespace xz_test

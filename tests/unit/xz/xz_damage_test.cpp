// Damaged and truncated streams end with an error: never a crash, a hang,
// an access outside the buffers (built with the address and undefined-
// behaviour sanitizers, input and output at the very end of exact-size heap
// blocks), or a success.
#include "xz_encode.h"

#include <gtest/gtest.h>

namespace xz_test {
namespace {

bool is_error(xz_ret r) {
  return r == XZ_FORMAT_ERROR || r == XZ_OPTIONS_ERROR || r == XZ_DATA_ERROR || r == XZ_BUF_ERROR;
}

struct damage_case {
  const char *name;
  size_t size;
  bool bcj;
  lzma_check check;
  uint32_t threads;  // > 0: several blocks
};

const damage_case small_cases[] = {
    {"crc32_bcj", 6000, true, LZMA_CHECK_CRC32, 0},
    {"crc32_blocks", 6000, false, LZMA_CHECK_CRC32, 2},
};

bytes sample(size_t size) {
  // Code, text and noise, so the stream has LZMA and stored chunks.
  bytes data = arm_code_bytes(size / 2);
  const bytes text = text_bytes(size / 4, 17);
  const bytes noise = random_bytes(size - data.size() - text.size(), 23);
  data.insert(data.end(), text.begin(), text.end());
  data.insert(data.end(), noise.begin(), noise.end());
  return data;
}

bytes compress(const bytes &data, const damage_case &c) {
  encode_options o;
  o.preset = 6;
  o.bcj_arm = c.bcj;
  o.check = c.check;
  o.threads = c.threads;
  o.block_size = data.size() / 3 + 1;
  return encode(data, o);
}

class SmallStream : public ::testing::TestWithParam<damage_case> {};

TEST_P(SmallStream, EveryFlippedByteIsAnError) {
  const auto &c = GetParam();
  const bytes data = sample(c.size);
  const bytes xz = compress(data, c);
  ASSERT_EQ(decode(xz, data.size()).ret, XZ_STREAM_END);
  for (size_t i = 0; i < xz.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      bytes bad = xz;
      bad[i] ^= mask;
      const decode_result r = decode(bad, data.size());
      ASSERT_TRUE(is_error(r.ret)) << "byte " << i << " ^ " << int(mask) << " gave " << r.ret;
      ASSERT_EQ(r.in_pos, 0u);
      ASSERT_EQ(r.out_pos, 0u);
    }
  }
}

TEST_P(SmallStream, EveryTruncationIsAnError) {
  const auto &c = GetParam();
  const bytes data = sample(c.size);
  const bytes xz = compress(data, c);
  for (size_t len = 0; len < xz.size(); ++len) {
    const bytes cut(xz.begin(), xz.begin() + len);
    const decode_result r = decode(cut, data.size());
    ASSERT_TRUE(is_error(r.ret)) << "length " << len << " gave " << r.ret;
    // The stream header is whole and right past 6 bytes: a short stream
    // is then corrupt data, not another format.
    if (len >= 6) {
      ASSERT_TRUE(r.ret == XZ_DATA_ERROR || r.ret == XZ_BUF_ERROR) << "length " << len;
    }
  }
}

TEST_P(SmallStream, SmallerOutputBuffersAreBufErrors) {
  const auto &c = GetParam();
  const bytes data = sample(c.size);
  const bytes xz = compress(data, c);
  for (size_t out = 0; out < data.size(); out += 97) {
    ASSERT_EQ(decode(xz, out).ret, XZ_BUF_ERROR) << out;
  }
  ASSERT_EQ(decode(xz, data.size() - 1).ret, XZ_BUF_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Xz, SmallStream, ::testing::ValuesIn(small_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(XzDamage, RandomPositionsOfLargeStream) {
  const damage_case c{"large", 1u << 20, true, LZMA_CHECK_CRC32, 0};
  const bytes data = sample(c.size);
  const bytes xz = compress(data, c);
  uint32_t seed = 0x9E3779B9u;
  for (int n = 0; n < 150; ++n) {
    seed = seed * 1664525u + 1013904223u;
    const size_t pos = seed % xz.size();
    bytes bad = xz;
    bad[pos] ^= uint8_t(1u << ((seed >> 24) & 7));
    const decode_result r = decode(bad, data.size());
    ASSERT_TRUE(is_error(r.ret)) << "byte " << pos << " gave " << r.ret;
    // And cut at the same place.
    const bytes cut(xz.begin(), xz.begin() + pos);
    ASSERT_TRUE(is_error(decode(cut, data.size()).ret)) << "length " << pos;
  }
}

// The check none leaves the data unprotected: damage may decode to other
// bytes, but still never outside the buffers.
TEST(XzDamage, CheckNoneNeverOverruns) {
  const damage_case c{"none", 5000, true, LZMA_CHECK_NONE, 0};
  const bytes data = sample(c.size);
  const bytes xz = compress(data, c);
  for (size_t i = 0; i < xz.size(); ++i) {
    bytes bad = xz;
    bad[i] ^= 0x10;
    const decode_result r = decode(bad, data.size());
    if (r.ret == XZ_STREAM_END) {
      ASSERT_LE(r.out_pos, data.size());
    } else {
      ASSERT_TRUE(is_error(r.ret));
    }
  }
}

}  // namespace
}  // namespace xz_test

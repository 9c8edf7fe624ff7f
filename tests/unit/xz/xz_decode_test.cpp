// Streams made by liblzma's encoder decode byte for byte, across the settings
// the image uses and the LZMA2 features an encoder may produce.
#include "xz_encode.h"

#include <gtest/gtest.h>

namespace xz_test {
namespace {

// The kinds of payload make_content builds; mixed interleaves the other four.
enum class content { random, text, arm_code, mixed, zeros };

// One round-trip case. Its name becomes the test-name suffix through the lambda in
// INSTANTIATE_TEST_SUITE_P, so each name must be unique and usable as an identifier.
struct round_trip_case {
  const char *name;
  content kind;
  size_t size;
  encode_options opt;
};

// Gives size bytes of the chosen kind when the helpers supply enough material;
// DecodesByteIdentically asserts the length.
bytes make_content(content kind, size_t size) {
  switch (kind) {
  case content::random:
    return random_bytes(size, 0x1234567u);
  case content::text:
    return text_bytes(size, 42);
  case content::arm_code:
    return arm_code_bytes(size);
  case content::zeros:
    return bytes(size, 0);
  case content::mixed: {
    // Stretches of code, text, noise and runs, so the encoder mixes
    // compressed and stored chunks and every kind of match.
    bytes out;
    const bytes code = arm_code_bytes(size);
    uint32_t i = 0;
    while (out.size() < size) {
      // Piece lengths run from 40000 to 129999. For example, i = 0 gives 40000, i = 1 gives 47919
      // and i = 2 gives 55838. The pieces cycle through code, text, noise and a run of byte i.
      const size_t piece = 40000 + (i * 7919) % 90000;
      bytes part;
      switch (i % 4) {
      // The start is out.size() modulo (code.size() - piece), so the slice ends inside code. For
      // size 1 MiB at i = 4, the piece is 71676 bytes, 207514 bytes are already out, and the slice
      // starts at 207514.
      case 0: part = bytes(code.begin() + (out.size() % (code.size() - piece)),
                           code.begin() + (out.size() % (code.size() - piece)) + piece); break;
      case 1: part = text_bytes(piece, i); break;
      case 2: part = random_bytes(piece, i + 1); break;
      default: part = bytes(piece, uint8_t(i)); break;
      }
      out.insert(out.end(), part.begin(), part.end());
      ++i;
    }
    // The last piece overshoots; trimming leaves exactly size bytes.
    out.resize(size);
    return out;
  }
  }
  // Reached only for a content value outside the enumerators.
  return {};
}

// A dict of 0 and -1 for lc, lp or pb leave the preset's values, because encode overrides only
// fields set away from those defaults.
encode_options opts(uint32_t preset, lzma_check check, bool bcj, uint32_t dict = 0, int lc = -1,
                    int lp = -1, int pb = -1) {
  encode_options o;
  o.preset = preset;
  o.check = check;
  o.bcj_arm = bcj;
  o.dict_size = dict;
  o.lc = lc;
  o.lp = lp;
  o.pb = pb;
  return o;
}

// threads > 0 makes encode use liblzma's multithreaded encoder, which cuts the input into blocks
// of block_size. Odd sizes such as 65537 and 700001 keep block edges off power-of-two boundaries.
encode_options multi_block(uint64_t block_size, bool bcj) {
  encode_options o = opts(1, LZMA_CHECK_CRC32, bcj);
  o.threads = 4;
  o.block_size = block_size;
  return o;
}

// In every case lc + lp stays at or below 4, the limit LZMA2 allows. Sizes 0 and 1 give an empty
// stream and a one-byte stream.
const round_trip_case round_trip_cases[] = {
    {"image_settings_arm_code", content::arm_code, 3u << 20, image_settings()},
    {"image_settings_text", content::text, 1u << 20, image_settings()},
    {"image_settings_empty", content::text, 0, image_settings()},
    {"image_settings_one_byte", content::text, 1, image_settings()},
    {"lzma2_alone_crc32", content::mixed, 2u << 20, opts(6, LZMA_CHECK_CRC32, false)},
    {"check_none", content::text, 300000, opts(6, LZMA_CHECK_NONE, false)},
    {"check_none_bcj", content::arm_code, 300000, opts(6, LZMA_CHECK_NONE, true)},
    {"empty_lzma2_alone", content::random, 0, opts(6, LZMA_CHECK_NONE, false)},
    {"random_stored_chunks", content::random, 1u << 20, opts(6, LZMA_CHECK_CRC32, false)},
    {"random_small", content::random, 77, opts(0, LZMA_CHECK_CRC32, false)},
    {"zeros_long_matches", content::zeros, 5u << 20, opts(6, LZMA_CHECK_CRC32, false)},
    {"small_dictionary", content::mixed, 1u << 20, opts(6, LZMA_CHECK_CRC32, true, 4096)},
    {"dictionary_64k", content::text, 1u << 20, opts(1, LZMA_CHECK_CRC32, false, 65536)},
    {"large_dictionary", content::mixed, 3u << 20, opts(6, LZMA_CHECK_CRC32, true, 64u << 20)},
    {"lc0_lp0_pb0", content::mixed, 600000, opts(6, LZMA_CHECK_CRC32, false, 0, 0, 0, 0)},
    {"lc4_lp0_pb4", content::mixed, 600000, opts(6, LZMA_CHECK_CRC32, false, 0, 4, 0, 4)},
    {"lc0_lp4_pb2", content::arm_code, 600000, opts(6, LZMA_CHECK_CRC32, true, 0, 0, 4, 2)},
    {"lc1_lp3_pb1", content::text, 600000, opts(6, LZMA_CHECK_CRC32, false, 0, 1, 3, 1)},
    {"lc2_lp2_pb3", content::mixed, 600000, opts(3, LZMA_CHECK_CRC32, false, 0, 2, 2, 3)},
    {"fast_preset", content::mixed, 2u << 20, opts(0, LZMA_CHECK_CRC32, true)},
    {"text_odd_size", content::text, 123457, opts(9, LZMA_CHECK_CRC32, false)},
    {"multi_block_bcj", content::mixed, 3u << 20, multi_block(700001, true)},
    {"multi_block_lzma2", content::mixed, 2u << 20, multi_block(65537, false)},
};

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, DecodesByteIdentically) {
  const auto &c = GetParam();
  const bytes data = make_content(c.kind, c.size);
  ASSERT_EQ(data.size(), c.size) << "not enough input material";
  const bytes xz = encode(data, c.opt);

  // The output buffer is exactly the data size, with no spare byte.
  const decode_result r = decode(xz, data.size());
  ASSERT_EQ(r.ret, XZ_STREAM_END);
  // The whole input is consumed, the index and footer included.
  EXPECT_EQ(r.in_pos, xz.size());
  EXPECT_EQ(r.out_pos, data.size());
  EXPECT_TRUE(r.out == data);
}

INSTANTIATE_TEST_SUITE_P(Xz, RoundTrip, ::testing::ValuesIn(round_trip_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// One payload the size of a real kernel, in several blocks, with the ARM
// filter: also proves that positions past 16 MiB work.
TEST(XzLarge, TwentyFourMiBMixedPayload) {
  // 24 MiB runs past the 16 MiB mark.
  const size_t size = 24u << 20;
  const bytes data = make_content(content::mixed, size);
  // 8 MiB blocks split the payload into three blocks.
  encode_options o = multi_block(8u << 20, true);
  o.threads = 8;
  o.preset = 0;
  const bytes xz = encode(data, o);

  const decode_result r = decode(xz, size);
  ASSERT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_EQ(r.in_pos, xz.size());
  EXPECT_EQ(r.out_pos, size);
  EXPECT_TRUE(r.out == data);
}

// The image passes the stream followed by its 4-byte size word: the decoder
// stops at the footer and leaves the word alone.
TEST(XzBounds, StopsAtFooterBeforeSizeWord) {
  const bytes data = text_bytes(100000, 7);
  bytes xz = encode(data, image_settings());
  const size_t stream_size = xz.size();
  // Four bytes in the place of the size word. Their values do not matter; the test checks only
  // that the decoder leaves them unread.
  for (uint8_t b : {0xC8, 0xA7, 0x89, 0x01})
    xz.push_back(b);

  const decode_result r = decode(xz, data.size());
  ASSERT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_EQ(r.in_pos, stream_size);
  EXPECT_EQ(r.out_pos, data.size());
  EXPECT_TRUE(r.out == data);
}

TEST(XzBounds, StreamPaddingAndSecondStreamAreNotRead) {
  const bytes data = text_bytes(5000, 8);
  const bytes first = encode(data, image_settings());
  bytes xz = first;
  // Eight zero bytes, a multiple of four, as padding between streams must be.
  xz.insert(xz.end(), 8, 0);  // stream padding
  const bytes second = encode(text_bytes(300, 9), image_settings());
  xz.insert(xz.end(), second.begin(), second.end());

  // The output has room for both streams, so stopping after the first is not caused by a full
  // buffer.
  const decode_result r = decode(xz, data.size() + 300);
  ASSERT_EQ(r.ret, XZ_STREAM_END);
  EXPECT_EQ(r.in_pos, first.size());
  EXPECT_EQ(r.out_pos, data.size());
}

struct out_size_case {
  const char *name;
  long delta;  // output buffer size relative to the data size
  xz_ret expected;
};

// half leaves 50000 bytes of room for the 100000-byte payload.
const out_size_case out_size_cases[] = {
    {"exact", 0, XZ_STREAM_END},
    {"one_spare", 1, XZ_STREAM_END},
    {"one_short", -1, XZ_BUF_ERROR},
    {"half", -50000, XZ_BUF_ERROR},
};

class OutputSize : public ::testing::TestWithParam<out_size_case> {};

TEST_P(OutputSize, BufferTooSmallIsBufError) {
  const auto &c = GetParam();
  for (bool stored : {false, true}) {
    // Random data is stored uncompressed; text goes through LZMA chunks.
    const bytes data = stored ? random_bytes(100000, 3) : text_bytes(100000, 3);
    const bytes xz = encode(data, image_settings());
    // Computed in long so that negative deltas work: 100000 + (-1) gives 99999.
    const decode_result r = decode(xz, size_t(long(data.size()) + c.delta));
    EXPECT_EQ(r.ret, c.expected) << (stored ? "stored" : "compressed");
    // On failure both positions stay at 0, with no partial progress reported.
    if (c.expected != XZ_STREAM_END) {
      EXPECT_EQ(r.in_pos, 0u);
      EXPECT_EQ(r.out_pos, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Xz, OutputSize, ::testing::ValuesIn(out_size_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Thirteen bytes of 0x55 come before the stream, and output starts at offset 7, so neither
// position starts at 0.
TEST(XzBounds, DecodesAtNonzeroPositions) {
  const bytes data = text_bytes(20000, 11);
  const bytes stream = encode(data, image_settings());
  bytes in(13, 0x55);
  in.insert(in.end(), stream.begin(), stream.end());
  bytes out(data.size() + 7, 0);

  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  // The fields in order are input, in_pos, in_size, output, out_pos and out_size.
  xz_buf b{in.data(), 13, uint32_t(in.size()), out.data(), 7, uint32_t(out.size())};
  EXPECT_EQ(xz_dec_run(s, &b), XZ_STREAM_END);
  // Both positions end exactly at the end of their buffers: 7 + data.size() equals out.size().
  EXPECT_EQ(b.in_pos, in.size());
  EXPECT_EQ(b.out_pos, out.size());
  EXPECT_TRUE(bytes(out.begin() + 7, out.end()) == data);

  // The same decoder runs a second stream.
  bytes out2(data.size());
  // The decoder from the first run is used again with no new init, so it must be ready for another
  // stream after XZ_STREAM_END.
  xz_buf b2{stream.data(), 0, uint32_t(stream.size()), out2.data(), 0, uint32_t(out2.size())};
  EXPECT_EQ(xz_dec_run(s, &b2), XZ_STREAM_END);
  EXPECT_TRUE(out2 == data);
  xz_dec_end(s);
}

}  // namespace
}  // namespace xz_test

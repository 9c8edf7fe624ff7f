// Valid .xz streams with settings this decoder does not take end with
// XZ_OPTIONS_ERROR; input that is not .xz at all with XZ_FORMAT_ERROR; the
// block header's dictionary size bounds the match distances.
#include "xz_encode.h"

#include <gtest/gtest.h>

namespace xz_test {
namespace {

constexpr size_t block_header_start = 12;

bytes encode_with(std::vector<lzma_filter> chain, lzma_check check) {
  const bytes data = text_bytes(20000, 5);
  lzma_options_lzma lz;
  lzma_lzma_preset(&lz, 6);
  chain.push_back({LZMA_FILTER_LZMA2, &lz});
  chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
  bytes out(data.size() + 4096);
  size_t out_pos = 0;
  if (lzma_stream_buffer_encode(chain.data(), check, nullptr, data.data(), data.size(), out.data(),
                                &out_pos, out.size()) != LZMA_OK)
    std::abort();
  out.resize(out_pos);
  return out;
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

// Applies `edit` to the first block header and makes its CRC-32 match again.
template <class Edit>
bytes patch_block_header(bytes xz, Edit edit) {
  uint8_t *h = xz.data() + block_header_start;
  const uint32_t size = (uint32_t(h[0]) + 1) * 4;
  edit(h);
  put_le32(h + size - 4, xz_crc32(h, size - 4, 0));
  return xz;
}

// Offsets within a block header (sizes as liblzma writes them: present).
size_t after_sizes(const uint8_t *h) {
  size_t pos = 2;
  for (uint8_t flag : {0x40, 0x80}) {
    if (h[1] & flag) {
      while (h[pos] & 0x80)
        ++pos;
      ++pos;
    }
  }
  return pos;
}
// The LZMA2 dictionary property of a header with LZMA2 alone.
size_t lzma2_prop(const uint8_t *h) { return after_sizes(h) + 2; }

// Changes the stream flags' second byte in the header (with its CRC-32).
bytes patch_stream_flags(bytes xz, uint8_t flags) {
  xz[7] = flags;
  put_le32(xz.data() + 8, xz_crc32(xz.data() + 6, 2, 0));
  return xz;
}

bytes plain() { return encode_with({}, LZMA_CHECK_CRC32); }
bytes with_bcj() {
  return encode_with({{LZMA_FILTER_ARM, nullptr}}, LZMA_CHECK_CRC32);
}

struct reject_case {
  const char *name;
  bytes (*make)();
  xz_ret expected;
};

lzma_options_bcj bcj_start_offset{16};
lzma_options_delta delta_options{LZMA_DELTA_TYPE_BYTE, 4, 0, 0, 0, 0, nullptr, nullptr};

const reject_case reject_cases[] = {
    {"check_crc64", [] { return encode_with({}, LZMA_CHECK_CRC64); }, XZ_OPTIONS_ERROR},
    {"check_sha256", [] { return encode_with({}, LZMA_CHECK_SHA256); }, XZ_OPTIONS_ERROR},
    {"check_reserved_type", [] { return patch_stream_flags(plain(), 0x03); }, XZ_OPTIONS_ERROR},
    {"stream_flags_reserved_bit", [] { return patch_stream_flags(plain(), 0x11); }, XZ_OPTIONS_ERROR},
    {"filter_x86", [] { return encode_with({{LZMA_FILTER_X86, nullptr}}, LZMA_CHECK_CRC32); }, XZ_OPTIONS_ERROR},
    {"filter_arm64", [] { return encode_with({{LZMA_FILTER_ARM64, nullptr}}, LZMA_CHECK_CRC32); }, XZ_OPTIONS_ERROR},
    {"filter_armthumb", [] { return encode_with({{LZMA_FILTER_ARMTHUMB, nullptr}}, LZMA_CHECK_CRC32); }, XZ_OPTIONS_ERROR},
    {"filter_delta", [] { return encode_with({{LZMA_FILTER_DELTA, &delta_options}}, LZMA_CHECK_CRC32); }, XZ_OPTIONS_ERROR},
    {"bcj_arm_start_offset", [] { return encode_with({{LZMA_FILTER_ARM, &bcj_start_offset}}, LZMA_CHECK_CRC32); }, XZ_OPTIONS_ERROR},
    {"three_filters",
     [] { return encode_with({{LZMA_FILTER_DELTA, &delta_options}, {LZMA_FILTER_ARM, nullptr}}, LZMA_CHECK_CRC32); },
     XZ_OPTIONS_ERROR},
    {"block_flags_reserved_bit",
     [] { return patch_block_header(plain(), [](uint8_t *h) { h[1] |= 0x04; }); }, XZ_OPTIONS_ERROR},
    {"lzma2_dictionary_property_40",
     // Without size fields: flags, id 0x21, size 1, the property.
     [] { return patch_block_header(plain(), [](uint8_t *h) { h[lzma2_prop(h)] = 40; }); }, XZ_OPTIONS_ERROR},
    {"lzma2_dictionary_property_reserved_bits",
     [] { return patch_block_header(plain(), [](uint8_t *h) { h[lzma2_prop(h)] |= 0x40; }); }, XZ_OPTIONS_ERROR},
    {"block_header_padding_not_zero",
     [] { return patch_block_header(plain(), [](uint8_t *h) { h[lzma2_prop(h) + 1] = 1; }); }, XZ_OPTIONS_ERROR},
    {"bcj_as_last_filter",
     // One filter, BCJ for ARM; the LZMA2 filter flags become padding.
     [] {
       return patch_block_header(with_bcj(), [](uint8_t *h) {
         h[1] &= ~0x03;
         const size_t f = after_sizes(h);
         h[f] = 0x07, h[f + 1] = 0x00, h[f + 2] = 0, h[f + 3] = 0, h[f + 4] = 0;
       });
     },
     XZ_OPTIONS_ERROR},
    {"wrong_magic", [] { bytes x = plain(); x[0] ^= 1; return x; }, XZ_FORMAT_ERROR},
    {"wrong_magic_last_byte", [] { bytes x = plain(); x[5] = 1; return x; }, XZ_FORMAT_ERROR},
    {"magic_cut_short_is_data_error", [] { bytes x = plain(); x.resize(4); return x; }, XZ_DATA_ERROR},
    {"empty_input", [] { return bytes{}; }, XZ_DATA_ERROR},
    {"header_crc_mismatch", [] { bytes x = plain(); x[8] ^= 0x80; return x; }, XZ_DATA_ERROR},
    {"block_header_crc_mismatch", [] { bytes x = plain(); x[block_header_start + 1] ^= 0x40; return x; }, XZ_DATA_ERROR},
};

class Reject : public ::testing::TestWithParam<reject_case> {};

TEST_P(Reject, GivesExpectedError) {
  const auto &c = GetParam();
  const decode_result r = decode(c.make(), 40000);
  EXPECT_EQ(r.ret, c.expected);
  EXPECT_EQ(r.in_pos, 0u);
  EXPECT_EQ(r.out_pos, 0u);
}

INSTANTIATE_TEST_SUITE_P(Xz, Reject, ::testing::ValuesIn(reject_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(XzAccept, PatchedHeadersStayValidWhenUnchanged) {
  // The patch helpers themselves keep a stream valid.
  EXPECT_EQ(decode(patch_block_header(plain(), [](uint8_t *) {}), 20000).ret, XZ_STREAM_END);
  EXPECT_EQ(decode(patch_stream_flags(plain(), 0x01), 20000).ret, XZ_STREAM_END);
  EXPECT_EQ(decode(with_bcj(), 20000).ret, XZ_STREAM_END);
  // Dictionary property 39 is the largest taken.
  EXPECT_EQ(decode(patch_block_header(plain(), [](uint8_t *h) { h[lzma2_prop(h)] = 39; }), 20000).ret, XZ_STREAM_END);
}

// A match may reach back at most the dictionary size that the block header
// declares, even when the output buffer holds the bytes it points at: a
// stream whose dictionary property was lowered after encoding is damaged,
// and liblzma says so too. Random bytes followed by a copy of their start
// give one match whose distance is the length of the random part.
bytes match_at_distance(uint32_t distance) {
  bytes data = random_bytes(distance, 29);
  data.insert(data.end(), data.begin(), data.begin() + 300);
  encode_options o;
  o.dict_size = 64u << 10;
  return encode(data, o);
}

struct distance_case {
  const char *name;
  uint32_t distance;  // of the one match
  uint8_t prop;       // dictionary property written into the header
  xz_ret expected;
};

// Property 0 is 4 KiB, 1 is 6 KiB, 2 is 8 KiB.
const distance_case distance_cases[] = {
    {"distance_equals_dictionary", 4096, 0, XZ_STREAM_END},
    {"distance_one_past_dictionary", 4097, 0, XZ_DATA_ERROR},
    {"distance_far_past_dictionary", 6000, 0, XZ_DATA_ERROR},
    {"distance_equals_odd_dictionary", 6144, 1, XZ_STREAM_END},
    {"distance_one_past_odd_dictionary", 6145, 1, XZ_DATA_ERROR},
    {"distance_within_larger_dictionary", 6145, 2, XZ_STREAM_END},
};

class MatchDistance : public ::testing::TestWithParam<distance_case> {};

TEST_P(MatchDistance, BoundedByDeclaredDictionary) {
  const auto &c = GetParam();
  const bytes xz = patch_block_header(match_at_distance(c.distance),
                                      [&c](uint8_t *h) { h[lzma2_prop(h)] = c.prop; });
  bytes reference;
  EXPECT_EQ(reference_decode(xz, &reference), c.expected == XZ_STREAM_END) << "liblzma disagrees";
  const decode_result r = decode(xz, c.distance + 300);
  EXPECT_EQ(r.ret, c.expected);
  if (c.expected != XZ_STREAM_END) {
    EXPECT_EQ(r.in_pos, 0u);
    EXPECT_EQ(r.out_pos, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Xz, MatchDistance, ::testing::ValuesIn(distance_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xz_test

// Feeds arbitrary input to the decoder. The input sits at the end of an
// exact-size heap block and the output fills another, so the sanitizers see
// any access past either. The output size comes from the input's length so
// that both roomy and cramped buffers are tried.
//
// Input that does not start with the .xz magic is taken as the LZMA2 data of
// a block behind a valid stream header and block header (the filter chain
// picked by the first byte), so that mutations reach the LZMA decoder
// without first having to match checksums.
#include "xz/xz.h"

#include <cstdlib>
#include <cstring>

extern "C" void *xz_alloc_hook(int32_t size) { return size < 0 ? nullptr : std::malloc(size_t(size)); }
extern "C" void xz_free_hook(void *block) { std::free(block); }

namespace {

const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

// Stream header (check none) and a block header for LZMA2, with the ARM
// branch filter in front when `bcj` is set.
size_t wrap_prefix(uint8_t *p, bool bcj) {
  std::memcpy(p, magic, 6);
  p[6] = 0;
  p[7] = 0;
  put_le32(p + 8, xz_crc32(p + 6, 2, 0));
  uint8_t *h = p + 12;
  std::memset(h, 0, 12);
  h[0] = 2;  // 12 bytes
  if (bcj) {
    h[1] = 0x01;
    h[2] = 0x07, h[3] = 0x00, h[4] = 0x21, h[5] = 0x01, h[6] = 0x16;
  } else {
    h[1] = 0x00;
    h[2] = 0x21, h[3] = 0x01, h[4] = 0x16;
  }
  put_le32(h + 8, xz_crc32(h, 8, 0));
  return 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (xz_crc32_init(), true);
  (void)ready;
  uint8_t *in;
  if (size >= 1 && (size < 6 || std::memcmp(data, magic, 6) != 0)) {
    uint8_t prefix[24];
    const size_t n = wrap_prefix(prefix, data[0] & 1);
    in = static_cast<uint8_t *>(std::malloc(n + size - 1));
    std::memcpy(in, prefix, n);
    std::memcpy(in + n, data + 1, size - 1);
    size = n + size - 1;
  } else {
    in = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (size)
      std::memcpy(in, data, size);
  }
  const size_t out_sizes[] = {size * 8 + 1, 256u << 10};
  for (size_t out_size : out_sizes) {
    auto *out = static_cast<uint8_t *>(std::malloc(out_size));
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    xz_buf b{in, 0, uint32_t(size), out, 0, uint32_t(out_size)};
    const xz_ret r = xz_dec_run(s, &b);
    if (r == XZ_STREAM_END && (b.in_pos > size || b.out_pos > out_size))
      std::abort();
    if (r != XZ_STREAM_END && (b.in_pos != 0 || b.out_pos != 0))
      std::abort();
    xz_dec_end(s);
    std::free(out);
  }
  std::free(in);
  return 0;
}

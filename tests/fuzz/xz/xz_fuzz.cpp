// Feeds arbitrary input to the decoder. The input sits at the end of an
// exact-size heap block and the output fills another, so the sanitizers see
// any access past either. The output size comes from the input's length so
// that both roomy and cramped buffers are tried.
#include "xz/xz.h"

#include <cstdlib>
#include <cstring>

extern "C" void *xz_alloc_hook(int32_t size) { return size < 0 ? nullptr : std::malloc(size_t(size)); }
extern "C" void xz_free_hook(void *block) { std::free(block); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (xz_crc32_init(), true);
  (void)ready;
  auto *in = static_cast<uint8_t *>(std::malloc(size ? size : 1));
  if (size)
    std::memcpy(in, data, size);
  const size_t out_sizes[] = {size * 8 + 1, 1u << 20};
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

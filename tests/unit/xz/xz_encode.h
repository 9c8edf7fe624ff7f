// Reference encoder for the decoder tests: liblzma, in process.
#ifndef TALIX_TESTS_XZ_ENCODE_H
#define TALIX_TESTS_XZ_ENCODE_H

#include "xz_support.h"

#include <lzma.h>

namespace xz_test {

struct encode_options {
  uint32_t preset = 6;
  bool extreme = false;
  uint32_t dict_size = 0;  // 0: the preset's
  int lc = -1, lp = -1, pb = -1;  // -1: the preset's
  bool bcj_arm = false;
  lzma_check check = LZMA_CHECK_CRC32;
  uint32_t threads = 0;        // > 0: multithreaded encoder, several blocks
  uint64_t block_size = 0;     // block size for the multithreaded encoder
};

// The settings the boot image compresses its payload with (xz --check=crc32
// --arm --lzma2=preset=9e,dict=32MiB).
inline encode_options image_settings() {
  encode_options o;
  o.preset = 9;
  o.extreme = true;
  o.dict_size = 32u << 20;
  o.bcj_arm = true;
  o.check = LZMA_CHECK_CRC32;
  return o;
}

// Encodes `data` as one .xz stream.
bytes encode(const bytes &data, const encode_options &opt);

// Decodes with liblzma (for cross-checking).
bool reference_decode(const bytes &xz, bytes *out);

}  // namespace xz_test

#endif

// Helpers shared by the XZ decoder tests: allocation hooks with failure
// injection, deterministic inputs, and decoding into exact-size buffers.
#ifndef TALIX_TESTS_XZ_SUPPORT_H
#define TALIX_TESTS_XZ_SUPPORT_H

#include "xz/xz.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xz_test {

using bytes = std::vector<uint8_t>;

// Allocation hook control: the n-th request from now (0-based) fails when
// fail_at >= 0. Every request size is recorded.
struct alloc_log {
  int fail_at = -1;
  int live = 0;
  std::vector<int32_t> sizes;
};
alloc_log &allocations();

struct decode_result {
  xz_ret ret;
  uint32_t in_pos;
  uint32_t out_pos;
  bytes out;  // the whole output buffer
};

// Decodes `in` placed at the very end of an exact-size heap block into an
// output block of exactly out_size bytes, so any access past either buffer
// is caught by the address sanitizer.
decode_result decode(const bytes &in, size_t out_size);

// Deterministic contents.
bytes random_bytes(size_t size, uint32_t seed);
bytes text_bytes(size_t size, uint32_t seed);
// ARM machine code taken from the cross toolchain's libraries; at most
// `size` bytes, at least 1 MiB when those libraries are there.
bytes arm_code_bytes(size_t size);

bytes read_file(const std::string &path);

}  // namespace xz_test

#endif

/*
 * Test helpers for the XZ decoder. A single static allocation log drives the C allocation hooks,
 * which record every request size, count live blocks and can fail one chosen request. decode runs
 * a one-shot decoder over exact-size heap copies of the input and output and returns the status,
 * both positions and the whole output buffer. Deterministic random, word-text and ARM-library
 * inputs feed the tests, and the CRC table is filled during static initialization.
 */
#include "xz_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>

namespace xz_test {

alloc_log &allocations() {
  static alloc_log log;
  return log;
}

decode_result decode(const bytes &in, size_t out_size) {
  // An empty input still gets a one-byte block, because malloc(0) may return null.
  auto *in_block = static_cast<uint8_t *>(std::malloc(in.size() ? in.size() : 1));
  if (!in.empty())
    std::memcpy(in_block, in.data(), in.size());
  auto *out_block = static_cast<uint8_t *>(std::malloc(out_size ? out_size : 1));
  // The 0xA5 fill lets tests tell bytes the decoder wrote from bytes it left untouched.
  std::memset(out_block, 0xA5, out_size);

  xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
  // If xz_dec_init fails, the result stays XZ_MEM_ERROR with both positions at zero.
  decode_result r{XZ_MEM_ERROR, 0, 0, {}};
  if (s != nullptr) {
    xz_buf b{in_block, 0, uint32_t(in.size()), out_block, 0, uint32_t(out_size)};
    r.ret = xz_dec_run(s, &b);
    r.in_pos = b.in_pos;
    r.out_pos = b.out_pos;
    xz_dec_end(s);
  }
  // The whole buffer is copied, not just out_pos bytes, so tests can check the tail past out_pos.
  r.out.assign(out_block, out_block + out_size);
  std::free(in_block);
  std::free(out_block);
  return r;
}

namespace {
uint32_t next(uint32_t &state) {
  // xorshift32: deterministic and fast.
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}
}  // namespace

bytes random_bytes(size_t size, uint32_t seed) {
  bytes out(size);
  // Forcing the low bit keeps the state nonzero, since xorshift stays at zero forever. As a
  // result, seeds 0 and 1 give the same stream.
  uint32_t s = seed | 1;
  for (auto &b : out)
    b = uint8_t(next(s));
  return out;
}

bytes text_bytes(size_t size, uint32_t seed) {
  static const char *const words[] = {
      "the ", "kernel ", "boot ", "image ", "memory ", "decoder ", "of ", "and ", "a ",
      "page ", "table ", "cache ", "is ", "not ", "with ", "stream ", "block ", "index\n",
      "processor ", "mode ", "to ", "from ", "device ", "tree ", "0x8000 ", "return ",
  };
  constexpr size_t count = sizeof words / sizeof words[0];
  bytes out;
  out.reserve(size + 16);
  uint32_t s = seed | 1;
  // The last word can overshoot size by at most nine bytes, which the extra 16 reserved bytes
  // cover before resize trims it.
  while (out.size() < size) {
    const char *w = words[next(s) % count];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bytes arm_code_bytes(size_t size) {
  // ARM-state libraries of the cross toolchain (newlib's C library and
  // libgcc); their objects are mostly A32 code with BL instructions.
  static const char *const dirs[] = {
      "/usr/lib/arm-none-eabi/newlib/arm/v5te/softfp",
      "/usr/lib/arm-none-eabi/newlib",
      "/usr/lib/arm-none-eabi/newlib/arm/v5te/hard",
  };
  bytes out;
  for (const char *dir : dirs) {
    DIR *d = opendir(dir);
    if (d == nullptr)
      continue;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // libg*.a are the same files as libc*.a under other names.
      if (n.size() > 2 && n.compare(n.size() - 2, 2, ".a") == 0 && n != "libg.a" && n != "libg_nano.a")
        names.push_back(std::string(dir) + "/" + n);
    }
    closedir(d);
    // readdir order is unspecified, so sorting makes the concatenation order deterministic.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
      bytes f = read_file(n);
      out.insert(out.end(), f.begin(), f.end());
      if (out.size() >= size) {
        out.resize(size);
        return out;
      }
    }
  }
  // If no library directory exists, the result is empty; otherwise it may be shorter than size.
  return out;
}

}  // namespace xz_test

extern "C" void *xz_alloc_hook(int32_t size) {
  auto &log = xz_test::allocations();
  log.sizes.push_back(size);
  // fail_at counts down on each request, and only one request fails. With fail_at 2, the first two
  // succeed, the third returns null, and fail_at ends at -1. The size is recorded even for failed
  // requests.
  if (log.fail_at >= 0 && log.fail_at-- == 0)
    return nullptr;
  if (size < 0)
    return nullptr;
  ++log.live;
  return std::malloc(size_t(size));
}

extern "C" void xz_free_hook(void *block) {
  // live goes up only for successful allocations, so a nonzero count after decoding means a block
  // was not freed.
  --xz_test::allocations().live;
  std::free(block);
}

namespace {
// Every test needs the CRC table, as the decompressor fills it before decoding.
const bool crc_table_ready = (xz_crc32_init(), true);
}  // namespace

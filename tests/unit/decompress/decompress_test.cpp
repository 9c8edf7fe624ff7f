// The arena allocator and the XZ glue, on the real decoder, with streams
// made by the real xz. Built with 32-bit pointers like the target, since the
// arena works on 32-bit addresses.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "boot/decompress/decompress.h"

extern "C" {
// Definitions for the payload bounds symbols; these tests pass their streams to
// decompress_xz_buffer directly.
const uint8_t payload_start[1] = {};
const uint8_t payload_end[1] = {};
}

namespace {

// Truncates a pointer to 32 bits, the width of the arena's addresses. The result is exact only
// with the 32-bit pointers this test is built with.
uint32_t address(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

class arena : public ::testing::Test {
 protected:
  // An arena of the given size starting `skew` bytes past an 8-byte boundary.
  void open(uint32_t size, uint32_t skew = 0) {
    // Rounds the storage address up to a multiple of 8, e.g. 0x1003 to 0x1008. alignas on the
    // vector member aligns the vector object, not its heap buffer, so this rounding is needed. The
    // 64 spare bytes cover the rounding plus the skew.
    const uint32_t base = (address(storage_.data()) + 7) & ~7u;
    arena_start = base + skew;
    arena_end = arena_start + size;
    // arena_next and the live count are the allocator's globals, so every open starts them over.
    arena_next = 0;
    arena_live_count = 0;
  }
  alignas(8) std::vector<uint8_t> storage_ = std::vector<uint8_t>(0x10000 + 64);
};

// Sizes 1208, 56 and 28456 are all multiples of 8, so the blocks pack with no gap at a, a+1208 and
// a+1264. arena_next ends at a+1264+28456 = a+29720.
TEST_F(arena, decoder_blocks_follow_one_another_and_come_back) {
  open(0x10000);
  const uint32_t a = arena_start;
  const int32_t sizes[] = {1208, 56, 28456};
  const uint32_t expected[] = {a, a + 1208, a + 1264};
  void *blocks[3];
  for (int i = 0; i < 3; ++i) {
    blocks[i] = arena_alloc(sizes[i]);
    EXPECT_EQ(address(blocks[i]), expected[i]) << "block " << i;
  }
  EXPECT_EQ(arena_next, a + 29720);
  EXPECT_EQ(arena_live_count, 3);
  for (void *b : blocks) arena_free(b);
  EXPECT_EQ(arena_live_count, 0);
  // Freeing the last live block puts arena_next back at the start.
  EXPECT_EQ(arena_next, a);
}

TEST_F(arena, requests_table) {
  struct request {
    const char *what;
    uint32_t skew;
    int32_t before;   // a request made first (-1: none)
    int32_t size;
    bool granted;
    uint32_t offset;  // of the block from the 8-byte boundary below arena_start
  };
  const uint32_t size = 0x1000;
  // With skew 3, arena_start lies 3 past the boundary and the block rounds up to boundary+8. A
  // block may end at most one byte below arena_end, so size-1 is granted and size refused.
  // 0x7FFFFFFF after an 8-byte block must not wrap to a small address. Once a request for the
  // whole size has failed, even a one-byte request fails.
  const request table[] = {
      {"unaligned start rounds up to 8", 3, -1, 16, true, 8},
      {"zero bytes is a block", 0, -1, 0, true, 0},
      {"block ending one byte below the end", 0, -1, size - 1, true, 0},
      {"block ending exactly at the end", 0, -1, size, false, 0},
      {"larger than the arena", 0, -1, size + 1, false, 0},
      {"huge size does not wrap around", 0, 8, 0x7FFFFFFF, false, 0},
      {"after a failed request even one byte fails", 0, static_cast<int32_t>(size), 1, false, 0},
  };
  for (const request &r : table) {
    open(size, r.skew);
    // The table's offsets count from this boundary, the 8-aligned address at or below arena_start.
    const uint32_t boundary = arena_start & ~7u;
    if (r.before >= 0) arena_alloc(r.before);
    const int32_t count = arena_live_count;
    void *block = arena_alloc(r.size);
    EXPECT_EQ(block != nullptr, r.granted) << r.what;
    if (r.granted) {
      EXPECT_EQ(address(block), boundary + r.offset) << r.what;
      EXPECT_EQ(arena_live_count, count + 1) << r.what;
    } else {
      // A refused request leaves the live count as it was.
      EXPECT_EQ(arena_live_count, count) << r.what;
    }
  }
}

// A negative size is refused without moving arena_next or the live count.
TEST_F(arena, negative_request_changes_nothing) {
  open(0x1000);
  arena_alloc(24);
  const uint32_t next = arena_next;
  EXPECT_EQ(arena_alloc(-1), nullptr);
  EXPECT_EQ(arena_next, next);
  EXPECT_EQ(arena_live_count, 1);
}

// The arena resets only when the live count reaches 0. One free too many takes the count to -1,
// and the next allocation brings it back to 0 rather than 1.
TEST_F(arena, only_the_last_release_resets) {
  open(0x1000);
  void *a = arena_alloc(8);
  void *b = arena_alloc(8);
  arena_free(b);
  EXPECT_EQ(arena_next, arena_start + 16) << "one block still live";
  arena_free(a);
  EXPECT_EQ(arena_next, arena_start);
  arena_free(a);  // one release too many
  EXPECT_EQ(arena_live_count, -1);
  arena_alloc(8);
  EXPECT_EQ(arena_live_count, 0);
}

// Runs xz on data and returns the stream.
std::vector<uint8_t> xz(const std::vector<uint8_t> &data, const std::string &options) {
  // mkstemp replaces the XXXXXX and creates the file. xz reads the data by name and, with -c,
  // sends the stream to the pipe. The stream is read back in 64 KiB chunks, and the temporary file
  // is removed afterwards.
  char in_name[] = "/tmp/talix-decompress-XXXXXX";
  const int fd = mkstemp(in_name);
  FILE *f = fdopen(fd, "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  // The options are pasted into a shell command line as they stand.
  FILE *p = popen(("xz -c --format=xz " + options + " " + in_name).c_str(), "r");
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
  pclose(p);
  remove(in_name);
  return out;
}

std::vector<uint8_t> container(std::vector<uint8_t> stream, uint32_t size) {
  // Appends the uncompressed size as four little-endian bytes: 300000 (0x000493E0) gives E0 93 04
  // 00.
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return stream;
}

// Every text passed to the error callback, in order. It is cleared before each decode, so a test
// can require exactly one message.
std::vector<std::string> messages;
void record(const char *text) {
  messages.push_back(text);
}

class xz_glue : public arena {
 protected:
  static void SetUpTestSuite() {
    // The fixed seed 1 makes the input, and hence the xz streams, the same on every run; the input
    // is built once for the whole suite.
    std::mt19937 rng(1);
    kernel_ = new std::vector<uint8_t>(300000);
    // Text-like, compressible, with a few random stretches.
    const char words[] = "mov r0, r1; ldr r2, [r3, #4]; bl start_kernel; ";
    for (size_t i = 0; i < kernel_->size(); ++i)
      (*kernel_)[i] = (i / 4096) % 5 == 3 ? static_cast<uint8_t>(rng()) : words[i % (sizeof words - 1)];
  }
  static void TearDownTestSuite() { delete kernel_; }
  void SetUp() override {
    open(0x10000);
    messages.clear();
  }

  // Decodes into an output with a guard zone after the declared size.
  int decode(const std::vector<uint8_t> &input, std::vector<uint8_t> &output) {
    // The output is the kernel size plus 4096 bytes, all 0xEE, so any byte written past the
    // declared size shows up as a changed guard byte.
    output.assign(kernel_->size() + guard, 0xEE);
    return decompress_xz_buffer(input.data(), static_cast<uint32_t>(input.size()), output.data(), record);
  }
  static constexpr size_t guard = 4096;
  static std::vector<uint8_t> *kernel_;
};
std::vector<uint8_t> *xz_glue::kernel_;

// The image settings: a CRC32 check, the ARM branch filter before LZMA2, and a 32 MiB dictionary.
const char image_settings[] = "--check=crc32 --arm --lzma2=preset=9e,dict=32MiB";

TEST_F(xz_glue, payload_container_decodes_and_releases_the_arena) {
  std::vector<uint8_t> out;
  const auto input = container(xz(*kernel_, image_settings), static_cast<uint32_t>(kernel_->size()));
  EXPECT_EQ(decode(input, out), 0);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(std::equal(kernel_->begin(), kernel_->end(), out.begin()));
  EXPECT_EQ(arena_live_count, 0);
  // A successful decode gives back every arena block and resets arena_next.
  EXPECT_EQ(arena_next, arena_start);
}

TEST_F(xz_glue, supported_variants_decode) {
  // Three variants that must all decode: no check, CRC32 with unusual lc/lp/pb values, and the ARM
  // filter at a low preset.
  for (const char *options : {"--check=none --lzma2=preset=6", "--check=crc32 --lzma2=dict=64KiB,lc=0,lp=2,pb=0",
                              "--check=none --arm --lzma2=preset=1"}) {
    std::vector<uint8_t> out;
    messages.clear();
    const auto input = container(xz(*kernel_, options), static_cast<uint32_t>(kernel_->size()));
    EXPECT_EQ(decode(input, out), 0) << options;
    EXPECT_TRUE(std::equal(kernel_->begin(), kernel_->end(), out.begin())) << options;
  }
}

TEST_F(xz_glue, failures_report_their_text) {
  const auto good = xz(*kernel_, image_settings);
  const uint32_t size = static_cast<uint32_t>(kernel_->size());
  const std::string not_xz = "Input is not in the XZ format (wrong magic bytes)";
  const std::string unsupported = "Input was encoded with settings that are not supported by this XZ decoder";
  const std::string corrupt = "XZ-compressed data is corrupt";

  auto altered = [&](size_t at) {
    auto s = good;
    // Flips bit 0x40 of one byte of the good stream, then adds the size word.
    s[at] ^= 0x40;
    return container(s, size);
  };
  // The expected text tells the cases apart. A wrong header byte is not XZ. Damaged, truncated or
  // over-long data is corrupt. CRC64, SHA-256 and the x86 filter are unsupported settings.
  struct {
    const char *what;
    std::vector<uint8_t> input;
    std::string text;
  } const cases[] = {
      {"first byte altered", altered(0), not_xz},
      {"compressed byte altered", altered(good.size() / 2), corrupt},
      {"cut short", container(std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), size), corrupt},
      {"CRC64 check", container(xz(*kernel_, "--check=crc64"), size), unsupported},
      {"SHA-256 check", container(xz(*kernel_, "--check=sha256"), size), unsupported},
      {"x86 branch filter", container(xz(*kernel_, "--check=crc32 --x86 --lzma2"), size), unsupported},
      {"size word smaller than the stream's output", container(good, size - 1), corrupt},
  };
  for (const auto &c : cases) {
    messages.clear();
    // Each case starts with a fresh arena and an empty message list.
    open(0x10000);
    std::vector<uint8_t> out;
    EXPECT_EQ(decode(c.input, out), -1) << c.what;
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0], c.text) << c.what;
    EXPECT_EQ(arena_live_count, 0) << c.what;
    // Whatever the failure, the bytes from the kernel size onward must still hold the guard value.
    for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << c.what << ": written past the size word's bound";
  }
}

TEST_F(xz_glue, arena_too_small_for_the_decoder) {
  // 20000 bytes are too few for the decoder's blocks, so decoding fails with the out-of-memory
  // text.
  open(20000);
  uint32_t next_at_message = 1;
  int32_t count_at_message = 1;
  // The callback is passed as a plain function pointer, so the lambda cannot capture. Statics
  // carry the addresses of the locals it fills in.
  static uint32_t *next_seen;
  static int32_t *count_seen;
  next_seen = &next_at_message;
  count_seen = &count_at_message;
  const auto input = container(xz(*kernel_, image_settings), static_cast<uint32_t>(kernel_->size()));
  std::vector<uint8_t> out(kernel_->size());
  const int result = decompress_xz_buffer(input.data(), static_cast<uint32_t>(input.size()), out.data(),
                                          [](const char *text) {
                                            messages.push_back(text);
                                            *next_seen = arena_next;
                                            *count_seen = arena_live_count;
                                          });
  EXPECT_EQ(result, -1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "XZ decompressor ran out of memory");
  // The callback saw a live count of 0 and arena_next at the start, so the arena was released
  // before the message was reported.
  EXPECT_EQ(count_at_message, 0);
  EXPECT_EQ(next_at_message, arena_start) << "the arena is back at its start when the message is reported";
}

}  // namespace

// The freestanding string functions against the C library: same results on
// the same inputs, including every alignment of source and destination.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
// C linkage lets these declarations bind to the library's own symbols, which then run side by side
// with the C library functions of the same name.
void *talix_memcpy(void *, const void *, size_t);
void *talix_memmove(void *, const void *, size_t);
void *talix_memset(void *, int, size_t);
int talix_memcmp(const void *, const void *, size_t);
void *talix_memchr(const void *, int, size_t);
size_t talix_strlen(const char *);
size_t talix_strnlen(const char *, size_t);
int talix_strcmp(const char *, const char *);
int talix_strncmp(const char *, const char *, size_t);
char *talix_strrchr(const char *, int);
char *talix_strstr(const char *, const char *);
}

namespace {

// The C library may return any positive or negative value, so -3 and -1 both reduce to -1 before
// being compared.
int sign(int v) { return (v > 0) - (v < 0); }

// The same size and seed always give the same bytes, so a failing case reruns identically.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(string_functions, memcpy_and_memset_every_alignment_and_length) {
  for (size_t dst_off = 0; dst_off < 8; ++dst_off)
    for (size_t src_off = 0; src_off < 8; ++src_off)
      for (size_t n : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 31u, 64u, 67u, 200u}) {
        // Sixteen spare source bytes cover offsets up to 7. Destinations get 32 guard bytes of
        // 0xAA, so a write outside the n-byte window changes a byte that the C library left alone.
        auto src = pattern(n + 16, static_cast<uint32_t>(n * 64 + src_off));
        std::vector<uint8_t> mine(n + 32, 0xAA), theirs(n + 32, 0xAA);
        EXPECT_EQ(talix_memcpy(&mine[dst_off], &src[src_off], n), &mine[dst_off]);
        std::memcpy(&theirs[dst_off], &src[src_off], n);
        ASSERT_EQ(mine, theirs) << "memcpy dst+" << dst_off << " src+" << src_off << " n=" << n;

        EXPECT_EQ(talix_memset(&mine[dst_off], 0x1C5 /* only the low byte counts */, n), &mine[dst_off]);
        std::memset(&theirs[dst_off], 0x1C5, n);
        ASSERT_EQ(mine, theirs) << "memset dst+" << dst_off << " n=" << n;
      }
}

TEST(string_functions, memmove_overlapping_both_ways) {
  // Negative shifts copy onto a lower, overlapping destination and positive ones onto a higher
  // one; shift 1 with n 100 overlaps 99 bytes. The extremes stay inside the 256-byte buffer: 64 -
  // 9 = 55 and 64 + 40 + 100 = 204.
  for (int shift : {-9, -4, -3, -1, 0, 1, 3, 4, 9, 40})
    for (size_t n : {0u, 1u, 7u, 8u, 33u, 100u}) {
      auto mine = pattern(256, static_cast<uint32_t>(n + 1000 * (shift + 50)));
      auto theirs = mine;
      const size_t from = 64;
      talix_memmove(&mine[from + shift], &mine[from], n);
      std::memmove(&theirs[from + shift], &theirs[from], n);
      ASSERT_EQ(mine, theirs) << "shift " << shift << " n=" << n;
    }
}

TEST(string_functions, comparisons_and_searches) {
  // "\x80" against "\x7f" and "\xff" against "\x01" check that bytes compare as unsigned char, as
  // the C standard requires, even where char is signed.
  struct {
    const char *a, *b;
  } const pairs[] = {{"", ""},       {"a", ""},          {"", "a"},     {"abc", "abd"}, {"abc", "ab"},
                     {"\x80", "\x7f"}, {"same", "same"}, {"ab\xff", "ab\x01"}};
  for (const auto &p : pairs) {
    EXPECT_EQ(sign(talix_strcmp(p.a, p.b)), sign(std::strcmp(p.a, p.b))) << p.a << " / " << p.b;
    for (size_t n = 0; n < 6; ++n)
      EXPECT_EQ(sign(talix_strncmp(p.a, p.b, n)), sign(std::strncmp(p.a, p.b, n))) << p.a << " / " << p.b << " " << n;
    // One byte past the shorter length reaches that string's terminator, so "abc" against "ab"
    // compares 'c' with '\0' and neither array is read past its end.
    const size_t n = std::min(std::strlen(p.a), std::strlen(p.b)) + 1;
    EXPECT_EQ(sign(talix_memcmp(p.a, p.b, n)), sign(std::memcmp(p.a, p.b, n)));
  }

  const char text[] = "boot/image/boot.ld";
  // 0 finds the terminator and 'z' finds nothing. 'b' + 256 converts to 'b' as a char, so it must
  // give the same pointer as 'b'.
  for (int c : {int{'b'}, int{'o'}, int{'/'}, int{'d'}, int{'z'}, 0, 'b' + 256}) {
    EXPECT_EQ(talix_strrchr(text, c), std::strrchr(text, c)) << c;
    EXPECT_EQ(talix_memchr(text, c, sizeof text), std::memchr(text, c, sizeof text)) << c;
    // Within the first three bytes, "boo", only 'b' and 'o' can be found; every other character
    // gives null.
    EXPECT_EQ(talix_memchr(text, c, 3), std::memchr(text, c, 3)) << c;
  }
  for (const char *needle : {"", "boot", "image", "ld", "/b", "boot.ldx", "x"})
    EXPECT_EQ(talix_strstr(text, needle), std::strstr(text, needle)) << needle;

  EXPECT_EQ(talix_strlen(""), 0u);
  EXPECT_EQ(talix_strlen(text), std::strlen(text));
  // Without a terminator strlen could not be used; the limit of 4 is all the array holds.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(talix_strnlen(unterminated, 4), 4u) << "stops at the limit, reads nothing beyond";
  EXPECT_EQ(talix_strnlen(text, 3), 3u);
  EXPECT_EQ(talix_strnlen(text, 100), std::strlen(text));
}

}  // namespace

// Division against the host's hardware division, over edge values and a
// spread of random operands.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>

#include "lib/division.h"

// Gives the extern "C" halt symbol a definition in the test binary. A call aborts the whole
// process, and the loops below skip every zero divisor, so it is never reached.
extern "C" void division_by_zero_halt() { std::abort(); }

namespace {

TEST(division, unsigned_matches_hardware) {
  const uint32_t edges[] = {0, 1, 2, 3, 7, 10, 255, 256, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  std::mt19937 rng(7);
  std::vector<uint32_t> values(std::begin(edges), std::end(edges));
  // Shifting a random word right by 0 to 31 bits spreads the operands over every bit length
  // instead of bunching them near 2^32.
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 32));
  for (uint32_t n : values)
    for (uint32_t d : values) {
      if (!d) continue;
      const auto r = talix::unsigned_divide(n, d);
      ASSERT_EQ(r.quotient, n / d) << n << " / " << d;
      ASSERT_EQ(r.remainder, n % d) << n << " % " << d;
    }
}

TEST(division, signed_truncates_toward_zero) {
  const int32_t edges[] = {0, 1, -1, 2, -2, 7, -7, 100, -100, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  for (int32_t n : edges)
    for (int32_t d : edges) {
      if (!d) continue;
      const auto r = talix::signed_divide(n, d);
      // INT32_MIN / -1 overflows int32 and is undefined for the host's operator, so the expected
      // wrapped result is written out instead.
      if (n == INT32_MIN && d == -1) {
        EXPECT_EQ(r.quotient, INT32_MIN) << "wraps like a hardware divide";
        EXPECT_EQ(r.remainder, 0);
        continue;
      }
      EXPECT_EQ(r.quotient, n / d) << n << " / " << d;
      EXPECT_EQ(r.remainder, n % d) << n << " % " << d;
    }
}

}  // namespace

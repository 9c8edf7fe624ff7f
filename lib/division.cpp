// Shift-and-subtract division and the ARM EABI helpers built on it.

#include "division.h"

namespace talix {

udiv_result unsigned_divide(uint32_t dividend, uint32_t divisor) {
  uint32_t quotient = 0;
  uint32_t remainder = 0;
  // Skip the leading zero bits of the dividend: they contribute nothing.
  int bit = 31;
  while (bit >= 0 && !(dividend >> bit)) --bit;
  for (; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((dividend >> bit) & 1);
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1u << bit;
    }
  }
  return {quotient, remainder};
}

sdiv_result signed_divide(int32_t dividend, int32_t divisor) {
  const bool negative_quotient = (dividend < 0) != (divisor < 0);
  const uint32_t n = dividend < 0 ? 0u - static_cast<uint32_t>(dividend) : static_cast<uint32_t>(dividend);
  const uint32_t d = divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
  const udiv_result r = unsigned_divide(n, d);
  // Two's-complement wrap gives INT32_MIN / -1 = INT32_MIN, as the hardware
  // divide instruction of later cores does.
  const uint32_t q = negative_quotient ? 0u - r.quotient : r.quotient;
  const uint32_t m = dividend < 0 ? 0u - r.remainder : r.remainder;
  return {static_cast<int32_t>(q), static_cast<int32_t>(m)};
}

}  // namespace talix

#ifndef TALIX_HOST
// The EABI run-time helpers. The *divmod forms return the quotient in r0 and
// the remainder in r1, which is how a 64-bit value (low word first) comes back.
extern "C" {

[[noreturn]] int __aeabi_idiv0(int) { division_by_zero_halt(); }

unsigned __aeabi_uidiv(unsigned n, unsigned d) {
  if (!d) __aeabi_idiv0(0);
  return talix::unsigned_divide(n, d).quotient;
}

unsigned long long __aeabi_uidivmod(unsigned n, unsigned d) {
  if (!d) __aeabi_idiv0(0);
  const talix::udiv_result r = talix::unsigned_divide(n, d);
  return (static_cast<unsigned long long>(r.remainder) << 32) | r.quotient;
}

int __aeabi_idiv(int n, int d) {
  if (!d) __aeabi_idiv0(0);
  return talix::signed_divide(n, d).quotient;
}

unsigned long long __aeabi_idivmod(int n, int d) {
  if (!d) __aeabi_idiv0(0);
  const talix::sdiv_result r = talix::signed_divide(n, d);
  return (static_cast<unsigned long long>(static_cast<uint32_t>(r.remainder)) << 32) |
         static_cast<uint32_t>(r.quotient);
}

}  // extern "C"
#endif

// Integer division for the image: ARMv4 to ARMv7 without a divide instruction.
// The compiler calls the run-time helpers (__aeabi_uidiv and friends) for
// every / and %; they are built on the two functions below. A zero divisor
// goes to integer_division_by_zero, which the image binds to its halt.
#ifndef TALIX_LIB_DIVISION_H
#define TALIX_LIB_DIVISION_H

#include <stdint.h>

namespace talix {

struct udiv_result {
  uint32_t quotient;
  uint32_t remainder;
};
struct sdiv_result {
  int32_t quotient;
  int32_t remainder;
};

// C semantics: the quotient rounds toward zero, the remainder takes the sign of
// the dividend. The divisor must not be 0 (callers check first).
udiv_result unsigned_divide(uint32_t dividend, uint32_t divisor);
sdiv_result signed_divide(int32_t dividend, int32_t divisor);

}  // namespace talix

// Called for every division by zero; does not return in the image.
extern "C" [[noreturn]] void division_by_zero_halt();

#endif

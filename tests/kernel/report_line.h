// The test kernel's report lines: text written into a fixed buffer that never
// overflows (what does not fit is dropped), numbers in hexadecimal.
#ifndef TALIX_TEST_KERNEL_REPORT_LINE_H
#define TALIX_TEST_KERNEL_REPORT_LINE_H

#include <stdint.h>

struct line {
  char *p;
  char *end;

  void put(char c) {
    if (p < end)
      *p++ = c;
  }
  void put(const char *s) {
    while (*s)
      put(*s++);
  }
  // Exactly `digits` hexadecimal digits.
  void hex(uint32_t v, int digits = 8) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      put("0123456789abcdef"[(v >> shift) & 0xF]);
  }
  // As few digits as the value needs (at least one).
  void hex_short(uint32_t v) {
    int digits = 1;
    while (digits < 8 && (v >> (digits * 4)) != 0)
      ++digits;
    hex(v, digits);
  }
  // Eight digits, or sixteen when the upper word is not 0.
  void hex64(uint64_t v) {
    uint32_t high = static_cast<uint32_t>(v >> 32);
    if (high)
      hex(high);
    hex(static_cast<uint32_t>(v));
  }
  // " name=" with the value to follow.
  void key(const char *name) {
    put(' ');
    put(name);
    put('=');
  }
  void field(const char *name, uint32_t v, int digits = 8) {
    key(name);
    hex(v, digits);
  }
};

#endif

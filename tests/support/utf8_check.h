// Whether bytes are whole, well-formed UTF-8 characters only (no overlong
// forms, no encoded surrogates, nothing above U+10FFFF): the promise the
// stub's formatter and command line make about their output.
#ifndef TESTS_SUPPORT_UTF8_CHECK_H
#define TESTS_SUPPORT_UTF8_CHECK_H

#include <cstddef>

inline bool is_whole_utf8(const unsigned char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    if (len == 3 && b == 0xE0 && s[i + 1] < 0xA0) return false;
    if (len == 3 && b == 0xED && s[i + 1] >= 0xA0) return false;
    if (len == 4 && b == 0xF0 && s[i + 1] < 0x90) return false;
    if (len == 4 && b == 0xF4 && s[i + 1] >= 0x90) return false;
    i += len;
  }
  return true;
}

#endif

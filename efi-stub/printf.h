// The stub's own formatted printing: vsnprintf and snprintf with the C
// interface, no floating point, %ls and %lc for UTF-16 text (written as
// UTF-8), and 64-bit decimals without 64-bit division.
//
// They live in namespace talix so that host tests, which also link the C
// library, can call both and compare them.
#ifndef EFI_STUB_PRINTF_H
#define EFI_STUB_PRINTF_H

#include <stdarg.h>
#include <stdint.h>

namespace talix {

// Formats into buf, storing bytes only below size (the capacity including the
// terminating NUL). When size is not 0 the output is NUL-terminated at the
// lower of size - 1 and the result. Returns the length the complete output
// has, whether it fitted or not; a result >= size means it was cut.
//
// Conversions: d i u o x X p c s and %%; flags - + space # 0; width and
// precision as digits or *; length modifiers hh h l ll (l is 32 bits, ll 64).
// %p prints a 32-bit value as at least 8 hex digits. %ls and %lc take UTF-16
// and write UTF-8; the precision of %ls counts output bytes and never splits
// a character. An unknown conversion ends the output where it stands.
int32_t vsnprintf(char *buf, uint32_t size, const char *format, va_list args);
int32_t snprintf(char *buf, uint32_t size, const char *format, ...);

}  // namespace talix

#endif

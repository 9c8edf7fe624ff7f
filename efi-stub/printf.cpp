#include "printf.h"

#include "efi/efi.h"
#include "talix/string.h"

namespace talix {
namespace {

// Where formatted bytes go: stored while they fit, counted always.
struct Output {
  char *buf;
  uint32_t size;
  uint32_t count;

  void emit(char c) {
    if (count < size) buf[count] = c;
    ++count;
  }

  void emit_spaces(int32_t n) {
    for (; n > 0; --n) emit(' ');
  }

  // A multi-byte character goes in whole only if the terminating NUL still
  // fits after it; otherwise a 0 takes its first position, so that no half
  // character is ever left in the buffer. It is counted in full either way.
  void emit_character(const char *bytes, uint32_t n) {
    if (count + n < size) {
      for (uint32_t i = 0; i < n; ++i) buf[count + i] = bytes[i];
    } else if (count < size) {
      buf[count] = 0;
    }
    count += n;
  }
};

enum Flag : uint32_t {
  flag_left = 1,
  flag_plus = 2,
  flag_space = 4,
  flag_alternate = 8,
  flag_zero = 16,
};

enum class Length { hh, h, none, l, ll };

struct Directive {
  uint32_t flags = 0;
  int32_t width = 0;
  int32_t precision = -1;  // -1: none given
  Length length = Length::none;
};

// Digits are built backwards from the end of this area; 64-bit octal needs 22.
constexpr uint32_t digit_area_size = 24;

// Writes value (0 to 9999) as exactly four digits into the four bytes before
// end. x / 10 is (x * 3277) >> 15, exact for x below 16384.
void emit_four_digits(char *end, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    uint32_t quotient = (value * 3277) >> 15;
    *--end = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
}

// Writes value % 10000 as the four digits before end and returns value / 10000.
// The quotient comes from a 32x32->64 multiplication by 2^43 / 10000 rounded
// up, which is exact for every value below 2^43 / 7792 (about 1.13e9); the
// groups of print_decimal stay below that (checked below).
constexpr uint32_t reciprocal = 879609303;  // ceil(2^43 / 10000)
static_assert(reciprocal == (1ull << 43) / 10000 + 1);
// Exact while value * (reciprocal * 10000 - 2^43) < 2^43.
constexpr uint64_t exact_group_limit = (1ull << 43) / (static_cast<uint64_t>(reciprocal) * 10000 - (1ull << 43));

uint32_t emit_low_digit_group(char *end, uint32_t value) {
  uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(value) * reciprocal) >> 43);
  emit_four_digits(end, value - quotient * 10000);
  return quotient;
}

// The largest value each group of print_decimal can reach (all quarters
// 0xFFFF) keeps the quotient by 10000 exact.
constexpr uint64_t max_group0 = 0xFFFFull * (1 + 5536 + 7296 + 656);
constexpr uint64_t max_group1 = max_group0 / 10000 + 0xFFFFull * (6 + 9496 + 7671);
constexpr uint64_t max_group2 = max_group1 / 10000 + 0xFFFFull * (42 + 4749);
constexpr uint64_t max_group3 = max_group2 / 10000 + 0xFFFFull * 281;
static_assert(max_group0 < exact_group_limit && max_group1 < exact_group_limit &&
              max_group2 < exact_group_limit && max_group3 < exact_group_limit);
static_assert(max_group3 / 10000 <= 9999, "the top carry fits four digits");

// Writes the 20 decimal digits of value (leading zeros included) into the 20
// bytes before end, using 32-bit arithmetic only. With the value split into
// 16-bit quarters a0..a3, each power of 2^16 is written in base 10000:
//   2^16 = 6|5536,  2^32 = 42|9496|7296,  2^48 = 281|4749|7671|0656.
// Each base-10000 group then sums the matching coefficients of the quarters
// plus the carry of the group below.
void print_decimal(char *end, uint64_t value) {
  uint32_t a0 = static_cast<uint32_t>(value) & 0xFFFF;
  uint32_t a1 = static_cast<uint32_t>(value) >> 16;
  uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  uint32_t a3 = static_cast<uint32_t>(value >> 48);

  uint32_t carry = emit_low_digit_group(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  carry = emit_low_digit_group(end - 4, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
  carry = emit_low_digit_group(end - 8, carry + 42 * a2 + 4749 * a3);
  carry = emit_low_digit_group(end - 12, carry + 281 * a3);
  emit_four_digits(end - 16, carry);
}

// Reads a width or precision: a run of decimal digits, or '*' for the next
// argument; anything else gives 0 and leaves the cursor alone.
int32_t parse_field_number(const char **cursor, va_list *args) {
  const char *p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int);
  }
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
  *cursor = p;
  return static_cast<int32_t>(value);
}

void format_integer(Output &out, Directive d, char conversion, va_list *args) {
  uint64_t value;
  char sign = 0;

  if (conversion == 'd' || conversion == 'i') {
    int64_t number;
    switch (d.length) {
      case Length::hh: number = static_cast<int8_t>(va_arg(*args, int)); break;
      case Length::h: number = static_cast<int16_t>(va_arg(*args, int)); break;
      case Length::none: number = va_arg(*args, int); break;
      case Length::l: number = static_cast<int32_t>(va_arg(*args, long)); break;
      default: number = va_arg(*args, long long); break;
    }
    if (number < 0) {
      sign = '-';
      value = 0 - static_cast<uint64_t>(number);
    } else {
      value = static_cast<uint64_t>(number);
      if (d.flags & flag_plus) sign = '+';
      else if (d.flags & flag_space) sign = ' ';
    }
    d.flags &= ~flag_alternate;
  } else if (conversion == 'p') {
    value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*args, void *)));
    if (d.precision < 0) d.precision = 8;
  } else {
    switch (d.length) {
      case Length::hh: value = static_cast<uint8_t>(va_arg(*args, unsigned)); break;
      case Length::h: value = static_cast<uint16_t>(va_arg(*args, unsigned)); break;
      case Length::none: value = va_arg(*args, unsigned); break;
      case Length::l: value = static_cast<uint32_t>(va_arg(*args, unsigned long)); break;
      default: value = va_arg(*args, unsigned long long); break;
    }
    if (conversion == 'u') d.flags &= ~flag_alternate;
  }

  int32_t width = d.width;
  if (sign) --width;

  char area[digit_area_size];
  char *const end = area + digit_area_size;
  char *digits = end;
  if (conversion == 'o') {
    for (; value != 0; value >>= 3) *--digits = static_cast<char>('0' + (value & 7));
  } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
    // Setting bit 5 makes the letters lower case and leaves the digits alone.
    char lower = conversion == 'X' ? 0 : 0x20;
    for (; value != 0; value >>= 4) *--digits = static_cast<char>("0123456789ABCDEF"[value & 15] | lower);
  } else if (value != 0) {
    print_decimal(end, value);
    digits = end - 20;
    while (*digits == '0') ++digits;
  }
  int32_t n = static_cast<int32_t>(end - digits);

  int32_t total = d.precision < 0 ? 1 : d.precision;
  if (n > total) total = n;

  char prefix = 0;
  if (d.flags & flag_alternate) {
    if (conversion == 'o') {
      if (total == n) ++total;
    } else if (total > 0) {
      prefix = conversion == 'X' ? 'X' : 'x';
      width -= 2;
    }
  }
  if ((d.flags & flag_zero) && width > total) total = width;

  int32_t fill = width - total;
  if (!(d.flags & flag_left)) out.emit_spaces(fill);
  if (sign) out.emit(sign);
  if (prefix) {
    out.emit('0');
    out.emit(prefix);
  }
  for (int32_t i = n; i < total; ++i) out.emit('0');
  for (; digits != end; ++digits) out.emit(*digits);
  if (d.flags & flag_left) out.emit_spaces(fill);
}

constexpr bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The number of UTF-8 bytes of the longest run of whole characters of s that
// fits in limit bytes. A high surrogate stops the run unless 4 bytes are left.
// No unit is read once the limit is reached: with a precision, s need not be
// terminated (load options end where their size says).
uint32_t measure_utf16(const CHAR16 *s, uint32_t limit) {
  uint32_t length = 0;
  while (length != limit) {
    uint32_t unit = *s;
    uint32_t need;
    uint32_t step = 1;
    if (unit == 0) break;
    if (unit < 0x80) {
      need = 1;
    } else if (unit < 0x800) {
      need = 2;
    } else if (is_high_surrogate(unit)) {
      if (limit - length < 4) break;
      if (is_low_surrogate(s[1])) {
        need = 4;
        step = 2;
      } else {
        need = 3;
      }
    } else {
      need = 3;
    }
    if (limit - length < need) break;
    length += need;
    s += step;
  }
  return length;
}

// Writes the first length bytes of s as UTF-8 (length from measure_utf16).
// Unpaired surrogates become U+FFFD.
void write_utf16(Output &out, const CHAR16 *s, uint32_t length) {
  uint32_t written = 0;
  while (written < length) {
    uint32_t code = *s++;
    if (is_high_surrogate(code) && is_low_surrogate(*s)) {
      code = 0x10000 + ((code - 0xD800) << 10) + (*s++ - 0xDC00);
    } else if (is_high_surrogate(code) || is_low_surrogate(code)) {
      code = 0xFFFD;
    }

    if (code < 0x80) {
      out.emit(static_cast<char>(code));
      ++written;
      continue;
    }
    char bytes[4];
    uint32_t n;
    if (code < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (code >> 6));
      n = 2;
    } else if (code < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (code >> 12));
      bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      n = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (code >> 18));
      bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      n = 4;
    }
    bytes[n - 1] = static_cast<char>(0x80 | (code & 0x3F));
    out.emit_character(bytes, n);
    written += n;
  }
}

// c and s: only '-' and the width act on them.
void format_text(Output &out, const Directive &d, char conversion, va_list *args) {
  bool wide = d.length == Length::l || d.length == Length::ll;
  CHAR16 unit[2] = {0, 0};
  const CHAR16 *wide_text = nullptr;
  const char *text = nullptr;
  char byte = 0;
  uint32_t length;

  if (conversion == 'c' && wide) {
    unit[0] = static_cast<CHAR16>(va_arg(*args, int));
    wide_text = unit;
    length = measure_utf16(wide_text, UINT32_MAX);
  } else if (conversion == 'c') {
    byte = static_cast<char>(va_arg(*args, int));
    length = 1;
  } else {
    const void *pointer = va_arg(*args, const void *);
    if (wide && pointer) {
      wide_text = static_cast<const CHAR16 *>(pointer);
      length = measure_utf16(wide_text, d.precision < 0 ? UINT32_MAX : static_cast<uint32_t>(d.precision));
    } else {
      text = static_cast<const char *>(pointer);
      if (!text) text = d.precision >= 0 && d.precision <= 5 ? "" : "(null)";
      length = d.precision < 0 ? strlen(text) : strnlen(text, static_cast<uint32_t>(d.precision));
    }
  }

  int32_t fill = d.width - static_cast<int32_t>(length);
  if (!(d.flags & flag_left)) out.emit_spaces(fill);
  if (wide_text) {
    write_utf16(out, wide_text, length);
  } else if (text) {
    for (uint32_t i = 0; i < length; ++i) out.emit(text[i]);
  } else {
    out.emit(byte);
  }
  if (d.flags & flag_left) out.emit_spaces(fill);
}

// Parses and prints one directive; *cursor points just past the '%'. Returns
// false when the conversion is not one of ours, which ends the output.
bool format_directive(Output &out, const char **cursor, va_list *args) {
  Directive d;
  const char *p = *cursor;

  for (;; ++p) {
    if (*p == '-') d.flags |= flag_left;
    else if (*p == '+') d.flags |= flag_plus;
    else if (*p == ' ') d.flags |= flag_space;
    else if (*p == '#') d.flags |= flag_alternate;
    else if (*p == '0') d.flags |= flag_zero;
    else break;
  }

  d.width = parse_field_number(&p, args);
  if (d.width < 0) {
    d.flags |= flag_left;
    d.width = static_cast<int32_t>(0u - static_cast<uint32_t>(d.width));
  }
  if (*p == '.') {
    ++p;
    d.precision = parse_field_number(&p, args);
    if (d.precision < 0) d.precision = -1;
  }
  if ((d.flags & flag_left) || d.precision >= 0) d.flags &= ~flag_zero;

  if (*p == 'h' || *p == 'l') {
    char letter = *p++;
    bool doubled = *p == letter;
    if (doubled) ++p;
    if (letter == 'h') d.length = doubled ? Length::hh : Length::h;
    else d.length = doubled ? Length::ll : Length::l;
  }

  char conversion = *p;
  switch (conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
      format_integer(out, d, conversion, args);
      break;
    case 'c': case 's':
      format_text(out, d, conversion, args);
      break;
    default:
      return false;
  }
  *cursor = p + 1;
  return true;
}

}  // namespace

int32_t vsnprintf(char *buf, uint32_t size, const char *format, va_list ap) {
  Output out{buf, size, 0};
  va_list args;
  va_copy(args, ap);

  const char *p = format;
  while (*p) {
    if (*p != '%') {
      out.emit(*p++);
    } else if (p[1] == '%') {
      out.emit('%');
      p += 2;
    } else {
      ++p;
      if (!format_directive(out, &p, &args)) break;
    }
  }
  va_end(args);

  if (size != 0) buf[out.count < size - 1 ? out.count : size - 1] = 0;
  return static_cast<int32_t>(out.count);
}

int32_t snprintf(char *buf, uint32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = vsnprintf(buf, size, format, args);
  va_end(args);
  return result;
}

}  // namespace talix

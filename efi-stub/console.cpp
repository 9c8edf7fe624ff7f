#include "console.h"

#include <stdarg.h>

#include "printf.h"
#include "system_table.h"

constinit int32_t log_level = 7;

namespace {

// Formatted messages are cut to fit this buffer (NUL included).
constexpr uint32_t message_size = 256;

// UTF-16 units gathered before each firmware call. A call goes out once more
// than flush_threshold units are held; one more character adds at most two
// units (CR LF, or a surrogate pair), and the terminating 0 follows.
constexpr uint32_t flush_threshold = 125;
constexpr uint32_t unit_buffer_size = 130;
static_assert(flush_threshold + 2 + 1 <= unit_buffer_size);

// The level of a message from its marker, or -1 when it has none.
int32_t message_level(const char *format) {
  if (format[0] == message_marker && format[1] >= '0' && format[1] <= '7') return format[1] - '0';
  return -1;
}

// Decodes one UTF-8 sequence of 2 to 4 bytes starting at s. Returns its
// length and stores the code point, or returns 0 when the sequence is not
// valid: a bad continuation byte (the terminating NUL included), an overlong
// form, a surrogate code point or a value above 0x10FFFF.
uint32_t decode_sequence(const unsigned char *s, uint32_t *code) {
  uint32_t lead = s[0];
  uint32_t length;
  if (lead >= 0xC0 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF7) length = 4;
  else return 0;

  uint32_t value = lead & (0x7F >> length);
  for (uint32_t i = 1; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    value = (value << 6) | (s[i] & 0x3F);
  }

  constexpr uint32_t shortest_min[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < shortest_min[length] || value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

}  // namespace

EFI_STATUS console_out_utf16(const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
  return out->OutputString(out, const_cast<CHAR16 *>(text));
}

void console_write(const char *text) {
  CHAR16 units[unit_buffer_size];
  uint32_t held = 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);

  while (*s) {
    if (*s == '\n') units[held++] = u'\r';

    uint32_t code;
    uint32_t length = decode_sequence(s, &code);
    if (length == 0) {
      units[held++] = *s++;
    } else if (code < 0x10000) {
      units[held++] = static_cast<CHAR16>(code);
      s += length;
    } else {
      units[held++] = static_cast<CHAR16>(0xD800 + ((code - 0x10000) >> 10));
      units[held++] = static_cast<CHAR16>(0xDC00 + (code & 0x3FF));
      s += length;
    }

    if (held > flush_threshold || *s == 0) {
      units[held] = 0;
      console_out_utf16(units);  // a failing console does not stop the text
      held = 0;
    }
  }
}

int32_t stub_print(const char *format, ...) {
  int32_t level = message_level(format);
  if (log_level <= level) return 0;

  if (level != -1) console_write("EFI stub: ");
  const char *body = format;
  if (body[0] == message_marker && ((body[1] >= '0' && body[1] <= '7') || body[1] == 'c')) body += 2;

  char message[message_size];
  va_list args;
  va_start(args, format);
  int32_t length = talix::vsnprintf(message, message_size, body, args);
  va_end(args);

  console_write(message);
  if (static_cast<uint32_t>(length) > message_size - 1) {
    console_write("[Message truncated]\n");
    return -1;
  }
  return length;
}

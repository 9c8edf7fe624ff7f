// Console output of the stub: messages with levels, UTF-8 text converted for
// the firmware's text console.
#ifndef EFI_STUB_CONSOLE_H
#define EFI_STUB_CONSOLE_H

#include <stdint.h>

#include "efi/efi.h"

// Message levels. A message with a level begins with the marker byte
// message_marker followed by the level's digit (3 error, 4 warning, 6 info,
// 7 debug); the text after it starts with the level's word. These are macros
// so that they join the literal that follows, e.g.
//   stub_print(STUB_ERROR "Failed to relocate kernel\n");
#define STUB_MARKER "\001"
#define STUB_ERROR STUB_MARKER "3" "ERROR: "
#define STUB_WARNING STUB_MARKER "4" "WARNING: "
#define STUB_INFO STUB_MARKER "6"
#define STUB_DEBUG STUB_MARKER "7" "DEBUG: "
// Marks a text as a continuation: the marker is dropped, no level, no prefix.
#define STUB_CONTINUE STUB_MARKER "c"

inline constexpr char message_marker = '\001';

// Messages are shown only when their level is below this: 7 (no debug
// messages) unless the command line sets 4 ("quiet") or 10 ("efi=debug").
extern int32_t log_level;

// Formats a message (see printf.h for the conversions) into 256 bytes and
// writes it to the console. A message with a level is dropped unless its level
// is below log_level, and is preceded by "EFI stub: "; text without a marker
// is always shown. Returns 0 when dropped, -1 when the text was longer than 255
// bytes (then cut there and followed by "[Message truncated]\n"), otherwise its
// length without the prefix.
int32_t stub_print(const char *format, ...);

// Writes NUL-terminated UTF-8 text to the console, a carriage return before
// each line feed. Bytes that are not part of valid UTF-8 are shown as the
// character of the same value.
void console_write(const char *text);

// Hands one NUL-terminated UTF-16 string to the firmware console.
EFI_STATUS console_out_utf16(const CHAR16 *text);

#endif

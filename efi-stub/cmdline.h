// The command line: the image's UTF-16 load options turned into the UTF-8
// line the kernel receives, and the stub's own options read from it. Also the
// small text tools the other option parsers share.
#ifndef EFI_STUB_CMDLINE_H
#define EFI_STUB_CMDLINE_H

#include <stdint.h>

#include "efi/efi.h"

// Option flags, set while the line is parsed and read by later steps
// (log_level lives with the console).
extern uint8_t novamap_flag;
extern uint8_t noinitrd_flag;
extern uint8_t disable_early_pci_dma_flag;

// The longest command line is one byte below this.
inline constexpr uint32_t command_line_limit = 1024;

// Character classes of the Latin-1 byte values.
enum char_class : uint8_t {
  class_upper = 0x01,
  class_lower = 0x02,
  class_digit = 0x04,
  class_control = 0x08,
  class_punct = 0x10,
  class_space = 0x20,
  class_hex_letter = 0x40,
  class_hard_space = 0x80,
};
extern const uint8_t char_class_table[256];

// Converts the load options to a NUL-terminated UTF-8 line of at most 1023
// bytes in EfiLoaderData pool memory (cut at the last unquoted white space
// when longer, ended by NUL or line feed). Stores the buffer's size in
// *size. Returns NULL when the buffer cannot be allocated.
char *convert_load_options(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size);

// Applies the stub's options in line, up to a bare "--". A NULL line changes
// nothing.
EFI_STATUS apply_stub_options(const char *line);

// Splits the token at cursor in place (writes NULs): its name and its value
// (NULL without "="). Returns the start of the next token.
char *split_next_token(char *cursor, char **name, char **value);
const char *skip_whitespace(const char *text);
char *skip_whitespace(char *text);
// Whether the comma-separated list holds word as a whole item.
bool option_list_contains(const char *list, const char *word);
// Reads digits in base (0: detect "0x" hexadecimal and "0" octal), wrapping
// modulo 2^64; *end (if given) receives the first byte not taken.
uint64_t parse_unsigned(const char *text, const char **end, uint32_t base);

// Text tools for options that take numbers.
// parse_unsigned after an optional "-", keeping the low 32 bits.
int32_t parse_signed(const char *text, const char **end, uint32_t base);
// Reads one integer (optional "-", base detected) at *cursor and moves past
// it. Returns 0 when there is none, 2 when a "," follows (skipped), 3 when a
// "-" follows (a range; left in place), 1 otherwise.
int32_t parse_int_item(const char **cursor, int32_t *value);
// Reads a list such as "1,4-6,9" into values[1...] while fewer than slots
// elements are used, and stores the number of elements filled in values[0]
// (never more than slots - 1). With slots 0 every item goes to values[0],
// which ends as the number of integers listed. Returns where reading stopped.
const char *parse_int_list(const char *text, int32_t slots, int32_t *values);
// parse_unsigned in base 0 with an optional K, M, G, T, P or E suffix (either
// case) shifting the value by 10, 20, ... 60 bits.
uint64_t parse_size_with_suffix(const char *text, const char **end);
// Whether the flag that every "efi" option with a value clears is clear
// (nothing sets it, so always).
bool option_flag_clear();

#endif

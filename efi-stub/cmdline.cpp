#include "cmdline.h"

#include "console.h"
#include "graphics.h"
#include "memory.h"
#include "printf.h"
#include "system_table.h"
#include "talix/string.h"
#include "tpm.h"

// All three start cleared and are only ever set by the options (novamap_flag
// also by the firmware's runtime properties). Initialised data, like every
// stub global.
constinit uint8_t novamap_flag = 0;
constinit uint8_t noinitrd_flag = 0;
constinit uint8_t disable_early_pci_dma_flag = 0;

namespace {

// Cleared by every "efi" option that has a value; nothing sets it.
constinit uint8_t efi_option_flag = 0;

constexpr uint8_t C = class_control;
constexpr uint8_t S = class_control | class_space;
constexpr uint8_t SP = class_space | class_hard_space;
constexpr uint8_t P = class_punct;
constexpr uint8_t D = class_digit;
constexpr uint8_t U = class_upper;
constexpr uint8_t UX = class_upper | class_hex_letter;
constexpr uint8_t L = class_lower;
constexpr uint8_t LX = class_lower | class_hex_letter;

constexpr bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool is_space(char c) { return char_class_table[static_cast<unsigned char>(c)] & class_space; }

constexpr uint8_t class_number = class_digit | class_hex_letter;

constexpr char lower_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The byte length of the UTF-8 line the load options give: up to the first
// NUL or line feed or the end of the units. A line that would reach
// command_line_limit bytes is cut at the last white space outside double
// quotes (0 when there is none), which is reported.
uint32_t measure_command_line(const CHAR16 *options, uint32_t units) {
  uint32_t bytes = 0;
  uint32_t cut = 0;
  bool quoted = false;

  for (uint32_t i = 0; i < units;) {
    uint32_t unit = options[i++];
    if (unit == 0 || unit == '\n') break;
    if (unit < 0x80) {
      if (unit == '"') {
        quoted = !quoted;
      } else if (!quoted && (char_class_table[unit] & class_space)) {
        cut = bytes;
      }
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else if (!is_high_surrogate(unit)) {
      bytes += 3;
    } else if (i == units) {
      // A high surrogate as the very last unit has nothing to pair with and
      // is left out of the line.
    } else if (is_low_surrogate(options[i])) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }

    if (bytes >= command_line_limit) {
      stub_print(STUB_ERROR "Command line is too long: truncated to %d bytes\n", static_cast<int>(cut));
      return cut;
    }
  }
  return bytes;
}

}  // namespace

// Latin-1 classes of every byte value.
constinit const uint8_t char_class_table[256] = {
    C,  C,  C,  C,  C,  C,  C,  C,  C,  S,  S,  S,  S,  S,  C,  C,   // 0x00
    C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,   // 0x10
    SP, P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0x20
    D,  D,  D,  D,  D,  D,  D,  D,  D,  D,  P,  P,  P,  P,  P,  P,   // 0x30
    P,  UX, UX, UX, UX, UX, UX, U,  U,  U,  U,  U,  U,  U,  U,  U,   // 0x40
    U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  P,  P,  P,  P,  P,   // 0x50
    P,  LX, LX, LX, LX, LX, LX, L,  L,  L,  L,  L,  L,  L,  L,  L,   // 0x60
    L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  P,  P,  P,  P,  C,   // 0x70
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x80
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x90
    SP, P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0xA0
    P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0xB0
    U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,   // 0xC0
    U,  U,  U,  U,  U,  U,  U,  P,  U,  U,  U,  U,  U,  U,  U,  L,   // 0xD0
    L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,   // 0xE0
    L,  L,  L,  L,  L,  L,  L,  P,  L,  L,  L,  L,  L,  L,  L,  L,   // 0xF0
};

char *convert_load_options(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size) {
  const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);
  uint32_t units = options ? image->LoadOptionsSize / 2 : 0;

  // The raw bytes, as the firmware passed them, before anything is cut.
  if (options && image->LoadOptionsSize != 0)
    measure_region_to_pcr(pointer_to_address(options), image->LoadOptionsSize, measured_event_load_options);

  uint32_t length = measure_command_line(options, units);

  char *line;
  if (boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<VOID **>(&line)) != EFI_SUCCESS)
    return nullptr;
  // The precision stops the conversion after exactly the measured units, so
  // options without a terminating 0 unit are never read past their end.
  talix::snprintf(line, length + 1, "%.*ls", static_cast<int32_t>(length), options);
  *size = length + 1;
  return line;
}

EFI_STATUS apply_stub_options(const char *line) {
  if (!line) return EFI_SUCCESS;

  uint32_t length = strnlen(line, command_line_limit - 1);
  char *copy;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<VOID **>(&copy));
  if (status != EFI_SUCCESS) return status;
  memcpy(copy, line, length);
  copy[length] = 0;

  char *cursor = skip_whitespace(copy);
  while (*cursor) {
    char *name;
    char *value;
    cursor = split_next_token(cursor, &name, &value);
    if (!value && strcmp(name, "--") == 0) break;

    if (strcmp(name, "nokaslr") == 0) {
      // Accepted; the kernel's place is never randomised here.
    } else if (strcmp(name, "quiet") == 0) {
      log_level = 4;
    } else if (strcmp(name, "noinitrd") == 0) {
      noinitrd_flag = 1;
    } else if (strcmp(name, "efi") == 0 && value) {
      efi_option_flag = 0;
      // Tested in this order whatever the order of the items, so that
      // "no_disable_early_pci_dma" wins over "disable_early_pci_dma".
      if (option_list_contains(value, "nochunk")) {
        // Accepted; it changes nothing here.
      }
      if (option_list_contains(value, "novamap")) novamap_flag = 1;
      if (option_list_contains(value, "disable_early_pci_dma")) disable_early_pci_dma_flag = 1;
      if (option_list_contains(value, "no_disable_early_pci_dma")) disable_early_pci_dma_flag = 0;
      if (option_list_contains(value, "debug")) log_level = 10;
    } else if (strcmp(name, "video") == 0 && value && has_prefix(value, "efifb:")) {
      parse_video_options(value + 6);
    }
  }

  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}

char *split_next_token(char *cursor, char **name, char **value) {
  bool quoted = *cursor == '"';
  char *token = quoted ? cursor + 1 : cursor;
  bool in_quotes = quoted;
  uint32_t equals = 0;  // 0: none yet (an "=" at index 0 is never recorded)

  uint32_t length = 0;
  for (;; ++length) {
    char c = token[length];
    if (c == 0) break;
    if (is_space(c) && !in_quotes) break;
    if (c == '=' && equals == 0) {
      equals = length;  // stays 0 for an "=" at index 0
    } else if (c == '"') {
      in_quotes = !in_quotes;
    }
  }
  char *end = token + length;
  bool ended_by_nul = *end == 0;

  *name = token;
  *value = nullptr;
  if (equals != 0) {
    token[equals] = 0;
    char *text = token + equals + 1;
    if (*text == '"') {
      ++text;
      if (token[length - 1] == '"') token[length - 1] = 0;
    }
    *value = text;
  }
  if (quoted && length != 0 && token[length - 1] == '"') token[length - 1] = 0;

  if (!ended_by_nul) {
    *end = 0;
    ++end;
  }
  return skip_whitespace(end);
}

const char *skip_whitespace(const char *text) {
  while (is_space(*text)) ++text;
  return text;
}

char *skip_whitespace(char *text) {
  while (is_space(*text)) ++text;
  return text;
}

bool option_list_contains(const char *list, const char *word) {
  size_t length = strlen(word);
  const char *item = list;
  while (*item) {
    if (strncmp(item, word, length) == 0 && (item[length] == ',' || item[length] == 0)) return true;
    while (*item && *item != ',') ++item;
    if (*item == ',') ++item;
  }
  return false;
}

uint64_t parse_unsigned(const char *text, const char **end, uint32_t base) {
  const char *p = text;
  if (base == 0) {
    if (p[0] != '0') {
      base = 10;
    } else if (lower_case(p[1]) == 'x' &&
               (char_class_table[static_cast<unsigned char>(p[2])] & class_number)) {
      p += 2;
      base = 16;
    } else {
      base = 8;
    }
  } else if (base == 16 && p[0] == '0' && lower_case(p[1]) == 'x') {
    p += 2;
  }

  uint64_t value = 0;
  for (; char_class_table[static_cast<unsigned char>(*p)] & class_number; ++p) {
    uint32_t digit = *p >= '0' && *p <= '9' ? static_cast<uint32_t>(*p - '0')
                                            : static_cast<uint32_t>(lower_case(*p) - 'a' + 10);
    if (digit >= base) break;
    value = value * base + digit;
  }
  if (end) *end = p;
  return value;
}

int32_t parse_signed(const char *text, const char **end, uint32_t base) {
  if (*text == '-') return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_unsigned(text + 1, end, base)));
  return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned(text, end, base)));
}

int32_t parse_int_item(const char **cursor, int32_t *value) {
  if (!cursor || !*cursor || **cursor == 0) return 0;
  const char *start = *cursor;
  const char *digits = *start == '-' ? start + 1 : start;
  const char *end;
  uint32_t magnitude = static_cast<uint32_t>(parse_unsigned(digits, &end, 0));
  if (end == digits) return 0;

  if (value) *value = static_cast<int32_t>(digits == start ? magnitude : 0u - magnitude);
  if (*end == ',') {
    *cursor = end + 1;
    return 2;
  }
  *cursor = end;
  return *end == '-' ? 3 : 1;
}

const char *parse_int_list(const char *text, int32_t slots, int32_t *values) {
  const char *cursor = text;
  // Counted wider than an element so that long ranges in an unlimited list
  // cannot wrap it.
  int64_t index = 1;
  bool limited = slots != 0;

  while (!limited || index < slots) {
    int32_t *slot = limited ? &values[index] : &values[0];
    int32_t result = parse_int_item(&cursor, slot);
    if (result == 0) break;
    if (result != 3) {
      ++index;
      if (result == 1) break;
      continue;
    }

    // A range first-last: first is in place; first + 1 ... last - 1 follow in
    // the slots that exist, then last is read as the next item.
    int32_t first = *slot;
    int32_t last;
    const char *after = cursor + 1;
    const char *peek = after;
    if (parse_int_item(&peek, &last) == 0 || last < first) break;
    uint32_t span = static_cast<uint32_t>(last) - static_cast<uint32_t>(first);
    if (limited) {
      for (uint32_t k = 1; k < span && index + k < slots; ++k)
        values[index + k] = static_cast<int32_t>(static_cast<uint32_t>(first) + k);
    }
    index += span;
    cursor = after;
  }

  // A range may run past the last slot; the count never claims more elements
  // than the array holds.
  if (limited && index > slots) index = slots;
  int64_t count = index - 1;
  if (count < 0) count = 0;
  if (count > INT32_MAX) count = INT32_MAX;
  values[0] = static_cast<int32_t>(count);
  return cursor;
}

uint64_t parse_size_with_suffix(const char *text, const char **end) {
  const char *p;
  uint64_t value = parse_unsigned(text, &p, 0);
  uint32_t shift = 0;
  switch (lower_case(*p)) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
  }
  if (shift != 0) {
    value <<= shift;
    ++p;
  }
  if (end) *end = p;
  return value;
}

bool option_flag_clear() { return efi_option_flag == 0; }

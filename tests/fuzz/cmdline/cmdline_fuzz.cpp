// Fuzzes the command line: arbitrary bytes as the image's load options go
// through convert_load_options (in a heap block of exactly LoadOptionsSize
// bytes, so a read past it is caught), and the line, as well as the raw bytes
// as text, through the option parser and the number parsers.
//
// Checks: the line is NUL-terminated within its buffer, at most 1023 bytes of
// whole, well-formed UTF-8, and the start of the formatter's unbounded
// conversion of the same units; parsing never fails and gives back its
// working copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi-stub/cmdline.h"
#include "efi-stub/console.h"
#include "efi-stub/printf.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/utf8_check.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void reset_options() {
  log_level = 7;
  novamap_flag = 0;
  noinitrd_flag = 0;
  disable_early_pci_dma_flag = 0;
}

void fuzz_conversion(FakeFirmware &fw, const uint8_t *data, size_t size) {
  // Exactly the load options' bytes, no terminator after them.
  uint8_t *options = static_cast<uint8_t *>(std::malloc(size ? size : 1));
  if (size) std::memcpy(options, data, size);
  fw.loaded_image().LoadOptions = size ? options : nullptr;
  fw.loaded_image().LoadOptionsSize = static_cast<uint32_t>(size);

  uint32_t line_size = 0;
  char *line = convert_load_options(&fw.loaded_image(), &line_size);
  check(line != nullptr);
  check(line_size >= 1 && line_size <= command_line_limit);
  check(fw.pools().at(line).second == line_size);
  size_t length = strnlen(line, line_size);
  check(length < line_size);
  check(is_whole_utf8(reinterpret_cast<unsigned char *>(line), length));

  // The line is the start of the whole first line converted without limit.
  std::vector<char16_t> units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t u = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (u == 0 || u == '\n') break;
    units.push_back(u);
  }
  units.push_back(0);
  int32_t full_length = talix::snprintf(nullptr, 0, "%ls", units.data());
  std::vector<char> full(static_cast<size_t>(full_length) + 1);
  talix::snprintf(full.data(), static_cast<uint32_t>(full.size()), "%ls", units.data());
  check(length <= static_cast<size_t>(full_length));
  check(std::memcmp(line, full.data(), length) == 0);
  // A line that was not cut is all of it, except unpaired high surrogates at
  // its very end: the formatter keeps a high surrogate only where 4 bytes are
  // left, and one as the last unit of the options counts nothing. At most two
  // such (one before a last-unit one) are left out.
  if (fw.console().empty()) {
    size_t missing = static_cast<size_t>(full_length) - length;
    check(missing == 0 || missing == 3 || missing == 6);
    for (size_t at = length; at < static_cast<size_t>(full_length); at += 3)
      check(std::memcmp(full.data() + at, "\xef\xbf\xbd", 3) == 0);
  }

  reset_options();
  check(apply_stub_options(line) == EFI_SUCCESS);
  check(log_level == 4 || log_level == 7 || log_level == 10);

  fw.table()->BootServices->FreePool(line);
  std::free(options);
}

void fuzz_parsers(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  reset_options();
  check(apply_stub_options(text.data()) == EFI_SUCCESS);

  // The tokenizer alone over a writable copy: every token lies inside it.
  std::vector<char> copy = text;
  char *cursor = skip_whitespace(copy.data());
  char *const end = copy.data() + copy.size();
  while (*cursor) {
    char *name;
    char *value;
    char *next = split_next_token(cursor, &name, &value);
    check(next > cursor && next < end);
    check(name >= copy.data() && name < end);
    check(!value || (value > name && value < end));
    cursor = next;
  }

  const char *stop = nullptr;
  for (uint32_t base : {0u, 8u, 10u, 16u}) {
    parse_unsigned(text.data(), &stop, base);
    check(stop >= text.data() && stop < text.data() + text.size());
  }
  parse_signed(text.data(), &stop, 0);
  parse_size_with_suffix(text.data(), &stop);
  check(stop >= text.data() && stop < text.data() + text.size());

  int32_t slots = size ? data[0] % 9 : 0;
  std::vector<int32_t> values(static_cast<size_t>(slots > 0 ? slots : 1));
  stop = parse_int_list(text.data(), slots, values.data());
  check(stop >= text.data() && stop < text.data() + text.size());
  if (slots > 0) check(values[0] >= 0 && values[0] <= slots - 1);
  else check(values[0] >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    FakeFirmware fw;
    FirmwareLedger before = fw.ledger();
    fuzz_conversion(fw, data, size);
    fuzz_parsers(data, size);
    check(fw.ledger() == before);
    check(fw.errors().empty());
  }
  reset_options();
  return 0;
}

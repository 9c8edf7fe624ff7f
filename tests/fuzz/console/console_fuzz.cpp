// Fuzzes the two places where the stub's text output converts between UTF-8
// and UTF-16: console_write over arbitrary bytes, and %ls / %lc over
// arbitrary units, precisions and buffer sizes.
//
// Input: byte 0 chooses the mode; then for console_write the text, for the
// formatter the buffer size (byte 1), the precision (byte 2, 255 = none) and
// the UTF-16 units (little-endian pairs).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/printf.h"
#include "tests/support/fake_console.h"
#include "tests/support/utf8_check.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_console_write(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  size_t bytes = std::strlen(text.data());
  size_t line_feeds = 0;
  for (size_t i = 0; i < bytes; ++i) line_feeds += text[i] == '\n';

  FakeConsole console;
  console_write(text.data());
  size_t units = 0;
  for (const auto &call : console.calls()) {
    check(!call.empty() && call.size() <= 127);
    units += call.size();
  }
  // Each byte gives at most one unit (a 4-byte sequence gives two), each line
  // feed one more.
  check(units <= bytes + line_feeds);
  check(units >= (bytes + 3) / 4);
  check(bytes != 0 || console.calls().empty());
}

void fuzz_utf16_format(const uint8_t *data, size_t size) {
  if (size < 3) return;
  uint32_t buffer_size = data[1];
  int precision = data[2] == 255 ? -1 : data[2];
  std::vector<char16_t> units;
  for (size_t i = 3; i + 1 < size; i += 2) units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  units.push_back(0);

  // Exactly buffer_size bytes on the heap, so that any store beyond is caught.
  char *buf = static_cast<char *>(std::malloc(buffer_size ? buffer_size : 1));
  int32_t result = talix::snprintf(buffer_size ? buf : nullptr, buffer_size, "%.*ls", precision, units.data());
  check(result >= 0);
  if (precision >= 0) check(result <= precision);

  // Unbounded, the text is whole UTF-8 of exactly the reported length.
  std::vector<char> full(static_cast<size_t>(result) + 1);
  check(talix::snprintf(full.data(), full.size(), "%.*ls", precision, units.data()) == result);
  check(full[result] == 0);
  check(is_whole_utf8(reinterpret_cast<unsigned char *>(full.data()), static_cast<size_t>(result)));

  // Cut short, what is left before the NUL is whole characters of the full text.
  if (buffer_size != 0) {
    size_t kept = strnlen(buf, buffer_size);
    check(kept < buffer_size);
    check(is_whole_utf8(reinterpret_cast<unsigned char *>(buf), kept));
    check(std::memcmp(buf, full.data(), kept) == 0);
  }
  std::free(buf);

  char one[8];
  talix::snprintf(one, sizeof one, "%lc", units[0]);
  check(is_whole_utf8(reinterpret_cast<unsigned char *>(one), std::strlen(one)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) fuzz_console_write(data + 1, size - 1);
  else fuzz_utf16_format(data, size);
  return 0;
}

// Runs the stub's formatter and console as compiled for the image (the ARM
// stub library) under qemu-arm, with newlib only for the test's own output.
// It checks what the x86 host tests cannot: the ARM variadic convention (64-bit
// arguments aligned to 8 bytes after 32-bit ones), the target's code for the
// base-10000 decimals, and stub data reached relative to the program counter.
#include <stdio.h>
#include <string.h>

#include "efi-stub/console.h"
#include "efi-stub/printf.h"
#include "efi-stub/system_table.h"

namespace {

int failures = 0;

template <typename... A>
void check(int line, const char *expected, const char *format, A... args) {
  char buf[128];
  int32_t result = talix::snprintf(buf, sizeof buf, format, args...);
  if (strcmp(buf, expected) != 0 || result != static_cast<int32_t>(strlen(expected))) {
    printf("line %d: format \"%s\": got %ld \"%s\", expected \"%s\"\n", line, format, static_cast<long>(result), buf,
           expected);
    ++failures;
  }
}
#define CHECK(expected, ...) check(__LINE__, expected, __VA_ARGS__)

char16_t console_text[512];
size_t console_length = 0;
int console_calls = 0;

EFI_STATUS record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text) {
  ++console_calls;
  while (*text && console_length < 511) console_text[console_length++] = *text++;
  return EFI_SUCCESS;
}

void check_console(int line, const char16_t *expected) {
  console_text[console_length] = 0;
  size_t n = 0;
  while (expected[n]) ++n;
  if (n != console_length || memcmp(expected, console_text, n * 2) != 0) {
    printf("line %d: console text differs (%u units, expected %u)\n", line, static_cast<unsigned>(console_length),
           static_cast<unsigned>(n));
    ++failures;
  }
  console_length = 0;
  console_calls = 0;
}

}  // namespace

int main() {
  // 64-bit arguments after 32-bit ones
  CHECK("1 -2 3", "%d %lld %d", 1, -2ll, 3);
  CHECK("x 10000000000000000", "%c %lld", 'x', 10000000000000000ll);
  CHECK("a 18446744073709551615 b", "%s %llu %s", "a", 18446744073709551615ull, "b");
  CHECK("-9223372036854775808 9223372036854775807", "%lld %lld", (-9223372036854775807ll - 1), 9223372036854775807ll);
  CHECK("123456789abcdef0 7", "%llx %d", 0x123456789abcdef0ull, 7);
  CHECK("7 1777777777777777777777", "%d %llo", 7, 0xffffffffffffffffull);
  CHECK("5 4294967296 6", "%hhu %llu %hu", 5, 4294967296ull, 6);
  // base-10000 boundaries
  CHECK("9999 10000 65535 65536", "%u %u %u %u", 9999u, 10000u, 65535u, 65536u);
  CHECK("4294967295 4294967296 4294967297", "%llu %llu %llu", 4294967295ull, 4294967296ull, 4294967297ull);
  CHECK("100000000 10000000000000000", "%llu %llu", 100000000ull, 10000000000000000ull);
  CHECK("9223372036854775808", "%llu", 9223372036854775808ull);
  CHECK("281474976710655", "%llu", 0xffffffffffffull);
  // 32-bit forms
  CHECK("ffffffff", "%lx", 0xfffffffful);
  CHECK("-2147483648", "%ld", -2147483647l - 1);
  CHECK("-56 -25536", "%hhd %hd", 200, 40000);
  CHECK("00000012 0x00000012", "%p %#p", reinterpret_cast<void *>(0x12), reinterpret_cast<void *>(0x12));
  CHECK("0x0 0", "%#x %#o", 0, 0);
  CHECK("   -1|2   |", "%*d|%-*d|", 5, -1, -4, 2);
  CHECK("(null)", "%s", static_cast<const char *>(nullptr));
  // UTF-16 text
  CHECK("a\xc3\xa9", "%.*ls", 3, u"a\u00e9\u20ac");
  CHECK("\xe2\x82\xac \xf0\x9f\x98\x80", "%lc %ls", u'\u20ac', u"\U0001F600");
  CHECK("a", "a%fb", 1.0);

  // The console through a fake firmware table.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  con_out.OutputString = record_output;
  EFI_SYSTEM_TABLE table{};
  table.ConOut = &con_out;
  system_table = &table;

  stub_print(STUB_ERROR "x %llu\n", 12345678901ull);
  check_console(__LINE__, u"EFI stub: ERROR: x 12345678901\r\n");
  stub_print(STUB_DEBUG "hidden\n");
  check_console(__LINE__, u"");
  console_write("\xf0\x9f\x98\x80\xc0\x80");
  check_console(__LINE__, u"\U0001F600\u00c0\u0080");

  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}

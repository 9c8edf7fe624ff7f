// An EFI application that sets or shows the "RandomSeed" variable (vendor
// TALIX_EFI_SEED_BYTES_GUID) through the firmware's own runtime services, so
// that UEFI scenarios can prepare a variable store and look into it
// afterwards. Its load options say what to do:
//
//   set N   store N bytes (N from 1 to 4096; byte i is (i * 7 + 1) & 0xff),
//           non-volatile, boot-service and runtime access;
//   show    report whether the variable exists and its size.
//
// One line on the console tells the result:
//   "TALIX-VARIABLE: RandomSeed set, N bytes" or "... not set, status 0x..."
//   "TALIX-VARIABLE: RandomSeed present, N bytes" or "... absent"
// The tool then returns to the firmware.
#include <stdint.h>

#include "efi/efi.h"

namespace {

constexpr CHAR16 variable_name[] = u"RandomSeed";
constexpr uint32_t max_size = 4096;

// One console line, built on the stack.
struct Line {
  CHAR16 text[96];
  uint32_t length = 0;

  void put(char c) {
    if (length < 93) text[length++] = static_cast<CHAR16>(c);
  }
  void put(const char *s) {
    while (*s) put(*s++);
  }
  // By subtraction: the program has no division routine.
  void put_decimal(uint32_t value) {
    constexpr uint32_t powers[] = {1000000000, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    bool started = false;
    for (uint32_t power : powers) {
      char digit = '0';
      for (; value >= power; value -= power) ++digit;
      started |= digit != '0' || power == 1;
      if (started) put(digit);
    }
  }
  void put_hex(uint32_t value) {
    put("0x");
    for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xf]);
  }
  void show(EFI_SYSTEM_TABLE *st) {
    put("\r\n");
    text[length] = 0;
    st->ConOut->OutputString(st->ConOut, text);
  }
};

// The load options as 8-bit text: EDK II passes -append one byte per unit.
bool options_start_with(const CHAR16 *options, uint32_t units, const char *word, uint32_t *rest) {
  uint32_t i = 0;
  for (; word[i]; ++i)
    if (i >= units || options[i] != static_cast<CHAR16>(word[i])) return false;
  *rest = i;
  return true;
}

uint32_t parse_decimal(const CHAR16 *options, uint32_t units, uint32_t at) {
  while (at < units && options[at] == ' ') ++at;
  uint32_t value = 0;
  for (; at < units && options[at] >= '0' && options[at] <= '9'; ++at) value = value * 10 + (options[at] - '0');
  return value;
}

EFI_STATUS set_variable(EFI_SYSTEM_TABLE *st, uint32_t size, Line &line) {
  if (size == 0 || size > max_size) {
    line.put("bad size");
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *data;
  EFI_STATUS status = st->BootServices->AllocatePool(EfiLoaderData, size, reinterpret_cast<void **>(&data));
  if (status == EFI_SUCCESS) {
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    status = st->RuntimeServices->SetVariable(
        variable_name, &TALIX_EFI_SEED_BYTES_GUID,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, size, data);
    st->BootServices->FreePool(data);
  }
  if (status == EFI_SUCCESS) {
    line.put("set, ");
    line.put_decimal(size);
    line.put(" bytes");
  } else {
    line.put("not set, status ");
    line.put_hex(status);
  }
  return status;
}

EFI_STATUS show_variable(EFI_SYSTEM_TABLE *st, Line &line) {
  UINTN size = 0;
  EFI_STATUS status =
      st->RuntimeServices->GetVariable(variable_name, &TALIX_EFI_SEED_BYTES_GUID, nullptr, &size, nullptr);
  if (status == EFI_NOT_FOUND) {
    line.put("absent");
    return EFI_SUCCESS;
  }
  if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS) {
    line.put("unreadable, status ");
    line.put_hex(status);
    return status;
  }
  line.put("present, ");
  line.put_decimal(size);
  line.put(" bytes");
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS efi_app_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  Line line;
  line.put("TALIX-VARIABLE: RandomSeed ");

  EFI_LOADED_IMAGE_PROTOCOL *loaded;
  EFI_STATUS status = st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                       reinterpret_cast<void **>(&loaded));
  const CHAR16 *options = nullptr;
  uint32_t units = 0;
  if (status == EFI_SUCCESS && loaded->LoadOptions) {
    options = static_cast<const CHAR16 *>(loaded->LoadOptions);
    units = loaded->LoadOptionsSize / 2;
  }

  uint32_t rest;
  if (options && options_start_with(options, units, "set ", &rest)) {
    status = set_variable(st, parse_decimal(options, units, rest), line);
  } else if (options && options_start_with(options, units, "show", &rest)) {
    status = show_variable(st, line);
  } else {
    line.put("untouched: load options must be \"set N\" or \"show\"");
    status = EFI_INVALID_PARAMETER;
  }
  line.show(st);
  return status;
}

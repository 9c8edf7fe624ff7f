/*
 * Swaps the global system_table for one whose console output and error both feed a hook that
 * records each string, so tests can see what was printed. The destructor restores the previous
 * table, so instances must be destroyed in reverse order. describe makes captured text readable.
 */
#include "tests/support/fake_console.h"

#include <cstdio>

#include "efi-stub/system_table.h"

FakeConsole::FakeConsole() : previous_(system_table) {
  hook_.protocol.OutputString = output_string;
  hook_.owner = this;
  table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  table_.ConOut = &hook_.protocol;
  table_.StdErr = &hook_.protocol;
  system_table = &table_;
}

FakeConsole::~FakeConsole() { system_table = previous_; }

EFI_STATUS FakeConsole::output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) {
  // The cast reaches owner only because the protocol lies at the start of Hook.
  FakeConsole *console = reinterpret_cast<Hook *>(self)->owner;
  console->calls_.emplace_back(text);
  return console->status_;
}

std::u16string FakeConsole::text() const {
  std::u16string all;
  for (const auto &call : calls_) all += call;
  return all;
}

std::string describe(const std::u16string &text) {
  std::string out;
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      char hex[8];
      // Units outside printable ASCII become hex, e.g. a line feed 0x000A prints as <000A>.
      std::snprintf(hex, sizeof hex, "<%04X>", static_cast<unsigned>(unit));
      out += hex;
    }
  }
  return out;
}

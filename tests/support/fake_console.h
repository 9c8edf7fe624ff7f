// A fake firmware console for host tests of stub code: a system table whose
// ConOut records every OutputString call. While an instance lives,
// system_table points at it.
#ifndef TESTS_SUPPORT_FAKE_CONSOLE_H
#define TESTS_SUPPORT_FAKE_CONSOLE_H

#include <string>
#include <vector>

#include "efi/efi.h"

class FakeConsole {
 public:
  FakeConsole();
  ~FakeConsole();
  FakeConsole(const FakeConsole &) = delete;
  FakeConsole &operator=(const FakeConsole &) = delete;

  // Every string passed to OutputString, in order, without its terminating 0.
  const std::vector<std::u16string> &calls() const { return calls_; }
  // All calls joined.
  std::u16string text() const;
  // The status OutputString returns from now on.
  void fail_with(EFI_STATUS status) { status_ = status; }
  void clear() { calls_.clear(); }

 private:
  static EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text);

  // The protocol the firmware hands back as `self`, followed by its owner.
  struct Hook {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    FakeConsole *owner;
  };

  Hook hook_{};
  EFI_SYSTEM_TABLE table_{};
  EFI_SYSTEM_TABLE *previous_;
  std::vector<std::u16string> calls_;
  EFI_STATUS status_ = EFI_SUCCESS;
};

// Readable form of UTF-16 text for assertion messages: printable ASCII as is,
// everything else as <XXXX>.
std::string describe(const std::u16string &text);

#endif

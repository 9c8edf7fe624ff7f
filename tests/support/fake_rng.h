// A fake EFI_RNG_PROTOCOL for host tests of stub code: answers the raw and
// the default algorithm with statuses a test chooses, writes counting bytes
// and logs every call.
#ifndef TESTS_SUPPORT_FAKE_RNG_H
#define TESTS_SUPPORT_FAKE_RNG_H

#include <cstdint>
#include <vector>

#include "efi/efi.h"
#include "tests/support/fake_firmware.h"

class FakeRng {
 public:
  enum class Algorithm { raw, default_algorithm, other };
  struct Call {
    Algorithm algorithm;
    uint32_t length;
  };

  FakeRng();
  FakeRng(const FakeRng &) = delete;
  FakeRng &operator=(const FakeRng &) = delete;

  EFI_RNG_PROTOCOL *protocol() { return &interface_.protocol; }
  // On a handle of its own.
  void install(FakeFirmware &fw);

  // Answers by algorithm; an unknown algorithm gets EFI_UNSUPPORTED.
  EFI_STATUS raw_status = EFI_SUCCESS;
  EFI_STATUS default_status = EFI_SUCCESS;
  // Every call writes its bytes, whatever it answers (a failing RNG may
  // leave part of its output behind): byte i of all output ever is
  // first_byte + i, modulo 256.
  uint8_t first_byte = 0x40;

  const std::vector<Call> &calls() const { return calls_; }
  // The bytes the calls so far have written, in order.
  const std::vector<uint8_t> &output() const { return output_; }

 private:
  struct Interface {
    EFI_RNG_PROTOCOL protocol;
    FakeRng *owner;
  };
  static EFI_STATUS get_rng(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *, UINTN, UINT8 *);

  Interface interface_{};
  std::vector<Call> calls_;
  std::vector<uint8_t> output_;
};

#endif

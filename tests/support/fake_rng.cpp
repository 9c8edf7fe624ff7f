/*
 * Fills each GetRNG request with counting bytes that continue across calls, logs the algorithm
 * class and length, then answers the status scripted for that class.
 */
#include "tests/support/fake_rng.h"

FakeRng::FakeRng() {
  interface_.protocol.GetRNG = get_rng;
  interface_.owner = this;
}

void FakeRng::install(FakeFirmware &fw) { fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, protocol()); }

EFI_STATUS FakeRng::get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value) {
  FakeRng &rng = *reinterpret_cast<Interface *>(self)->owner;
  Algorithm kind = !algorithm                        ? Algorithm::default_algorithm
                   : *algorithm == EFI_RNG_ALGORITHM_RAW ? Algorithm::raw
                                                         : Algorithm::other;
  rng.calls_.push_back({kind, static_cast<uint32_t>(length)});
  for (UINTN i = 0; i < length; ++i) {
    // Each byte is first_byte plus the count of bytes ever written, wrapping at 256: with 0x40, a
    // call after 4 earlier bytes starts at 0x44.
    value[i] = static_cast<uint8_t>(rng.first_byte + rng.output_.size());
    rng.output_.push_back(value[i]);
  }
  switch (kind) {
    case Algorithm::raw: return rng.raw_status;
    case Algorithm::default_algorithm: return rng.default_status;
    case Algorithm::other: return EFI_UNSUPPORTED;
  }
  return EFI_UNSUPPORTED;
}

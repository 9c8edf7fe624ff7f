// A fake graphics output (EFI_GRAPHICS_OUTPUT_PROTOCOL) for host tests of
// stub code, on top of the fake firmware: a list of modes, one of them
// current, QueryMode copies into firmware pool (so the ledger shows whether
// the stub gave it back), SetMode switches, and both can be made to fail.
// A mode's information can come in a block shorter (or longer) than the
// structure; every block is allocated at its own size, so that a read past it
// is caught under the sanitizers.
#ifndef TESTS_SUPPORT_FAKE_GRAPHICS_H
#define TESTS_SUPPORT_FAKE_GRAPHICS_H

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "efi/efi.h"
#include "tests/support/fake_firmware.h"

class FakeGraphicsOutput {
 public:
  struct Mode {
    uint32_t width;
    uint32_t height;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks{};
    uint32_t stride = 0;  // pixels per scan line; 0 means the width
    // The bytes of information QueryMode hands out (and its SizeOfInfo).
    uint32_t info_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    // The same while the mode is current (Mode->Info, Mode->SizeOfInfo).
    uint32_t current_info_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  };

  // QEMU's ramfb under EDK II: 640x480, 800x600 (current), 1024x768, BGR.
  static std::vector<Mode> ramfb_modes();

  FakeGraphicsOutput(std::vector<Mode> modes, uint32_t current, uint64_t base = 0x10000000);
  FakeGraphicsOutput(const FakeGraphicsOutput &) = delete;
  FakeGraphicsOutput &operator=(const FakeGraphicsOutput &) = delete;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &self_.protocol; }
  // Puts the protocol on a new handle of the firmware, with the console-out
  // device protocol beside it when asked. Returns the handle.
  EFI_HANDLE install(FakeFirmware &fw, bool console_out = false);

  uint32_t current() const { return mode_.Mode; }
  // Makes another mode current without a SetMode call.
  void select(uint32_t mode);

  std::vector<uint32_t> queried;        // QueryMode calls, by mode number
  std::vector<uint32_t> set;            // SetMode calls, by mode number
  std::set<uint32_t> failing_queries;   // QueryMode of these answers EFI_DEVICE_ERROR
  EFI_STATUS set_mode_status = EFI_SUCCESS;  // SetMode answers this (and then switches only on success)

 private:
  // The protocol first, so that This leads back to the fake.
  struct Self {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    FakeGraphicsOutput *owner;
  };
  static EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 mode, UINTN *size,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  static EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 mode);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(uint32_t mode) const;
  // The information in a block of size bytes: cut short, or followed by
  // zero bytes.
  static void copy_info(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info, void *block, uint32_t size);

  Self self_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  std::unique_ptr<uint8_t[]> info_;  // the current mode's block
  std::vector<Mode> modes_;
  uint64_t base_;
  int console_out_interface_ = 0;
};

#endif

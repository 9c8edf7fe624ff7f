// A fake EFI_LOAD_FILE2_PROTOCOL offering an initial RAM disk on the initrd
// media device path, as a boot manager (or QEMU's -initrd under EDK II) does:
// LocateDevicePath finds its handle for that path and moves the path to the
// end node, and LoadFile wants exactly that remaining path with BootPolicy
// FALSE. Sizes and statuses can be scripted per call.
#ifndef TESTS_SUPPORT_FAKE_LOAD_FILE2_H
#define TESTS_SUPPORT_FAKE_LOAD_FILE2_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "efi/efi.h"
#include "tests/support/fake_firmware.h"

class FakeLoadFile2 {
 public:
  struct Call {
    bool end_node;       // the path handed over was an end node
    BOOLEAN boot_policy;
    uint64_t size_in;
    bool buffer;         // a buffer was given
    uint64_t size_out;
    EFI_STATUS status;
  };

  // Installs the protocol on a new handle. Other LocateDevicePath questions go
  // to the hook that was set before (if any).
  FakeLoadFile2(FakeFirmware &firmware, std::vector<uint8_t> data);
  ~FakeLoadFile2();
  FakeLoadFile2(const FakeLoadFile2 &) = delete;
  FakeLoadFile2 &operator=(const FakeLoadFile2 &) = delete;

  std::vector<uint8_t> data;
  // The size query (no buffer) answers this status instead of
  // EFI_BUFFER_TOO_SMALL, and reports this size instead of the data's.
  std::optional<EFI_STATUS> query_status;
  std::optional<uint64_t> query_size;
  // The loading call answers this status (nothing delivered), or delivers at
  // most the data and reports this size instead of what it delivered.
  std::optional<EFI_STATUS> load_status;
  std::optional<uint64_t> load_size;

  EFI_HANDLE handle() const { return handle_; }
  const std::vector<Call> &calls() const { return calls_; }
  // Where the last successful loading call wrote the data.
  uintptr_t buffer() const { return buffer_; }

 private:
  struct Instance {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    FakeLoadFile2 *owner;
  };
  static EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *, VOID *);
  EFI_STATUS locate(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);

  FakeFirmware &firmware_;
  EFI_HANDLE handle_;
  Instance instance_{};
  std::function<EFI_STATUS(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *)> previous_;
  std::vector<Call> calls_;
  uintptr_t buffer_ = 0;
};

// The initrd media device path as a boot manager matches it.
std::vector<uint8_t> initrd_media_path_bytes();

#endif

/*
 * Serves an initrd through a fake LOAD_FILE2 protocol. The constructor installs the protocol on a
 * new handle and puts itself in front of the firmware's locate_device_path hook, which the
 * destructor restores. Instances must therefore be destroyed in reverse order of creation. locate
 * recognises the initrd vendor media path, and load_file answers the size query and the load,
 * recording every call.
 */
#include "tests/support/fake_load_file2.h"

#include <cstring>

std::vector<uint8_t> initrd_media_path_bytes() {
  // A vendor node length of 20 is the 4-byte header plus the 16-byte GUID, and the 4-byte end node
  // brings the path to 24 bytes.
  std::vector<uint8_t> path = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const auto *guid = reinterpret_cast<const uint8_t *>(&TALIX_EFI_INITRD_MEDIA_GUID);
  path.insert(path.end(), guid, guid + sizeof(EFI_GUID));
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

FakeLoadFile2::FakeLoadFile2(FakeFirmware &firmware, std::vector<uint8_t> bytes)
    : data(std::move(bytes)), firmware_(firmware), handle_(firmware.new_handle()) {
  instance_.protocol.LoadFile = load_file;
  instance_.owner = this;
  firmware_.install_protocol(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, &instance_.protocol);
  // The earlier hook is kept so paths this fake does not match fall through to it.
  previous_ = firmware_.locate_device_path;
  firmware_.locate_device_path = [this](const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                        EFI_HANDLE *device) { return locate(guid, path, device); };
}

FakeLoadFile2::~FakeLoadFile2() { firmware_.locate_device_path = previous_; }

// Matches the whole vendor node, as the firmware compares device paths, and
// leaves the path at the end node.
EFI_STATUS FakeLoadFile2::locate(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  std::vector<uint8_t> wanted = initrd_media_path_bytes();
  // memcmp reads all 24 bytes, so the caller's path must be at least that long.
  if (*guid == EFI_LOAD_FILE2_PROTOCOL_GUID && std::memcmp(*path, wanted.data(), wanted.size()) == 0) {
    *device = handle_;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + 20);
    return EFI_SUCCESS;
  }
  if (previous_) return previous_(guid, path, device);
  return EFI_NOT_FOUND;
}

EFI_STATUS FakeLoadFile2::load_file(EFI_LOAD_FILE2_PROTOCOL *protocol, EFI_DEVICE_PATH_PROTOCOL *path,
                                    BOOLEAN boot_policy, UINTN *size, VOID *buffer) {
  FakeLoadFile2 &self = *reinterpret_cast<Instance *>(protocol)->owner;
  // end_node is true only when the path given is exactly the end node that locate leaves behind.
  Call call{path && path->Type == END_DEVICE_PATH_TYPE && path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE,
            boot_policy, *size, buffer != nullptr, 0, EFI_SUCCESS};
  auto done = [&](EFI_STATUS status) {
    // Recording the size after any update keeps the reported size, not the one passed in.
    call.size_out = *size;
    call.status = status;
    self.calls_.push_back(call);
    return status;
  };

  if (!call.end_node) return done(EFI_INVALID_PARAMETER);
  if (boot_policy) return done(EFI_UNSUPPORTED);
  // A null buffer is the size query, and query_size and query_status can override its answer.
  if (!buffer) {
    *size = static_cast<UINTN>(self.query_size ? *self.query_size : self.data.size());
    return done(self.query_status ? *self.query_status : EFI_BUFFER_TOO_SMALL);
  }
  if (self.load_status) return done(*self.load_status);
  // With load_size set, a short buffer is filled partially instead: data 100, buffer 60, load_size
  // 100 copies 60 bytes and reports 100.
  if (*size < self.data.size() && !self.load_size) {
    *size = self.data.size();
    return done(EFI_BUFFER_TOO_SMALL);
  }
  size_t delivered = *size < self.data.size() ? *size : self.data.size();
  std::memcpy(buffer, self.data.data(), delivered);
  self.buffer_ = reinterpret_cast<uintptr_t>(buffer);
  *size = static_cast<UINTN>(self.load_size ? *self.load_size : delivered);
  return done(EFI_SUCCESS);
}

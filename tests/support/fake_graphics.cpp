/*
 * Implements the fake graphics output's two services and its current-mode state. The constructor
 * wires the static QueryMode and SetMode entries into the embedded protocol, and each entry
 * recovers its FakeGraphicsOutput from This through Self. select rebuilds the current mode's Info
 * block at that mode's current_info_size. query_mode instead hands out a fresh copy at info_size,
 * allocated through the fake firmware's AllocatePool, so the caller owns it. Both entries log the
 * requested mode before any check.
 */
#include "tests/support/fake_graphics.h"

#include <cstring>

std::vector<FakeGraphicsOutput::Mode> FakeGraphicsOutput::ramfb_modes() {
  return {{640, 480}, {800, 600}, {1024, 768}};
}

FakeGraphicsOutput::FakeGraphicsOutput(std::vector<Mode> modes, uint32_t current, uint64_t base)
    : modes_(std::move(modes)), base_(base) {
  self_.protocol.QueryMode = query_mode;
  self_.protocol.SetMode = set_mode;
  self_.protocol.Mode = &mode_;
  self_.owner = this;
  mode_.MaxMode = static_cast<uint32_t>(modes_.size());
  select(current);
}

EFI_HANDLE FakeGraphicsOutput::install(FakeFirmware &fw, bool console_out) {
  EFI_HANDLE handle = fw.new_handle();
  fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, protocol());
  if (console_out) fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out_interface_);
  return handle;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION FakeGraphicsOutput::info_of(uint32_t mode) const {
  const Mode &m = modes_.at(mode);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = m.format;
  info.PixelInformation = m.masks;
  // A stride of 0 falls back to the width, so 800x600 with stride 0 gives 800 pixels per scan
  // line.
  info.PixelsPerScanLine = m.stride ? m.stride : m.width;
  return info;
}

void FakeGraphicsOutput::copy_info(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info, void *block, uint32_t size) {
  // Zeroing the whole block first means a block longer than the structure ends in zero bytes,
  // while a shorter one gets only the first size bytes.
  std::memset(block, 0, size);
  std::memcpy(block, &info, size < sizeof info ? size : sizeof info);
}

void FakeGraphicsOutput::select(uint32_t mode) {
  mode_.Mode = mode;
  // An out-of-range mode changes only the Mode number and leaves Info, SizeOfInfo and the frame
  // buffer fields from the previous mode.
  if (mode < modes_.size()) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = info_of(mode);
    uint32_t size = modes_[mode].current_info_size;
    // A size of 0 still allocates one byte, so Info is never null even though nothing is copied
    // into it.
    info_.reset(new uint8_t[size ? size : 1]);
    copy_info(info, info_.get(), size);
    mode_.Info = reinterpret_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(info_.get());
    mode_.SizeOfInfo = size;
    mode_.FrameBufferBase = base_;
    // The size assumes 4 bytes per pixel: 800x600 with stride 0 gives 800 * 600 * 4 = 1920000
    // bytes.
    mode_.FrameBufferSize = info.PixelsPerScanLine * info.VerticalResolution * 4;
  }
}

EFI_STATUS FakeGraphicsOutput::query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 mode, UINTN *size,
                                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  // This cast holds because the protocol is the first member of Self.
  FakeGraphicsOutput &gop = *reinterpret_cast<Self *>(This)->owner;
  gop.queried.push_back(mode);
  if (mode >= gop.modes_.size()) return EFI_INVALID_PARAMETER;
  // The range check comes first, so a failing query of a missing mode still answers
  // EFI_INVALID_PARAMETER.
  if (gop.failing_queries.count(mode)) return EFI_DEVICE_ERROR;
  // The copy comes from the firmware's pool, as a real one does.
  uint32_t info_size = gop.modes_[mode].info_size;
  void *copy;
  // Going through the system table lets failure injection and the ledger see this allocation, and
  // its failure status is returned unchanged.
  EFI_STATUS status =
      FakeFirmware::current().table()->BootServices->AllocatePool(EfiBootServicesData, info_size, &copy);
  if (status != EFI_SUCCESS) return status;
  copy_info(gop.info_of(mode), copy, info_size);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(copy);
  *size = info_size;
  return EFI_SUCCESS;
}

EFI_STATUS FakeGraphicsOutput::set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 mode) {
  FakeGraphicsOutput &gop = *reinterpret_cast<Self *>(This)->owner;
  gop.set.push_back(mode);
  // The forced status wins even for a mode that does not exist.
  if (gop.set_mode_status != EFI_SUCCESS) return gop.set_mode_status;
  if (mode >= gop.modes_.size()) return EFI_UNSUPPORTED;
  gop.select(mode);
  return EFI_SUCCESS;
}

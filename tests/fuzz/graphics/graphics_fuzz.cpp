// Fuzzes the choice of the graphics output and its mode, and the framebuffer
// record filled from it, against firmware whose mode information the input
// makes up: resolutions, pixel formats and masks, scan lines, the size of
// every information block (each allocated at that size), the current mode,
// MaxMode beyond the modes there are, failing QueryMode and SetMode calls,
// and the request of a "video=efifb:" option.
//
// Input (bytes past the end read as 0):
//   byte 0      request kind: 0 none, 1 mode number, 2 resolution, 3 auto,
//               4 list (taken modulo 5)
//   byte 1      kind 1: the mode number; kind 2: bits 0-2 the mode of the
//               first output whose resolution is asked for, bits 3-4 the
//               pixel format (any, rgb, bgr, any)
//   byte 2      kind 2: the depth (0 any)
//   byte 3      bits 0-1 outputs (1-3, 0 counts as 3); bit 2 SetMode fails
//   3 bytes per output: bits 0-2 the number of modes, bits 3-4 MaxMode
//               beyond them, bit 7 the console-out device protocol beside
//               it; the current mode (modulo the modes + 2, so sometimes none
//               of them); the modes whose QueryMode fails (a bit each)
//   25 bytes per mode, the first output's modes first: width and height (16
//               bits each; shifted left by 4 when bit 3 of the format byte is
//               set); the format byte (bits 0-2 the PixelFormat, 4-7
//               included); the four masks (32 bits each); pixels per scan
//               line (16 bits); QueryMode's and the current block's sizes
//               (each: bit 7 the whole structure, else the low bits modulo 48)
//
// Besides the sanitizers' findings it stops when the output chosen, the
// status or the SetMode call differs from what the firmware's modes allow,
// when the record is filled on failure or does not describe the mode current
// afterwards, or when anything but the record is left allocated.
#include <cstdint>
#include <memory>
#include <vector>

#include "efi-stub/graphics.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_graphics.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : (at_++, 0); }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return u16() | uint32_t{u16()} << 16; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr uint32_t info_bytes = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);

uint32_t block_size(uint8_t byte) { return byte & 0x80 ? info_bytes : byte % 48; }

struct Output {
  std::vector<FakeGraphicsOutput::Mode> modes;
  uint32_t current;
  uint32_t max_mode;
  bool console_out;
  uint32_t failing;  // a bit per mode
  std::unique_ptr<FakeGraphicsOutput> fake;

  bool queryable(uint32_t mode) const {
    return mode < modes.size() && !(failing >> mode & 1) && modes[mode].info_size >= info_bytes;
  }
  // What the stub may take as the current mode, and switch to.
  bool current_usable() const {
    return current < modes.size() && modes[current].current_info_size >= info_bytes &&
           static_cast<int32_t>(modes[current].format) <= PixelBitMask;
  }
  bool switchable(uint32_t mode) const {
    return queryable(mode) && static_cast<int32_t>(modes[mode].format) <= PixelBitMask;
  }
};

bool all_zero(const framebuffer_info &record) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
  for (size_t i = 0; i < sizeof record; ++i)
    if (bytes[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  Input in(data, size);
  uint8_t kind = in.byte() % 5;
  uint8_t argument = in.byte();
  uint8_t depth = in.byte();
  uint8_t layout = in.byte();
  uint32_t output_count = (layout & 3) ? (layout & 3) : 3;
  bool set_mode_fails = layout & 4;

  std::vector<Output> outputs(output_count);
  std::vector<uint32_t> mode_counts;
  for (Output &o : outputs) {
    uint8_t shape = in.byte();
    mode_counts.push_back(shape & 7);
    o.max_mode = (shape & 7) + (shape >> 3 & 3);
    o.console_out = shape & 0x80;
    o.current = in.byte() % ((shape & 7) + 2);
    o.failing = in.byte();
  }
  for (size_t n = 0; n < outputs.size(); ++n) {
    for (uint32_t i = 0; i < mode_counts[n]; ++i) {
      FakeGraphicsOutput::Mode m{};
      m.width = in.u16();
      m.height = in.u16();
      uint8_t format = in.byte();
      if (format & 8) {
        m.width <<= 4;
        m.height <<= 4;
      }
      m.format = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format & 7);
      m.masks = {in.u32(), in.u32(), in.u32(), in.u32()};
      m.stride = in.u16();
      m.info_size = block_size(in.byte());
      m.current_info_size = block_size(in.byte());
      outputs[n].modes.push_back(m);
    }
  }

  video_request = {};
  video_request.kind = kind;
  if (kind == video_mode_number) video_request.value = argument;
  if (kind == video_resolution) {
    const auto &first = outputs[0].modes;
    uint32_t asked = argument & 7;
    video_request.value = asked < first.size() ? first[asked].width : 1024;
    video_request.height = asked < first.size() ? first[asked].height : 768;
    static constexpr int32_t formats[4] = {-1, PixelRedGreenBlueReserved8BitPerColor,
                                           PixelBlueGreenRedReserved8BitPerColor, -1};
    video_request.pixel_format = formats[argument >> 3 & 3];
    video_request.depth = depth;
  }

  FakeFirmware fw;
  for (Output &o : outputs) {
    o.fake = std::make_unique<FakeGraphicsOutput>(o.modes, o.current);
    o.fake->protocol()->Mode->MaxMode = o.max_mode;
    for (uint32_t mode = 0; mode < 8; ++mode)
      if (o.failing >> mode & 1) o.fake->failing_queries.insert(mode);
    if (set_mode_fails) o.fake->set_mode_status = EFI_DEVICE_ERROR;
    o.fake->install(fw, o.console_out);
  }

  // The output the stub must choose: the console's first usable one, else
  // the first usable one at all.
  Output *chosen = nullptr;
  for (Output &o : outputs)
    if (o.current_usable() && o.console_out) {
      chosen = &o;
      break;
    }
  if (!chosen)
    for (Output &o : outputs)
      if (o.current_usable()) {
        chosen = &o;
        break;
      }

  FirmwareLedger start = fw.ledger();
  UINTN probed = 0;
  check(fw.table()->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &probed,
                                               nullptr) == EFI_BUFFER_TOO_SMALL);
  framebuffer_info *record = alloc_framebuffer_record();
  check(record != nullptr);
  EFI_STATUS status =
      configure_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, static_cast<uint32_t>(probed));

  // SetMode only on the chosen output, at most once, to a mode that could be
  // queried in full and is usable.
  for (Output &o : outputs) {
    const std::vector<uint32_t> &set = o.fake->set;
    if (&o != chosen) {
      check(set.empty());
      continue;
    }
    check(set.size() <= 1);
    if (!set.empty()) {
      check(set[0] != o.current && o.switchable(set[0]));
      if (kind == video_mode_number) check(set[0] == argument);
      check(kind == video_mode_number || kind == video_resolution || kind == video_auto);
    }
  }

  if (!chosen) {
    check(status == EFI_NOT_FOUND);
    check(all_zero(*record));
  } else {
    uint32_t now = chosen->fake->current();
    check(now == (chosen->fake->set.empty() || set_mode_fails ? chosen->current : chosen->fake->set[0]));
    const FakeGraphicsOutput::Mode &mode = chosen->modes[now];
    if (status == EFI_SUCCESS) {
      check(mode.current_info_size >= info_bytes);
      check(record->video_type == framebuffer_video_type);
      check(record->screen_width == mode.width && record->screen_height == mode.height);
      check(record->bits_per_pixel ==
            record->red_size + record->green_size + record->blue_size + record->reserved_size);
      check(record->byte_size == uint32_t{record->line_length} * record->screen_height);
      check(record->capabilities & framebuffer_capability_valid);
    } else {
      check(status == EFI_UNSUPPORTED);
      check(all_zero(*record));
      check(mode.current_info_size < info_bytes || mode.width > 0xFFFF || mode.height > 0xFFFF ||
            mode.format == PixelBitMask || (mode.stride ? mode.stride : mode.width) > 0xFFFF / 4);
    }
  }

  // Only the record is left, and then nothing.
  FirmwareLedger after = fw.ledger();
  check(after.pools.size() == start.pools.size() + 1 && after.pools.count(record));
  free_framebuffer_record(record);
  check(fw.ledger() == start);
  check(fw.errors().empty());
  video_request = {};
  return 0;
}

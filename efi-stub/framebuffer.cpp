#include "framebuffer.h"

#include "system_table.h"
#include "talix/string.h"

namespace {

// The widest value the record's 16-bit fields hold.
constexpr uint32_t field_limit = 0xFFFF;

struct colour_layout {
  uint8_t red_pos, green_pos, blue_pos;
};
// Eight bits per colour, reserved byte on top.
constexpr colour_layout rgb_layout = {0, 8, 16};
constexpr colour_layout bgr_layout = {16, 8, 0};

// Width of the span from the lowest to the highest set bit of a non-zero
// value.
uint8_t span_of(uint32_t bits) {
  return static_cast<uint8_t>(32 - __builtin_clz(bits) - __builtin_ctz(bits));
}

}  // namespace

framebuffer_info *alloc_framebuffer_record() {
  EFI_BOOT_SERVICES *bs = boot_services();
  framebuffer_info *record;
  if (bs->AllocatePool(EfiACPIReclaimMemory, sizeof *record, reinterpret_cast<void **>(&record)) != EFI_SUCCESS)
    return nullptr;
  memset(record, 0, sizeof *record);
  if (bs->InstallConfigurationTable(&TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID, record) != EFI_SUCCESS) {
    bs->FreePool(record);
    return nullptr;
  }
  return record;
}

void free_framebuffer_record(framebuffer_info *&record) {
  if (!record) return;
  // The table goes first: the firmware must never point at freed memory.
  boot_services()->InstallConfigurationTable(&TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID, nullptr);
  boot_services()->FreePool(record);
  record = nullptr;
}

void mask_to_pos_size(uint32_t mask, uint8_t *pos, uint8_t *size) {
  if (mask == 0) {
    *pos = 0;
    *size = 0;
    return;
  }
  *pos = static_cast<uint8_t>(__builtin_ctz(mask));
  *size = span_of(mask);
}

uint8_t pixel_depth_of(EFI_GRAPHICS_PIXEL_FORMAT format, const EFI_PIXEL_BITMASK &masks) {
  if (format != PixelBitMask) return 32;
  uint32_t bits = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
  return bits ? span_of(bits) : 0;
}

const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *current_mode_info(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
  if (!mode || !mode->Info || mode->SizeOfInfo < sizeof *mode->Info) return nullptr;
  return mode->Info;
}

bool fill_framebuffer_record(framebuffer_info *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = current_mode_info(gop);
  if (!info) return false;
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;

  uint8_t red_size = 8, red_pos, green_size = 8, green_pos, blue_size = 8, blue_pos;
  uint8_t reserved_size = 8, reserved_pos = 24;
  uint16_t bits_per_pixel = 32;
  if (info->PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
    mask_to_pos_size(masks.RedMask, &red_pos, &red_size);
    mask_to_pos_size(masks.GreenMask, &green_pos, &green_size);
    mask_to_pos_size(masks.BlueMask, &blue_pos, &blue_size);
    mask_to_pos_size(masks.ReservedMask, &reserved_pos, &reserved_size);
    bits_per_pixel = static_cast<uint16_t>(red_size + green_size + blue_size + reserved_size);
  } else {
    // Anything but RGB is taken as BGR, the usual order.
    colour_layout layout = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor ? rgb_layout : bgr_layout;
    red_pos = layout.red_pos;
    green_pos = layout.green_pos;
    blue_pos = layout.blue_pos;
  }
  // Computed in 64 bits so that no wrap-around can pass the limit test.
  uint64_t line_length = (uint64_t{info->PixelsPerScanLine} * bits_per_pixel) >> 3;

  // A mode the 16-bit fields cannot hold is not described at all rather
  // than described wrongly.
  if (info->HorizontalResolution > field_limit || info->VerticalResolution > field_limit ||
      line_length > field_limit)
    return false;

  record->video_type = framebuffer_video_type;
  record->screen_width = static_cast<uint16_t>(info->HorizontalResolution);
  record->screen_height = static_cast<uint16_t>(info->VerticalResolution);
  record->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
  record->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
  uint32_t capabilities = framebuffer_capability_valid;
  if (record->base_high != 0) capabilities |= framebuffer_capability_64bit_base;
  record->always_one = 1;
  record->red_size = red_size;
  record->red_pos = red_pos;
  record->green_size = green_size;
  record->green_pos = green_pos;
  record->blue_size = blue_size;
  record->blue_pos = blue_pos;
  record->reserved_size = reserved_size;
  record->reserved_pos = reserved_pos;
  record->bits_per_pixel = bits_per_pixel;
  record->line_length = static_cast<uint16_t>(line_length);
  record->byte_size = uint32_t{record->line_length} * record->screen_height;
  record->capabilities = capabilities;
  return true;
}

// The framebuffer description handed to the kernel: a 64-byte record
// published as the configuration table TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID,
// filled from the graphics output's current mode.
#ifndef EFI_STUB_FRAMEBUFFER_H
#define EFI_STUB_FRAMEBUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// Little-endian and packed: the fields at 0x36 and 0x3a are not 4-byte
// aligned. Every byte not named stays zero.
struct __attribute__((packed)) framebuffer_info {
  uint8_t zero_00[15];
  uint8_t video_type;          // always framebuffer_video_type
  uint16_t zero_10;
  uint16_t screen_width;
  uint16_t screen_height;
  uint16_t bits_per_pixel;
  uint32_t base_low;           // FrameBufferBase, bits 0-31
  uint32_t byte_size;          // line_length * screen_height
  uint8_t zero_20[4];
  uint16_t line_length;        // bytes per scan line
  uint8_t red_size;
  uint8_t red_pos;
  uint8_t green_size;
  uint8_t green_pos;
  uint8_t blue_size;
  uint8_t blue_pos;
  uint8_t reserved_size;
  uint8_t reserved_pos;
  uint8_t zero_2e[4];
  uint16_t always_one;         // always 1
  uint16_t zero_34;
  uint32_t capabilities;       // framebuffer_capability_* bits
  uint32_t base_high;          // FrameBufferBase, bits 32-63
  uint8_t zero_3e[2];
};
static_assert(sizeof(framebuffer_info) == 64);
static_assert(offsetof(framebuffer_info, video_type) == 0x0f);
static_assert(offsetof(framebuffer_info, screen_width) == 0x12);
static_assert(offsetof(framebuffer_info, screen_height) == 0x14);
static_assert(offsetof(framebuffer_info, bits_per_pixel) == 0x16);
static_assert(offsetof(framebuffer_info, base_low) == 0x18);
static_assert(offsetof(framebuffer_info, byte_size) == 0x1c);
static_assert(offsetof(framebuffer_info, line_length) == 0x24);
static_assert(offsetof(framebuffer_info, red_size) == 0x26);
static_assert(offsetof(framebuffer_info, red_pos) == 0x27);
static_assert(offsetof(framebuffer_info, green_size) == 0x28);
static_assert(offsetof(framebuffer_info, green_pos) == 0x29);
static_assert(offsetof(framebuffer_info, blue_size) == 0x2a);
static_assert(offsetof(framebuffer_info, blue_pos) == 0x2b);
static_assert(offsetof(framebuffer_info, reserved_size) == 0x2c);
static_assert(offsetof(framebuffer_info, reserved_pos) == 0x2d);
static_assert(offsetof(framebuffer_info, always_one) == 0x32);
static_assert(offsetof(framebuffer_info, capabilities) == 0x36);
static_assert(offsetof(framebuffer_info, base_high) == 0x3a);

inline constexpr uint8_t framebuffer_video_type = 0x70;
inline constexpr uint32_t framebuffer_capability_valid = 0x1;
inline constexpr uint32_t framebuffer_capability_64bit_base = 0x2;

// Allocates the record (EfiACPIReclaimMemory pool), zeroes it and installs it
// as the framebuffer table. NULL, with nothing left behind, when either step
// fails.
framebuffer_info *alloc_framebuffer_record();

// Removes the table, then frees the record, and clears the caller's pointer
// so that a later call on the same pointer does nothing. NULL does nothing.
void free_framebuffer_record(framebuffer_info *&record);

// The information of the graphics output's current mode, or NULL when there
// is no mode or no information, or when SizeOfInfo says the firmware's block
// is shorter than the structure (its fields beyond the block are not there to
// read).
const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *current_mode_info(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);

// Fills the zeroed record from the graphics output's current mode. Returns
// false, with the record left as it was, when current_mode_info has no
// information to give, or when the mode's width, height or bytes per scan
// line do not fit the record's 16-bit fields.
bool fill_framebuffer_record(framebuffer_info *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);

// Bits per pixel of a mode: 32 for every format but PixelBitMask, whose depth
// is the span from the lowest to the highest bit set in any of the masks.
uint8_t pixel_depth_of(EFI_GRAPHICS_PIXEL_FORMAT format, const EFI_PIXEL_BITMASK &masks);

// The lowest set bit of mask and the span up to its highest set bit, holes
// included; 0 and 0 for a mask of 0.
void mask_to_pos_size(uint32_t mask, uint8_t *pos, uint8_t *size);

#endif

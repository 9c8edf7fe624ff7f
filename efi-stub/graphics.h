// Graphics mode selection: the "video=efifb:..." request from the command
// line, and the choice of the graphics output and its mode that the
// framebuffer record then describes.
#ifndef EFI_STUB_GRAPHICS_H
#define EFI_STUB_GRAPHICS_H

#include <stdint.h>

#include "efi/efi.h"
#include "framebuffer.h"

enum video_request_kind : uint32_t {
  video_keep_mode = 0,     // keep the firmware's current mode
  video_mode_number = 1,   // value: the mode number
  video_resolution = 2,    // value x height, pixel_format, depth
  video_auto = 3,          // the largest mode
  video_list = 4,          // list the modes and wait for a key
};

struct graphics_request {
  uint32_t kind;           // a video_request_kind
  uint32_t value;
  uint32_t height;
  int32_t pixel_format;    // -1 any, else an EFI_GRAPHICS_PIXEL_FORMAT (0 or 1)
  uint8_t depth;           // bits per pixel, 0 any
};

// The request, all zero until an item of a "video=efifb:" option is accepted.
// Each kind writes only the fields it uses; later accepted items win.
extern graphics_request video_request;

// Whether text begins with prefix (case-sensitive).
bool has_prefix(const char *text, const char *prefix);

// Reads the comma-separated items after "efifb:" into video_request:
// "mode=N", "WxH[-rgb|-bgr|-DEPTH]", "auto", "list". Malformed items are
// skipped.
void parse_video_options(const char *text);

// Picks a graphics output among the handles of protocol (size: the byte
// count the probe LocateHandle reported), preferring the console's; applies
// video_request to it and fills record from the mode then current. A request
// that cannot be honoured keeps the current mode and still succeeds. Fails
// when the handles cannot be fetched, none has a usable current mode
// (EFI_NOT_FOUND), or the mode cannot be described (EFI_UNSUPPORTED); the
// caller then removes the record.
EFI_STATUS configure_framebuffer(framebuffer_info *record, const EFI_GUID *protocol, uint32_t size);

// Waits up to timeout microseconds for a key on ConIn and reads it into key.
// EFI_TIMEOUT when none came, EFI_UNSUPPORTED without ConIn, otherwise the
// status of the firmware call that failed.
EFI_STATUS await_key_press(uint32_t timeout, EFI_INPUT_KEY *key);

#endif

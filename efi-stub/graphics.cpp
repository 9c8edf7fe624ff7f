#include "graphics.h"

#include "cmdline.h"
#include "console.h"
#include "system_table.h"
#include "talix/string.h"

// Initialised data, like every stub global.
constinit graphics_request video_request = {};

namespace {

// How long the mode listing waits for a key, and stalls when it cannot.
constexpr uint32_t key_wait_microseconds = 10000000;

bool is_digit(char c) { return char_class_table[static_cast<unsigned char>(c)] & class_digit; }
bool item_ends_at(const char *p) { return *p == 0 || *p == ','; }

// Tries one item at text and records it when it is well formed.
bool accept_video_item(const char *text) {
  if (has_prefix(text, "mode=")) {
    const char *end;
    uint64_t mode = parse_unsigned(text + 5, &end, 0);
    if (!item_ends_at(end)) return false;
    video_request.kind = video_mode_number;
    video_request.value = static_cast<uint32_t>(mode);
    return true;
  }
  if (is_digit(*text)) {
    const char *p;
    uint64_t width = parse_unsigned(text, &p, 10);
    if (p[0] != 'x' || !is_digit(p[1])) return false;
    uint64_t height = parse_unsigned(p + 1, &p, 10);
    int32_t pixel_format = -1;
    uint8_t depth = 0;
    if (*p == '-') {
      ++p;
      if (has_prefix(p, "rgb")) {
        pixel_format = PixelRedGreenBlueReserved8BitPerColor;
        p += 3;
      } else if (has_prefix(p, "bgr")) {
        pixel_format = PixelBlueGreenRedReserved8BitPerColor;
        p += 3;
      } else if (is_digit(*p)) {
        depth = static_cast<uint8_t>(parse_unsigned(p, &p, 10));
      } else {
        return false;
      }
    }
    if (!item_ends_at(p)) return false;
    video_request.kind = video_resolution;
    video_request.value = static_cast<uint32_t>(width);
    video_request.height = static_cast<uint32_t>(height);
    video_request.pixel_format = pixel_format;
    video_request.depth = depth;
    return true;
  }
  if (has_prefix(text, "auto") && item_ends_at(text + 4)) {
    video_request.kind = video_auto;
    return true;
  }
  if (has_prefix(text, "list") && item_ends_at(text + 4)) {
    video_request.kind = video_list;
    return true;
  }
  return false;
}

// What the stub reads of a mode's information.
struct mode_facts {
  uint32_t width;
  uint32_t height;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;

  // PixelBltOnly and anything above it offer no framebuffer.
  bool usable() const { return static_cast<int32_t>(format) <= static_cast<int32_t>(PixelBitMask); }
  uint8_t depth() const { return pixel_depth_of(format, masks); }
  uint32_t area() const { return width * height; }
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info) {
  return {info.HorizontalResolution, info.VerticalResolution, info.PixelFormat, info.PixelInformation};
}

// The information of one mode. The firmware's pool copy is given back at
// once, whatever the caller then makes of it. A copy shorter than the
// structure does not describe the mode: the mode counts as one that could
// not be queried.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode, mode_facts *facts) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  EFI_STATUS status = gop->QueryMode(gop, mode, &size, &info);
  if (status != EFI_SUCCESS) return status;
  if (!info) return EFI_DEVICE_ERROR;
  bool complete = size >= sizeof *info;
  if (complete) *facts = facts_of(*info);
  boot_services()->FreePool(info);
  return complete ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

bool current_mode_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = current_mode_info(gop);
  return info && facts_of(*info).usable();
}

// The chosen output's current mode: the choice took only outputs whose
// current mode information is complete and usable.
mode_facts current_facts(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) { return facts_of(*current_mode_info(gop)); }

// The first handle with a usable current mode that also drives the console,
// else the first with a usable current mode at all.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_graphics_output(const EFI_HANDLE *handles, uint32_t count,
                                                     const EFI_GUID *protocol) {
  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop;
    if (bs->HandleProtocol(handles[i], protocol, reinterpret_cast<void **>(&gop)) != EFI_SUCCESS) continue;
    if (!current_mode_usable(gop)) continue;
    void *console_out;
    if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) == EFI_SUCCESS) return gop;
    if (!first_usable) first_usable = gop;
  }
  return first_usable;
}

uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  uint32_t current = gop->Mode->Mode;
  uint32_t requested = video_request.value;
  if (requested == current) return current;
  if (requested >= gop->Mode->MaxMode) {
    stub_print(STUB_ERROR "Requested mode is invalid\n");
    return current;
  }
  mode_facts facts;
  if (query_mode(gop, requested, &facts) != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Couldn't get mode information\n");
    return current;
  }
  if (!facts.usable()) {
    stub_print(STUB_ERROR "Invalid PixelFormat\n");
    return current;
  }
  return requested;
}

bool matches_resolution(const mode_facts &facts) {
  const graphics_request &r = video_request;
  return facts.width == r.value && facts.height == r.height &&
         (r.pixel_format < 0 || r.pixel_format == static_cast<int32_t>(facts.format)) &&
         (r.depth == 0 || r.depth == facts.depth()) && facts.usable();
}

// The current mode if it matches, else the lowest-numbered one that does.
uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  uint32_t current = gop->Mode->Mode;
  if (matches_resolution(current_facts(gop))) return current;
  for (uint32_t mode = 0; mode < gop->Mode->MaxMode; ++mode) {
    if (mode == current) continue;
    mode_facts facts;
    if (query_mode(gop, mode, &facts) != EFI_SUCCESS) continue;
    if (matches_resolution(facts)) return mode;
  }
  stub_print(STUB_ERROR "Couldn't find requested mode\n");
  return current;
}

// The usable mode of the largest area, then of the greatest depth; on a tie
// the current mode, then the lower number.
uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  uint32_t current = gop->Mode->Mode;
  mode_facts facts = current_facts(gop);
  uint32_t best = current;
  uint32_t best_area = facts.area();
  uint8_t best_depth = facts.depth();
  for (uint32_t mode = 0; mode < gop->Mode->MaxMode; ++mode) {
    if (mode == current) continue;
    if (query_mode(gop, mode, &facts) != EFI_SUCCESS || !facts.usable()) continue;
    uint32_t area = facts.area();
    uint8_t depth = facts.depth();
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = mode;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

// The label of a pixel format in the mode listing.
const char *format_label(EFI_GRAPHICS_PIXEL_FORMAT format) {
  if (format == PixelRedGreenBlueReserved8BitPerColor) return "rgb";
  if (format == PixelBlueGreenRedReserved8BitPerColor) return "bgr";
  if (format == PixelBitMask) return "";
  if (format == PixelBltOnly) return "blt";
  return "xxx";
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  uint32_t current = gop->Mode->Mode;
  uint32_t max = gop->Mode->MaxMode;
  stub_print("Available graphics modes are 0-%u\n", max - 1);
  console_write("  * = current mode\n  - = unusable mode\n");
  for (uint32_t mode = 0; mode < max; ++mode) {
    mode_facts facts;
    if (query_mode(gop, mode, &facts) != EFI_SUCCESS) continue;
    // Only bit masks have a depth worth showing; a depth of 0 prints nothing.
    uint8_t depth = facts.format == PixelBitMask ? facts.depth() : 0;
    stub_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
               facts.usable() ? ' ' : '-', facts.width, facts.height, format_label(facts.format), depth);
  }

  console_write("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  EFI_STATUS status = await_key_press(key_wait_microseconds, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_print(STUB_ERROR "Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(key_wait_microseconds);
  }
}

uint32_t requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  switch (video_request.kind) {
    case video_mode_number: return mode_by_number(gop);
    case video_resolution: return mode_by_resolution(gop);
    case video_auto: return largest_mode(gop);
    case video_list: list_modes(gop); break;
    default: break;
  }
  return gop->Mode->Mode;
}

}  // namespace

bool has_prefix(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void parse_video_options(const char *text) {
  const char *item = text;
  while (*item) {
    accept_video_item(item);
    while (!item_ends_at(item)) ++item;
    if (*item == ',') ++item;
  }
}

EFI_STATUS configure_framebuffer(framebuffer_info *record, const EFI_GUID *protocol, uint32_t size) {
  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_HANDLE *handles;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void **>(&handles));
  if (status != EFI_SUCCESS) return status;

  UINTN found = size;
  status = bs->LocateHandle(ByProtocol, protocol, nullptr, &found, handles);
  if (status != EFI_SUCCESS) {
    bs->FreePool(handles);
    return status;
  }
  // Never more handles than the buffer holds, whatever size comes back.
  if (found > size) found = size;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_graphics_output(handles, found / sizeof(EFI_HANDLE), protocol);
  if (!gop) {
    bs->FreePool(handles);
    return EFI_NOT_FOUND;
  }

  uint32_t target = requested_mode(gop);
  if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
    stub_print(STUB_ERROR "Failed to set requested mode\n");

  if (!fill_framebuffer_record(record, gop)) status = EFI_UNSUPPORTED;
  bs->FreePool(handles);
  return status;
}

EFI_STATUS await_key_press(uint32_t timeout, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = system_table->ConIn;
  if (!con_in) return EFI_UNSUPPORTED;

  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_EVENT timer;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;

  // The timer counts in 100 ns units.
  status = bs->SetTimer(timer, TimerRelative, uint64_t{timeout} * 10);
  if (status == EFI_SUCCESS) {
    EFI_EVENT events[2] = {con_in->WaitForKey, timer};
    UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS) status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
  }
  bs->CloseEvent(timer);
  return status;
}

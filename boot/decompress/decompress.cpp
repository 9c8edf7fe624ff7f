// Decompression of the payload into the kernel's place.
//
// Runs after the run-time fix-up: globals are reached through the GOT, the
// zeroed data is clear, and the stack lies just below the arena.

#include "decompress.h"

#include "talix/little_endian.h"
#include "xz/xz.h"

namespace {

constexpr uint32_t scratch_input_size = 4096;

const char *error_text(xz_ret result) {
  switch (result) {
    case XZ_MEM_ERROR:
      return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
      return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
      return "XZ-compressed data is corrupt";
    default:
      return "Bug in the XZ decompressor";
  }
}

}  // namespace

extern "C" {

uint32_t arena_start;
uint32_t arena_end;
uint32_t arena_next;
int32_t arena_live_count;

void emit_text(const char *text) {
  // No output device: read the text and drop each character.
  for (const volatile char *p = text; *p; ++p) {
  }
}

void halt_with_message(const char *text) {
  emit_text("\n\n");
  emit_text(text);
  emit_text("\n\n -- System halted");
  for (;;) {
  }
}

void division_by_zero_halt() { halt_with_message("Attempting division by 0!"); }

void buffer_overflow_halt(const char *) { halt_with_message("detected buffer overflow"); }

void *arena_alloc(int32_t size) {
  if (size < 0) return nullptr;
  const uint32_t base = arena_next ? arena_next : arena_start;
  const uint32_t p = (base + 7) & ~7u;
  arena_next = p + static_cast<uint32_t>(size);
  // The block must end below the arena's last byte; compared without 32-bit
  // wrap-around, so a huge size cannot come back as a small block.
  if (p > arena_end - 1 || static_cast<uint32_t>(size) > arena_end - 1 - p) return nullptr;
  ++arena_live_count;
  return reinterpret_cast<void *>(static_cast<uintptr_t>(p));
}

void arena_free(void *) {
  if (--arena_live_count == 0) arena_next = arena_start;
}

// The XZ decoder takes its state from the arena.
void *xz_alloc_hook(int32_t size) { return arena_alloc(size); }
void xz_free_hook(void *block) { arena_free(block); }


int decompress_xz_buffer(const uint8_t *input, uint32_t length, uint8_t *output, error_callback error) {
  xz_crc32_init();
  xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
  if (!decoder) {
    error("XZ decompressor ran out of memory");
    return -1;
  }
  // The output bound is the size recorded after the stream: the placement
  // kept exactly that much room free at the output, so a damaged stream that
  // would decode to more stops with a buffer error instead of overwriting
  // whatever lies beyond.
  const uint32_t output_room = input && length >= 4 ? read_le32(input + length - 4) : 0;
  if (!input) {
    input = static_cast<const uint8_t *>(arena_alloc(scratch_input_size));
    if (!input) {
      xz_dec_end(decoder);
      error("XZ decompressor ran out of memory");
      return -1;
    }
  }
  xz_buf buffer{};
  buffer.in = input;
  buffer.in_pos = 0;
  buffer.in_size = length;
  buffer.out = output;
  buffer.out_pos = 0;
  buffer.out_size = output_room;

  const xz_ret result = xz_dec_run(decoder, &buffer);
  xz_dec_end(decoder);
  if (result == XZ_STREAM_END) return 0;
  error(error_text(result));
  return -1;
}

void decompress_payload(uint8_t *output, uint32_t arena_first, uint32_t arena_limit) {
  arena_start = arena_first;
  arena_end = arena_limit;
  emit_text("Uncompressing Talix...");
  if (decompress_xz_buffer(payload_start, static_cast<uint32_t>(payload_end - payload_start), output,
                           halt_with_message) != 0)
    halt_with_message("decompressor returned an error");
  emit_text(" done, booting the kernel.\n");
}

}  // extern "C"

// Payload decompression, the arena allocator behind the XZ decoder, and the
// decompressor's fatal stops.
#ifndef TALIX_BOOT_DECOMPRESS_H
#define TALIX_BOOT_DECOMPRESS_H

#include <stdint.h>

extern "C" {

// Arena state, in the zeroed data (all 0 until decompress_payload runs).
extern uint32_t arena_start;
extern uint32_t arena_end;         // exclusive
extern uint32_t arena_next;        // bump pointer; 0 until the first request
extern int32_t arena_live_count;   // blocks handed out and not released

// Bounds of the payload container (the XZ stream and kernel_size_word).
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];

using error_callback = void (*)(const char *text);

// Decodes the payload container into output; returns only on success.
void decompress_payload(uint8_t *output, uint32_t arena_first, uint32_t arena_limit);

// Decodes one XZ stream followed by its 4-byte size word. 0 on success, -1
// after reporting the failure through error.
int decompress_xz_buffer(const uint8_t *input, uint32_t length, uint8_t *output, error_callback error);

// A block of size bytes (8-byte aligned) from the arena, or null.
void *arena_alloc(int32_t size);
// Releases a block; the whole arena comes back with the last one.
void arena_free(void *block);

// The character output: it has no device, so every character is discarded.
void emit_text(const char *text);

[[noreturn]] void halt_with_message(const char *text);
[[noreturn]] void division_by_zero_halt();
[[noreturn]] void buffer_overflow_halt(const char *function);
}

#endif

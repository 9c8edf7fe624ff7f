// Single-call decoder for the .xz container with LZMA2 and the ARM branch filter.
//
// The whole compressed stream lies in one input buffer and the whole result goes
// to one output buffer, which also serves as the LZMA2 dictionary: the decoder
// keeps no dictionary of its own, so its state stays small whatever dictionary
// size the stream names.
//
// Supported: integrity checks none and CRC32; filter chains LZMA2 alone or
// BCJ for ARM (no start offset) followed by LZMA2. Anything else ends with
// XZ_OPTIONS_ERROR. Decoding stops at the end of the first stream's footer;
// nothing after it is read.
//
// Memory: xz_dec_init takes three blocks through xz_alloc_hook, which the
// embedding program defines (see the sizes below); xz_dec_end returns them
// through xz_free_hook. xz_crc32_init must have filled crc32_table before
// xz_dec_run is called.
#ifndef TALIX_XZ_H
#define TALIX_XZ_H

#include <stddef.h>
#include <stdint.h>

enum xz_mode : int32_t {
  XZ_SINGLE = 0,  // the only mode: one call decodes the whole stream
};

enum xz_ret : int32_t {
  XZ_OK = 0,                 // never returned by a single-call run
  XZ_STREAM_END = 1,         // the stream was decoded completely and verified
  XZ_UNSUPPORTED_CHECK = 2,  // never returned: unsupported checks give XZ_OPTIONS_ERROR
  XZ_MEM_ERROR = 3,          // xz_dec_run called without a decoder
  XZ_MEMLIMIT_ERROR = 4,     // never returned (no dictionary is allocated)
  XZ_FORMAT_ERROR = 5,       // the input does not start with the .xz magic bytes
  XZ_OPTIONS_ERROR = 6,      // valid .xz, but a check, filter or flag this decoder lacks
  XZ_DATA_ERROR = 7,         // the stream is damaged or ends too early
  XZ_BUF_ERROR = 8,          // the output buffer is too small for the stream
};

// The buffer record of one run. Positions and sizes are byte counts from `in`
// and `out`. On XZ_STREAM_END, in_pos is just past the stream footer and
// out_pos just past the last byte written; on any other result both keep the
// values they had on entry (the output buffer may hold partial data).
struct xz_buf {
  const uint8_t *in;
  uint32_t in_pos;
  uint32_t in_size;
  uint8_t *out;
  uint32_t out_pos;
  uint32_t out_size;
};
#if UINTPTR_MAX == 0xFFFFFFFF
// On the target the record is six 32-bit words in this order.
static_assert(sizeof(xz_buf) == 24, "xz_buf is six 32-bit fields");
static_assert(offsetof(xz_buf, in_size) == 8 && offsetof(xz_buf, out) == 12 && offsetof(xz_buf, out_size) == 20,
              "xz_buf field order");
#endif

struct xz_dec;

// Sizes of the three blocks that xz_dec_init requests, in this order. Each is a
// multiple of 8, so a bump allocator packs them without gaps (31,472 bytes in
// all, well within a 64 KiB arena).
constexpr int32_t xz_dec_state_size = 3152;   // stream and index state, CRC-32 tables
constexpr int32_t xz_dec_bcj_size = 8;        // branch-filter state
constexpr int32_t xz_dec_lzma2_size = 28312;  // LZMA probabilities and LZMA2 state

extern "C" {

// Reflected CRC-32 lookup table (polynomial 0xEDB88320), filled by xz_crc32_init.
extern uint32_t crc32_table[256];

// Allocation hooks defined by the embedding program. xz_alloc_hook returns a
// block of at least `size` bytes aligned to 8, or null when out of memory.
void *xz_alloc_hook(int32_t size);
void xz_free_hook(void *block);

// Fills crc32_table.
void xz_crc32_init(void);

// Continues a CRC-32 over `size` bytes: start with crc = 0.
uint32_t xz_crc32(const uint8_t *buf, uint32_t size, uint32_t crc);

// Creates a decoder. Only XZ_SINGLE is accepted; dict_max is ignored in that
// mode. Returns null when an allocation fails (nothing stays allocated then)
// or the mode is not XZ_SINGLE.
xz_dec *xz_dec_init(xz_mode mode, uint32_t dict_max);

// Decodes one whole stream from b->in + b->in_pos into b->out + b->out_pos.
// May be called again with a new buffer record to decode another stream.
xz_ret xz_dec_run(xz_dec *s, xz_buf *b);

// Releases the decoder's blocks; a null decoder is ignored.
void xz_dec_end(xz_dec *s);

}

#endif

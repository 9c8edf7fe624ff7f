// Internal interfaces between the parts of the decoder: the stream parser
// (xz_dec_stream.cpp) drives the LZMA2 decoder (xz_dec_lzma2.cpp) and the
// branch filter (xz_dec_bcj.cpp) once per block.
#ifndef TALIX_XZ_PRIVATE_H
#define TALIX_XZ_PRIVATE_H

#include "xz/xz.h"

#include <stdint.h>

namespace xz {

// The LZMA2 decoder's block: defined in xz_dec_lzma2.cpp.
struct lzma2_dec;

// Output window of one block: bytes [start, limit) of `out` may be written,
// where limit is the smaller of the buffer's end and the block's declared
// uncompressed end. `buf_limited` tells which of the two applied, so that
// running into it is reported as XZ_BUF_ERROR or XZ_DATA_ERROR.
struct out_window {
  uint8_t *out;
  uint32_t pos;
  uint32_t limit;
  bool buf_limited;
};

// Prepares the LZMA2 decoder for a new block whose header declares a
// dictionary of `dict_size` bytes: the first chunk must reset the dictionary
// and set the properties, and no match may reach back further than
// dict_size bytes.
void lzma2_reset(lzma2_dec *s, uint32_t dict_size);

// Decodes LZMA2 chunks from in[*in_pos, in_size) into the window up to and
// including the end-of-data marker. On XZ_STREAM_END, *in_pos is just past
// the marker and w->pos just past the block's last byte.
xz_ret lzma2_decode(lzma2_dec *s, const uint8_t *in, uint32_t *in_pos, uint32_t in_size,
                    out_window *w);

// Copies n bytes from src to dst front to back, moving whole aligned words
// where it can, also when the two differ in alignment (ARMv4 has no
// unaligned word access). Reads no byte outside [src, src + n), and none
// more than 8 bytes ahead of the byte it writes: so it may also repeat
// bytes it wrote itself when dst - src >= 8.
void copy_forward(uint8_t *dst, const uint8_t *src, uint32_t n);

// Branch filters. The only one is BCJ for ARM, which turns the absolute
// targets of BL instructions written by the encoder back into relative ones.
struct bcj_dec {
  uint32_t filter;  // 0: no branch filter in this block, else its filter ID
  uint32_t reserved;
};

constexpr uint32_t filter_bcj_arm = 0x07;
constexpr uint32_t filter_lzma2 = 0x21;

// Undoes the ARM branch conversion on a whole block's output; buf[0] is the
// block's first byte (the filter's start offset is always 0 here).
void bcj_arm_decode(uint8_t *buf, uint32_t size);

// Three more CRC-32 tables, derived from crc32_table, for checking a block's
// data four bytes per step: the check of a whole kernel is otherwise a good
// part of the decoding time.
struct crc32_slices {
  uint32_t t[3][256];
};
void crc32_slices_init(crc32_slices *s);
// Same result as xz_crc32.
uint32_t crc32_sliced(const crc32_slices *s, const uint8_t *buf, uint32_t size, uint32_t crc);

// From this many words on, crc32_sliced and bcj_arm_decode_crc32 go over the
// two halves of the buffer at once, joined with crc32_shift: the two chains
// of table look-ups do not wait for each other, which pays on processors
// that run instructions side by side, and the loop's own steps are shared.
constexpr uint32_t crc32_halves_min = 0x4000;

// The CRC-32 register after `n` more zero bytes: raw is the register without
// the final inversion. With it two parts of a buffer can be checked apart and
// joined: the register of A then B is crc32_shift(register of A, size of B)
// XOR the register of B started from 0.
uint32_t crc32_shift(uint32_t raw, uint32_t n);

// Undoes the ARM branch conversion on a whole block's output and computes
// the CRC-32 of the result in the same pass, with the same results as
// bcj_arm_decode followed by crc32_sliced. `buf` must be 4-byte aligned.
uint32_t bcj_arm_decode_crc32(const crc32_slices *s, uint8_t *buf, uint32_t size, uint32_t crc);

// A 32-bit word of the output, read and written in place: the decoder's
// buffers are byte arrays, and these accesses are always aligned.
typedef uint32_t aliased_word __attribute__((may_alias));

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word-wise CRC and filter assume little-endian");

// A constant the compiler must keep in a register. ARM instructions combine
// a register operand with a shift for free ("and rd, rm, rn, lsr #6") but
// not an immediate with a shift, so a mask applied to a shifted value costs
// one instruction instead of two when it sits in a register.
[[gnu::always_inline]] inline uint32_t in_register(uint32_t value) {
  asm("" : "+r"(value));
  return value;
}

// Four bytes of CRC-32 at once: `word` holds them in memory order. The
// table indexes are formed as byte offsets (the index times four).
struct crc32_tables {
  const uint32_t *t0, *t1, *t2, *t3;
  uint32_t index_mask;

  explicit crc32_tables(const crc32_slices *s)
      : t0(crc32_table), t1(s->t[0]), t2(s->t[1]), t3(s->t[2]), index_mask(in_register(0xFF << 2)) {}

  [[gnu::always_inline]] static uint32_t at(const uint32_t *table, uint32_t offset) {
    return *reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(table) + offset);
  }

  [[gnu::always_inline]] uint32_t word(uint32_t crc, uint32_t word) const {
    crc ^= word;
    return at(t3, (crc << 2) & index_mask) ^ at(t2, (crc >> 6) & index_mask) ^
           at(t1, (crc >> 14) & index_mask) ^ t0[crc >> 24];
  }

  [[gnu::always_inline]] uint32_t byte(uint32_t crc, uint8_t b) const {
    return t0[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
};

inline uint32_t get_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace xz

#endif

// BCJ filter for ARM code, decoding direction.
//
// The encoder replaced the 24-bit word offset of every BL instruction (a word
// at a 4-byte boundary whose top byte is 0xEB) by the absolute target, which
// compresses better. The target is relative to the instruction's address + 8.
#include "xz/xz_private.h"

namespace xz {

void bcj_arm_decode(uint8_t *buf, uint32_t size) {
  // A last group of fewer than four bytes is left as it is, like the encoder does.
  const uint32_t end = size & ~3u;
  for (uint32_t i = 0; i < end; i += 4) {
    if (buf[i + 3] != 0xEB)
      continue;
    uint32_t target = (uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8 | uint32_t(buf[i + 2]) << 16) << 2;
    uint32_t offset = (target - (i + 8)) >> 2;
    buf[i] = uint8_t(offset);
    buf[i + 1] = uint8_t(offset >> 8);
    buf[i + 2] = uint8_t(offset >> 16);
  }
}

namespace {

// One word of the fused pass: the conversion of a BL instruction at block
// offset i, written back, and the word's CRC-32 step.
[[gnu::always_inline]] inline uint32_t bcj_crc_word(const crc32_tables &t, uint32_t bl, aliased_word *w,
                                                    uint32_t i, uint32_t crc) {
  uint32_t word = *w;
  if ((word >> 24) == bl) {
    // The conversion above, on the word: its low 24 bits are the target in
    // words.
    word = 0xEB000000u | ((((word << 2) - (i + 8)) >> 2) & 0x00FFFFFFu);
    *w = word;
  }
  return t.word(crc, word);
}

}  // namespace

uint32_t bcj_arm_decode_crc32(const crc32_slices *s, uint8_t *buf, uint32_t size, uint32_t crc) {
  const crc32_tables t(s);
  const uint32_t bl = in_register(0xEB);
  crc = ~crc;
  uint32_t i = 0;
  const uint32_t words = size / 4;
  if (words >= crc32_halves_min) {
    const uint32_t half = (words / 2) * 4;
    uint32_t second = 0;
    for (; i != half; i += 4) {
      crc = bcj_crc_word(t, bl, reinterpret_cast<aliased_word *>(buf + i), i, crc);
      second = bcj_crc_word(t, bl, reinterpret_cast<aliased_word *>(buf + half + i), half + i, second);
    }
    crc = crc32_shift(crc, half) ^ second;
    i = 2 * half;
  }
  for (const uint32_t end = size & ~3u; i != end; i += 4)
    crc = bcj_crc_word(t, bl, reinterpret_cast<aliased_word *>(buf + i), i, crc);
  for (; i != size; ++i)
    crc = t.byte(crc, buf[i]);
  return ~crc;
}

}  // namespace xz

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

}  // namespace xz

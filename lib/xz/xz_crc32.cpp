// CRC-32 of the .xz format (the reflected IEEE 802.3 polynomial), table driven.
#include "xz/xz_private.h"

extern "C" {

uint32_t crc32_table[256];

void xz_crc32_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit)
      r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
    crc32_table[i] = r;
  }
}

uint32_t xz_crc32(const uint8_t *buf, uint32_t size, uint32_t crc) {
  const uint32_t *table = crc32_table;
  crc = ~crc;
  // Four bytes per round keeps the loop overhead off the table look-ups.
  while (size >= 4) {
    crc = table[(crc ^ buf[0]) & 0xFF] ^ (crc >> 8);
    crc = table[(crc ^ buf[1]) & 0xFF] ^ (crc >> 8);
    crc = table[(crc ^ buf[2]) & 0xFF] ^ (crc >> 8);
    crc = table[(crc ^ buf[3]) & 0xFF] ^ (crc >> 8);
    buf += 4;
    size -= 4;
  }
  while (size-- > 0)
    crc = table[(crc ^ *buf++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}

namespace xz {

void crc32_slices_init(crc32_slices *s) {
  const uint32_t *t0 = crc32_table;
  for (uint32_t i = 0; i < 256; ++i) {
    // Entry k of table n: the CRC of byte k followed by n zero bytes.
    uint32_t r = t0[i];
    for (uint32_t n = 0; n < 3; ++n) {
      r = (r >> 8) ^ t0[r & 0xFF];
      s->t[n][i] = r;
    }
  }
}

uint32_t crc32_sliced(const crc32_slices *s, const uint8_t *buf, uint32_t size, uint32_t crc) {
  const uint32_t *t0 = crc32_table;
  const uint32_t *t1 = s->t[0];
  const uint32_t *t2 = s->t[1];
  const uint32_t *t3 = s->t[2];
  crc = ~crc;
  // Bytes are read one by one: no alignment needed, any byte order.
  while (size >= 4) {
    crc ^= uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24;
    crc = t3[crc & 0xFF] ^ t2[(crc >> 8) & 0xFF] ^ t1[(crc >> 16) & 0xFF] ^ t0[crc >> 24];
    buf += 4;
    size -= 4;
  }
  while (size-- > 0)
    crc = t0[(crc ^ *buf++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace xz

// CRC-32 of the .xz format (the reflected IEEE 802.3 polynomial), table driven.
#include "xz/xz.h"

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

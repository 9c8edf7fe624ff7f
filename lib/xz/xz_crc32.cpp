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

namespace {

// The product of two polynomials modulo the CRC polynomial, both in the
// register's bit order: bit 31 holds the coefficient of x^0, bit 0 that of
// x^31. Multiplying by x is one step of the bitwise CRC.
uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
    if (b & bit)
      product ^= a;
    a = (a >> 1) ^ (0xEDB88320u & (0u - (a & 1)));
  }
  return product;
}

}  // namespace

uint32_t crc32_shift(uint32_t raw, uint32_t n) {
  // n zero bytes multiply the register by x^(8n): square and multiply.
  uint32_t factor = 0x80000000u;  // x^0
  for (uint32_t power = 0x00800000u; n != 0; n >>= 1) {  // x^8, x^16, x^32, ...
    if (n & 1)
      factor = multiply_mod_p(factor, power);
    power = multiply_mod_p(power, power);
  }
  return multiply_mod_p(raw, factor);
}

uint32_t crc32_sliced(const crc32_slices *s, const uint8_t *buf, uint32_t size, uint32_t crc) {
  const crc32_tables t(s);
  crc = ~crc;
  // Bytes up to a word boundary, then whole aligned words, in two halves at
  // once when there are many (see crc32_halves_min), then the last bytes.
  while (size != 0 && (uintptr_t(buf) & 3) != 0) {
    crc = t.byte(crc, *buf++);
    --size;
  }
  const aliased_word *w = reinterpret_cast<const aliased_word *>(buf);
  uint32_t words = size / 4;
  if (words >= crc32_halves_min) {
    const uint32_t half = words / 2;
    uint32_t second = 0;
    for (uint32_t i = 0; i != half; ++i) {
      crc = t.word(crc, w[i]);
      second = t.word(second, w[half + i]);
    }
    crc = crc32_shift(crc, 4 * half) ^ second;
    w += 2 * half;
    words -= 2 * half;
  }
  for (; words != 0; --words)
    crc = t.word(crc, *w++);
  buf = reinterpret_cast<const uint8_t *>(w);
  for (size &= 3; size != 0; --size)
    crc = t.byte(crc, *buf++);
  return ~crc;
}

}  // namespace xz

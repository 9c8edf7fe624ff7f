// Little-endian values at any alignment, read byte by byte: for formats laid
// down by firmware and tools (event logs, device paths, XZ trailers) whose
// fields need not be aligned. Shared by the decompressor and the UEFI stub.
#ifndef TALIX_LITTLE_ENDIAN_H
#define TALIX_LITTLE_ENDIAN_H

#include <stdint.h>

inline uint16_t read_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t read_le32(const uint8_t *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t read_le64(const uint8_t *p) { return read_le32(p) | uint64_t{read_le32(p + 4)} << 32; }

#endif

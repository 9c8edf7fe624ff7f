// Byte strings for host tests: little-endian fields appended or overwritten.
#ifndef TESTS_SUPPORT_BYTES_H
#define TESTS_SUPPORT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

inline void put_le16(std::vector<uint8_t> &out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void put_le32(std::vector<uint8_t> &out, uint32_t value) {
  put_le16(out, static_cast<uint16_t>(value));
  put_le16(out, static_cast<uint16_t>(value >> 16));
}

inline void put_le64(std::vector<uint8_t> &out, uint64_t value) {
  put_le32(out, static_cast<uint32_t>(value));
  put_le32(out, static_cast<uint32_t>(value >> 32));
}

// Overwrites the four bytes at offset at.
inline void set_le32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

#endif

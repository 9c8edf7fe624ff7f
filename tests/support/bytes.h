// Byte strings for host tests: little-endian fields appended or overwritten,
// UTF-16LE text, concatenation, patterned contents, and the bytes at a
// 32-bit address the stub returned.
#ifndef TESTS_SUPPORT_BYTES_H
#define TESTS_SUPPORT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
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

// The units of text, little-endian, without a terminator.
inline std::vector<uint8_t> utf16le(const std::u16string &text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) put_le16(bytes, unit);
  return bytes;
}

inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Contents that differ from seed to seed and from page to page.
inline std::vector<uint8_t> contents(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 29 + i * 7 + (i >> 12));
  return bytes;
}

inline std::vector<uint8_t> memory_at(uint32_t address, uint32_t size) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(bytes, bytes + size);
}

#endif

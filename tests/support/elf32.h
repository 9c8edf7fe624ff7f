// A minimal reader of 32-bit little-endian ELF files, for host tests that
// check the linked image: symbol values and the bytes at a link address.
#ifndef TALIX_TESTS_ELF32_H
#define TALIX_TESTS_ELF32_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace talix::test {

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class elf32 {
 public:
  explicit elf32(const std::string &path) : data_(read_file(path)) {
    if (data_.size() < 52 || std::memcmp(data_.data(), "\x7f" "ELF\x01\x01", 6) != 0) return;
    const uint32_t shoff = u32(32);
    const uint16_t shentsize = u16(46), shnum = u16(48);
    for (uint16_t i = 0; i < shnum; ++i) {
      const uint32_t at = shoff + i * shentsize;
      if (at + 40 > data_.size()) return;
      sections_.push_back({u32(at + 4), u32(at + 8), u32(at + 12), u32(at + 16), u32(at + 20), u32(at + 24)});
    }
    valid_ = true;
  }

  bool valid() const { return valid_; }

  // The value of a symbol (its link address), if the file defines it.
  std::optional<uint32_t> symbol(const std::string &name) const {
    for (const section &s : sections_) {
      if (s.type != 2 /* SHT_SYMTAB */) continue;
      const section &strtab = sections_.at(s.link);
      for (uint32_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
        const char *sym_name = reinterpret_cast<const char *>(&data_[strtab.offset + u32(at)]);
        if (name == sym_name) return u32(at + 4);
      }
    }
    return std::nullopt;
  }

  // The 32-bit word at a link address inside a section with file contents.
  std::optional<uint32_t> word_at(uint32_t address) const {
    for (const section &s : sections_) {
      if (s.type != 1 /* SHT_PROGBITS */ || !(s.flags & 2 /* SHF_ALLOC */)) continue;
      if (address >= s.addr && address + 4 <= s.addr + s.size && s.offset + (address - s.addr) + 4 <= data_.size())
        return u32(s.offset + (address - s.addr));
    }
    return std::nullopt;
  }

 private:
  struct section {
    uint32_t type, flags, addr, offset, size, link;
  };
  uint16_t u16(uint32_t at) const { return static_cast<uint16_t>(data_[at] | data_[at + 1] << 8); }
  uint32_t u32(uint32_t at) const {
    return data_[at] | data_[at + 1] << 8 | data_[at + 2] << 16 | static_cast<uint32_t>(data_[at + 3]) << 24;
  }

  std::vector<uint8_t> data_;
  std::vector<section> sections_;
  bool valid_ = false;
};

}  // namespace talix::test

#endif

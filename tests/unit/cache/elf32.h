// A small reader for little-endian 32-bit ELF files: symbols by name and the
// bytes of allocated sections by address. Enough to check linked ARM code.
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

class Elf32 {
 public:
  struct Symbol {
    uint32_t value;
    uint32_t size;
    uint8_t type;      // STT_*
    uint16_t section;  // index of the section that defines it
  };

  // Loads the file; ok() says whether it is a usable ELF32 little-endian file.
  explicit Elf32(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ok_ = parse();
  }

  bool ok() const { return ok_; }

  std::optional<Symbol> symbol(const std::string& name) const {
    for (const auto& s : symbols_)
      if (s.first == name) return s.second;
    return std::nullopt;
  }

  // Name of the section with the given index ("" if none).
  std::string section_name(uint16_t index) const {
    return index < sections_.size() ? sections_[index].name : std::string();
  }

  // Little-endian 32-bit word at a (link) address inside an allocated section
  // with file contents.
  std::optional<uint32_t> word_at(uint32_t addr) const {
    for (const auto& s : sections_) {
      if (!s.alloc || s.nobits || s.size < 4 || addr < s.addr || addr - s.addr > s.size - 4) continue;
      uint32_t off = s.offset + (addr - s.addr);
      if (off + 4 > data_.size()) return std::nullopt;
      return u32(off);
    }
    return std::nullopt;
  }

 private:
  struct Section {
    std::string name;
    uint32_t type, addr, offset, size, link;
    bool alloc, nobits;
  };

  uint32_t u32(size_t off) const {
    uint32_t v;
    std::memcpy(&v, data_.data() + off, 4);
    return v;
  }
  uint16_t u16(size_t off) const {
    uint16_t v;
    std::memcpy(&v, data_.data() + off, 2);
    return v;
  }
  bool in_file(uint64_t off, uint64_t len) const { return off + len <= data_.size(); }
  std::string cstr(uint32_t table_off, uint32_t table_size, uint32_t index) const {
    if (index >= table_size || !in_file(table_off, table_size)) return {};
    const char* p = reinterpret_cast<const char*>(data_.data()) + table_off + index;
    return std::string(p, strnlen(p, table_size - index));
  }

  bool parse() {
    if (data_.size() < 52 || std::memcmp(data_.data(), "\x7f" "ELF", 4) != 0) return false;
    if (data_[4] != 1 /* ELFCLASS32 */ || data_[5] != 1 /* little-endian */) return false;
    uint32_t shoff = u32(32);
    uint16_t shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
    if (shentsize != 40 || !in_file(shoff, uint64_t(shnum) * 40) || shstrndx >= shnum) return false;
    std::vector<Section> raw;
    for (uint16_t i = 0; i < shnum; ++i) {
      size_t h = shoff + size_t(i) * 40;
      uint32_t flags = u32(h + 8);
      raw.push_back({std::to_string(u32(h)), u32(h + 4), u32(h + 12), u32(h + 16), u32(h + 20),
                     u32(h + 24), (flags & 2) != 0, u32(h + 4) == 8 /* SHT_NOBITS */});
    }
    const Section& names = raw[shstrndx];
    for (auto& s : raw) s.name = cstr(names.offset, names.size, uint32_t(std::stoul(s.name)));
    sections_ = raw;
    for (const auto& s : sections_) {
      if (s.type != 2 /* SHT_SYMTAB */ || s.link >= sections_.size()) continue;
      const Section& strtab = sections_[s.link];
      if (!in_file(s.offset, s.size)) return false;
      for (uint32_t off = s.offset; off + 16 <= s.offset + s.size; off += 16) {
        std::string name = cstr(strtab.offset, strtab.size, u32(off));
        if (name.empty()) continue;
        symbols_.push_back({name, {u32(off + 4), u32(off + 8), uint8_t(data_[off + 12] & 0xF), u16(off + 14)}});
      }
    }
    return true;
  }

  std::vector<uint8_t> data_;
  std::vector<Section> sections_;
  std::vector<std::pair<std::string, Symbol>> symbols_;
  bool ok_ = false;
};

}  // namespace talix::test

#endif

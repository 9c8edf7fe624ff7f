// The test kernel's check of a UEFI handover (see uefi_report.h).
//
// Everything the boot stub hands over is outside input here: each address is
// checked against the window (and, once known, the tree's memory nodes)
// before a byte of it is read, every size and offset of the device tree is
// checked before it is used, and every loop has a bound, so a broken handover
// gives "bad" fields rather than a fault or a hang. Memory is read byte by
// byte: nothing handed over needs to be aligned, and ARMv4 cores cannot load
// unaligned words. PCI configuration space is the exception: it is device
// memory, read in single aligned accesses of the register's width.
#include "uefi_report.h"

#ifdef UEFI_REPORT_COUNT_READS
uint64_t uefi_report_bytes_read = 0;
#endif

namespace {

constexpr uint32_t handover_machine_type = 0xFFFFFFFF;

// ------------------------------------------------------------ memory

struct ram_range {
  uint64_t lo, end;
};
constexpr int max_ram_ranges = 8;
constexpr uint64_t four_gib = 0x100000000ull;

class memory {
 public:
  explicit memory(const address_window &w) : window_(w), count_(0) {}

  // Whether [addr, addr + len) lies in the window and, once the tree's
  // memory nodes have named RAM, inside one of their ranges.
  bool readable(uint64_t addr, uint64_t len) const {
    uint64_t bytes;
    return room(addr, bytes) && len <= bytes;
  }

  // A memory range from the tree; ranges beyond 4 GiB are cut there.
  void add_ram(uint64_t lo, uint64_t size) {
    if (size == 0 || lo >= four_gib || count_ == max_ram_ranges)
      return;
    ram_[count_].lo = lo;
    ram_[count_].end = size > four_gib - lo ? four_gib : lo + size;
    ++count_;
  }
  bool ram_known() const { return count_ != 0; }

  // How many bytes from `addr` on are readable: up to the window's end or,
  // once RAM is known, up to the end of the range that holds `addr`.
  uint64_t extent(uint64_t addr) const {
    uint64_t bytes;
    return room(addr, bytes) ? bytes : 0;
  }

  // Whether [lo, lo + len) shares a byte with the RAM the tree names, or,
  // before that is known, with the window.
  bool touches_ram(uint64_t lo, uint64_t len) const {
    if (count_ == 0)
      return lo < window_.end && window_.lo < lo + len;
    for (int i = 0; i < count_; ++i) {
      if (lo < ram_[i].end && ram_[i].lo < lo + len)
        return true;
    }
    return false;
  }
  uintptr_t device_bias() const { return window_.device_bias; }

  uint8_t u8(uint32_t a) const {
#ifdef UEFI_REPORT_COUNT_READS
    ++uefi_report_bytes_read;
#endif
    return *reinterpret_cast<const uint8_t *>(window_.bias + a);
  }
  uint32_t le16(uint32_t a) const { return u8(a) | uint32_t(u8(a + 1)) << 8; }
  uint32_t le32(uint32_t a) const { return le16(a) | le16(a + 2) << 16; }
  uint64_t le64(uint32_t a) const { return uint64_t(le32(a + 4)) << 32 | le32(a); }
  uint32_t be32(uint32_t a) const {
    return uint32_t(u8(a)) << 24 | uint32_t(u8(a + 1)) << 16 | uint32_t(u8(a + 2)) << 8 | u8(a + 3);
  }
  uint64_t be64(uint32_t a) const { return uint64_t(be32(a)) << 32 | be32(a + 4); }

 private:
  // Whether `addr` lies in the window (its end included) and, once RAM is
  // known, in one of the ranges (the end of one included); `bytes` then gets
  // how many bytes from `addr` on lie both in the window and in the range
  // that reaches furthest.
  bool room(uint64_t addr, uint64_t &bytes) const {
    if (addr < window_.lo || addr > window_.end)
      return false;
    bytes = window_.end - addr;
    if (count_ == 0)
      return true;
    bool inside = false;
    uint64_t most = 0;
    for (int i = 0; i < count_; ++i) {
      if (addr < ram_[i].lo || addr > ram_[i].end)
        continue;
      inside = true;
      if (ram_[i].end - addr > most)
        most = ram_[i].end - addr;
    }
    if (most < bytes)
      bytes = most;
    return inside;
  }

  address_window window_;
  ram_range ram_[max_ram_ranges];
  int count_;
};

// ------------------------------------------------------------ CRC-32

// Reflected polynomial 0xEDB88320, four bits per step.
constexpr uint32_t crc_nibble[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C};

uint32_t crc_step(uint32_t crc, uint8_t byte) {
  crc ^= byte;
  crc = (crc >> 4) ^ crc_nibble[crc & 0xF];
  return (crc >> 4) ^ crc_nibble[crc & 0xF];
}

uint32_t crc_of(const memory &m, uint32_t addr, uint32_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint32_t i = 0; i < size; ++i)
    crc = crc_step(crc, m.u8(addr + i));
  return ~crc;
}

// ------------------------------------------------------------ device tree

constexpr uint32_t fdt_magic = 0xD00DFEED;
constexpr uint32_t fdt_begin_node = 1, fdt_end_node = 2, fdt_prop = 3, fdt_nop = 4, fdt_end = 9;
constexpr uint32_t fdt_header_size = 40;
constexpr uint32_t fdt_largest = 0x1000000;  // 16 MiB; the stub's tree has 2 MiB of pages
constexpr uint32_t fdt_deepest = 64;

struct property {
  uint32_t value;   // physical address of the value
  uint32_t length;
  bool found;
};

// The first enabled child of the root compatible with
// "pci-host-ecam-generic", with the root's cell counts for its "reg".
struct pci_host {
  bool found;
  uint32_t address_cells, size_cells;
  property reg, bus_range;
};

struct tree {
  bool ok;                // every check of header, reservations and structure passed
  uint32_t base, total;   // where the tree lies
  uint32_t reservations;  // entries before the terminating one
  property bootargs, system_table, mmap_start, mmap_size, desc_size, desc_ver;
  pci_host pci;
};

enum class node_kind { other, chosen, memory };

// The NUL-terminated string at `at` (its end already checked) equals `s`,
// or, with `prefix`, starts with it.
bool text_is(const memory &m, uint32_t at, const char *s, bool prefix = false) {
  for (; *s; ++s, ++at) {
    if (m.u8(at) != static_cast<uint8_t>(*s))
      return false;
  }
  return prefix || m.u8(at) == 0;
}

// Offset of the first NUL in [at, end), or end when there is none.
uint32_t find_nul(const memory &m, uint32_t base, uint32_t at, uint32_t end) {
  while (at < end && m.u8(base + at) != 0)
    ++at;
  return at;
}

uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

// Whether a node's "reg" can be read with these cell counts: 1 or 2 each.
bool cells_ok(uint32_t address_cells, uint32_t size_cells) {
  return (address_cells == 1 || address_cells == 2) && (size_cells == 1 || size_cells == 2);
}

// The "reg" entry at `at`: an address of `address_cells` cells, then a size
// of `size_cells` cells (each count 1 or 2).
struct reg_entry {
  uint64_t address, size;
};
reg_entry reg_at(const memory &m, uint32_t at, uint32_t address_cells, uint32_t size_cells) {
  uint32_t s = at + address_cells * 4;
  return reg_entry{address_cells == 2 ? m.be64(at) : m.be32(at), size_cells == 2 ? m.be64(s) : m.be32(s)};
}

// Whether the string list of `length` bytes at `value` holds `s`; strings
// after one that runs past the end are not looked at.
bool string_list_has(const memory &m, uint32_t value, uint32_t length, const char *s) {
  for (uint32_t at = 0; at < length;) {
    uint32_t end = find_nul(m, value, at, length);
    if (end == length)
      return false;
    if (text_is(m, value + at, s))
      return true;
    at = end + 1;
  }
  return false;
}

// A "status" value that leaves the node in use.
bool status_okay(const memory &m, const property &p) {
  return (p.length == 5 && text_is(m, p.value, "okay")) || (p.length == 3 && text_is(m, p.value, "ok"));
}

void count_reservations(const memory &m, uint32_t base, uint32_t total, uint32_t off_rsv, tree &t) {
  if ((off_rsv & 7) != 0 || off_rsv < fdt_header_size || off_rsv >= total) {
    t.ok = false;
    return;
  }
  for (uint32_t at = off_rsv;; at += 16) {
    if (total - at < 16) {
      t.ok = false;  // no terminating entry
      return;
    }
    if (m.be64(base + at) == 0 && m.be64(base + at + 8) == 0)
      return;
    ++t.reservations;
  }
}

struct walk_limits {
  uint32_t base;       // the tree's address
  uint32_t end;        // end of the structure block, offset from base
  uint32_t strings;    // start of the strings block, offset from base
  uint32_t names_end;  // just past the strings block's last NUL, offset from its start
};

// Offset just past the last NUL of the `size` bytes at `at`, 0 when there is
// none. A string that starts below it ends inside the block, so properties
// need not each look for the end of their name: many may share one long name.
uint32_t past_last_nul(const memory &m, uint32_t at, uint32_t size) {
  while (size != 0 && m.u8(at + size - 1) != 0)
    --size;
  return size;
}

// Walks the structure block from offset `at`: records the /chosen
// properties, the root's cell counts and the memory nodes' ranges, and stops
// at the end token or at the first fault (t.ok false).
void walk_structure(memory &m, const walk_limits &lim, uint32_t at, tree &t) {
  const uint32_t base = lim.base;
  uint32_t depth = 0;
  bool root_closed = false;
  node_kind kind = node_kind::other;  // of the root's child being walked
  bool memory_type = false, ecam_host = false, enabled = true;
  property reg{0, 0, false}, bus_range{0, 0, false};
  uint32_t address_cells = 2, size_cells = 1;

  for (;;) {
    if (at > lim.end || lim.end - at < 4) {
      t.ok = false;
      return;
    }
    uint32_t token = m.be32(base + at);
    at += 4;
    if (token == fdt_nop)
      continue;
    if (token == fdt_end) {
      if (depth != 0 || !root_closed)
        t.ok = false;
      return;
    }
    if (token == fdt_begin_node) {
      uint32_t name = at;
      uint32_t nul = find_nul(m, base, at, lim.end);
      if (nul == lim.end || root_closed || ++depth > fdt_deepest) {
        t.ok = false;
        return;
      }
      at = align4(nul + 1);
      if (depth == 2) {
        kind = text_is(m, base + name, "chosen")                  ? node_kind::chosen
               : text_is(m, base + name, "memory")                ? node_kind::memory
               : text_is(m, base + name, "memory@", true)         ? node_kind::memory
                                                                   : node_kind::other;
        memory_type = ecam_host = false;
        enabled = true;
        reg.found = bus_range.found = false;
      }
      continue;
    }
    if (token == fdt_end_node) {
      if (depth == 0) {
        t.ok = false;
        return;
      }
      if (depth == 2 && (kind == node_kind::memory || memory_type) && reg.found &&
          cells_ok(address_cells, size_cells)) {
        uint32_t entry = (address_cells + size_cells) * 4;
        for (uint32_t e = 0; e < reg.length && reg.length - e >= entry; e += entry) {
          reg_entry r = reg_at(m, reg.value + e, address_cells, size_cells);
          m.add_ram(r.address, r.size);
        }
      }
      if (depth == 2 && ecam_host && enabled && !t.pci.found)
        t.pci = pci_host{true, address_cells, size_cells, reg, bus_range};
      if (--depth == 0)
        root_closed = true;
      continue;
    }
    if (token != fdt_prop || depth == 0 || lim.end - at < 8) {
      t.ok = false;
      return;
    }
    uint32_t length = m.be32(base + at);
    uint32_t name_off = m.be32(base + at + 4);
    uint32_t value = at + 8;
    if (length > lim.end - value || name_off >= lim.names_end) {
      t.ok = false;  // the value runs past the block, or the name has no end in it
      return;
    }
    at = align4(value + length);
    uint32_t name = base + lim.strings + name_off;
    property p{base + value, length, true};
    if (depth == 1) {
      if (length == 4 && text_is(m, name, "#address-cells"))
        address_cells = m.be32(p.value);
      else if (length == 4 && text_is(m, name, "#size-cells"))
        size_cells = m.be32(p.value);
    } else if (depth == 2 && kind == node_kind::chosen) {
      property *slot = text_is(m, name, "bootargs")                    ? &t.bootargs
                       : text_is(m, name, "talix,uefi-system-table")   ? &t.system_table
                       : text_is(m, name, "talix,uefi-mmap-start")     ? &t.mmap_start
                       : text_is(m, name, "talix,uefi-mmap-size")      ? &t.mmap_size
                       : text_is(m, name, "talix,uefi-mmap-desc-size") ? &t.desc_size
                       : text_is(m, name, "talix,uefi-mmap-desc-ver")  ? &t.desc_ver
                                                                        : nullptr;
      if (slot && !slot->found)
        *slot = p;
    } else if (depth == 2) {
      if (text_is(m, name, "reg"))
        reg = p;
      else if (text_is(m, name, "device_type") && length == 7 && text_is(m, p.value, "memory"))
        memory_type = true;
      else if (text_is(m, name, "compatible"))
        ecam_host = string_list_has(m, p.value, length, "pci-host-ecam-generic");
      else if (text_is(m, name, "bus-range"))
        bus_range = p;
      else if (text_is(m, name, "status"))
        enabled = status_okay(m, p);
    }
  }
}

// Reads the tree at `base`. False when it cannot be read at all (no magic,
// or a size or block that would leave the window); nothing past the header
// has been read then. Otherwise `t` holds what the walk found, and the tree's
// memory ranges bound every later read.
bool read_tree(memory &m, uint32_t base, tree &t) {
  t.ok = true;
  t.base = base;
  t.total = 0;
  t.reservations = 0;
  t.bootargs = t.system_table = t.mmap_start = t.mmap_size = t.desc_size = t.desc_ver =
      property{0, 0, false};
  t.pci.found = false;  // the rest only once found (a whole-struct store would call memset)
  if (!m.readable(base, fdt_header_size) || m.be32(base) != fdt_magic)
    return false;
  uint32_t total = m.be32(base + 4);
  uint32_t off_struct = m.be32(base + 8);
  uint32_t off_strings = m.be32(base + 12);
  uint32_t off_rsv = m.be32(base + 16);
  uint32_t version = m.be32(base + 20);
  uint32_t last_compatible = m.be32(base + 24);
  uint32_t size_strings = m.be32(base + 32);
  uint32_t size_struct = m.be32(base + 36);
  if (total < fdt_header_size || total > fdt_largest || !m.readable(base, total))
    return false;
  t.total = total;
  if (off_struct >= total || off_strings > total || size_strings > total - off_strings)
    return false;
  uint32_t struct_end = total;
  if (version >= 17) {
    if (size_struct > total - off_struct)
      return false;
    struct_end = off_struct + size_struct;
  }
  if (version < 16 || last_compatible > 17 || (off_struct & 3) != 0 || off_struct < fdt_header_size)
    t.ok = false;
  count_reservations(m, base, total, off_rsv, t);
  walk_structure(m, walk_limits{base, struct_end, off_strings, past_last_nul(m, base + off_strings, size_strings)},
                 off_struct, t);
  if (m.ram_known() && !m.readable(base, total))
    t.ok = false;  // the tree lies outside the RAM it describes
  return true;
}

// ------------------------------------------------------------ memory map

constexpr uint32_t desc_smallest = 40;
constexpr uint32_t desc_largest = 4096;
constexpr uint32_t map_most_descriptors = 4096;
constexpr uint64_t efi_memory_runtime = 0x8000000000000000ull;
constexpr uint64_t runtime_virtual_base = 0x20000000;
constexpr uint64_t all_ones = ~0ull;

// The UEFI memory map that /chosen names; usable when all four values are
// there, the descriptors lie in RAM and their count is sane.
struct memory_map {
  bool named;    // /chosen has all four properties with their sizes
  bool usable;
  uint32_t start, size, desc_size, desc_ver;
};

memory_map read_map(const memory &m, const tree &t) {
  memory_map map{false, false, 0, 0, 0, 0};
  if (!t.mmap_start.found || t.mmap_start.length != 8 || !t.mmap_size.found || t.mmap_size.length != 4 ||
      !t.desc_size.found || t.desc_size.length != 4 || !t.desc_ver.found || t.desc_ver.length != 4)
    return map;
  map.named = true;
  uint64_t start = m.be64(t.mmap_start.value);
  map.start = static_cast<uint32_t>(start);
  map.size = m.be32(t.mmap_size.value);
  map.desc_size = m.be32(t.desc_size.value);
  map.desc_ver = m.be32(t.desc_ver.value);
  map.usable = (start >> 32) == 0 && map.desc_size >= desc_smallest && map.desc_size <= desc_largest &&
               map.size <= map.desc_size * map_most_descriptors && m.readable(map.start, map.size);
  // Whole descriptors only: the last one must not run past the map's end.
  for (uint32_t off = 0; map.usable && off < map.size; off += map.desc_size) {
    if (map.size - off < map.desc_size)
      map.usable = false;
  }
  return map;
}

struct descriptor {
  uint64_t physical, virt, pages, attribute;
};

descriptor descriptor_at(const memory &m, uint32_t at) {
  return descriptor{m.le64(at + 8), m.le64(at + 16), m.le64(at + 24), m.le64(at + 32)};
}

// Bytes covered by `pages` 4 KiB pages; absurd counts stop at 2^52 bytes,
// far above any 32-bit address, so that nothing overflows.
uint64_t page_bytes(uint64_t pages) { return (pages >> 40) != 0 ? 1ull << 52 : pages << 12; }

// A pointer that the firmware may have converted: when it lies in the moved
// virtual range of a runtime region, the physical address behind it (and
// `translated` counts it); otherwise the pointer itself.
uint64_t to_physical(const memory &m, const memory_map &map, uint32_t pointer, uint32_t &translated) {
  if (!map.usable)
    return pointer;
  for (uint32_t off = 0; off < map.size; off += map.desc_size) {
    descriptor d = descriptor_at(m, map.start + off);
    if ((d.attribute & efi_memory_runtime) == 0 || d.virt == d.physical || d.virt == all_ones)
      continue;
    if (pointer >= d.virt && pointer - d.virt < page_bytes(d.pages)) {
      ++translated;
      return d.physical + (pointer - d.virt);
    }
  }
  return pointer;
}

enum class vamap_kind { none, ok, failed, bad };

// How the runtime regions were given virtual addresses: not at all (identity
// or 0), by the stub's rule (from 0x20000000 upward in map order, 2 MiB
// alignment for regions of at least 2 MiB on a 2 MiB boundary, else 64 KiB,
// each keeping its offset within 64 KiB), marked all ones after a refused
// SetVirtualAddressMap, or otherwise.
vamap_kind classify_vamap(const memory &m, const memory_map &map, uint32_t &runtime_count) {
  bool identity = true, ones = true, rule = true;
  uint64_t base = runtime_virtual_base;
  runtime_count = 0;
  for (uint32_t off = 0; off < map.size; off += map.desc_size) {
    descriptor d = descriptor_at(m, map.start + off);
    if ((d.attribute & efi_memory_runtime) == 0)
      continue;
    ++runtime_count;
    identity = identity && (d.virt == d.physical || d.virt == 0);
    ones = ones && d.virt == all_ones;
    uint64_t in_64k = d.physical & 0xFFFF;
    uint64_t size = page_bytes(d.pages) + in_64k;
    uint64_t align = size >= 0x200000 && (d.physical & 0x1FFFFF) == 0 ? 0x200000 : 0x10000;
    base = ((base - 1) | (align - 1)) + 1;
    rule = rule && d.virt == base + in_64k;
    base += size;
  }
  if (runtime_count == 0 || identity)
    return vamap_kind::none;
  if (ones)
    return vamap_kind::failed;
  return rule ? vamap_kind::ok : vamap_kind::bad;
}

// ------------------------------------------------------------ the loaded image

constexpr uint32_t efi_loader_code = 1;
constexpr uint32_t image_header_bytes = 0x40;  // up to and with the PE header's offset at 0x3C
constexpr uint32_t image_magic_at = 0x24;
constexpr uint32_t image_magic = 0x016F2818;
constexpr uint32_t pe_offset_at = 0x3C;
constexpr uint32_t pe_signature = 0x00004550;  // "PE\0\0"
constexpr uint32_t pe32_magic = 0x10B;
// From the PE signature: the optional header's magic, SizeOfCode, BaseOfCode
// and SizeOfImage, and the bytes up to the end of SizeOfImage.
constexpr uint32_t pe_optional_magic = 24, pe_size_of_code = 28, pe_base_of_code = 44, pe_size_of_image = 80;
constexpr uint32_t pe_bytes_read = 84;

// image=<region start>:<region bytes>:<SizeOfImage>:<CRC-32 of the code>:
// the first EfiLoaderCode region of the map that lies in RAM and starts with
// the boot image's header ("MZ", and the magic word at 0x24), that is, the
// memory the firmware loaded the image into. SizeOfImage and the code range
// (BaseOfCode, SizeOfCode) come from the PE header that the word at 0x3C
// names; the header is "bad" when it does not lie in the region or is not a
// PE32 header, the CRC "bad" when the code range leaves the region.
void report_loaded_image(const memory &m, const memory_map &map, line &out) {
  out.key("image");
  for (uint32_t off = 0; map.usable && off < map.size; off += map.desc_size) {
    uint32_t at = map.start + off;
    descriptor d = descriptor_at(m, at);
    uint64_t bytes = page_bytes(d.pages);
    if (m.le32(at) != efi_loader_code || bytes < image_header_bytes || !m.readable(d.physical, bytes))
      continue;
    uint32_t r = static_cast<uint32_t>(d.physical);
    // It lies in the window, so it ends at 4 GiB at the latest: only a
    // region from address 0 can hold 4 GiB, and its last byte is dropped.
    uint32_t size = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    if (m.le16(r) != 0x5A4D || m.le32(r + image_magic_at) != image_magic)
      continue;
    out.hex(r);
    out.put(':');
    out.hex_short(size);
    out.put(':');
    uint32_t pe = m.le32(r + pe_offset_at);
    if (pe > size || size - pe < pe_bytes_read || m.le32(r + pe) != pe_signature ||
        m.le16(r + pe + pe_optional_magic) != pe32_magic) {
      out.put("bad");
      return;
    }
    uint32_t code_size = m.le32(r + pe + pe_size_of_code);
    uint32_t code_base = m.le32(r + pe + pe_base_of_code);
    out.hex_short(m.le32(r + pe + pe_size_of_image));
    out.put(':');
    if (code_base > size || code_size > size - code_base)
      out.put("bad");
    else
      out.hex(crc_of(m, r + code_base, code_size));
    return;
  }
  out.put('-');
}

// ------------------------------------------------------------ PCI

// ECAM: 4 KiB of configuration space per function, 8 functions per device,
// 32 devices per bus, so 1 MiB per bus; the window starts with the bus that
// "bus-range" names first, the root bus.
constexpr uint32_t ecam_bus_bytes = 0x100000;
constexpr uint32_t pci_devices = 32, pci_functions = 8;
constexpr uint32_t pci_vendor = 0x00, pci_command = 0x04, pci_class = 0x0A, pci_header_type = 0x0E;
constexpr uint32_t pci_multi_function = 0x80;
constexpr uint32_t pci_class_bridge_pci = 0x0604;
constexpr uint32_t pci_absent = 0xFFFF;
constexpr uint32_t bridges_listed = 4;

// The root bus's configuration space: the first 1 MiB of the ECAM window
// the tree names, at a base already checked. Reads outside it give all ones,
// like an absent function. Device memory: each read is one access of its
// width at an aligned offset, never split into bytes.
class config_space {
 public:
  config_space(uintptr_t device_bias, uint32_t base) : at_(device_bias + base) {}

  uint32_t u16(uint32_t offset) const {
    if (offset >= ecam_bus_bytes || (offset & 1) != 0)
      return pci_absent;
    return *reinterpret_cast<const volatile uint16_t *>(at_ + offset);
  }
  uint32_t u8(uint32_t offset) const {
    if (offset >= ecam_bus_bytes)
      return 0xFF;
    return *reinterpret_cast<const volatile uint8_t *>(at_ + offset);
  }

 private:
  uintptr_t at_;
};

enum class ecam_state { absent, bad, ok };

struct ecam_window {
  ecam_state state;
  uint32_t base;      // of the root bus
  uint32_t root_bus;
};

// The host bridge's window, checked before a byte of it is read: the first
// "reg" entry in the root's cells (1 or 2 each), below 4 GiB, 1 MiB-aligned,
// at least the root bus long, clear of RAM; a "bus-range" of two cells with
// first <= last <= 255 (without one, the window starts with bus 0).
ecam_window read_ecam(const memory &m, const tree &t) {
  ecam_window w{ecam_state::absent, 0, 0};
  const pci_host &h = t.pci;
  if (!h.found)
    return w;
  w.state = ecam_state::bad;
  if (!h.reg.found || !cells_ok(h.address_cells, h.size_cells))
    return w;
  if (h.reg.length < (h.address_cells + h.size_cells) * 4 || (h.reg.length & 3) != 0)
    return w;
  reg_entry r = reg_at(m, h.reg.value, h.address_cells, h.size_cells);
  uint64_t base = r.address, size = r.size;
  if (base >= four_gib || size > four_gib - base || size < ecam_bus_bytes || (base & (ecam_bus_bytes - 1)) != 0 ||
      m.touches_ram(base, size))
    return w;
  if (h.bus_range.found) {
    if (h.bus_range.length != 8)
      return w;
    uint32_t first = m.be32(h.bus_range.value), last = m.be32(h.bus_range.value + 4);
    if (first > last || last > 0xFF)
      return w;
    w.root_bus = first;
  }
  w.base = static_cast<uint32_t>(base);
  w.state = ecam_state::ok;
  return w;
}

// pci=<bus>:<device>.<function>:<command>[,...]: the command register of
// every PCI-to-PCI bridge (class word 0x0604) on the root bus of the ECAM
// host bridge, the first four listed and the rest counted (",+N"); "none"
// without a bridge there, "bad" when the window fails its checks, "-"
// without such a host bridge in the tree.
void report_pci(const memory &m, const tree &t, line &out) {
  out.key("pci");
  ecam_window w = read_ecam(m, t);
  if (w.state != ecam_state::ok) {
    out.put(w.state == ecam_state::absent ? "-" : "bad");
    return;
  }
  config_space cfg(m.device_bias(), w.base);
  uint32_t bridges = 0;
  for (uint32_t dev = 0; dev < pci_devices; ++dev) {
    uint32_t functions = 1;
    for (uint32_t fn = 0; fn < functions; ++fn) {
      uint32_t f = dev << 15 | fn << 12;
      if (cfg.u16(f + pci_vendor) == pci_absent)
        continue;
      if (fn == 0 && (cfg.u8(f + pci_header_type) & pci_multi_function) != 0)
        functions = pci_functions;
      if (cfg.u16(f + pci_class) != pci_class_bridge_pci)
        continue;
      if (bridges < bridges_listed) {
        if (bridges)
          out.put(',');
        out.hex(w.root_bus, 2);
        out.put(':');
        out.hex(dev, 2);
        out.put('.');
        out.hex(fn, 1);
        out.put(':');
        out.hex(cfg.u16(f + pci_command), 4);
      }
      ++bridges;
    }
  }
  if (bridges == 0) {
    out.put("none");
  } else if (bridges > bridges_listed) {
    out.put(",+");
    out.hex_short(bridges - bridges_listed);
  }
}

// ------------------------------------------------------------ configuration tables

struct guid {
  uint32_t w[4];  // the 16 bytes as four little-endian words
};

constexpr guid make_guid(uint32_t d1, uint32_t d2, uint32_t d3, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                         uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
  return guid{{d1, d2 | d3 << 16, b0 | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24,
               b4 | uint32_t(b5) << 8 | uint32_t(b6) << 16 | uint32_t(b7) << 24}};
}

enum table_kind {
  processor_state, memreserve, exit_memory_map, initrd, framebuffer, seed, tpm_log, tpm_final_events, table_kinds
};

// The vendor GUIDs of the stub's records (and of the firmware's TCG2
// final-events table), in table_kind order.
constexpr guid stub_tables[table_kinds] = {
    make_guid(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2),
    make_guid(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2),
    make_guid(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4),
    make_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68),
    make_guid(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95),
    make_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b),
    make_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa),
    make_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25),
};

constexpr uint32_t signature_low = 0x20494249;   // "IBI "
constexpr uint32_t signature_high = 0x54535953;  // "SYST"
constexpr uint32_t systab_size = 0x48;
constexpr uint32_t systab_table_count = 0x40;
constexpr uint32_t systab_tables = 0x44;
constexpr uint32_t header_crc = 16;
constexpr uint32_t header_largest = 0x1000;
constexpr uint32_t config_entry_size = 20;
constexpr uint32_t most_config_entries = 256;
constexpr uint32_t snapshot_header = 24;
constexpr uint32_t framebuffer_record_size = 64;
constexpr uint8_t framebuffer_video_type = 0x70;

struct tables {
  bool found[table_kinds];
  uint64_t at[table_kinds];  // physical address of each record
};

// CRC-32 of the system table's header with its CRC field taken as 0.
bool header_crc_ok(const memory &m, uint32_t st) {
  uint32_t size = m.le32(st + 12);
  if (size < 24 || size > header_largest || !m.readable(st, size))
    return false;
  uint32_t crc = 0xFFFFFFFF;
  for (uint32_t i = 0; i < size; ++i)
    crc = crc_step(crc, i - header_crc < 4 ? 0 : m.u8(st + i));
  return ~crc == m.le32(st + header_crc);
}

// The address of the record of kind `k` when the tables name one and its
// first `size` bytes are readable; otherwise puts "-" (none named) or "bad"
// and gives false.
bool record_at(const memory &m, const tables &tab, table_kind k, uint32_t size, line &out, uint32_t &at) {
  if (!tab.found[k]) {
    out.put('-');
    return false;
  }
  if (!m.readable(tab.at[k], size)) {
    out.put("bad");
    return false;
  }
  at = static_cast<uint32_t>(tab.at[k]);
  return true;
}

void report_bootargs(const memory &m, const property &p, line &out, line &text) {
  out.key("bootargs");
  if (!p.found) {
    out.put('-');
    return;
  }
  if (p.length == 0 || m.u8(p.value + p.length - 1) != 0) {
    out.put("bad");
    return;
  }
  uint32_t n = 0;
  while (m.u8(p.value + n) != 0)
    ++n;
  out.hex_short(n);
  out.put(':');
  out.hex(crc_of(m, p.value, n));
  text.put("TALIX-BOOTARGS ");
  for (uint32_t i = 0; i < n && i < 200; ++i) {
    uint8_t c = m.u8(p.value + i);
    text.put(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
  }
}

void report_map_value(const memory &m, const property &p, bool wide, line &out) {
  if (!p.found)
    out.put('-');
  else if (p.length != (wide ? 8u : 4u))
    out.put("bad");
  else if (wide)
    out.hex64(m.be64(p.value));
  else
    out.hex_short(m.be32(p.value));
}

// The records named by the configuration tables, each checked for what the
// kernel would read of it.
void report_records(const memory &m, const memory_map &map, const tables &tab, line &out) {
  // cpu=<CPSR and control register at the check>:<the same at the handover>
  out.key("cpu");
  uint32_t cpu;
  if (record_at(m, tab, processor_state, 16, out, cpu)) {
    for (uint32_t i = 0; i < 4; ++i) {
      if (i)
        out.put(':');
      out.hex(m.le32(cpu + 4 * i));
    }
  }

  // The exit memory map: the snapshot whose descriptors /chosen names.
  out.key("mmtab");
  uint64_t p = tab.at[exit_memory_map];
  bool match = false;
  if (!tab.found[exit_memory_map]) {
    out.put('-');
  } else {
    out.hex64(p);
    uint32_t s = static_cast<uint32_t>(p);
    match = map.named && m.readable(p, snapshot_header) && p + snapshot_header == map.start &&
            m.le32(s) == map.size && m.le32(s + 4) == map.desc_size && m.le32(s + 8) == map.desc_ver;
  }
  out.put(match ? " mmtab_match=yes" : " mmtab_match=no");

  out.key("memres");
  p = tab.at[memreserve];
  out.put(!tab.found[memreserve] ? "no" : m.readable(p, 16) ? "yes" : "bad");
}

// Whether `size` bytes at `addr` are all zero (also when there are none).
bool all_zero(const memory &m, uint32_t addr, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (m.u8(addr + i) != 0)
      return false;
  }
  return true;
}

// A byte in decimal, without division (ARMv4 has none).
void put_decimal(line &out, uint8_t byte) {
  uint32_t v = byte, hundreds = 0, tens = 0;
  for (; v >= 100; v -= 100)
    ++hundreds;
  for (; v >= 10; v -= 10)
    ++tens;
  if (hundreds)
    out.put(static_cast<char>('0' + hundreds));
  if (hundreds || tens)
    out.put(static_cast<char>('0' + tens));
  out.put(static_cast<char>('0' + v));
}

// The framebuffer record's fields (offsets in the 64-byte record).
struct framebuffer_record {
  uint32_t width, height, bits_per_pixel, byte_size, line_length, capabilities;
  uint64_t base;
  uint8_t size[4], pos[4];  // red, green, blue, reserved
};

constexpr uint32_t fb_capability_valid = 0x1, fb_capability_64bit_base = 0x2;

framebuffer_record read_framebuffer(const memory &m, uint32_t f) {
  framebuffer_record r;
  r.width = m.le16(f + 0x12);
  r.height = m.le16(f + 0x14);
  r.bits_per_pixel = m.le16(f + 0x16);
  r.base = uint64_t(m.le32(f + 0x3A)) << 32 | m.le32(f + 0x18);
  r.byte_size = m.le32(f + 0x1C);
  r.line_length = m.le16(f + 0x24);
  for (uint32_t i = 0; i < 4; ++i) {
    r.size[i] = m.u8(f + 0x26 + 2 * i);
    r.pos[i] = m.u8(f + 0x27 + 2 * i);
  }
  r.capabilities = m.le32(f + 0x36);
  return r;
}

// What a kernel would map and draw into: a framebuffer of some pixels at a
// base other than 0 whose [base, base + line length x height) neither wraps
// nor covers the device tree; lines wide enough for the width at the depth;
// a depth that is the sum of the colour fields and holds each of them; a
// byte size of line length x height; capabilities that say valid and, just
// when the base has a high part, 64-bit.
bool framebuffer_sane(const framebuffer_record &r, const tree &t) {
  uint64_t bytes = uint64_t(r.line_length) * r.height;
  // Its last byte: the range may end at 2^64 but not run past it.
  if (r.width == 0 || bytes == 0 || r.base == 0 || bytes - 1 > ~r.base || r.byte_size != bytes)
    return false;
  uint64_t last = r.base + (bytes - 1);
  if (r.base < uint64_t(t.base) + t.total && t.base <= last)
    return false;
  if (uint64_t(r.line_length) * 8 < uint64_t(r.width) * r.bits_per_pixel)
    return false;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    sum += r.size[i];
    if (r.size[i] != 0 && uint32_t(r.pos[i]) + r.size[i] > r.bits_per_pixel)
      return false;
  }
  bool high = (r.base >> 32) != 0;
  return sum != 0 && sum == r.bits_per_pixel && (r.capabilities & fb_capability_valid) != 0 &&
         ((r.capabilities & fb_capability_64bit_base) != 0) == high;
}

void report_payloads(const memory &m, const tree &t, const tables &tab, line &out) {
  // initrd=<address>:<size>:<CRC-32 of its bytes>
  out.key("initrd");
  uint32_t p;
  if (record_at(m, tab, initrd, 8, out, p)) {
    uint32_t addr = m.le32(p);
    uint32_t size = m.le32(p + 4);
    out.hex(addr);
    out.put(':');
    out.hex_short(size);
    out.put(':');
    if (m.readable(addr, size))
      out.hex(crc_of(m, addr, size));
    else
      out.put("bad");
  }

  // seed=<size>:<CRC-32 of the bytes>:zero|nonzero
  out.key("seed");
  if (record_at(m, tab, seed, 4, out, p)) {
    uint32_t bytes = p + 4;
    uint32_t size = m.le32(p);
    if (!m.readable(p, 4ull + size)) {
      out.put("bad");
    } else {
      out.hex_short(size);
      out.put(':');
      out.hex(crc_of(m, bytes, size));
      out.put(all_zero(m, bytes, size) ? ":zero" : ":nonzero");
    }
  }

  // fb=<width>x<height>:<base>:<line length>:r<size>@<pos>,g..,b..,x..:ok|bad
  // (bit sizes and positions in decimal; the verdict from framebuffer_sane)
  out.key("fb");
  if (record_at(m, tab, framebuffer, framebuffer_record_size, out, p)) {
    if (m.u8(p + 0x0F) != framebuffer_video_type) {
      out.put("bad");
    } else {
      framebuffer_record r = read_framebuffer(m, p);
      out.hex_short(r.width);
      out.put('x');
      out.hex_short(r.height);
      out.put(':');
      out.hex64(r.base);
      out.put(':');
      out.hex_short(r.line_length);
      for (uint32_t i = 0; i < 4; ++i) {
        out.put(i == 0 ? ':' : ',');
        out.put("rgbx"[i]);
        put_decimal(out, r.size[i]);
        out.put('@');
        put_decimal(out, r.pos[i]);
      }
      out.put(framebuffer_sane(r, t) ? ":ok" : ":bad");
    }
  }
}

// ------------------------------------------------------------ TPM event log

// The stub's copy of the firmware's event log: its size (u32), the bytes of
// final-events-table events it already holds (u32), its format (u8: 1 TCG 1.2,
// 2 crypto-agile), then the log itself.
constexpr uint32_t log_record_header = 9;
constexpr uint32_t log_largest = 0x1000000;  // 16 MiB; firmware logs are a few KiB
constexpr uint32_t log_tcg_1_2 = 1, log_crypto_agile = 2;

// TCG_PCR_EVENT: PCRIndex, EventType, a SHA-1 digest, EventSize, the data.
constexpr uint32_t event1_digest = 8, event1_size = 0x1C, event1_header = 0x20;
// The Spec ID event's data: a 16-byte signature (the text with its NUL),
// numberOfAlgorithms at 24, then {algorithmId, digestSize} pairs and one
// byte of vendor-data size.
constexpr uint32_t spec_id_algorithms = 24, spec_id_fixed = 28;
constexpr uint32_t most_algorithms = 16;
constexpr uint32_t alg_sha256 = 0x000B, sha256_bytes = 32;
// TCG_PCR_EVENT2: PCRIndex, EventType, the digest count, then the digests.
constexpr uint32_t event2_fixed = 12;
// EFI_TCG2_FINAL_EVENTS_TABLE: Version (u64), NumberOfEvents (u64), events.
constexpr uint32_t final_header = 16;
constexpr uint64_t most_final_events = 0x10000;

constexpr uint32_t ev_no_action = 3, ev_event_tag = 6;
constexpr uint32_t measured_pcr = 9;
constexpr uint32_t tag_load_options = 0x8F3B22ED, tag_initrd = 0x8F3B22EC;
constexpr uint32_t tagged_header = 8;  // taggedEventID, taggedEventDataSize

// The digest algorithms of a crypto-agile log, from its Spec ID event.
struct digest_list {
  uint32_t count;
  uint16_t id[most_algorithms];
  uint16_t bytes[most_algorithms];
};

// One TCG_PCR_EVENT2, every part inside the room it was read from.
struct event2 {
  uint32_t pcr, type;
  bool has_sha256;
  uint32_t sha256;  // address of its SHA-256 digest
  uint32_t data, data_size;
  uint32_t size;    // of the whole entry
};

// What the log says about PCR 9: its extends, and the SHA-256 digest of the
// last tagged event of each of the stub's two measurements.
struct measured {
  bool present;  // such an event was logged
  bool digest;   // and it carries a SHA-256 digest
  uint32_t at;
};
struct pcr9_view {
  uint32_t extends;
  measured load_options, initrd;
};

// The first entry of a crypto-agile log, the Spec ID event, and its
// algorithm list; `header` receives the entry's size. False when it is not
// one or does not fit the `size` bytes at `log`.
bool read_spec_id(const memory &m, uint32_t log, uint32_t size, digest_list &d, uint32_t &header) {
  if (size < event1_header || m.le32(log) != 0 || m.le32(log + 4) != ev_no_action ||
      !all_zero(m, log + event1_digest, 20))
    return false;
  uint32_t data_size = m.le32(log + event1_size);
  uint32_t data = log + event1_header;
  if (data_size > size - event1_header || data_size < spec_id_fixed || !text_is(m, data, "Spec ID Event03"))
    return false;
  d.count = m.le32(data + spec_id_algorithms);
  // The list and the vendor-data size byte after it lie in the event's data.
  if (d.count == 0 || d.count > most_algorithms || d.count * 4 >= data_size - spec_id_fixed)
    return false;
  for (uint32_t j = 0; j < d.count; ++j) {
    d.id[j] = static_cast<uint16_t>(m.le16(data + spec_id_fixed + 4 * j));
    d.bytes[j] = static_cast<uint16_t>(m.le16(data + spec_id_fixed + 4 * j + 2));
    if (d.bytes[j] == 0 || (d.id[j] == alg_sha256 && d.bytes[j] != sha256_bytes))
      return false;
  }
  uint32_t vendor = spec_id_fixed + 4 * d.count;
  if (m.u8(data + vendor) > data_size - vendor - 1)
    return false;
  header = event1_header + data_size;
  return true;
}

// The TCG_PCR_EVENT2 at `at` with `room` bytes readable from there. False
// when a part of it leaves the room, its digest count is not the log's or a
// digest's algorithm is not in the log's list.
bool read_event2(const memory &m, const digest_list &d, uint32_t at, uint64_t room, event2 &e) {
  if (room < event2_fixed || m.le32(at + 8) != d.count)
    return false;
  e.pcr = m.le32(at);
  e.type = m.le32(at + 4);
  e.has_sha256 = false;
  e.sha256 = 0;
  uint32_t off = event2_fixed;
  for (uint32_t i = 0; i < d.count; ++i) {
    if (room - off < 2)
      return false;
    uint32_t id = m.le16(at + off);
    off += 2;
    uint32_t j = 0;
    while (j < d.count && d.id[j] != id)
      ++j;
    if (j == d.count || d.bytes[j] > room - off)
      return false;
    if (id == alg_sha256) {
      e.has_sha256 = true;
      e.sha256 = at + off;
    }
    off += d.bytes[j];
  }
  if (room - off < 4)
    return false;
  e.data_size = m.le32(at + off);
  off += 4;
  if (e.data_size > room - off)
    return false;
  e.data = at + off;
  e.size = off + e.data_size;
  return true;
}

void note_pcr9(const memory &m, const event2 &e, pcr9_view &v) {
  if (e.pcr != measured_pcr)
    return;
  if (e.type != ev_no_action)
    ++v.extends;
  if (e.type != ev_event_tag || e.data_size < tagged_header ||
      m.le32(e.data + 4) != e.data_size - tagged_header)
    return;
  uint32_t id = m.le32(e.data);
  measured *slot = id == tag_load_options ? &v.load_options : id == tag_initrd ? &v.initrd : nullptr;
  if (slot)
    *slot = measured{true, e.has_sha256, e.sha256};
}

// Walks the `size` bytes of the log at `log` in the given format, counts its
// entries (a crypto-agile log's Spec ID event among them) and notes PCR 9's
// events. False when the walk does not end exactly at the log's end.
bool walk_log(const memory &m, uint32_t log, uint32_t size, uint32_t version, digest_list &d, uint32_t &entries,
              pcr9_view &v) {
  entries = 0;
  uint32_t at = 0;
  if (version == log_tcg_1_2) {
    while (at < size) {
      if (size - at < event1_header || m.le32(log + at + event1_size) > size - at - event1_header)
        return false;
      at += event1_header + m.le32(log + at + event1_size);
      ++entries;
    }
    return true;
  }
  if (version != log_crypto_agile || !read_spec_id(m, log, size, d, at))
    return false;
  for (entries = 1; at < size; ++entries) {
    event2 e;
    if (!read_event2(m, d, log + at, size - at, e))
      return false;
    note_pcr9(m, e, v);
    at += e.size;
  }
  return true;
}

// The final-events table's entries after the first `copied` bytes (those the
// copy already holds) are what was logged after the copy; `later` counts
// them. False when an entry does not parse or `copied` does not fall on an
// entry's start.
bool walk_final_events(const memory &m, uint32_t table, uint64_t count, uint32_t copied, const digest_list &d,
                       uint32_t &later, pcr9_view &v) {
  later = 0;
  if (count > most_final_events)
    return false;
  uint32_t events = table + final_header;
  uint64_t room = m.extent(uint64_t(table) + final_header);
  uint32_t off = 0;
  bool reached = false;
  for (uint32_t i = 0; i < count; ++i) {
    reached = reached || off == copied;
    event2 e;
    if (!read_event2(m, d, events + off, room - off, e))
      return false;
    if (reached) {
      note_pcr9(m, e, v);
      ++later;
    }
    off += e.size;
  }
  return reached || off == copied;
}

void put_digest(const memory &m, const measured &s, line &out) {
  if (!s.present || !s.digest) {
    out.put('-');
    return;
  }
  for (uint32_t i = 0; i < sha256_bytes; ++i)
    out.hex(m.u8(s.at + i), 2);
}

// tpmlog=<version>:<size>:<entries>, tpmfinal=<NumberOfEvents>:<entries after
// the copy>, and PCR 9 as the log tells it (crypto-agile logs only): pcr9ev
// extends, the SHA-256 digests of the last load-options and initrd events.
void report_tpm(const memory &m, const tables &tab, line &out) {
  pcr9_view v{0, {false, false, 0}, {false, false, 0}};
  digest_list d;
  bool agile = false;     // a crypto-agile log that parses
  bool complete = false;  // and, with it, the final-events table when there is one
  uint32_t copied = 0;

  out.key("tpmlog");
  uint32_t r;
  if (record_at(m, tab, tpm_log, log_record_header, out, r)) {
    uint32_t size = m.le32(r);
    uint32_t version = m.u8(r + 8);
    copied = m.le32(r + 4);
    out.hex_short(version);
    out.put(':');
    out.hex_short(size);
    out.put(':');
    uint32_t entries = 0;
    if (size <= log_largest && m.readable(uint64_t(r) + log_record_header, size) &&
        walk_log(m, r + log_record_header, size, version, d, entries, v)) {
      out.hex_short(entries);
      agile = version == log_crypto_agile;
      complete = agile;
    } else {
      out.put("bad");
    }
  }

  out.key("tpmfinal");
  uint32_t f;
  if (!record_at(m, tab, tpm_final_events, final_header, out, f)) {
    if (tab.found[tpm_final_events])
      complete = false;  // named but unreadable
  } else {
    uint64_t count = m.le64(f + 8);
    if (count >> 32)
      out.hex64(count);
    else
      out.hex_short(static_cast<uint32_t>(count));
    out.put(':');
    uint32_t later = 0;
    if (!agile) {
      out.put('-');
    } else if (walk_final_events(m, f, count, copied, d, later, v)) {
      out.hex_short(later);
    } else {
      out.put("bad");
      complete = false;
    }
  }

  out.key("pcr9ev");
  if (complete)
    out.hex_short(v.extends);
  else
    out.put('-');
  out.key("pcr9opts");
  put_digest(m, complete ? v.load_options : measured{false, false, 0}, out);
  out.key("pcr9initrd");
  put_digest(m, complete ? v.initrd : measured{false, false, 0}, out);
}

}  // namespace

uint32_t crc32_physical(const address_window &window, uint32_t addr, uint32_t size) {
  return crc_of(memory(window), addr, size);
}

bool report_uefi_handover(uint32_t r1, uint32_t r2, const address_window &window, line &out, line &text) {
  if (r1 != handover_machine_type || r2 == 0 || (r2 & 3) != 0)
    return false;
  memory m(window);
  tree t;
  if (!read_tree(m, r2, t) || !t.system_table.found)
    return false;

  out.put("TALIX-UEFI");
  out.put(t.ok ? " fdt=ok" : " fdt=bad");
  out.key("rsv");
  out.hex_short(t.reservations);
  report_bootargs(m, t.bootargs, out, text);

  // The system table, at the physical address /chosen gives.
  out.key("systab");
  bool sig = false;
  uint32_t st = 0;
  if (t.system_table.length != 8) {
    out.put("bad");
  } else {
    uint64_t addr = m.be64(t.system_table.value);
    out.hex64(addr);
    st = static_cast<uint32_t>(addr);
    sig = m.readable(addr, systab_size) && m.le32(st) == signature_low && m.le32(st + 4) == signature_high;
  }
  out.put(sig ? " sig=ok" : " sig=bad");
  out.key("stcrc");
  if (sig)
    out.put(header_crc_ok(m, st) ? "ok" : "bad");
  else
    out.put('-');

  out.key("mmap");
  report_map_value(m, t.mmap_start, true, out);
  out.put(':');
  report_map_value(m, t.mmap_size, false, out);
  out.put(':');
  report_map_value(m, t.desc_size, false, out);
  out.put(':');
  report_map_value(m, t.desc_ver, false, out);
  memory_map map = read_map(m, t);

  // The configuration tables: the array may have been moved to a virtual
  // address, and so may each table pointer.
  tables tab;
  for (int k = 0; k < table_kinds; ++k) {
    tab.found[k] = false;
    tab.at[k] = 0;
  }
  uint32_t translated = 0;
  bool listed = false;
  out.key("tables");
  if (!sig) {
    out.put('-');
  } else {
    uint32_t count = m.le32(st + systab_table_count);
    uint64_t array = to_physical(m, map, m.le32(st + systab_tables), translated);
    out.hex_short(count);
    listed = count <= most_config_entries && m.readable(array, count * config_entry_size);
    if (!listed)
      out.put(":bad");
    for (uint32_t i = 0; listed && i < count; ++i) {
      uint32_t e = static_cast<uint32_t>(array) + i * config_entry_size;
      for (int k = 0; k < table_kinds; ++k) {
        const guid &g = stub_tables[k];
        if (tab.found[k] || m.le32(e) != g.w[0] || m.le32(e + 4) != g.w[1] || m.le32(e + 8) != g.w[2] ||
            m.le32(e + 12) != g.w[3])
          continue;
        tab.found[k] = true;
        tab.at[k] = to_physical(m, map, m.le32(e + 16), translated);
      }
    }
  }
  if (listed) {
    report_records(m, map, tab, out);
  } else {
    out.put(" cpu=- mmtab=- mmtab_match=no memres=-");
  }

  out.key("vamap");
  uint32_t runtime = 0;
  if (!map.named) {
    out.put('-');
  } else if (!map.usable) {
    out.put("bad");
  } else {
    vamap_kind v = classify_vamap(m, map, runtime);
    out.put(v == vamap_kind::none ? "none" : v == vamap_kind::ok ? "ok" : v == vamap_kind::failed ? "failed" : "bad");
  }
  out.key("rt");
  out.hex_short(runtime);

  // Without a readable table array no record was found: these give "-".
  report_payloads(m, t, tab, out);
  report_pci(m, t, out);
  out.key("xlat");
  out.hex_short(translated);
  report_loaded_image(m, map, out);
  report_tpm(m, tab, out);
  return true;
}

// The test kernel's UEFI handover check on the host. A buffer stands for RAM
// from 0x40000000 (or for the top of a larger RAM); the device tree
// (tests/boot/uefi-handover.dts, compiled by dtc, or a variant of it) lies at
// 0x40200000 and the made-up handover of tests/boot/fake_uefi.py at
// 0x41000000, as in the boot scenarios. Another
// buffer stands for the root bus's 1 MiB of PCI configuration space at
// 0x3f000000, where QEMU's virt machine has it under the firmware. Each case
// damages the tree or the handover and names the fields the kernel must
// report; under the sanitizers any read outside the buffers fails the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/tpm_log_bytes.h"

#include "tests/kernel/uefi_report.h"
#ifdef KERNEL_REPORT_EFI_H
#include "efi/efi.h"
#endif

namespace {

constexpr uint32_t ram_base = 0x40000000;
constexpr uint32_t ram_size = 0x2000000;  // 32 MiB: the tree and the handover
constexpr uint32_t tree_addr = 0x40200000;
constexpr uint32_t ecam_base = 0x3f000000;
constexpr uint32_t ecam_bus_size = 0x100000;  // the root bus: all the kernel may read
constexpr uint32_t fake_base = 0x41000000;

// The fake handover's layout (tests/boot/fake_uefi.py).
constexpr uint32_t systab = fake_base, config = fake_base + 0x100,
                   initrd_record = fake_base + 0x440, seed_record = fake_base + 0x460,
                   fb_record = fake_base + 0x500, descriptors = fake_base + 0x618;
constexpr uint32_t desc_size = 48;

const std::string bootargs_text = "console=ttyAMA0 root=/dev/vda2 rw efi=debug initrd=initrd.img";

std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

std::string temp_file(const std::string &text) {
  char name[] = "/tmp/talix-kernel-report-XXXXXX";
  const int fd = mkstemp(name);
  FILE *f = fdopen(fd, "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return name;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string handover_dts() {
  std::ifstream in(KERNEL_REPORT_DTS);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each distinct source is compiled once: most cases share a few trees.
const std::vector<uint8_t> &compile(const std::string &dts) {
  static std::map<std::string, std::vector<uint8_t>> compiled;
  auto it = compiled.find(dts);
  if (it == compiled.end()) {
    const std::string src = temp_file(dts), out = src + ".dtb";
    run("dtc -q -I dts -O dtb -o " + out + " " + src);
    it = compiled.emplace(dts, read_file(out)).first;
    remove(src.c_str());
    remove(out.c_str());
  }
  return it->second;
}

// The fake handover's bytes and the fields it must give.
struct fake {
  std::vector<uint8_t> blob;
  std::map<std::string, std::string> fields;
};

std::map<std::string, std::string> parse_fields(const std::string &text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos)
      fields[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return fields;
}

// The fake handover at fake_base in virt's 1 GiB, or at `base` in RAM from
// 0x40000000 to `ram_end`.
const fake &fake_handover(const std::string &variant, uint32_t base = fake_base, uint64_t ram_end = 0x80000000) {
  static std::map<std::string, fake> made;
  const std::string options = " --variant " + variant + " --base " + std::to_string(base) + " --ram-end " +
                              std::to_string(ram_end);
  auto it = made.find(options);
  if (it == made.end()) {
    const std::string out = temp_file("");
    const std::string printed =
        run("python3 -S " KERNEL_REPORT_FAKE_UEFI + options + " --print-expect --output " + out);
    it = made.emplace(options, fake{read_file(out), parse_fields(printed)}).first;
    remove(out.c_str());
  }
  return it->second;
}

// Bitwise CRC-32, the reference for the kernel's table-driven one.
uint32_t crc32_reference(const std::string &bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%x", v);
  return b;
}

// The CRC-32 of the bytes as the kernel prints it: eight digits.
std::string crc_hex(const std::string &bytes) {
  char crc[16];
  snprintf(crc, sizeof crc, "%08x", crc32_reference(bytes));
  return crc;
}

std::string bootargs_field(const std::string &text) {
  return hex(static_cast<uint32_t>(text.size())) + ":" + crc_hex(text);
}

// RAM with the tree and the handover in place: the buffer stands for the
// 32 MiB from `base` on. One buffer serves every case (cleared for each, so
// one machine at a time), so that its pages are touched only once.
class machine {
 public:
  explicit machine(uint32_t base = ram_base) : base_(base), ram_(storage()), ecam_(ecam_storage()) {
    std::memset(ram_.data(), 0, ram_.size());
    std::memset(ecam_.data(), 0xFF, ecam_.size());  // no function answers
  }

  void place(uint32_t addr, const std::vector<uint8_t> &bytes) {
    ASSERT_LE(addr - base_ + bytes.size(), ram_.size());
    std::memcpy(&ram_[addr - base_], bytes.data(), bytes.size());
  }
  void le32(uint32_t addr, uint32_t v) {
    for (int i = 0; i < 4; ++i) ram_[addr - base_ + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void le16(uint32_t addr, uint32_t v) {
    ram_[addr - base_] = static_cast<uint8_t>(v);
    ram_[addr - base_ + 1] = static_cast<uint8_t>(v >> 8);
  }
  void u8(uint32_t addr, uint8_t v) { ram_[addr - base_] = v; }
  // A PCI function on the root bus: vendor 0x1b36 (QEMU), its class word,
  // header type and command register.
  void pci_function(uint32_t device, uint32_t function, uint16_t class_word, uint8_t header_type,
                    uint16_t command) {
    uint8_t *f = &ecam_[device << 15 | function << 12];
    std::memset(f, 0, 0x1000);
    f[0] = 0x36, f[1] = 0x1b;
    f[4] = static_cast<uint8_t>(command), f[5] = static_cast<uint8_t>(command >> 8);
    f[0x0A] = static_cast<uint8_t>(class_word), f[0x0B] = static_cast<uint8_t>(class_word >> 8);
    f[0x0E] = header_type;
  }
  void le64(uint32_t addr, uint64_t v) {
    le32(addr, static_cast<uint32_t>(v));
    le32(addr + 4, static_cast<uint32_t>(v >> 32));
  }
  void be32(uint32_t addr, uint32_t v) {
    for (int i = 0; i < 4; ++i) ram_[addr - base_ + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  uint32_t read_be32(uint32_t addr) const {
    const uint8_t *b = &ram_[addr - base_];
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  std::vector<uint8_t> bytes(uint32_t addr, size_t n) const {
    return {ram_.begin() + (addr - base_), ram_.begin() + (addr - base_) + n};
  }
  address_window window() const {
    return {base_, uint64_t(base_) + ram_.size(), reinterpret_cast<uintptr_t>(ram_.data()) - base_,
            reinterpret_cast<uintptr_t>(ecam_.data()) - ecam_base};
  }
  // The window the kernel itself assumes when entered at `entry`, reached
  // through the buffer. It reaches beyond the buffer: only handovers whose
  // records all lie in the buffer, in a tree whose RAM ends with it, may be
  // checked through it.
  address_window kernel_window(uint32_t entry) const {
    address_window w = window_around(entry);
    w.bias = window().bias;
    w.device_bias = window().device_bias;
    return w;
  }

  struct report {
    bool given = false;
    std::map<std::string, std::string> fields;
    std::string line, bootargs;
  };
  report check(uint32_t r1 = 0xFFFFFFFF, uint32_t r2 = tree_addr) const { return check_in(window(), r1, r2); }
  report check_in(const address_window &w, uint32_t r1, uint32_t r2) const {
    char facts[1024], text[224];  // as the kernel's (tests/kernel/report.cpp)
    line out{facts, facts + sizeof facts - 2};
    line args{text, text + sizeof text - 1};
    report r;
    r.given = report_uefi_handover(r1, r2, w, out, args);
    *out.p = 0;
    *args.p = 0;
    r.line = facts;
    r.bootargs = text;
    r.fields = parse_fields(r.line);
    return r;
  }

 private:
  static std::vector<uint8_t> &storage() {
    static std::vector<uint8_t> ram(ram_size);
    return ram;
  }
  static std::vector<uint8_t> &ecam_storage() {
    static std::vector<uint8_t> ecam(ecam_bus_size);
    return ecam;
  }
  uint32_t base_;
  std::vector<uint8_t> &ram_;
  std::vector<uint8_t> &ecam_;
};

// One case: the tree source (edited), the handover variant, damage done to
// tree or handover once in place, and the fields the kernel must report.
struct handover_case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> dts_edits;  // replace first with second
  const char *variant;
  void (*damage)(machine &);
  std::string expect;  // "field=value ...", checked on top of the variant's own fields unless `alone`
  bool alone;          // with no `expect`: nothing may be reported
};

// The fields that depend on a readable system table.
const std::string no_system_table =
    " sig=bad stcrc=- tables=- cpu=- mmtab=- mmtab_match=no memres=- initrd=- seed=- fb=- xlat=0";
const std::string no_table_array = " cpu=- mmtab=- mmtab_match=no memres=- initrd=- seed=- fb=-";

std::string edited(std::string dts, const std::vector<std::pair<std::string, std::string>> &edits) {
  for (const auto &[from, to] : edits) {
    const size_t at = dts.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
      dts.replace(at, from.size(), to);
  }
  return dts;
}

const std::pair<std::string, std::string> chosen_line(const std::string &property, const std::string &with) {
  const std::string dts = handover_dts();
  const size_t at = dts.find(property);
  return {dts.substr(at, dts.find('\n', at) - at), with};
}

void no_damage(machine &) {}

// A loaded boot image in the fake memory map: its third descriptor (free
// memory from fake_base + 64 KiB, 0x224 pages) retyped to EfiLoaderCode, and
// the image's header and code written at its start.
constexpr uint32_t image_region = fake_base + 0x10000, image_region_bytes = 0x224000;

struct image_header {
  uint32_t magic = 0x016F2818;  // at 0x24
  uint32_t pe = 0x40;           // the PE header's offset, at 0x3C
  uint32_t pe_signature = 0x00004550;
  uint16_t optional_magic = 0x10B;
  uint32_t code_base = 0x1000, code_size = 0x800, size_of_image = 0x5000;
};

std::vector<uint8_t> image_code(uint32_t size) {
  std::vector<uint8_t> code(size);
  for (uint32_t i = 0; i < size; ++i) code[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  return code;
}

void retype(machine &m, int index, uint32_t type) { m.le32(descriptors + index * desc_size, type); }

void place_image(machine &m, const image_header &h = {}) {
  retype(m, 2, 1);
  m.place(image_region, {'M', 'Z'});
  m.le32(image_region + 0x24, h.magic);
  m.le32(image_region + 0x3C, h.pe);
  if (h.pe < image_region_bytes) {
    const uint32_t pe = image_region + h.pe;
    m.le32(pe, h.pe_signature);
    m.place(pe + 24, {static_cast<uint8_t>(h.optional_magic), static_cast<uint8_t>(h.optional_magic >> 8)});
    m.le32(pe + 28, h.code_size);
    m.le32(pe + 44, h.code_base);
    m.le32(pe + 80, h.size_of_image);
  }
  m.place(image_region + 0x1000, image_code(0x800));
}

std::string image_field(const std::string &tail) { return "image=41010000:224000:" + tail; }

std::string image_found() {
  const std::vector<uint8_t> code = image_code(0x800);
  return image_field("5000:" + crc_hex(std::string(code.begin(), code.end())));
}

// The framebuffer record of the fake handover: 1024x768 (0x400 x 0x300), 32
// bits BGR, 4096 bytes a line, at 0x10000000; cases change single fields.
const std::string bgr = "r8@16,g8@8,b8@0,x8@24";
std::string fb_field(const std::string &tail) { return "fb=400x300:" + tail; }

void fb_base(machine &m, uint64_t base, uint32_t capabilities) {
  m.le32(fb_record + 0x18, static_cast<uint32_t>(base));
  m.le32(fb_record + 0x3A, static_cast<uint32_t>(base >> 32));
  m.le32(fb_record + 0x36, capabilities);
}

// Size and position of red, green, blue and reserved.
void fb_layout(machine &m, std::vector<uint8_t> size_pos) { m.place(fb_record + 0x26, size_pos); }

std::string seed_field(const std::string &bytes, const char *verdict) {
  return "seed=" + hex(static_cast<uint32_t>(bytes.size())) + ":" + crc_hex(bytes) + ":" + verdict;
}

// An ECAM host bridge as QEMU's virt machine describes it under the
// firmware, placed before /chosen; each property may be replaced.
const std::string ecam_compatible = "compatible = \"pci-host-ecam-generic\";";
const std::string ecam_reg = "reg = <0x0 0x3f000000 0x0 0x1000000>;";
const std::string ecam_buses = "bus-range = <0x0 0xf>;";

std::string host_bridge_node(const std::string &reg = ecam_reg, const std::string &buses = ecam_buses,
                             const std::string &compatible = ecam_compatible, const std::string &more = "",
                             const std::string &name = "pcie@10000000") {
  return name + " {\n\t\t" + compatible + "\n\t\tdevice_type = \"pci\";\n\t\t" + reg + "\n\t\t" + buses +
         "\n\t\t" + more + "\n\t};\n\t";
}

std::pair<std::string, std::string> host_bridge(const std::string &reg = ecam_reg,
                                                const std::string &buses = ecam_buses,
                                                const std::string &compatible = ecam_compatible,
                                                const std::string &more = "") {
  return {"chosen {", host_bridge_node(reg, buses, compatible, more) + "chosen {"};
}

// The root bus of virt with a pcie-root-port: the host bridge at 00:00.0,
// the port (class 0604, header type 1) at 00:01.0 with I/O, memory and bus
// master enabled.
void root_port(machine &m) {
  m.pci_function(0, 0, 0x0600, 0x00, 0x0000);
  m.pci_function(1, 0, 0x0604, 0x01, 0x0007);
}

const handover_case cases[] = {
    {"physical pointers, no virtual map", {}, "phys", no_damage, "fdt=ok rsv=0 pci=-", false},
    {"virtual map by the rule, pointers translated", {}, "virt", no_damage, "fdt=ok xlat=2", false},
    {"virtual map refused", {}, "failed", no_damage, "vamap=failed", false},
    {"records outside RAM and a foreign snapshot", {}, "broken", no_damage, "fdt=ok sig=ok", false},

    // The device tree.
    {"memory reservations counted", {{"/dts-v1/;", "/dts-v1/;\n/memreserve/ 0x48000000 0x1000;\n"
                                                   "/memreserve/ 0x49000000 0x2000;"}},
     "phys", no_damage, "rsv=2 fdt=ok", false},
    {"no bootargs", {chosen_line("bootargs", "")}, "phys", no_damage, "bootargs=-", false},
    {"bootargs without its NUL", {chosen_line("bootargs", "bootargs = [61 62 63];")}, "phys", no_damage,
     "bootargs=bad", false},
    {"system table named with 4 bytes",
     {chosen_line("talix,uefi-system-table", "talix,uefi-system-table = <0x41000000>;")}, "phys", no_damage,
     "systab=bad" + no_system_table, false},
    {"system table above 4 GiB",
     {chosen_line("talix,uefi-system-table", "talix,uefi-system-table = /bits/ 64 <0x141000000>;")}, "phys",
     no_damage, "systab=0000000141000000" + no_system_table, false},
    {"system table running past RAM",
     {chosen_line("talix,uefi-system-table", "talix,uefi-system-table = /bits/ 64 <0x41fffff0>;")}, "phys",
     no_damage, "systab=41fffff0" + no_system_table, false},
    {"memory map not named",
     {chosen_line("talix,uefi-mmap-start", ""), chosen_line("talix,uefi-mmap-size", ""),
      chosen_line("talix,uefi-mmap-desc-size", ""), chosen_line("talix,uefi-mmap-desc-ver", "")},
     "phys", no_damage, "mmap=-:-:-:- vamap=- rt=0 mmtab=41000600 mmtab_match=no", false},
    {"memory map placeholders never filled",
     {chosen_line("talix,uefi-mmap-start", "talix,uefi-mmap-start = [ff ff ff ff ff ff ff ff];"),
      chosen_line("talix,uefi-mmap-size", "talix,uefi-mmap-size = [ff ff ff ff];"),
      chosen_line("talix,uefi-mmap-desc-size", "talix,uefi-mmap-desc-size = [ff ff ff ff];"),
      chosen_line("talix,uefi-mmap-desc-ver", "talix,uefi-mmap-desc-ver = [ff ff ff ff];")},
     "virt", no_damage,
     "mmap=ffffffffffffffff:ffffffff:ffffffff:ffffffff vamap=bad rt=0 xlat=0 tables=7:bad" + no_table_array, false},
    {"descriptor size below a descriptor",
     {chosen_line("talix,uefi-mmap-desc-size", "talix,uefi-mmap-desc-size = <0x20>;")}, "phys", no_damage,
     "mmap=41000618:150:20:1 vamap=bad rt=0 mmtab_match=no", false},
    {"map size not whole descriptors", {chosen_line("talix,uefi-mmap-size", "talix,uefi-mmap-size = <0x14f>;")},
     "phys", no_damage, "mmap=41000618:14f:30:1 vamap=bad rt=0 mmtab_match=no", false},
    {"memory map property of the wrong size",
     {chosen_line("talix,uefi-mmap-size", "talix,uefi-mmap-size = /bits/ 64 <0x150>;")}, "phys", no_damage,
     "mmap=41000618:bad:30:1 vamap=- rt=0 mmtab_match=no", false},
    {"tree outside the memory it describes",
     {{"reg = <0x0 0x40000000 0x0 0x40000000>;", "reg = <0x0 0x41000000 0x0 0x1000000>;"}}, "phys", no_damage,
     "fdt=bad sig=ok", false},
    {"records outside the memory the tree describes",
     {{"reg = <0x0 0x40000000 0x0 0x40000000>;", "reg = <0x0 0x40000000 0x0 0x1000000>;"}}, "phys", no_damage,
     "fdt=ok systab=41000000 vamap=bad rt=0" + no_system_table, false},
    {"memory named by device_type only, one cell each",
     {{"#address-cells = <2>;\n\t#size-cells = <2>;", "#address-cells = <1>;\n\t#size-cells = <1>;"},
      {"memory@40000000 {", "ram {"}, {"reg = <0x0 0x40000000 0x0 0x40000000>;", "reg = <0x40000000 0x1000000>;"}},
     "phys", no_damage, "fdt=ok vamap=bad rt=0" + no_system_table, false},

    // Header and structure of the tree.
    {"version before 16", {}, "phys", [](machine &m) { m.be32(tree_addr + 20, 15); }, "fdt=bad", false},
    {"last compatible version after 17", {}, "phys", [](machine &m) { m.be32(tree_addr + 24, 18); }, "fdt=bad",
     false},
    {"reservation block without its end", {}, "phys",
     [](machine &m) { m.be32(tree_addr + 16, (m.read_be32(tree_addr + 4) - 8) & ~7u); }, "fdt=bad", false},
    {"reservation block misaligned", {}, "phys", [](machine &m) { m.be32(tree_addr + 16, 0x2c); }, "fdt=bad",
     false},
    {"structure block ends before its end token", {}, "phys",
     [](machine &m) { m.be32(tree_addr + 36, m.read_be32(tree_addr + 36) - 8); }, "fdt=bad sig=ok", false},
    {"end token missing", {}, "phys",
     [](machine &m) {
       const uint32_t end = tree_addr + m.read_be32(tree_addr + 8) + m.read_be32(tree_addr + 36) - 4;
       m.be32(end, 0x11);
     },
     "fdt=bad sig=ok", false},
    {"strings block cut short", {}, "phys", [](machine &m) { m.be32(tree_addr + 32, 4); }, "", true},
    {"last name of the strings block without its NUL", {}, "phys",
     [](machine &m) { m.be32(tree_addr + 32, m.read_be32(tree_addr + 32) - 1); },
     "fdt=bad mmap=41000618:150:30:- mmtab_match=no vamap=- rt=0", false},
    {"no magic", {}, "phys", [](machine &m) { m.be32(tree_addr, 0xD00DFEEE); }, "", true},
    {"total size past RAM", {}, "phys", [](machine &m) { m.be32(tree_addr + 4, 0x1E00001); }, "", true},
    {"total size above 16 MiB", {}, "phys", [](machine &m) { m.be32(tree_addr + 4, 0x1000001); }, "", true},
    {"structure block past the tree", {}, "phys", [](machine &m) { m.be32(tree_addr + 36, 0x100000); }, "", true},
    {"system table outside /chosen", {{"chosen {", "chosen-not {"}}, "phys", no_damage, "", true},

    // The system table and its configuration tables.
    {"signature wrong in one half", {}, "phys", [](machine &m) { m.le32(systab + 4, 0x54535954); },
     "vamap=none" + no_system_table, false},
    {"header CRC wrong", {}, "phys", [](machine &m) { m.le32(systab + 16, 0x12345678); },
     "sig=ok stcrc=bad tables=7", false},
    {"header size absurd", {}, "phys", [](machine &m) { m.le32(systab + 12, 0x7FFFFFFF); }, "stcrc=bad", false},
    {"no configuration tables", {}, "phys", [](machine &m) { m.le32(systab + 0x40, 0); },
     "tables=0 cpu=- mmtab=- mmtab_match=no memres=no initrd=- seed=- fb=- stcrc=bad", false},
    {"absurd table count", {}, "phys", [](machine &m) { m.le32(systab + 0x40, 100000); },
     "tables=186a0:bad stcrc=bad" + no_table_array, false},
    {"table array outside RAM", {}, "phys", [](machine &m) { m.le32(systab + 0x44, 0x41fffff0); },
     "tables=7:bad stcrc=bad" + no_table_array, false},
    {"first of two entries with one GUID wins", {}, "phys",
     [](machine &m) {  // entry 0 (not one of the stub's) takes the CPU state's GUID, pointing at zeros
       const std::vector<uint8_t> &blob = fake_handover("phys").blob;
       m.place(config, std::vector<uint8_t>(blob.begin() + 0x100 + 20, blob.begin() + 0x100 + 36));
       m.le32(config + 16, fake_base + 0x300);
     },
     "cpu=00000000:00000000:00000000:00000000", false},
    {"framebuffer of another type", {}, "phys", [](machine &m) { m.le32(fb_record + 0x0C, 0x71000000); },
     "fb=bad", false},
    {"empty seed and initial RAM disk", {}, "phys",
     [](machine &m) {
       m.le32(seed_record, 0);
       m.le32(initrd_record + 4, 0);
     },
     "seed=0:00000000:zero initrd=41001000:0:00000000", false},
    {"initial RAM disk at the end of 4 GiB", {}, "phys",
     [](machine &m) {
       m.le32(initrd_record, 0xFFFFF000);
       m.le32(initrd_record + 4, 0x2000);
     },
     "initrd=fffff000:2000:bad", false},
    {"virtual pointer past its runtime region", {}, "virt",
     [](machine &m) { m.le32(config + 20 + 16, 0x20010400); }, "cpu=bad xlat=1", false},
    {"runtime region off the rule", {}, "virt",
     [](machine &m) { m.le64(descriptors + 3 * desc_size + 16, 0x20024000); }, "vamap=bad", false},
    {"runtime regions with VirtualStart 0", {}, "phys",
     [](machine &m) {
       for (int i : {1, 3, 5}) m.le64(descriptors + i * desc_size + 16, 0);
     },
     "vamap=none rt=3", false},

    // The loaded image: the EfiLoaderCode region that starts with the image
    // header, its PE header's SizeOfImage and the CRC-32 of its code.
    {"loaded image found by its header", {}, "phys", [](machine &m) { place_image(m); }, image_found(), false},
    {"loaded image found after the virtual map", {}, "virt", [](machine &m) { place_image(m); }, image_found(),
     false},
    {"first loader code region without the header is passed over", {}, "phys",
     [](machine &m) {
       retype(m, 0, 1);
       place_image(m);
     },
     image_found(), false},
    {"loader code region without the image header", {}, "phys", [](machine &m) { retype(m, 2, 1); }, "image=-",
     false},
    {"image header without its magic word", {}, "phys",
     [](machine &m) { place_image(m, {.magic = 0x016F2819}); },
     "image=-", false},
    {"image header in free memory", {}, "phys",
     [](machine &m) {
       place_image(m);
       retype(m, 2, 7);
     },
     "image=-", false},
    {"loader code region beyond RAM", {}, "phys", [](machine &m) { retype(m, 6, 1); }, "image=-", false},
    {"loader code region of absurd size", {}, "phys",
     [](machine &m) {
       place_image(m);
       m.le64(descriptors + 2 * desc_size + 24, ~0ull);
     },
     "image=-", false},
    {"PE header offset past the region", {}, "phys",
     [](machine &m) { place_image(m, {.pe = 0xFFFFFFF0}); },
     image_field("bad"), false},
    {"PE header running past the region's end", {}, "phys",
     [](machine &m) { place_image(m, {.pe = image_region_bytes - 80}); },
     image_field("bad"), false},
    {"PE signature missing", {}, "phys",
     [](machine &m) { place_image(m, {.pe_signature = 0x00004551}); },
     image_field("bad"), false},
    {"PE32+ optional header", {}, "phys",
     [](machine &m) { place_image(m, {.optional_magic = 0x20B}); },
     image_field("bad"), false},
    {"code range past the region", {}, "phys",
     [](machine &m) { place_image(m, {.code_size = image_region_bytes - 0xFFF}); },
     image_field("5000:bad"), false},
    {"code base beyond 4 GiB of the region", {}, "phys",
     [](machine &m) { place_image(m, {.code_base = 0xFFFFF000, .code_size = 0x2000}); },
     image_field("5000:bad"), false},
    {"memory map unusable: no image looked for", {chosen_line("talix,uefi-mmap-size", "talix,uefi-mmap-size = <0x14f>;")},
     "phys", [](machine &m) { place_image(m); },
     "mmap=41000618:14f:30:1 vamap=bad rt=0 mmtab_match=no image=-", false},

    // The framebuffer record: its fields, and whether a kernel could draw
    // into what it describes.
    {"framebuffer in RGB order", {}, "phys", [](machine &m) { fb_layout(m, {8, 0, 8, 8, 8, 16, 8, 24}); },
     fb_field("10000000:1000:r8@0,g8@8,b8@16,x8@24:ok"), false},
    {"framebuffer of 16-bit pixels from bit masks", {}, "phys",
     [](machine &m) {
       m.le16(fb_record + 0x16, 16);
       m.le32(fb_record + 0x1C, 0x800 * 768);
       m.le16(fb_record + 0x24, 0x800);
       fb_layout(m, {5, 11, 6, 5, 5, 0, 0, 0});
     },
     fb_field("10000000:800:r5@11,g6@5,b5@0,x0@0:ok"), false},
    {"framebuffer above 4 GiB", {}, "phys", [](machine &m) { fb_base(m, 0x110000000ull, 3); },
     fb_field("0000000110000000:1000:" + bgr + ":ok"), false},
    {"framebuffer ending at the end of the address space", {}, "phys",
     [](machine &m) { fb_base(m, 0ull - 0x300000, 3); }, fb_field("ffffffffffd00000:1000:" + bgr + ":ok"), false},
    {"framebuffer wrapping past the end of the address space", {}, "phys",
     [](machine &m) { fb_base(m, 0ull - 0x2FF000, 3); }, fb_field("ffffffffffd01000:1000:" + bgr + ":bad"), false},
    {"framebuffer above 4 GiB without the 64-bit capability", {}, "phys",
     [](machine &m) { fb_base(m, 0x110000000ull, 1); }, fb_field("0000000110000000:1000:" + bgr + ":bad"), false},
    {"64-bit capability for a base below 4 GiB", {}, "phys", [](machine &m) { fb_base(m, 0x10000000, 3); },
     fb_field("10000000:1000:" + bgr + ":bad"), false},
    {"framebuffer without the valid capability", {}, "phys", [](machine &m) { fb_base(m, 0x10000000, 0); },
     fb_field("10000000:1000:" + bgr + ":bad"), false},
    {"framebuffer at address 0", {}, "phys", [](machine &m) { fb_base(m, 0, 1); },
     fb_field("00000000:1000:" + bgr + ":bad"), false},
    {"framebuffer over the device tree", {}, "phys", [](machine &m) { fb_base(m, 0x40100000, 1); },
     fb_field("40100000:1000:" + bgr + ":bad"), false},
    {"framebuffer of no width", {}, "phys", [](machine &m) { m.le16(fb_record + 0x12, 0); },
     "fb=0x300:10000000:1000:" + bgr + ":bad", false},
    {"byte size other than line length times height", {}, "phys",
     [](machine &m) { m.le32(fb_record + 0x1C, 0x2FFFFF); }, fb_field("10000000:1000:" + bgr + ":bad"), false},
    {"lines too short for the width", {}, "phys",
     [](machine &m) {
       m.le16(fb_record + 0x24, 0xFFF);
       m.le32(fb_record + 0x1C, 0xFFF * 768);
     },
     fb_field("10000000:fff:" + bgr + ":bad"), false},
    {"depth other than the sum of the colour fields", {}, "phys", [](machine &m) { m.le16(fb_record + 0x16, 24); },
     fb_field("10000000:1000:" + bgr + ":bad"), false},
    {"colour field beyond the depth", {}, "phys", [](machine &m) { m.u8(fb_record + 0x2D, 25); },
     fb_field("10000000:1000:r8@16,g8@8,b8@0,x8@25:bad"), false},
    {"colour fields of the largest sizes in decimal", {}, "phys",
     [](machine &m) {
       m.le16(fb_record + 0x16, 255 + 100);
       fb_layout(m, {255, 0, 100, 0, 0, 0, 0, 0});
     },
     fb_field("10000000:1000:r255@0,g100@0,b0@0,x0@0:bad"), false},

    // The random seed: its bytes' CRC-32 and whether they are all zero.
    {"seed of zero bytes", {}, "phys", [](machine &m) { m.place(seed_record + 4, std::vector<uint8_t>(32)); },
     seed_field(std::string(32, '\0'), "zero"), false},
    {"seed with its last byte set", {}, "phys",
     [](machine &m) {
       std::vector<uint8_t> bytes(32);
       bytes[31] = 1;
       m.place(seed_record + 4, bytes);
     },
     seed_field(std::string(31, '\0') + '\1', "nonzero"), false},
    {"seed of one byte", {}, "phys", [](machine &m) { m.le32(seed_record, 1); },
     seed_field(std::string(1, '\xA0'), "nonzero"), false},

    // The PCI host bridge in the tree and the command registers of the
    // bridges on its root bus.
    {"root port on the root bus", {host_bridge()}, "phys", root_port, "pci=00:01.0:0007", false},
    {"root port with bus mastering stopped", {host_bridge()}, "phys",
     [](machine &m) {
       root_port(m);
       m.pci_function(1, 0, 0x0604, 0x01, 0x0003);
     },
     "pci=00:01.0:0003", false},
    {"no bridge on the root bus", {host_bridge()}, "phys",
     [](machine &m) {
       m.pci_function(0, 0, 0x0600, 0x00, 0x0000);
       m.pci_function(1, 0, 0x00FF, 0x00, 0x0007);
     },
     "pci=none", false},
    {"no function answers", {host_bridge()}, "phys", no_damage, "pci=none", false},
    {"bridge as function 3 of a multi-function device", {host_bridge()}, "phys",
     [](machine &m) {
       m.pci_function(2, 0, 0x0200, 0x80, 0x0006);
       m.pci_function(2, 3, 0x0604, 0x01, 0x0004);
     },
     "pci=00:02.3:0004", false},
    {"functions of a single-function device past 0 not looked at", {host_bridge()}, "phys",
     [](machine &m) {
       m.pci_function(2, 0, 0x0200, 0x00, 0x0006);
       m.pci_function(2, 3, 0x0604, 0x01, 0x0004);
     },
     "pci=none", false},
    {"five bridges: four listed, the rest counted", {host_bridge()}, "phys",
     [](machine &m) {
       for (uint32_t d = 1; d <= 5; ++d) m.pci_function(d, 0, 0x0604, 0x01, static_cast<uint16_t>(d));
       m.pci_function(31, 7, 0x0604, 0x01, 0x0007);  // no function 0: not there
     },
     "pci=00:01.0:0001,00:02.0:0002,00:03.0:0003,00:04.0:0004,+1", false},
    {"root bus numbered by bus-range", {host_bridge(ecam_reg, "bus-range = <0x4 0xf>;")}, "phys", root_port,
     "pci=04:01.0:0007", false},
    {"no bus-range: the root bus is bus 0", {host_bridge(ecam_reg, "")}, "phys", root_port, "pci=00:01.0:0007",
     false},
    {"host bridge among other compatibles",
     {host_bridge(ecam_reg, ecam_buses, "compatible = \"vendor,pcie\", \"pci-host-ecam-generic\";")}, "phys",
     root_port, "pci=00:01.0:0007", false},
    {"compatible that only begins like the ECAM one",
     {host_bridge(ecam_reg, ecam_buses, "compatible = \"pci-host-ecam-generic-v2\";")}, "phys", root_port,
     "pci=-", false},
    {"disabled host bridge", {host_bridge(ecam_reg, ecam_buses, ecam_compatible, "status = \"disabled\";")},
     "phys", root_port, "pci=-", false},
    {"host bridge with status okay", {host_bridge(ecam_reg, ecam_buses, ecam_compatible, "status = \"okay\";")},
     "phys", root_port, "pci=00:01.0:0007", false},
    {"first of two host bridges",
     {{"chosen {", host_bridge_node() +
                       host_bridge_node("reg = <0x0 0x30000000 0x0 0x1000000>;", "bus-range = <0x8 0xf>;",
                                        ecam_compatible, "", "pcie@30000000") +
                       "chosen {"}},
     "phys", root_port, "pci=00:01.0:0007", false},
    {"host bridge below the root's children not looked for",
     {{"chosen {", "soc {\n\t\t" + host_bridge_node() + "};\n\tchosen {"}}, "phys", root_port, "pci=-", false},
    {"host bridge in a root of one cell each",
     {{"#address-cells = <2>;\n\t#size-cells = <2>;", "#address-cells = <1>;\n\t#size-cells = <1>;"},
      {"reg = <0x0 0x40000000 0x0 0x40000000>;", "reg = <0x40000000 0x40000000>;"},
      host_bridge("reg = <0x3f000000 0x1000000>;")},
     "phys", root_port, "pci=00:01.0:0007", false},

    // An ECAM window that fails its checks is not read at all (a read
    // beyond the root bus's buffer would fail the test).
    {"ECAM reg of three cells", {host_bridge("reg = <0x0 0x3f000000 0x1000000>;")}, "phys", root_port, "pci=bad",
     false},
    {"ECAM without reg", {host_bridge("")}, "phys", root_port, "pci=bad", false},
    {"ECAM window smaller than a bus", {host_bridge("reg = <0x0 0x3f000000 0x0 0xff000>;")}, "phys", root_port,
     "pci=bad", false},
    {"ECAM window above 4 GiB", {host_bridge("reg = <0x1 0x3f000000 0x0 0x1000000>;")}, "phys", root_port,
     "pci=bad", false},
    {"ECAM window running past 4 GiB", {host_bridge("reg = <0x0 0xfff00000 0x0 0x200000>;")}, "phys", root_port,
     "pci=bad", false},
    {"ECAM window of absurd size", {host_bridge("reg = <0x0 0x3f000000 0xffffffff 0xfff00000>;")}, "phys",
     root_port, "pci=bad", false},
    {"ECAM window off a 1 MiB boundary", {host_bridge("reg = <0x0 0x3f080000 0x0 0x800000>;")}, "phys",
     root_port, "pci=bad", false},
    {"ECAM window reaching into RAM", {host_bridge("reg = <0x0 0x3f000000 0x0 0x1001000>;")}, "phys", root_port,
     "pci=bad", false},
    {"bus-range of one cell", {host_bridge(ecam_reg, "bus-range = <0x0>;")}, "phys", root_port, "pci=bad", false},
    {"bus-range ending before it starts", {host_bridge(ecam_reg, "bus-range = <0x5 0x4>;")}, "phys", root_port,
     "pci=bad", false},
    {"bus-range past bus 255", {host_bridge(ecam_reg, "bus-range = <0x0 0x100>;")}, "phys", root_port, "pci=bad",
     false},

    // Its virtual range then covers every physical pointer too: they are
    // taken as virtual and come out bad; the walk itself stays bounded.
    {"runtime region of absurd size", {}, "virt",
     [](machine &m) { m.le64(descriptors + 1 * desc_size + 24, ~0ull); }, "fdt=ok sig=ok tables=7 vamap=bad fb=bad",
     true},
};

// A case's name as GoogleTest takes it: its letters and digits, '_' for the rest.
const auto case_name = [](const auto &info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
};

class HandoverReport : public ::testing::TestWithParam<handover_case> {};

TEST_P(HandoverReport, GivesTheExpectedFields) {
  const handover_case &c = GetParam();
  const fake &f = fake_handover(c.variant);
  machine m;
  m.place(tree_addr, compile(edited(handover_dts(), c.dts_edits)));
  m.place(fake_base, f.blob);
  c.damage(m);
  machine::report r = m.check();
  if (c.alone && c.expect.empty()) {
    EXPECT_FALSE(r.given) << r.line;
    return;
  }
  ASSERT_TRUE(r.given);
  std::map<std::string, std::string> want = c.alone ? std::map<std::string, std::string>{} : f.fields;
  if (!c.alone && c.dts_edits.empty()) {
    want["bootargs"] = bootargs_field(bootargs_text);
  }
  for (const auto &[k, v] : parse_fields(c.expect)) want[k] = v;
  for (const auto &[k, v] : want) EXPECT_EQ(r.fields[k], v) << k << " in " << r.line;
  EXPECT_EQ(r.line.rfind("TALIX-UEFI fdt=", 0), 0u) << r.line;
}

INSTANTIATE_TEST_SUITE_P(Cases, HandoverReport, ::testing::ValuesIn(cases), case_name);

TEST(HandoverReport, BootargsLineCarriesTheCommandLine) {
  machine m;
  m.place(tree_addr, compile(handover_dts()));
  m.place(fake_base, fake_handover("phys").blob);
  machine::report r = m.check();
  ASSERT_TRUE(r.given);
  EXPECT_EQ(r.bootargs, "TALIX-BOOTARGS " + bootargs_text);
  EXPECT_EQ(r.fields["bootargs"], bootargs_field(bootargs_text));
}

TEST(HandoverReport, LongBootargsAreCutAndControlBytesShownAsDots) {
  const std::string text = std::string(190, 'a') + "\tb\nc" + std::string(20, 'z');
  machine m;
  m.place(tree_addr, compile(edited(handover_dts(), {chosen_line("bootargs", "bootargs = \"" + std::string(190, 'a') +
                                                                               "\\tb\\nc" + std::string(20, 'z') +
                                                                               "\";")})));
  m.place(fake_base, fake_handover("phys").blob);
  machine::report r = m.check();
  ASSERT_TRUE(r.given);
  EXPECT_EQ(r.fields["bootargs"], bootargs_field(text));
  EXPECT_EQ(r.bootargs, "TALIX-BOOTARGS " + std::string(190, 'a') + ".b.c" + std::string(6, 'z'));
}

// Only a UEFI handover is reported: the machine type, the tree's address and
// the system-table property decide, and nothing is read outside the window.
TEST(HandoverReport, OnlyAUefiHandoverIsReported) {
  machine m;
  m.place(tree_addr, compile(handover_dts()));
  m.place(fake_base, fake_handover("phys").blob);
  const struct {
    uint32_t r1, r2;
    bool given;
  } entries[] = {
      {0xFFFFFFFF, tree_addr, true},       {0x12345678, tree_addr, false}, {0xFFFFFFFF, 0, false},
      {0xFFFFFFFF, tree_addr + 2, false},  {0xFFFFFFFF, ram_base - 0x1000, false},
      {0xFFFFFFFF, ram_base + ram_size - 8, false}, {0xFFFFFFFF, 0xFFFFFFFC, false},
  };
  for (const auto &e : entries) {
    EXPECT_EQ(m.check(e.r1, e.r2).given, e.given) << std::hex << e.r1 << " " << e.r2;
  }

  // The tree QEMU hands over on the classic route has no such property.
  machine classic;
  classic.place(tree_addr, compile("/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>;\n"
                                   "memory@40000000 { device_type = \"memory\"; reg = <0 0x40000000 0 0x8000000>; };\n"
                                   "chosen { bootargs = \"x\"; rng-seed = [01 02]; kaslr-seed = /bits/ 64 <5>; };\n};\n"));
  EXPECT_FALSE(classic.check().given);
}

// With more than 1 GiB of RAM the firmware puts the tree, the system table
// and the memory map near the top of RAM (the tree at 0xbc522000 with
// 2 GiB), above the gigabyte of the kernel's entry (0x40008000 on virt). The
// kernel reads them through the window it assumes for its entry, and every
// field is found. The buffer stands for the 32 MiB from `records` on: the
// handover at its start, the tree 2 MiB into it, and, where the handover is
// read, the end of the RAM that the tree's memory node names from
// 0x40000000. A tree below the gigabyte of the entry lies outside what the
// kernel reads: no report, and nothing of it read.
struct high_ram_case {
  const char *name;
  uint32_t entry;
  uint64_t ram_end;
  uint32_t records;
  const char *variant;
  bool given;
};

const high_ram_case high_ram_cases[] = {
    {"2 GiB", 0x40008000, 0xC0000000, 0xBE000000, "phys", true},
    {"2 GiB, pointers through the virtual map", 0x40008000, 0xC0000000, 0xBE000000, "virt", true},
    {"2560 MiB", 0x40008000, 0xE0000000, 0xDE000000, "phys", true},
    {"RAM up to the end of the address space", 0x40008000, 0x100000000, 0xFE000000, "virt", true},
    {"entry in a gigabyte above the tree", 0xC0008000, 0x100000000, 0xBE000000, "phys", false},
};

void PrintTo(const high_ram_case &c, std::ostream *os) { *os << c.name; }

class RecordsAboveTheEntrysGigabyte : public ::testing::TestWithParam<high_ram_case> {};

std::string cells64(uint64_t v) {
  return "0x" + hex(static_cast<uint32_t>(v >> 32)) + " 0x" + hex(static_cast<uint32_t>(v));
}

TEST_P(RecordsAboveTheEntrysGigabyte, AreReadThroughTheKernelsWindow) {
  const high_ram_case &c = GetParam();
  const fake &f = fake_handover(c.variant, c.records, c.ram_end);
  const uint32_t tree = c.records + 0x200000;
  machine m(c.records);
  m.place(tree, compile(edited(
                    handover_dts(),
                    {{"reg = <0x0 0x40000000 0x0 0x40000000>;",
                      "reg = <0x0 0x40000000 " + cells64(c.ram_end - ram_base) + ">;"},
                     chosen_line("talix,uefi-system-table",
                                 "talix,uefi-system-table = /bits/ 64 <0x" + hex(c.records) + ">;"),
                     chosen_line("talix,uefi-mmap-start",
                                 "talix,uefi-mmap-start = /bits/ 64 <0x" + hex(c.records + 0x618) + ">;")})));
  m.place(c.records, f.blob);
  machine::report r = m.check_in(m.kernel_window(c.entry), 0xFFFFFFFF, tree);
  ASSERT_EQ(r.given, c.given) << r.line;
  if (!c.given)
    return;
  std::map<std::string, std::string> want = f.fields;
  want["fdt"] = "ok";
  want["rsv"] = "0";
  want["bootargs"] = bootargs_field(bootargs_text);
  for (const auto &[k, v] : want) EXPECT_EQ(r.fields[k], v) << k << " in " << r.line;
  EXPECT_EQ(r.bootargs, "TALIX-BOOTARGS " + bootargs_text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordsAboveTheEntrysGigabyte, ::testing::ValuesIn(high_ram_cases), case_name);

TEST(HandoverReport, DeepTreeIsBadNotFollowedForever) {
  std::string nest, close;
  for (int i = 0; i < 80; ++i) {
    nest += "n" + std::to_string(i) + " { ";
    close += "}; ";
  }
  machine m;
  m.place(tree_addr, compile(edited(handover_dts(), {{"chosen {", nest + close + "\n\tchosen {"}})));
  m.place(fake_base, fake_handover("phys").blob);
  machine::report r = m.check();
  // The walk stops at the 65th level, before /chosen: no handover seen.
  EXPECT_FALSE(r.given) << r.line;
}

// A device tree put together token by token, for shapes dtc never writes:
// properties whose names share the bytes of the strings block.
class tree_builder {
 public:
  void begin_node(const std::string &name) {
    token(1);
    structure_.insert(structure_.end(), name.begin(), name.end());
    structure_.resize((structure_.size() + 1 + 3) & ~size_t{3});  // the NUL, then padding
  }
  void end_node() { token(2); }
  void property(uint32_t name_offset, const std::vector<uint8_t> &value) {
    token(3);
    be32(structure_, static_cast<uint32_t>(value.size()));
    be32(structure_, name_offset);
    structure_.insert(structure_.end(), value.begin(), value.end());
    structure_.resize((structure_.size() + 3) & ~size_t{3});
  }
  // Appends `text` and its NUL to the strings block; gives the offset.
  uint32_t name(const std::string &text) {
    const uint32_t at = static_cast<uint32_t>(strings_.size());
    strings_.insert(strings_.end(), text.begin(), text.end());
    strings_.push_back(0);
    return at;
  }
  // Header (version 17), an empty reservation map, the structure block
  // with its end token, the strings block.
  std::vector<uint8_t> blob() const {
    const uint32_t header = 40, reservations = 16, off_struct = header + reservations;
    const uint32_t size_struct = static_cast<uint32_t>(structure_.size()) + 4;
    const uint32_t off_strings = off_struct + size_struct;
    const uint32_t total = off_strings + static_cast<uint32_t>(strings_.size());
    std::vector<uint8_t> b;
    for (uint32_t v : {0xD00DFEEDu, total, off_struct, off_strings, header, 17u, 16u, 0u,
                       static_cast<uint32_t>(strings_.size()), size_struct})
      be32(b, v);
    b.resize(off_struct);
    b.insert(b.end(), structure_.begin(), structure_.end());
    be32(b, 9);
    b.insert(b.end(), strings_.begin(), strings_.end());
    return b;
  }

 private:
  static void be32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  }
  void token(uint32_t t) { be32(structure_, t); }
  std::vector<uint8_t> structure_, strings_;
};

// Every property names one long string of the strings block, NUL-terminated
// only at the block's end, so each name lies far from its end. The walk
// checks each name's end without looking for it again, in the root (cell
// counts), in /chosen and in another node alike: the whole report reads a
// few bytes per byte of the tree.
TEST(HandoverReport, PropertiesSharingOneLongNameCostReadsLinearInTheTree) {
  constexpr int properties = 2000;
  const std::string long_name(32768, 'x');
  for (const char *holder : {"", "chosen", "memory@40000000"}) {
    tree_builder b;
    const uint32_t system_table = b.name("talix,uefi-system-table");
    const uint32_t shared = b.name(long_name);
    auto many = [&](const std::string &node) {
      if (node == holder)
        for (int i = 0; i < properties; ++i) b.property(shared, {0, 0, 0, 1});
    };
    b.begin_node("");
    many("");
    b.begin_node("chosen");
    b.property(system_table, std::vector<uint8_t>(8, 0));
    many("chosen");
    b.end_node();
    b.begin_node("memory@40000000");
    many("memory@40000000");
    b.end_node();
    b.end_node();
    const std::vector<uint8_t> tree = b.blob();
    machine m;
    m.place(tree_addr, tree);
    uefi_report_bytes_read = 0;
    machine::report r = m.check();
    ASSERT_TRUE(r.given) << "node \"" << holder << "\"";
    EXPECT_EQ(r.fields["fdt"], "ok") << "node \"" << holder << "\": " << r.line;
    EXPECT_LE(uefi_report_bytes_read, 4 * tree.size())
        << "node \"" << holder << "\", " << tree.size() << " bytes of tree";
  }
}

TEST(HandoverReport, Crc32IsZlibs) {
  machine m;
  m.place(ram_base, {'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  EXPECT_EQ(crc32_physical(m.window(), ram_base, 9), 0xCBF43926u);
  EXPECT_EQ(crc32_physical(m.window(), ram_base, 0), 0u);
}

// ------------------------------------------------------------ TPM event log
//
// The stub's copy of the event log (TALIX_EFI_MEASUREMENT_LOG_GUID) and the
// firmware's final-events table, added to the fake handover's configuration
// tables. The record under test lies at the very end of the buffer that
// stands for RAM, so that a read past it is caught by the sanitizers.

using bytes = std::vector<uint8_t>;

constexpr Algorithm sha1{TPM_ALG_SHA1, 20}, sha256{TPM_ALG_SHA256, 32}, sha384{TPM_ALG_SHA384, 48};
constexpr uint32_t ev_event_tag = 6, ev_ipl = 0xD;
constexpr uint32_t tag_options = 0x8F3B22ED, tag_initrd = 0x8F3B22EC;

// A digest of the bank's size that tells (seed, bank) apart.
bytes digest(uint32_t seed, const Algorithm &k) {
  bytes d(k.digest_size);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed * 37 + k.id * 11 + i);
  return d;
}
std::string digest_hex(uint32_t seed) {
  std::string s;
  char b[4];
  for (uint8_t c : digest(seed, sha256)) {
    snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// A crypto-agile entry with one digest per bank, in the order given.
bytes event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm> &banks, uint32_t seed, const bytes &data) {
  std::vector<Digest> digests;
  for (const Algorithm &k : banks) digests.push_back({k.id, digest(seed, k)});
  return crypto_agile_event(pcr, type, digests, data);
}

// A tagged event's data: taggedEventID, taggedEventDataSize, the text with its NUL.
bytes tagged(uint32_t id, const std::string &text, uint32_t declared = ~0u) {
  bytes d;
  put_le32(d, id);
  put_le32(d, declared != ~0u ? declared : static_cast<uint32_t>(text.size() + 1));
  d.insert(d.end(), text.begin(), text.end());
  d.push_back(0);
  return d;
}

bytes log_record(uint8_t version, const bytes &log, uint32_t copied = 0, uint32_t size = ~0u) {
  bytes r;
  put_le32(r, size != ~0u ? size : static_cast<uint32_t>(log.size()));
  put_le32(r, copied);
  r.push_back(version);
  return joined({r, log});
}

const std::vector<Algorithm> sha256_only = {sha256};
const std::vector<Algorithm> three_banks = {sha1, sha384, sha256};  // SHA-256 last in the list
const bytes options_data = tagged(tag_options, "LOADED_IMAGE::LoadOptions");
const bytes initrd_data = tagged(tag_initrd, "Talix initrd");

bytes agile_log(const std::vector<Algorithm> &banks, const std::vector<bytes> &events) {
  bytes log = spec_id_event(banks);
  for (const bytes &e : events) log = joined({log, e});
  return log;
}

struct tpm_case {
  std::string name;
  bytes log;          // the stub's log record; empty: no such table
  bytes final_table;  // the firmware's final-events table; empty: none
  bool final_last;    // the final-events table, not the log, lies at the end of RAM
  std::string expect;
};

std::string hex_size(size_t n) { return hex(static_cast<uint32_t>(n)); }

const std::string no_pcr9 = " pcr9ev=- pcr9opts=- pcr9initrd=-";

std::vector<tpm_case> tpm_cases() {
  std::vector<tpm_case> c;
  const bytes opts_event = event2(9, ev_event_tag, sha256_only, 1, options_data);
  const bytes initrd_event = event2(9, ev_event_tag, sha256_only, 2, initrd_data);
  const bytes firmware_event = event2(0, 0x80000008, sha256_only, 3, bytes(10, 0x55));

  c.push_back({"no TPM tables", {}, {}, false, "tpmlog=- tpmfinal=-" + no_pcr9});

  // Version 1: SHA-1 entries only, counted; no SHA-256 bank to report.
  {
    const bytes log = joined(
        {tcg_pcr_event(0, 0x80000008, bytes(7, 1), digest(1, sha1)),
         tcg_pcr_event(9, ev_event_tag, options_data, digest(2, sha1)), tcg_pcr_event(7, 1, {}, digest(3, sha1))});
    c.push_back({"TCG 1.2 log", log_record(1, log), {}, false, "tpmlog=1:" + hex_size(log.size()) + ":3 tpmfinal=-" + no_pcr9});
    c.push_back({"empty TCG 1.2 log", log_record(1, {}), {}, false, "tpmlog=1:0:0 tpmfinal=-" + no_pcr9});
    c.push_back({"TCG 1.2 log with a final-events table", log_record(1, log), final_events_table(1, {opts_event}),
                 false, "tpmlog=1:" + hex_size(log.size()) + ":3 tpmfinal=1:-" + no_pcr9});
    bytes cut = log;
    cut.pop_back();
    c.push_back({"TCG 1.2 entry running past the log", log_record(1, cut), {}, false,
                 "tpmlog=1:" + hex_size(cut.size()) + ":bad" + no_pcr9});
  }

  // Crypto-agile logs.
  {
    const bytes log = agile_log(sha256_only, {firmware_event, opts_event});
    c.push_back({"crypto-agile log with one bank", log_record(2, log), {}, false,
                 "tpmlog=2:" + hex_size(log.size()) + ":3 tpmfinal=- pcr9ev=1 pcr9opts=" + digest_hex(1) +
                     " pcr9initrd=-"});
  }
  {
    // The digests of each entry in yet another order than the list's.
    const std::vector<Algorithm> order = {sha384, sha256, sha1};
    const bytes log = agile_log(three_banks, {event2(0, 0x80000008, order, 3, bytes(3, 0)),
                                              event2(9, ev_event_tag, order, 4, options_data),
                                              event2(9, ev_event_tag, three_banks, 5, initrd_data)});
    c.push_back({"three banks: the SHA-256 digest found by its algorithm", log_record(2, log), {}, false,
                 "tpmlog=2:" + hex_size(log.size()) + ":4 tpmfinal=- pcr9ev=2 pcr9opts=" + digest_hex(4) +
                     " pcr9initrd=" + digest_hex(5)});
  }
  {
    const bytes log = agile_log(
        sha256_only,
        {event2(9, ev_event_tag, sha256_only, 10, options_data),   // replaced by seed 14
         event2(9, ev_event_tag, sha256_only, 11, initrd_data),    // the last initrd event
         event2(8, ev_event_tag, sha256_only, 12, options_data),   // another PCR
         event2(9, ev_event_tag, sha256_only, 13, tagged(0x12345678, "other")),
         event2(9, ev_event_tag, sha256_only, 14, options_data),
         event2(9, EV_NO_ACTION, sha256_only, 15, options_data),  // not extended, not a measurement
         event2(9, ev_ipl, sha256_only, 16, initrd_data),         // not a tagged event
         event2(9, ev_event_tag, sha256_only, 17, tagged(tag_initrd, "Talix initrd", 12))});  // size wrong
    c.push_back({"the last tagged event of each kind in PCR 9 counts", log_record(2, log), {}, false,
                 "tpmlog=2:" + hex_size(log.size()) + ":9 pcr9ev=6 pcr9opts=" + digest_hex(14) +
                     " pcr9initrd=" + digest_hex(11)});
  }
  {
    const std::vector<Algorithm> no_sha256 = {sha1};
    const bytes log = agile_log(no_sha256, {event2(9, ev_event_tag, no_sha256, 1, options_data)});
    c.push_back({"measurement without a SHA-256 bank", log_record(2, log), {}, false,
                 "tpmlog=2:" + hex_size(log.size()) + ":2 pcr9ev=1 pcr9opts=- pcr9initrd=-"});
  }

  // The final-events table: what it holds beyond the copy was logged after it.
  {
    const bytes log = agile_log(sha256_only, {firmware_event, opts_event});
    const bytes record = log_record(2, log, static_cast<uint32_t>(opts_event.size()));
    const std::string logged = "tpmlog=2:" + hex_size(log.size()) + ":3";
    c.push_back({"initrd measured after the copy", record, final_events_table(2, {opts_event, initrd_event}), true,
                 logged + " tpmfinal=2:1 pcr9ev=2 pcr9opts=" + digest_hex(1) + " pcr9initrd=" + digest_hex(2)});
    c.push_back({"empty final-events table", log_record(2, log), final_events_table(0, {}), true,
                 logged + " tpmfinal=0:0 pcr9ev=1 pcr9opts=" + digest_hex(1) + " pcr9initrd=-"});
    c.push_back({"copied bytes inside an entry", log_record(2, log, 10),
                 final_events_table(2, {opts_event, initrd_event}), true, logged + " tpmfinal=2:bad" + no_pcr9});
    c.push_back({"copied bytes beyond the table's entries", log_record(2, log, 1000),
                 final_events_table(1, {opts_event}), true, logged + " tpmfinal=1:bad" + no_pcr9});
    bytes cut = initrd_event;
    cut.resize(cut.size() - 3);
    c.push_back({"final entry running past RAM", log_record(2, log), final_events_table(1, {cut}), true,
                 logged + " tpmfinal=1:bad" + no_pcr9});
    c.push_back({"more final entries than the table holds", log_record(2, log),
                 final_events_table(3, {initrd_event}), true, logged + " tpmfinal=3:bad" + no_pcr9});
    c.push_back({"absurd final entry count", log_record(2, log), final_events_table(0x100000000ull, {initrd_event}),
                 true, logged + " tpmfinal=0000000100000000:bad" + no_pcr9});
    c.push_back({"final-events table header past RAM", log_record(2, log), bytes(12, 0), true,
                 logged + " tpmfinal=bad" + no_pcr9});
    c.push_back({"final-events table without a log", {}, final_events_table(1, {initrd_event}), true,
                 "tpmlog=- tpmfinal=1:-" + no_pcr9});
  }

  // Malformed crypto-agile logs, each at the end of RAM: "bad", nothing past it read.
  {
    auto bad = [&](const std::string &name, const bytes &log) {
      c.push_back({name, log_record(2, log), {}, false, "tpmlog=2:" + hex_size(log.size()) + ":bad" + no_pcr9});
    };
    const bytes header = spec_id_event(three_banks);
    bad("empty crypto-agile log", {});
    bad("header cut short", bytes(header.begin(), header.begin() + 20));
    bad("algorithm list cut short", bytes(header.begin(), header.end() - 6));
    {
      bytes h = header;
      h[0x20 + 5] = 'i';
      bad("signature wrong", joined({h, opts_event}));
    }
    {
      bytes h = header;
      h[0] = 1;
      bad("header event in PCR 1", h);
    }
    auto declaring = [&](uint32_t count) {  // the header with another algorithm count
      bytes h = header;
      set_le32(h, 0x38, count);
      return h;
    };
    bad("algorithm count past the header's data", declaring(4));
    bad("absurd algorithm count", declaring(0x40000001));
    bad("no algorithms", spec_id_event({}));
    bad("SHA-256 of the wrong size", spec_id_event({sha1, {TPM_ALG_SHA256, 20}}));
    {
      bytes e = event2(9, ev_event_tag, three_banks, 1, options_data);
      e.pop_back();
      bad("event data running past the log", joined({header, e}));
    }
    {
      bytes e = event2(9, ev_event_tag, three_banks, 1, {});
      bad("EventSize missing", joined({header, bytes(e.begin(), e.end() - 2)}));
    }
    {
      bytes e = event2(9, ev_event_tag, three_banks, 1, {});
      bad("digest cut short", joined({header, bytes(e.begin(), e.begin() + 12 + 2 + 10)}));
    }
    {
      bytes e = event2(9, ev_event_tag, three_banks, 1, options_data);
      e[8] = e[9] = e[10] = e[11] = 0xFF;
      bad("digest count overflowing", joined({header, e}));
    }
    bad("fewer digests than banks", joined({header, event2(9, ev_event_tag, {sha1, sha256}, 1, options_data)}));
    bad("algorithm not in the list", joined({header, event2(9, ev_event_tag, {sha1, sha384, {0x0012, 32}}, 1, {})}));
    {
      bytes e = event2(9, ev_event_tag, three_banks, 1, options_data);
      uint32_t huge = 0xFFFFFFF0;
      std::memcpy(&e[12 + 3 * 2 + 20 + 48 + 32], &huge, 4);
      bad("EventSize wrapping", joined({header, e}));
    }
    bad("entry cut short", joined({header, bytes(5, 0)}));
  }
  {
    const bytes log = agile_log(sha256_only, {opts_event});
    c.push_back({"unknown log version", log_record(3, log), {}, false, "tpmlog=3:" + hex_size(log.size()) + ":bad" + no_pcr9});
    c.push_back({"log size past RAM", log_record(2, log, 0, static_cast<uint32_t>(log.size() + 1)), {}, false,
                 "tpmlog=2:" + hex_size(log.size() + 1) + ":bad" + no_pcr9});
    c.push_back({"log size absurd", log_record(2, log, 0, 0xFFFFFFF8), {}, false, "tpmlog=2:fffffff8:bad" + no_pcr9});
    c.push_back({"log record header past RAM", bytes(6, 0), {}, false, "tpmlog=bad" + no_pcr9});
  }
  return c;
}

// The GUIDs, as the firmware lays them out.
const bytes log_guid = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                        0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
const bytes final_guid = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                          0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};

constexpr uint32_t ram_end = ram_base + ram_size;
constexpr uint32_t table_count = 7;  // in the fake handover

// Adds a configuration table to the fake handover and mends the header CRC.
void add_table(machine &m, const bytes &guid, uint32_t pointer) {
  const uint32_t count = m.bytes(systab + 0x40, 1)[0];
  m.place(config + count * 20, guid);
  m.le32(config + count * 20 + 16, pointer);
  m.le32(systab + 0x40, count + 1);
  m.le32(systab + 16, 0);
  const bytes header = m.bytes(systab, 0x48);
  m.le32(systab + 16, crc32_reference(std::string(header.begin(), header.end())));
}

void PrintTo(const tpm_case &c, std::ostream *os) { *os << c.name; }

class TpmLogReport : public ::testing::TestWithParam<tpm_case> {};

TEST_P(TpmLogReport, GivesTheExpectedFields) {
  const tpm_case &c = GetParam();
  machine m;
  m.place(tree_addr, compile(handover_dts()));
  m.place(fake_base, fake_handover("phys").blob);
  if (!c.log.empty()) {
    const uint32_t at = c.final_last ? fake_base + 0x100000 : ram_end - static_cast<uint32_t>(c.log.size());
    m.place(at, c.log);
    add_table(m, log_guid, at);
  }
  if (!c.final_table.empty()) {
    const uint32_t at = c.final_last ? ram_end - static_cast<uint32_t>(c.final_table.size()) : fake_base + 0x180000;
    m.place(at, c.final_table);
    add_table(m, final_guid, at);
  }
  machine::report r = m.check();
  ASSERT_TRUE(r.given);
  EXPECT_EQ(r.fields["stcrc"], "ok");
  EXPECT_EQ(r.fields["tables"], hex(table_count + !c.log.empty() + !c.final_table.empty()));
  for (const auto &[k, v] : parse_fields(c.expect)) EXPECT_EQ(r.fields[k], v) << k << " in " << r.line;
}

INSTANTIATE_TEST_SUITE_P(Cases, TpmLogReport, ::testing::ValuesIn(tpm_cases()), case_name);

// Without a readable table array the TPM fields are not looked for.
TEST(TpmLogReport, NoTableArrayNoTpmFields) {
  machine m;
  m.place(tree_addr, compile(handover_dts()));
  m.place(fake_base, fake_handover("phys").blob);
  m.le32(systab + 0x40, 100000);
  machine::report r = m.check();
  ASSERT_TRUE(r.given);
  for (const auto &[k, v] : parse_fields("tpmlog=- tpmfinal=-" + no_pcr9)) EXPECT_EQ(r.fields[k], v) << k;
}

// A full line, both digests given, leaves the kernel's buffer room to spare
// for fields yet to come.
TEST(TpmLogReport, FullLineLeavesRoomInTheBuffer) {
  machine m;
  m.place(tree_addr, compile(handover_dts()));
  m.place(fake_base, fake_handover("virt").blob);
  place_image(m);
  const bytes opts = event2(9, ev_event_tag, sha256_only, 1, options_data);
  const bytes log = agile_log(sha256_only, {opts});
  m.place(ram_end - 0x1000, log_record(2, log));
  add_table(m, log_guid, ram_end - 0x1000);
  m.place(ram_end - 0x800, final_events_table(1, {event2(9, ev_event_tag, sha256_only, 2, initrd_data)}));
  add_table(m, final_guid, ram_end - 0x800);
  machine::report r = m.check();
  ASSERT_TRUE(r.given);
  EXPECT_EQ(r.fields["pcr9initrd"], digest_hex(2)) << r.line;
  EXPECT_LT(r.line.size() + 200, 1022u) << "less than 200 bytes to spare: " << r.line;
}

#ifdef KERNEL_REPORT_EFI_H
// The kernel knows the stub's records by the GUIDs the stub installs them
// under: with efi.h's GUIDs written into the table, every record is found.
TEST(HandoverReport, RecordsFoundByTheStubsGuids) {
  machine m;
  m.place(tree_addr, compile(handover_dts()));
  const fake &f = fake_handover("phys");
  m.place(fake_base, f.blob);
  const EFI_GUID *guids[] = {&EFI_RT_PROPERTIES_TABLE_GUID,   &TALIX_EFI_PROCESSOR_STATE_GUID,
                             &TALIX_EFI_MEMRESERVE_ENTRY_GUID, &TALIX_EFI_INITRD_MEDIA_GUID,
                             &TALIX_EFI_SEED_BYTES_GUID,       &TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID,
                             &TALIX_EFI_EXIT_MEMORY_MAP_GUID};
  std::vector<uint8_t> table(sizeof guids / sizeof *guids * sizeof(EFI_CONFIGURATION_TABLE));
  for (size_t i = 0; i < sizeof guids / sizeof *guids; ++i) {
    std::memcpy(&table[i * 20], guids[i], 16);
    std::memcpy(&table[i * 20 + 16], &f.blob[0x100 + i * 20 + 16], 4);
  }
  EXPECT_EQ(std::vector<uint8_t>(f.blob.begin() + 0x100, f.blob.begin() + 0x100 + table.size()), table)
      << "fake_uefi.py's GUIDs differ from efi.h's";
  m.place(config, table);
  machine::report r = m.check();
  for (const auto &[k, v] : f.fields) EXPECT_EQ(r.fields[k], v) << k << " in " << r.line;
}

TEST(TpmLogReport, GuidsAreEfiHs) {
  EXPECT_EQ(bytes(reinterpret_cast<const uint8_t *>(&TALIX_EFI_MEASUREMENT_LOG_GUID),
                  reinterpret_cast<const uint8_t *>(&TALIX_EFI_MEASUREMENT_LOG_GUID) + 16),
            log_guid);
  EXPECT_EQ(bytes(reinterpret_cast<const uint8_t *>(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID),
                  reinterpret_cast<const uint8_t *>(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID) + 16),
            final_guid);
}
#endif

}  // namespace

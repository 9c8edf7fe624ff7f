// Reads the linked test image and checks every field of its headers: the
// fixed ones against their values and the build-computed ones against the
// link map (the ELF's symbols, which are file offsets since the image is
// linked at 0).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "talix/layout.h"
#include "tests/support/elf32.h"

namespace {

using talix::test::elf32;
using talix::test::read_file;

class image_file : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image_ = new std::vector<uint8_t>(read_file(TALIX_TEST_IMAGE));
    elf_ = new elf32(std::string(TALIX_TEST_IMAGE) + ".elf");
  }
  static void TearDownTestSuite() {
    delete image_;
    delete elf_;
  }
  void SetUp() override {
    ASSERT_GT(image_->size(), 0x1000u) << TALIX_TEST_IMAGE;
    ASSERT_TRUE(elf_->valid());
  }

  static uint32_t word(uint32_t offset) {
    const auto &d = *image_;
    return d.at(offset) | d.at(offset + 1) << 8 | d.at(offset + 2) << 16 | static_cast<uint32_t>(d.at(offset + 3)) << 24;
  }
  static uint16_t half(uint32_t offset) { return static_cast<uint16_t>(word(offset) & 0xFFFF); }
  static uint32_t sym(const char *name) {
    auto value = elf_->symbol(name);
    EXPECT_TRUE(value.has_value()) << name;
    return value.value_or(0xDEADBEEF);
  }

  static std::vector<uint8_t> *image_;
  static elf32 *elf_;
};
std::vector<uint8_t> *image_file::image_;
elf32 *image_file::elf_;

uint32_t align_up(uint32_t value, uint32_t to) { return (value + to - 1) & ~(to - 1); }

TEST_F(image_file, first_instructions_and_boot_header_words) {
  struct {
    uint32_t offset, value;
    const char *what;
  } const fixed[] = {
      {0x00, 0xE2255A4D, "MZ / eor r5"}, {0x04, 0xE2255A4D, "eor r5 again"},
      {0x08, 0xE1A00000, "nop"},          {0x0C, 0xE1A00000, "nop"},
      {0x10, 0xE1A00000, "nop"},          {0x14, 0xE1A00000, "nop"},
      {0x18, 0xE1A00000, "nop"},          {0x1C, 0xE1A00000, "nop"},
      {0x20, 0xEA0003F6, "b 0x1000"},     {0x24, 0x016F2818, "header_magic"},
      {0x28, 0, "load_address"},          {0x30, 0x04030201, "endian_flag"},
      {0x34, 0x45454545, "table_marker"}, {0x3C, 0x40, "pe_header_offset"},
  };
  for (const auto &f : fixed) EXPECT_EQ(word(f.offset), f.value) << f.what;
  EXPECT_EQ((*image_)[0], 'M');
  EXPECT_EQ((*image_)[1], 'Z');
  EXPECT_EQ(sym("boot_entry"), 0x1000u);
  EXPECT_EQ(word(0x2C), image_->size()) << "image_end";
  EXPECT_EQ(word(0x2C), sym("data_end"));
  EXPECT_EQ(word(0x38), sym("image_info_table")) << "table_offset";
}

TEST_F(image_file, pe_coff_headers) {
  EXPECT_EQ(word(0x40), 0x00004550u) << "PE\\0\\0";
  // COFF file header
  EXPECT_EQ(half(0x44), 0x01C2) << "Machine";
  EXPECT_EQ(half(0x46), 2) << "NumberOfSections";
  EXPECT_EQ(word(0x48), 0u);
  EXPECT_EQ(word(0x4C), 0u);
  EXPECT_EQ(word(0x50), 0u);
  EXPECT_EQ(half(0x54), 0x90) << "SizeOfOptionalHeader";
  EXPECT_EQ(half(0x56), 0x0306) << "Characteristics";

  const uint32_t data_start = sym("data_start");
  const uint32_t data_virtual = align_up(sym("stack_top") + TALIX_ARENA_SIZE - data_start, 0x200);
  // optional header
  EXPECT_EQ(half(0x58), 0x010B) << "Magic";
  EXPECT_EQ((*image_)[0x5A], 2) << "MajorLinkerVersion";
  EXPECT_EQ(word(0x5C), data_start - 0x1000) << "SizeOfCode";
  EXPECT_EQ(word(0x60), data_virtual) << "SizeOfInitializedData";
  EXPECT_EQ(word(0x64), 0u) << "SizeOfUninitializedData";
  EXPECT_EQ(word(0x68), sym("stub_entry")) << "AddressOfEntryPoint";
  EXPECT_EQ(word(0x6C), 0x1000u) << "BaseOfCode";
  EXPECT_EQ(word(0x70), data_start) << "BaseOfData";
  EXPECT_EQ(word(0x74), 0u) << "ImageBase";
  EXPECT_EQ(word(0x78), 0x1000u) << "SectionAlignment";
  EXPECT_EQ(word(0x7C), 0x200u) << "FileAlignment";
  EXPECT_EQ(word(0x80), 0u) << "operating-system version";
  EXPECT_EQ(word(0x84), 3u) << "image version 3.0";
  EXPECT_EQ(word(0x88), 0u) << "subsystem version";
  EXPECT_EQ(word(0x8C), 0u) << "Win32VersionValue";
  EXPECT_EQ(word(0x90), data_start + data_virtual) << "SizeOfImage";
  EXPECT_EQ(word(0x94), 0x1000u) << "SizeOfHeaders";
  EXPECT_EQ(word(0x98), 0u) << "CheckSum";
  EXPECT_EQ(half(0x9C), 10) << "Subsystem";
  EXPECT_EQ(half(0x9E), 0) << "DllCharacteristics";
  for (uint32_t at = 0xA0; at < 0xB4; at += 4) EXPECT_EQ(word(at), 0u) << "reserve, commit, LoaderFlags at " << at;
  EXPECT_EQ(word(0xB4), 6u) << "NumberOfRvaAndSizes";
  for (uint32_t at = 0xB8; at < 0xE8; at += 4) EXPECT_EQ(word(at), 0u) << "data directory at " << at;
}

TEST_F(image_file, section_table) {
  const uint32_t data_start = sym("data_start");
  const uint32_t data_virtual = align_up(sym("stack_top") + TALIX_ARENA_SIZE - data_start, 0x200);
  struct {
    const char name[8];
    uint32_t virtual_size, address, raw_size, characteristics;
  } const expected[] = {
      {".text", data_start - 0x1000, 0x1000, data_start - 0x1000, 0x60000020},
      {".data", data_virtual, data_start, sym("data_end") - data_start, 0xC0000040},
  };
  uint32_t at = 0xE8;
  for (const auto &s : expected) {
    EXPECT_EQ(0, memcmp(&(*image_)[at], s.name, 8)) << s.name;
    EXPECT_EQ(word(at + 8), s.virtual_size) << s.name;
    EXPECT_EQ(word(at + 12), s.address) << s.name;
    EXPECT_EQ(word(at + 16), s.raw_size) << s.name;
    EXPECT_EQ(word(at + 20), s.address) << s.name << " PointerToRawData";
    for (uint32_t z = at + 24; z < at + 36; z += 4) EXPECT_EQ(word(z), 0u) << s.name << " relocations/lines";
    EXPECT_EQ(word(at + 36), s.characteristics) << s.name;
    at += 40;
  }
  EXPECT_EQ(word(0x138), 0xE320F000u);
  EXPECT_EQ(word(0x13C), 0xE320F000u);
  for (uint32_t z = 0x140; z < 0x1000; ++z) ASSERT_EQ((*image_)[z], 0) << "header filler at " << z;
}

TEST_F(image_file, image_info_table_and_payload) {
  const uint32_t table = sym("image_info_table");
  const uint32_t size_word = sym("kernel_size_word");
  const uint32_t expected[] = {6, 0x5A534C4B, size_word, 0, TALIX_KERNEL_TEXT_OFFSET, TALIX_ARENA_SIZE, 0};
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(word(table + 4 * i), expected[i]) << "word " << i;
  EXPECT_EQ(0, memcmp(&(*image_)[table + 4], "KLSZ", 4));
  EXPECT_LT(sym("text_start"), table) << "read-only data follows the code";

  const uint32_t payload = sym("payload_start");
  const uint8_t magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01 /* CRC32 check */};
  EXPECT_EQ(0, memcmp(&(*image_)[payload], magic, sizeof magic));
  EXPECT_EQ(sym("payload_end"), size_word + 4);
  const auto kernel = read_file(TALIX_TEST_KERNEL);
  EXPECT_EQ(word(size_word), kernel.size()) << "kernel_size_word";
  const uint8_t footer_magic[] = {'Y', 'Z'};
  EXPECT_EQ(0, memcmp(&(*image_)[size_word - 2], footer_magic, 2)) << "stream footer right before the size word";

  const uint32_t data_start = sym("data_start");
  EXPECT_EQ(data_start % 0x1000, 0u);
  EXPECT_LT(sym("payload_end"), data_start);
  EXPECT_GE(sym("payload_end") + 0x1000, data_start) << "at most one page of padding";
  for (uint32_t z = sym("payload_end"); z < data_start; ++z) ASSERT_EQ((*image_)[z], 0) << "padding at " << z;
}

TEST_F(image_file, run_time_layout) {
  const uint32_t data_start = sym("data_start");
  EXPECT_EQ(sym("got_start"), data_start) << "the GOT opens the data section";
  EXPECT_LE(sym("got_end"), sym("data_end"));
  EXPECT_EQ((sym("data_end") - data_start) % 0x200, 0u);
  EXPECT_EQ(sym("bss_start"), sym("data_end"));
  EXPECT_EQ(sym("stack_top"), sym("bss_end") + TALIX_STACK_SIZE);
  // The compiled code runs on this stack: the procedure-call standard wants
  // it 8-byte aligned at every public call (doubleword accesses rely on it).
  EXPECT_EQ(sym("stack_top") % 8, 0u) << "stack_top";
  // UEFI firmware allocates SizeOfImage: it must hold the zeroed data, the
  // stack and the arena, which the decompressor uses on the UEFI route too.
  EXPECT_GE(word(0x90), sym("stack_top") + TALIX_ARENA_SIZE) << "SizeOfImage covers the arena";
  EXPECT_EQ(sym("arena_end"), sym("stack_top") + TALIX_ARENA_SIZE);
  EXPECT_LT(sym("placement_check"), sym("runtime_fixup"));
  EXPECT_LT(sym("boot_entry"), sym("placement_check"));
}

// Before it changes the processor state, the UEFI handover cleans from
// decompress_and_boot (whose last instructions run after the caches go off)
// to handover_clean_end: every routine that runs with the caches off must lie
// in [handover_clean_start, handover_clean_end), after decompress_and_boot.
TEST_F(image_file, handover_clean_stretch) {
  const uint32_t start = sym("handover_clean_start");
  const uint32_t end = sym("handover_clean_end");
  EXPECT_EQ(sym("cpu_cache_dispatch"), start);
  for (const char *inside : {"cpu_cache_table", "v7_disable_caches", "v7_clean_caches", "hyp_handover_vectors",
                             "hyp_mmu_off_and_jump", "jump_to_kernel", "uefi_stub_handover"}) {
    EXPECT_GE(sym(inside), start) << inside;
    EXPECT_LT(sym(inside), end) << inside;
  }
  for (const char *before : {"enable_caches", "v7_enable_caches", "runtime_fixup", "decompress_and_boot"})
    EXPECT_LT(sym(before), start) << before;
  EXPECT_EQ(sym("hyp_handover_vectors") % 32, 0u) << "HVBAR ignores the low five bits";
}

// HVBAR ignores the low five bits, and a classic loader may put the image at
// any word boundary: each HYP vector table is a set of eight copies, and the
// entry code picks the one that lies on a 32-byte boundary where the image
// runs (LOAD_HYP_VECTORS in talix/regs.S.h: set + 9 * distance from the set
// to the next 32-byte boundary). For every load address modulo 32, that copy
// must lie on a boundary, inside the set, with the right branch in each slot.
TEST_F(image_file, hyp_vector_copy_for_every_word_offset) {
  constexpr uint32_t hang = 0xEAFFFFFE;  // b .
  auto branch_target = [](uint32_t at, uint32_t insn) -> uint32_t {
    if ((insn & 0xFF000000) != 0xEA000000) return 0xFFFFFFFF;  // not an unconditional B
    int32_t offset = static_cast<int32_t>(insn << 8) >> 6;   // imm24, sign-extended, times 4
    return at + 8 + static_cast<uint32_t>(offset);
  };
  struct {
    const char *set;
    const char *hvc_in_hyp;  // slot 0x08, nullptr: hangs
    const char *hyp_trap;    // slot 0x14
  } const sets[] = {{"hyp_stub_exception_table", nullptr, "hyp_call_handler"},
                    {"hyp_handover_vectors", "hyp_mmu_off_and_jump", "jump_to_kernel"}};
  for (const auto &t : sets) {
    const uint32_t set = sym(t.set);
    ASSERT_EQ(set % 32, 0u) << t.set;
    for (uint32_t load = 0x48000000; load < 0x48000020; load += 4) {
      const uint32_t run = load + set;
      const uint32_t chosen = run + 9 * ((0u - run) & 31);
      SCOPED_TRACE(std::string(t.set) + " loaded at +" + std::to_string(load % 32));
      EXPECT_EQ(chosen % 32, 0u);
      const uint32_t copy = chosen - load;  // its link address
      ASSERT_LE(copy + 32, set + 8 * 36);
      for (uint32_t slot = 0; slot < 32; slot += 4) {
        const uint32_t insn = word(copy + slot);
        const char *target = slot == 0x08 ? t.hvc_in_hyp : slot == 0x14 ? t.hyp_trap : nullptr;
        if (target)
          EXPECT_EQ(branch_target(copy + slot, insn), sym(target)) << "slot " << slot;
        else
          EXPECT_EQ(insn, hang) << "slot " << slot;
      }
    }
  }
}

}  // namespace

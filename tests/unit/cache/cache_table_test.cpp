// Checks the processor-type table and the placement of the cache routines in
// linked ARM code: every record's identifier and mask, every slot a branch to
// the routine named for it (or a plain return), which record each processor
// takes, and the section order that the UEFI handover's clean relies on.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/elf32.h"

namespace {

using talix::test::elf32;

constexpr uint32_t kReturn = 0xE1A0F00E;  // mov pc, lr
constexpr int kRecordWords = 5;

struct Row {
  uint32_t id, mask;
  const char* enable;   // nullptr: the slot is a plain return
  const char* disable;
  const char* clean;
};

constexpr const char* none = nullptr;
constexpr const char* v4e = "v4_enable_caches";
constexpr const char* v4d = "v4_disable_caches";

const std::array<Row, 19> kTable = {{
    {0x41000000, 0xFF00F000, none, none, none},
    {0x41007000, 0xFFF8FE00, none, none, none},
    {0x41807200, 0xFFFFFF00, v4e, v4d, none},
    {0x41007400, 0xFF00FF00, "mpu_v3_enable_caches", "mpu_v3_disable_caches", "v3_clean_caches"},
    {0x41009400, 0xFF00FF00, "mpu_v4_enable_caches", "mpu_v4_disable_caches", "mpu_v4_clean_caches"},
    {0x41069260, 0xFF0FFFF0, v4e, v4d, "v5tej_clean_caches"},
    {0x00007000, 0x0000F000, none, none, none},
    {0x4401A100, 0xFFFFFFE0, v4e, v4d, "v4_clean_caches"},
    {0x6901B110, 0xFFFFFFF0, v4e, v4d, "v4_clean_caches"},
    {0x56056900, 0xFFFFFF00, v4e, v4d, "v4_clean_caches"},
    {0x56158000, 0xFFFFF000, v4e, v4d, "v5tej_clean_caches"},
    {0x56050000, 0xFF0F0000, v4e, v4d, "v5tej_clean_caches"},
    {0x66015261, 0xFF01FFF1, "fa526_enable_caches", v4d, "fa526_clean_caches"},
    {0x00020000, 0x000F0000, v4e, v4d, "v4_clean_caches"},
    {0x00050000, 0x000F0000, v4e, v4d, "v4_clean_caches"},
    {0x00060000, 0x000F0000, v4e, v4d, "v5tej_clean_caches"},
    {0x0007B000, 0x000FF000, "v6_enable_caches", v4d, "v6_clean_caches"},
    {0x000F0000, 0x000F0000, "v7_enable_caches", "v7_disable_caches", "v7_clean_caches"},
    {0x00000000, 0x00000000, none, none, none},
}};

const char* const kEnableRoutines[] = {"mpu_v4_enable_caches", "mpu_v3_enable_caches", "v4_enable_caches",
                                       "v6_enable_caches",     "v7_enable_caches",     "fa526_enable_caches"};
const char* const kDisableRoutines[] = {"mpu_v4_disable_caches", "mpu_v3_disable_caches", "v4_disable_caches",
                                        "v7_disable_caches"};
const char* const kCleanRoutines[] = {"mpu_v4_clean_caches", "fa526_clean_caches", "v6_clean_caches",
                                      "v7_clean_caches",     "v5tej_clean_caches", "v4_clean_caches",
                                      "v3_clean_caches"};

// Target of an unconditional A32 branch (B, not BL) at addr, if it is one.
std::optional<uint32_t> branch_target(uint32_t insn, uint32_t addr) {
  if ((insn & 0xFF000000) != 0xEA000000) return std::nullopt;
  int32_t offset = int32_t(insn << 8) >> 6;  // sign-extended imm24 * 4
  return addr + 8 + uint32_t(offset);
}

class CacheImage : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    elf_ = std::make_unique<elf32>(GetParam());
    if (!elf_->valid()) GTEST_SKIP() << GetParam() << " not built";
  }
  uint32_t addr(const char* name) const {
    auto s = elf_->symbol(name);
    EXPECT_TRUE(s.has_value()) << name;
    return s.value_or(0);
  }
  uint32_t word(uint32_t a) const {
    auto w = elf_->word_at(a);
    EXPECT_TRUE(w.has_value()) << std::hex << a;
    return w.value_or(0);
  }
  // Row index (0-based) that the dispatcher's walk takes for this MIDR,
  // following the identifier and mask words as linked.
  int matching_row(uint32_t midr) const {
    uint32_t table = addr("cpu_cache_table");
    for (int i = 0; i < int(kTable.size()); ++i) {
      uint32_t rec = table + uint32_t(i) * kRecordWords * 4;
      if (((word(rec) ^ midr) & word(rec + 4)) == 0) return i;
    }
    return -1;
  }
  std::unique_ptr<elf32> elf_;
};

TEST_P(CacheImage, EveryRecordHasItsIdentifierMaskAndSlots) {
  uint32_t table = addr("cpu_cache_table");
  for (size_t i = 0; i < kTable.size(); ++i) {
    const Row& row = kTable[i];
    uint32_t rec = table + uint32_t(i) * kRecordWords * 4;
    SCOPED_TRACE("row " + std::to_string(i + 1));
    EXPECT_EQ(word(rec), row.id);
    EXPECT_EQ(word(rec + 4), row.mask);
    const char* slots[3] = {row.enable, row.disable, row.clean};
    for (int s = 0; s < 3; ++s) {
      uint32_t slot = rec + 8 + uint32_t(s) * 4;
      uint32_t insn = word(slot);
      if (slots[s] == nullptr) {
        EXPECT_EQ(insn, kReturn) << "slot " << s;
      } else {
        auto target = branch_target(insn, slot);
        ASSERT_TRUE(target.has_value()) << "slot " << s << " insn " << std::hex << insn;
        EXPECT_EQ(*target, addr(slots[s])) << "slot " << s << " should reach " << slots[s];
      }
    }
  }
}

struct Dispatch {
  const char* what;
  uint32_t midr;
  int row;  // 1-based, as in the table
};

const Dispatch kDispatch[] = {
    {"unknown implementer, arch 3, bits[15:12] 0", 0x51030000, 19},
    {"ARM720T-like: row 3 before rows 2 and 7", 0x41807200, 3},
    {"ARM CPUID-scheme with bits[15:12] 0: row 1 first", 0x410F0000, 1},
    {"ARM CPUID-scheme with bits[15:12] 0xC", 0x410FC000, 18},
    {"arch 7 with bits[15:12] 0xB: ARMv6", 0x4107B000, 17},
    {"arch 0xF with bits[15:12] 0xB", 0x410FB000, 18},
    {"ARM710-like part 0x710", 0x41007100, 2},
    {"other implementer, bits[15:12] 7", 0x12347000, 7},
    {"ARM740T", 0x41807400, 4},
    {"ARM940T", 0x41029400, 5},
    {"Marvell variant 0 arch 5 0x69xx", 0x56056912, 10},
    {"Marvell variant 1 arch 5 0x8xxx", 0x56158123, 11},
    {"other Marvell arch 5", 0x56250001, 12},
    {"FA526", 0x66015261, 13},
    {"SA-110", 0x4401A102, 8},
    // Processors of the QEMU boards the boot tests use.
    {"cortex-a15", 0x414FC0F0, 18},
    {"cortex-a7", 0x410FC075, 18},
    {"cortex-a9", 0x410FC090, 18},
    {"cortex-a8", 0x410FC080, 18},
    {"arm926", 0x41069265, 6},
    {"sa1110", 0x6901B119, 9},
    {"arm1136", 0x4117B363, 17},
    {"arm1176", 0x410FB767, 18},
    {"arm11mpcore", 0x410FB022, 18},
    {"arm1026", 0x4106A262, 16},
    {"ti925t", 0x54029252, 14},
    {"sa1100", 0x4401A11B, 8},
    {"pxa255", 0x69052D00, 15},
    {"pxa270", 0x69054117, 15},
};

TEST_P(CacheImage, DispatchTakesTheFirstMatchingRecord) {
  for (const Dispatch& d : kDispatch)
    EXPECT_EQ(matching_row(d.midr) + 1, d.row) << d.what << " (MIDR 0x" << std::hex << d.midr << ")";
}

// The UEFI handover cleans one stretch starting at cpu_cache_dispatch: the
// dispatcher, the table, then every disable and clean routine must lie in it,
// in that order, and every enable-side routine before it.
TEST_P(CacheImage, RoutinesLieOnTheirSideOfTheHandoverStretch) {
  uint32_t dispatch = addr("cpu_cache_dispatch");
  uint32_t table = addr("cpu_cache_table");
  EXPECT_LT(dispatch, table);
  uint32_t table_end = table + uint32_t(kTable.size()) * kRecordWords * 4;
  uint32_t last_disable = 0;
  for (const char* name : kDisableRoutines) {
    EXPECT_GE(addr(name), table_end) << name;
    last_disable = std::max(last_disable, addr(name));
  }
  for (const char* name : kCleanRoutines) EXPECT_GT(addr(name), last_disable) << name;
  for (const char* name : kEnableRoutines) EXPECT_LT(addr(name), dispatch) << name;
  for (const char* name : {"enable_caches", "disable_caches", "clean_caches_range", "build_section_table",
                           "mmu_enable_common"})
    EXPECT_LT(addr(name), dispatch) << name;
}

// The MMU switch, its read-back and the return must share one 32-byte line.
TEST_P(CacheImage, MmuSwitchGroupSitsInOneCacheLine) {
  uint32_t fn = addr("mmu_enable_common");
  constexpr uint32_t kWriteSctlrR0 = 0xEE010F10;  // mcr p15, 0, r0, c1, c0, 0
  constexpr uint32_t kReadSctlrR0 = 0xEE110F10;   // mrc p15, 0, r0, c1, c0, 0
  std::optional<uint32_t> group;
  for (uint32_t a = fn; a < fn + 64 && !group; a += 4)  // the routine is a few words long
    if (word(a) == kWriteSctlrR0) group = a;
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(*group % 32, 0u);
  EXPECT_EQ(word(*group + 4), kReadSctlrR0);
  EXPECT_EQ(word(*group + 8) & 0xFFFFF000u, 0xE04EF000u) << "return (sub pc, lr, ...) follows the read-back";
}

std::vector<std::string> images() {
  return {TALIX_CACHE_PROBE_ELF, TALIX_TEST_IMAGE_ELF};
}

INSTANTIATE_TEST_SUITE_P(Linked, CacheImage, ::testing::ValuesIn(images()),
                         [](const auto& info) { return info.index == 0 ? std::string("cache_probe")
                                                                        : std::string("test_image"); });

}  // namespace

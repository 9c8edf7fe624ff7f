// The memory start read from device trees: a table of trees compiled by dtc,
// each with a guess and the start it must give; and the same function fed
// damaged trees, under AddressSanitizer, never reads outside them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boot/decompress/memory_start.h"

namespace {

// Byte units for writing guesses and expected starts. Every value in the case table stays within
// 32 bits, so each one fits the uint32_t arguments.
constexpr uint32_t MiB = 1 << 20;
constexpr uint32_t GiB = 1u << 30;

// Writes the source to a unique temporary file, runs dtc on it and collects dtc's standard output
// as the binary tree. A nonzero dtc exit is reported as a test failure that shows the source. The
// blob returned is then whatever dtc wrote, possibly nothing, and the callers' ASSERT_FALSE on an
// empty blob catches that.
std::vector<uint8_t> compile(const std::string &source) {
  char name[] = "/tmp/talix-dts-XXXXXX";
  const int fd = mkstemp(name);
  FILE *f = fdopen(fd, "w");
  fputs(source.c_str(), f);
  fclose(f);
  FILE *p = popen(("dtc -q -I dts -O dtb " + std::string(name)).c_str(), "r");
  std::vector<uint8_t> blob;
  uint8_t buf[4096];
  // fread returns 0 at end of output, which ends the loop. Each chunk of up to 4096 bytes is
  // appended in order.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) blob.insert(blob.end(), buf, buf + n);
  EXPECT_EQ(pclose(p), 0) << source;
  // The temporary file is removed only after pclose has waited for dtc, so dtc never finds its
  // input missing.
  remove(name);
  return blob;
}

// A tree with the given root cell counts (empty: none) and body.
std::string tree(const std::string &cells, const std::string &body) {
  // Root properties from cells come before the body's child nodes, the order dts source requires.
  // An empty cells string leaves both counts to the reader's default.
  return "/dts-v1/;\n/ {\n" + cells + body + "};\n";
}
const std::string one_one = "#address-cells = <1>; #size-cells = <1>;\n";
const std::string two_two = "#address-cells = <2>; #size-cells = <2>;\n";
// With two_one each reg entry is three cells, a two-cell address then a one-cell size. So "1 0x0
// 0x10000000" is an entry at 4 GiB.
const std::string two_one = "#address-cells = <2>; #size-cells = <1>;\n";

// Under one_one, a reg of "0x10000000 0x1000000" is one entry with base 256 MiB and size 16 MiB.
std::string memory(const std::string &name, const std::string &reg) {
  return name + " { device_type = \"memory\"; reg = <" + reg + ">; };\n";
}

struct tree_case {
  const char *what;
  std::string source;
  uint32_t guess;
  uint32_t expected;
};

// Cases worked through. "guess below memory" has its base at 0x10100000 (257 MiB), which does not
// hold the 256 MiB guess, so the base is rounded up to the next 2 MiB multiple, 258 MiB. For "top
// 2 MiB", rounding 0xFFF00000 up would pass 4 GiB, so the guess comes back. For "guess at an
// entry's end", 128 MiB + 128 MiB = 256 MiB is excluded, so the base wins.
const tree_case cases[] = {
    {"no cell counts: both 1", tree("", memory("memory@0", "0x10000000 0x1000000")), 0, 256 * MiB},
    {"address cells 3", tree("#address-cells = <3>; #size-cells = <1>;\n", memory("m", "0 0x10000000 0x1000000")),
     64 * MiB, 64 * MiB},
    {"address cells 0", tree("#address-cells = <0>; #size-cells = <1>;\n", memory("m", "0x1000000")), 64 * MiB,
     64 * MiB},
    {"guess inside memory", tree(one_one, memory("memory@80000000", "0x80000000 0x40000000")), 2 * GiB, 2 * GiB},
    {"guess below memory: base rounded up to 2 MiB", tree(one_one, memory("memory", "0x10100000 0x1000000")),
     256 * MiB, 258 * MiB},
    {"guess in neither of two nodes: lowest base",
     tree(one_one, memory("a", "0x30000000 0x10000000") + memory("b", "0x08000000 0x01000000")), 640 * MiB,
     128 * MiB},
    {"guess in the second node", tree(one_one, memory("b", "0x08000000 0x01000000") + memory("a", "0x30000000 0x10000000")),
     768 * MiB, 768 * MiB},
    {"usable range wins over a guess in memory",
     tree(one_one, "chosen { talix,usable-memory-range = <0x81000000 0x10000000>; };\n" +
                       memory("m", "0x80000000 0x40000000")),
     2 * GiB, 2 * GiB + 16 * MiB},
    {"usable range overlapping no memory",
     tree(one_one, "chosen { talix,usable-memory-range = <0x10000000 0x1000000>; };\n" +
                       memory("m", "0x80000000 0x40000000")),
     512 * MiB, 512 * MiB},
    {"usable range of size 0",
     tree(one_one, "chosen { talix,usable-memory-range = <0x80000000 0>; };\n" + memory("m", "0x10000000 0x1000")),
     1 * GiB, 1 * GiB},
    {"usable range above 4 GiB",
     tree(two_one, "chosen { talix,usable-memory-range = <1 0x0 0x1000000>; };\n" + memory("m", "0 0x10000000 0x1000")),
     1 * GiB, 1 * GiB},
    {"memory entry above 4 GiB skipped, others used",
     tree(two_one, memory("m", "1 0x0 0x10000000  0 0x20000000 0x1000000")), 1 * GiB, 512 * MiB},
    {"two size cells: 4 GiB from 2 GiB holds the guess", tree(two_two, memory("m", "0 0x80000000 1 0")),
     0xF8000000, 0xF8000000},
    {"short talix,usable-memory hides a good reg",
     tree(one_one, "m { device_type = \"memory\"; talix,usable-memory = <0x1000>; reg = <0x10000000 0x1000>; };\n"),
     1 * GiB, 1 * GiB},
    {"talix,usable-memory preferred to reg",
     tree(one_one, "m { device_type = \"memory\"; talix,usable-memory = <0x20000000 0x1000>; reg = <0x10000000 0x1000>; };\n"),
     1 * GiB, 512 * MiB},
    {"device_type Memory is not memory", tree(one_one, "m { device_type = \"Memory\"; reg = <0x10000000 0x1000>; };\n"),
     1 * GiB, 1 * GiB},
    {"device_type ram is not memory", tree(one_one, "m { device_type = \"ram\"; reg = <0x10000000 0x1000>; };\n"),
     1 * GiB, 1 * GiB},
    {"device_type unterminated is not memory",
     tree(one_one, "m { device_type = [6d 65 6d 6f 72 79]; reg = <0x10000000 0x1000>; };\n"), 1 * GiB, 1 * GiB},
    {"memory node at depth", tree(one_one, "soc { bus { " + memory("m", "0x10000000 0x1000") + "}; };\n"), 1 * GiB,
     256 * MiB},
    {"root as memory node", tree(one_one + "device_type = \"memory\"; reg = <0x10000000 0x1000>;\n", ""), 1 * GiB,
     256 * MiB},
    {"memory at 0", tree(one_one, memory("m", "0 0x1000000")), 1 * GiB, 0},
    {"guess at an entry's end is outside it", tree(one_one, memory("m", "0x08000000 0x08000000")), 256 * MiB,
     128 * MiB},
    {"base 0xFFFFFFFF counts as none", tree(one_one, memory("m", "0xFFFFFFFF 0x1")), 1 * GiB, 1 * GiB},
    {"top 2 MiB cannot be rounded up: the guess", tree(one_one, memory("m", "0xFFF00000 0x10000")), 1 * GiB,
     1 * GiB},
    {"several entries, size 0 skipped", tree(one_one, memory("m", "0x40000000 0  0x20000000 0x1000  0x30000000 0x1000")),
     1 * GiB, 512 * MiB},
    {"usable range: only its first entry",
     tree(one_one, "chosen { talix,usable-memory-range = <0x20000000 0x1000000 0x10000000 0x1000000>; };\n" +
                       memory("m", "0x0 0x40000000")),
     0, 512 * MiB},
    {"trailing partial entry ignored",
     tree(one_one, "m { device_type = \"memory\"; reg = <0x20000000 0x1000 0x10000000>; };\n"), 1 * GiB, 512 * MiB},
    {"reg length not a multiple of 4",
     tree(one_one, "m { device_type = \"memory\"; reg = [20 00 00 00 00 00 10 00 10 00]; };\n"), 1 * GiB, 512 * MiB},
    {"no memory node at all", tree(one_one, "chosen { };\n"), 1 * GiB, 1 * GiB},
};

// Each tree is copied into 64-bit words so that it starts 8-byte aligned. The size is rounded up
// to whole words, for example 301 bytes become 38 words or 304 bytes, and the padding is zeroed by
// the vector.
TEST(memory_start, trees_table) {
  for (const tree_case &c : cases) {
    std::vector<uint8_t> blob = compile(c.source);
    ASSERT_FALSE(blob.empty()) << c.what;
    std::vector<uint64_t> aligned((blob.size() + 7) / 8);
    memcpy(aligned.data(), blob.data(), blob.size());
    EXPECT_EQ(talix::memory_start_from_tree(c.guess, aligned.data()), c.expected) << c.what;
  }
}

// Both a null pointer and memory that is not a device tree give back the guess unchanged.
TEST(memory_start, not_a_tree_gives_the_guess) {
  EXPECT_EQ(talix::memory_start_from_tree(0x60000000, nullptr), 0x60000000u);
  // A tagged list instead of a tree: its core record, then a memory record.
  const uint32_t tags[] = {5, 0x54410001, 0, 0x1000, 0, 4, 0x54410002, 0x10000000, 0x20000000, 0, 0};
  EXPECT_EQ(talix::memory_start_from_tree(0x60000000, tags), 0x60000000u);
}

// Two extra words of storage leave room for the 4-byte offset. For example, a 300-byte blob gets
// 39 words (312 bytes), and 4 + 300 bytes fits inside that.
TEST(memory_start, misaligned_tree_gives_the_guess) {
  const auto blob = compile(tree(one_one, memory("m", "0x10000000 0x1000")));
  std::vector<uint64_t> storage(blob.size() / 8 + 2);
  auto *misaligned = reinterpret_cast<uint8_t *>(storage.data()) + 4;
  memcpy(misaligned, blob.data(), blob.size());
  EXPECT_EQ(talix::memory_start_from_tree(1 * GiB, misaligned), 1 * GiB);
}

// With two cells, the two 32-bit words join into one 64-bit value with the first word high. With
// one cell, only the first word is read. A cell-count property shorter than one cell, or one that
// is absent, counts as 1, and a longer one uses its first cell.
TEST(memory_start, cells_and_counts) {
  const uint8_t two[] = {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00};
  EXPECT_EQ(talix::read_cells_value(two, 2), 0x180000000ull);
  EXPECT_EQ(talix::read_cells_value(two, 1), 1u);
  const auto blob = compile(tree("#address-cells = [00 00 02]; #size-cells = <2 7>;\n", ""));
  std::vector<uint64_t> aligned((blob.size() + 7) / 8);
  memcpy(aligned.data(), blob.data(), blob.size());
  EXPECT_EQ(talix::get_root_cell_count(aligned.data(), "#address-cells"), 1u) << "shorter than one cell";
  EXPECT_EQ(talix::get_root_cell_count(aligned.data(), "#size-cells"), 2u) << "first cell";
  EXPECT_EQ(talix::get_root_cell_count(aligned.data(), "#interrupt-cells"), 1u) << "absent";
}

// Every byte of a tree flipped in turn (the size field too, but only to
// smaller sizes, since the tree's own size is all the function can know of
// its bounds): the result is some address, and nothing outside the tree is
// read (AddressSanitizer watches the exact-size copy).
TEST(memory_start, damaged_trees_stay_inside) {
  // The tree has two-cell addresses and sizes, a usable range and two memory nodes, so flipped
  // bytes land in every kind of field the function parses.
  const auto blob = compile(tree(two_two, "chosen { talix,usable-memory-range = <0 0x20000000 0 0x1000000>; };\n" +
                                              memory("a", "0 0x10000000 0 0x100000") +
                                              memory("b", "0 0x30000000 0 0x100000")));
  // A fixed seed makes every run flip the same bytes.
  std::mt19937 rng(3);
  for (size_t at = 0; at < blob.size(); ++at) {
    // The three flips are the low bit, the high bit and one random value. OR-ing the random value
    // with 1 keeps it nonzero, so the byte always changes.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, static_cast<uint8_t>(rng() | 1)}) {
      std::vector<uint8_t> damaged = blob;
      damaged[at] ^= flip;
      // The header's total size is read big-endian from bytes 4 to 7 after the flip, so damage to
      // the size field itself is seen here.
      const uint32_t size = static_cast<uint32_t>(damaged[4]) << 24 | damaged[5] << 16 | damaged[6] << 8 | damaged[7];
      // A flipped size larger than the real tree is skipped, because the function takes that size
      // as the tree's bound.
      if (size > blob.size()) continue;
      // An exact-size, 8-byte aligned heap copy.
      auto *copy = static_cast<uint8_t *>(aligned_alloc(8, (blob.size() + 7) & ~size_t{7}));
      // The allocation is rounded up to a multiple of the 8-byte alignment, and the padding is
      // zeroed before the damaged bytes are copied in.
      auto *end = copy + ((blob.size() + 7) & ~size_t{7});
      memset(copy, 0, end - copy);
      memcpy(copy, damaged.data(), damaged.size());
      (void)talix::memory_start_from_tree(1 * GiB, copy);
      free(copy);
    }
  }
}

}  // namespace

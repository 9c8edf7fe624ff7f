// Malformed trees: every corruption gives an error code or the answer the
// system libfdt gives, and no access outside the blob (built with ASan and
// UBSan; each tree sits in a heap block of exactly its size).
//
// Rule per corrupted tree: fdt_check_header agrees with libfdt. While the
// header is valid, every read and edit gives the same result as libfdt (the
// same bytes, for edits); with an invalid header every operation fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fdt/fdt.h"
#include "ref_libfdt.h"
#include "tree_files.h"

namespace {

using fdt_test::Blob;

enum class Where { header, struct_word, strings_byte, struct_size_cut, misalign };

struct Corruption {
  const char *label;
  Where where;
  int64_t pos;  // header byte offset / struct offset (negative: from the end)
  uint32_t value;
  const char *source = "basic";
  // libfdt 1.6.1's fdt_open_into makes a negative-size memmove on this tree
  // (it takes a reservation count that is an error code as a count), so the
  // reference is not asked; this library must refuse it or give a sound tree.
  bool libfdt_open_crashes = false;
  // A version 16 tree that libfdt's fdt_open_into turns into a version 17
  // tree that libfdt's own fdt_check_full rejects with this error (a
  // property name outside the strings block, which only version 17 readers
  // bound). This library refuses such a tree with that error.
  int open_error = 0;
};

// basic.dts, version 17: the structure block starts with the root node
// (tag, empty name), then its first property: tag at 8, length at 12, name
// offset at 16, value "talix,basic" at 20. It ends with the root's
// FDT_END_NODE and the FDT_END tag.
const Corruption corruptions[] = {
    {"bad_magic", Where::header, 0, 0xd00dfeee},
    {"version_1", Where::header, 20, 1},
    {"last_comp_18", Where::header, 24, 18},
    {"version_below_last_comp", Where::header, 20, 15},
    {"version_18", Where::header, 20, 18},
    {"totalsize_below_header", Where::header, 4, 20},
    {"totalsize_negative", Where::header, 4, 0x80000000},
    {"totalsize_cuts_strings", Where::header, 4, 0x500},
    {"struct_beyond_end", Where::header, 8, 0x1000},
    {"struct_inside_header", Where::header, 8, 0},
    {"struct_size_huge", Where::header, 36, 0xfffffff0},
    {"struct_size_past_end", Where::header, 36, 0x4e8},
    {"strings_beyond_end", Where::header, 12, 0x600},
    {"strings_size_huge", Where::header, 32, 0xffffffff},
    {"strings_over_struct", Where::header, 12, 0x48},
    {"rsvmap_inside_header", Where::header, 16, 8},
    {"rsvmap_beyond_end", Where::header, 16, 0x600},
    {"rsvmap_without_terminator", Where::header, 16, 0x520, "basic", true},
    {"rsvmap_over_struct", Where::header, 16, 0x48, "basic", true},
    {"misaligned", Where::misalign, 4, 0},
    {"root_tag_is_prop", Where::struct_word, 0, 3},
    {"root_tag_unknown", Where::struct_word, 0, 0x77},
    {"root_tag_end", Where::struct_word, 0, 9},
    {"root_tag_end_node", Where::struct_word, 0, 2},
    {"property_tag_unknown", Where::struct_word, 8, 0x12345678},
    {"property_len_huge", Where::struct_word, 12, 0xfffffff0},
    {"property_len_int_max", Where::struct_word, 12, 0x7ffffff0},
    {"property_len_past_block", Where::struct_word, 12, 0x400},
    {"property_nameoff_huge", Where::struct_word, 16, 0xfffffff0},
    {"property_nameoff_end_of_strings", Where::struct_word, 16, 0xe9},
    {"property_nameoff_negative", Where::struct_word, 16, 0x80000000},
    {"end_tag_missing", Where::struct_word, -4, 4},
    {"root_end_node_missing", Where::struct_word, -8, 4},
    {"extra_end_node", Where::struct_word, -8, 9},
    {"end_node_for_a_property", Where::struct_word, 8, 2},
    {"begin_node_for_a_property", Where::struct_word, 8, 1},
    {"nop_for_the_root", Where::struct_word, 0, 4},
    {"struct_cut_by_4", Where::struct_size_cut, 4, 0},
    {"struct_cut_by_8", Where::struct_size_cut, 8, 0},
    {"struct_cut_in_a_value", Where::struct_size_cut, 0x3f8 - 22, 0},
    {"struct_cut_to_nothing", Where::struct_size_cut, 0x3f8, 0},
    {"strings_unterminated", Where::strings_byte, -1, 'x'},
    {"v16_struct_without_end", Where::struct_word, -4, 4, "basic@-V 16"},
    {"v16_end_node_missing", Where::struct_word, -8, 4, "basic@-V 16"},
    {"v16_property_len_huge", Where::struct_word, 12, 0x7ffffff0, "basic@-V 16"},
    {"v3_property_len_huge", Where::struct_word, 12, 0x7ffffff0, "basic@-V 3"},
    {"v3_unterminated_name_to_end", Where::struct_word, -4, 0x41414141, "basic@-V 3"},
    // The last name of basic's strings block is "status" at 0xe2, used by the
    // last property of the tree; the block is 0xe9 bytes.
    {"v16_strings_size_cuts_last_name", Where::header, 32, 0xe8, "basic@-V 16", false, -talix::FDT_ERR_TRUNCATED},
    {"v16_strings_size_ends_before_last_name", Where::header, 32, 0xe2, "basic@-V 16", false,
     -talix::FDT_ERR_BADOFFSET},
    {"v16_strings_size_cuts_early_names", Where::header, 32, 0x10, "basic@-V 16", false, -talix::FDT_ERR_TRUNCATED},
    {"v16_strings_size_zero", Where::header, 32, 0, "basic@-V 16", false, -talix::FDT_ERR_BADOFFSET},
    {"v16_name_in_padding", Where::struct_word, 16, 0xf0, "basic@-V 16 -p 64", false, -talix::FDT_ERR_BADOFFSET},
    {"v16_name_just_past_strings", Where::struct_word, 16, 0xe9, "basic@-V 16 -p 64", false,
     -talix::FDT_ERR_BADOFFSET},
};

Blob source(const std::string &what) {
  const size_t at = what.find('@');
  if (at == std::string::npos) return fdt_test::compile_dts(what);
  return fdt_test::compile_dts(what.substr(0, at), what.substr(at + 1));
}

// The corrupted tree in a heap block of exactly its size (plus the shift for
// the misaligned case), so that any read beyond it is reported.
struct Tree {
  std::unique_ptr<char[]> block;
  char *fdt;
  size_t size;
};

Tree corrupt(const Corruption &c) {
  Blob b = source(c.source);
  char *t = b.data();
  const uint32_t st = talix::fdt_off_dt_struct(t);
  const uint32_t st_size = talix::fdt_version(t) >= 17
                               ? talix::fdt_size_dt_struct(t)
                               : talix::fdt_off_dt_strings(t) - st;  // dtc puts strings right after
  switch (c.where) {
    case Where::header:
      talix::fdt32_st(t + c.pos, c.value);
      break;
    case Where::struct_word:
      talix::fdt32_st(t + st + (c.pos < 0 ? st_size + c.pos : c.pos), c.value);
      break;
    case Where::strings_byte:
      t[talix::fdt_off_dt_strings(t) + talix::fdt_size_dt_strings(t) + c.pos] = char(c.value);
      break;
    case Where::struct_size_cut:
      talix::fdt32_st(t + 36, st_size - uint32_t(c.pos));
      break;
    case Where::misalign:
      break;
  }
  const size_t shift = c.where == Where::misalign ? size_t(c.pos) : 0;
  Tree tree{std::unique_ptr<char[]>(new char[b.size() + shift]), nullptr, b.size()};
  tree.fdt = tree.block.get() + shift;
  std::memcpy(tree.fdt, t, b.size());
  return tree;
}

void PrintTo(const Corruption &c, std::ostream *os) { *os << c.label; }

class Malformed : public ::testing::TestWithParam<Corruption> {};

// Compares one operation's result; see the rule at the top.
#define SAME_OR_ERROR(mine, theirs)                             \
  do {                                                          \
    const auto m_ = (mine);                                     \
    const auto t_ = (theirs);                                   \
    if (header_ok) {                                            \
      EXPECT_EQ(m_, t_) << #mine;                               \
    } else {                                                    \
      EXPECT_LT(m_, 0) << #mine;                                \
    }                                                           \
  } while (0)

TEST_P(Malformed, ErrorsOrTheSameAnswers) {
  const Corruption &c = GetParam();
  Tree tree = corrupt(c);
  const char *fdt = tree.fdt;
  const int header = talix::fdt_check_header(fdt);
  ASSERT_EQ(header, ref::check_header(fdt));
  const bool header_ok = header == 0;

  SAME_OR_ERROR(talix::fdt_num_mem_rsv(fdt), ref::num_mem_rsv(fdt));
  for (const char *path : {"/", "/chosen", "/soc/uart@1c090000", "/cpus/cpu@1", "serial0", "soc/uart", "/nonexistent"})
    SAME_OR_ERROR(talix::fdt_path_offset(fdt, path), ref::path_offset(fdt, path));

  // Whole walk, with every node's properties and a few look-ups.
  int depth1 = 0, depth2 = 0, steps = 0;
  int o1 = -1, o2 = -1;
  for (;;) {
    o1 = talix::fdt_next_node(fdt, o1, &depth1);
    o2 = ref::next_node(fdt, o2, &depth2);
    SAME_OR_ERROR(o1, o2);
    ASSERT_LT(++steps, 10000);
    if (o1 < 0 || o1 != o2 || depth1 < 0) break;
    EXPECT_EQ(depth1, depth2);
    int l1, l2;
    const char *n1 = talix::fdt_get_name(fdt, o1, &l1);
    EXPECT_EQ(n1, ref::get_name(fdt, o1, &l2));
    EXPECT_EQ(l1, l2);
    SAME_OR_ERROR(talix::fdt_subnode_offset(fdt, o1, "cpu"), ref::subnode_offset(fdt, o1, "cpu"));
    int p1 = talix::fdt_first_property_offset(fdt, o1);
    int p2 = ref::first_property_offset(fdt, o1);
    for (int n = 0; n < 100; n++) {
      SAME_OR_ERROR(p1, p2);
      if (p1 < 0 || p1 != p2) break;
      const char *name1 = nullptr, *name2 = nullptr;
      const void *v1 = talix::fdt_getprop_by_offset(fdt, p1, &name1, &l1);
      const void *v2 = ref::getprop_by_offset(fdt, p2, &name2, &l2);
      EXPECT_EQ(v1, v2);
      EXPECT_EQ(l1, l2);
      if (v1 && name1) {
        EXPECT_EQ(talix::fdt_getprop(fdt, o1, name1, &l1), ref::getprop(fdt, o1, name1, &l2));
        EXPECT_EQ(l1, l2);
      }
      p1 = talix::fdt_next_property_offset(fdt, p1);
      p2 = ref::next_property_offset(fdt, p2);
    }
  }
  if (!header_ok) {
    EXPECT_LT(o1, 0);
  }

  // Editing: open into a larger buffer, then the stub's edits.
  Blob mine(0x10000, 0x5a), theirs(0x10000, 0x5a);
  const int open1 = talix::fdt_open_into(fdt, mine.data(), 0x10000);
  if (!header_ok) {
    // (libfdt's fdt_open_into does not check the header and can crash.)
    EXPECT_LT(open1, 0);
    return;
  }
  if (c.libfdt_open_crashes) {
    if (open1 == 0) {
      EXPECT_EQ(talix::fdt_check_header(mine.data()), 0);
      EXPECT_EQ(ref::check_header(mine.data()), 0);
      EXPECT_EQ(talix::fdt_pack(mine.data()), 0);
    }
    std::printf("%s: fdt_open_into gives %d\n", c.label, open1);
    return;
  }
  if (c.open_error) {
    ASSERT_EQ(ref::open_into(fdt, theirs.data(), 0x10000), 0);
    EXPECT_EQ(ref::check_full(theirs.data(), 0x10000), c.open_error);
    EXPECT_EQ(open1, c.open_error);
    return;
  }
  EXPECT_EQ(open1, ref::open_into(fdt, theirs.data(), 0x10000));
  if (open1 != 0) return;
  EXPECT_EQ(0, std::memcmp(mine.data(), theirs.data(), 0x10000));
  const auto edit = [&](auto &&f1, auto &&f2) {
    const int r1 = f1(mine.data()), r2 = f2(theirs.data());
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(0, std::memcmp(mine.data(), theirs.data(), 0x10000));
  };
  edit([](void *f) { return talix::fdt_del_mem_rsv(f, 0); }, [](void *f) { return ref::del_mem_rsv(f, 0); });
  edit([](void *f) { return talix::fdt_add_subnode(f, 0, "chosen"); },
       [](void *f) { return ref::add_subnode(f, 0, "chosen"); });
  edit([](void *f) { return talix::fdt_setprop_string(f, talix::fdt_path_offset(f, "/chosen"), "bootargs", "x"); },
       [](void *f) { return ref::setprop_string(f, ref::path_offset(f, "/chosen"), "bootargs", "x"); });
  edit([](void *f) { return talix::fdt_setprop_u32(f, 0, "model", 1); },
       [](void *f) { return ref::setprop_u32(f, 0, "model", 1); });
  edit([](void *f) { return talix::fdt_pack(f); }, [](void *f) { return ref::pack(f); });
}

INSTANTIATE_TEST_SUITE_P(Corruptions, Malformed, ::testing::ValuesIn(corruptions),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

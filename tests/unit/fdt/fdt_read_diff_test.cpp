// The read operations give the same results as the system libfdt on real
// trees: dtc-compiled sources in every blob version, with reservations and
// padding, and the trees QEMU generates for its boards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fdt/fdt.h"
#include "ref_libfdt.h"
#include "tree_files.h"

namespace {

using fdt_test::Blob;
using fdt_test::NamedTree;

// Building the corpus runs dtc and QEMU, so it is done once on first use and shared by every test;
// the blobs keep their addresses for the whole run.
const std::vector<NamedTree> &trees() {
  static const std::vector<NamedTree> all = fdt_test::corpus();
  return all;
}

// offset is where libfdt finds the node, depth is libfdt's count with the root at 1, and path is
// built from the names above it.
struct Node {
  int offset;
  int depth;
  std::string path;
};

// All nodes in document order, with their full paths, as the system libfdt
// sees them.
std::vector<Node> nodes_of(const void *fdt) {
  std::vector<Node> nodes;
  std::vector<std::string> stack;
  int depth = 0;
  // Starting from -1 the first step gives the root at depth 1; the walk ends at the first negative
  // offset or once the depth falls to 0.
  for (int off = ref::next_node(fdt, -1, &depth); off >= 0 && depth > 0; off = ref::next_node(fdt, off, &depth)) {
    int len;
    const char *name = ref::get_name(fdt, off, &len);
    // The stack keeps one name per level. Cutting it to depth-1 drops the previous node's name and
    // any deeper ones; for example, after /soc/uart@1000 at depth 3, a node at depth 2 leaves only
    // the root's name before its own is pushed.
    stack.resize(size_t(depth - 1));
    // A name libfdt cannot read becomes "?" so that the walk goes on; that node's path will then
    // not resolve.
    stack.push_back(name ? std::string(name, size_t(len)) : std::string("?"));
    std::string path;
    // stack[0] is the root's name and is skipped; for the root the path stays empty and becomes
    // "/".
    for (size_t i = 1; i < stack.size(); i++) path += "/" + stack[i];
    nodes.push_back({off, depth, path.empty() ? "/" : path});
  }
  return nodes;
}

std::string value_of(const void *v, int len) {
  // Compares contents as bytes; a null pointer or a non-positive length, as in an error, gives an
  // empty string.
  return v && len > 0 ? std::string(static_cast<const char *>(v), size_t(len)) : std::string();
}

class ReadDiff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 36 is six sources in five layouts plus six QEMU boards; a failure here stops the suite
    // before any test runs.
    ASSERT_GE(trees().size(), 36u);
    // QEMU wrote every board's tree.
    for (const auto &t : trees())
      if (t.name.rfind("qemu-", 0) == 0) {
        // The QEMU runs may fail, so a board that wrote no tree is caught here: the zero-filled
        // Blob fails the header check.
        EXPECT_EQ(ref::check_header(t.blob.data()), 0) << t.name;
        // More than ten nodes shows that the dump is a real board tree.
        EXPECT_GT(nodes_of(t.blob.data()).size(), 10u) << t.name;
      }
  }
};

TEST_F(ReadDiff, HeaderAndReservations) {
  for (const auto &t : trees()) {
    SCOPED_TRACE(t.name);
    const void *fdt = t.blob.data();
    EXPECT_EQ(talix::fdt_check_header(fdt), 0);
    EXPECT_EQ(talix::fdt_check_header(fdt), ref::check_header(fdt));
    EXPECT_EQ(talix::fdt_totalsize(fdt), ref::totalsize(fdt));
    const int n = ref::num_mem_rsv(fdt);
    ASSERT_EQ(talix::fdt_num_mem_rsv(fdt), n);
    // Indices n and n+1 lie past the last entry, so both libraries' error results are compared as
    // well.
    for (int i = 0; i <= n + 1; i++) {
      // The outputs are preset to the same value so that outputs written, or left alone, on error
      // also have to agree.
      uint64_t a1 = 1, s1 = 1, a2 = 1, s2 = 1;
      EXPECT_EQ(talix::fdt_get_mem_rsv(fdt, i, &a1, &s1), ref::get_mem_rsv(fdt, i, &a2, &s2)) << i;
      EXPECT_EQ(a1, a2);
      EXPECT_EQ(s1, s2);
    }
  }
}

TEST_F(ReadDiff, WalksVisitTheSameNodesAtTheSameDepths) {
  for (const auto &t : trees()) {
    SCOPED_TRACE(t.name);
    const void *fdt = t.blob.data();
    // Whole-tree walk with and without depth, to the final result.
    for (bool with_depth : {true, false}) {
      int d1 = 0, d2 = 0;
      int o1 = -1, o2 = -1;
      int steps = 0;
      do {
        // Without a depth pointer the loop runs until the offset goes negative; with one it also
        // stops once the depth drops below zero.
        o1 = talix::fdt_next_node(fdt, o1, with_depth ? &d1 : nullptr);
        o2 = ref::next_node(fdt, o2, with_depth ? &d2 : nullptr);
        // ASSERT stops at the first difference, since every later offset depends on the earlier
        // ones.
        ASSERT_EQ(o1, o2) << "step " << steps;
        ASSERT_EQ(d1, d2) << "step " << steps;
        // Bounds a walk that would otherwise never end.
        ASSERT_LT(++steps, 100000);
      } while (o1 >= 0 && (!with_depth || d1 >= 0));
    }
    // From every node: the next node, and its children.
    for (const Node &n : nodes_of(fdt)) {
      int d1 = 0, d2 = 0;
      EXPECT_EQ(talix::fdt_next_node(fdt, n.offset, &d1), ref::next_node(fdt, n.offset, &d2)) << n.path;
      EXPECT_EQ(d1, d2);
      int c1 = talix::fdt_first_subnode(fdt, n.offset);
      int c2 = ref::first_subnode(fdt, n.offset);
      EXPECT_EQ(c1, c2) << n.path;
      // Stops at the first difference or when both run out of children, so one mismatch is
      // reported only once.
      while (c1 >= 0 && c1 == c2) {
        c1 = talix::fdt_next_subnode(fdt, c1);
        c2 = ref::next_subnode(fdt, c2);
        EXPECT_EQ(c1, c2) << n.path;
      }
    }
  }
}

TEST_F(ReadDiff, EveryNodeIsFoundByPathAndName) {
  for (const auto &t : trees()) {
    SCOPED_TRACE(t.name);
    const void *fdt = t.blob.data();
    const auto nodes = nodes_of(fdt);
    ASSERT_FALSE(nodes.empty());
    for (const Node &n : nodes) {
      int l1, l2;
      const char *n1 = talix::fdt_get_name(fdt, n.offset, &l1);
      const char *n2 = ref::get_name(fdt, n.offset, &l2);
      ASSERT_EQ(l1, l2) << n.path;
      // Compared as pointers: the name must be the same bytes inside the blob, not just equal
      // text.
      EXPECT_EQ(n1, n2) << n.path;

      const int found = talix::fdt_path_offset(fdt, n.path.c_str());
      EXPECT_EQ(found, ref::path_offset(fdt, n.path.c_str())) << n.path;
      // Variants: repeated and trailing slashes, no unit addresses, a missing
      // last component.
      std::string doubled, no_units;
      // Every slash is doubled, so "/soc/uart@1000" becomes "//soc//uart@1000".
      for (char c : n.path) doubled += c == '/' ? "//" : std::string(1, c);
      bool in_unit = false;
      // Drops each '@' and the text after it up to the next '/', so "/soc/uart@1000" becomes
      // "/soc/uart"; the path "/" is unchanged.
      for (char c : n.path) {
        if (c == '/') in_unit = false;
        if (c == '@') in_unit = true;
        if (!in_unit) no_units += c;
      }
      // n.path + "@" adds an empty unit address to the last component.
      for (const std::string &p : {doubled, n.path + "/", no_units, n.path + "/nonexistent", n.path + "@"}) {
        EXPECT_EQ(talix::fdt_path_offset(fdt, p.c_str()), ref::path_offset(fdt, p.c_str())) << p;
      }
      // Prefixes of the path, by length.
      for (int len = 0; len <= int(n.path.size()); len++) {
        EXPECT_EQ(talix::fdt_path_offset_namelen(fdt, n.path.c_str(), len),
                  ref::path_offset_namelen(fdt, n.path.c_str(), len))
            << n.path << " " << len;
      }
      // Looking the node up in its parent by name, and by its name without
      // the unit address.
      if (n.depth > 1) {
        // The parent path is the text before the last slash, kept at least "/" so that "/soc"
        // gives "/"; the parent is found with talix itself.
        const int parent = talix::fdt_path_offset(fdt, n.path.substr(0, std::max<size_t>(1, n.path.rfind('/'))).c_str());
        const std::string name(n1, size_t(l1));
        // The full name, the name before '@' (the whole name when it has none), the name with one
        // extra character, and its first half.
        for (const std::string &s : {name, name.substr(0, name.find('@')), name + "x", name.substr(0, name.size() / 2)}) {
          EXPECT_EQ(talix::fdt_subnode_offset(fdt, parent, s.c_str()), ref::subnode_offset(fdt, parent, s.c_str()))
              << n.path << " " << s;
          // Half of each length: "uart@1000" (9 characters) is matched as "uart" (9/2 = 4).
          EXPECT_EQ(talix::fdt_subnode_offset_namelen(fdt, parent, s.c_str(), int(s.size()) / 2),
                    ref::subnode_offset_namelen(fdt, parent, s.c_str(), int(s.size()) / 2));
        }
      }
    }
  }
}

TEST_F(ReadDiff, AliasesResolveToTheSameNodes) {
  for (const auto &t : trees()) {
    SCOPED_TRACE(t.name);
    const void *fdt = t.blob.data();
    const int aliases = ref::path_offset(fdt, "/aliases");
    // Trees without /aliases are skipped.
    if (aliases < 0) continue;
    for (int p = ref::first_property_offset(fdt, aliases); p >= 0; p = ref::next_property_offset(fdt, p)) {
      const char *name;
      int len;
      ASSERT_NE(ref::getprop_by_offset(fdt, p, &name, &len), nullptr);
      // Each property name of /aliases is an alias; these relative paths test alias look-up by
      // itself, with a trailing slash, with a child that does not exist, and with the name one
      // character longer.
      for (const std::string &path : {std::string(name), std::string(name) + "/", std::string(name) + "/x",
                                      std::string(name) + "x"}) {
        EXPECT_EQ(talix::fdt_path_offset(fdt, path.c_str()), ref::path_offset(fdt, path.c_str())) << path;
      }
    }
  }
}

TEST_F(ReadDiff, EveryPropertyReadsTheSame) {
  for (const auto &t : trees()) {
    SCOPED_TRACE(t.name);
    const void *fdt = t.blob.data();
    for (const Node &n : nodes_of(fdt)) {
      int p1 = talix::fdt_first_property_offset(fdt, n.offset);
      int p2 = ref::first_property_offset(fdt, n.offset);
      ASSERT_EQ(p1, p2) << n.path;
      // ref's offsets control the loop and both libraries advance together, so the talix walk must
      // end at the same point.
      for (; p2 >= 0; p1 = talix::fdt_next_property_offset(fdt, p1), p2 = ref::next_property_offset(fdt, p2)) {
        ASSERT_EQ(p1, p2) << n.path;
        const char *name1 = nullptr, *name2 = nullptr;
        int l1, l2;
        const void *v1 = talix::fdt_getprop_by_offset(fdt, p1, &name1, &l1);
        const void *v2 = ref::getprop_by_offset(fdt, p2, &name2, &l2);
        // Pointer equality: the value must be found at the same place in the blob.
        ASSERT_EQ(v1, v2) << n.path;
        ASSERT_EQ(l1, l2);
        ASSERT_EQ(name1, name2);
        // By name: the same value, length and pointer; and a name that is
        // one character short or long.
        v1 = talix::fdt_getprop(fdt, n.offset, name2, &l1);
        v2 = ref::getprop(fdt, n.offset, name2, &l2);
        EXPECT_EQ(v1, v2) << n.path << " " << name2;
        EXPECT_EQ(l1, l2);
        EXPECT_EQ(value_of(v1, l1), value_of(v2, l2));
        const std::string longer = std::string(name2) + "s";
        // Uses the real name with its last character cut off through namelen; a one-character name
        // gives length 0.
        const int shorter = int(std::strlen(name2)) - 1;
        EXPECT_EQ(talix::fdt_getprop(fdt, n.offset, longer.c_str(), &l1), ref::getprop(fdt, n.offset, longer.c_str(), &l2));
        EXPECT_EQ(l1, l2);
        EXPECT_EQ(talix::fdt_getprop_namelen(fdt, n.offset, name2, shorter, &l1),
                  ref::getprop_namelen(fdt, n.offset, name2, shorter, &l2));
        EXPECT_EQ(l1, l2);
      }
      // Once the loop ends p2 is negative, and p1 must carry the same error code.
      EXPECT_EQ(p1, p2) << n.path;
    }
  }
}

// Offsets that do not start a node or property (inside names, values,
// tags of the other kind, beyond the block) give the same errors.
TEST_F(ReadDiff, EveryStructureOffsetGivesTheSameAnswer) {
  for (const auto &t : trees()) {
    SCOPED_TRACE(t.name);
    const void *fdt = t.blob.data();
    // Headers before version 17 have no structure-size field, so the rest of the blob after the
    // structure offset is scanned.
    const int limit = int(talix::fdt_version(fdt) >= 17 ? talix::fdt_size_dt_struct(fdt)
                                                        : talix::fdt_totalsize(fdt) - talix::fdt_off_dt_struct(fdt));
    // Steps alternate +1 and +3, visiting each 4-byte-aligned offset and the one after it: -8, -7,
    // -4, -3, 0, 1, 4, 5, and so on, from 8 bytes before the block to 12 bytes past it.
    for (int off = -8; off < limit + 12; off += (off % 4 == 0 ? 1 : 3)) {
      int d1 = 0, d2 = 0, l1, l2;
      ASSERT_EQ(talix::fdt_next_node(fdt, off, &d1), ref::next_node(fdt, off, &d2)) << off;
      ASSERT_EQ(d1, d2) << off;
      ASSERT_EQ(talix::fdt_get_name(fdt, off, &l1), ref::get_name(fdt, off, &l2)) << off;
      ASSERT_EQ(l1, l2) << off;
      ASSERT_EQ(talix::fdt_first_property_offset(fdt, off), ref::first_property_offset(fdt, off)) << off;
      ASSERT_EQ(talix::fdt_next_property_offset(fdt, off), ref::next_property_offset(fdt, off)) << off;
      ASSERT_EQ(talix::fdt_getprop_by_offset(fdt, off, nullptr, &l1), ref::getprop_by_offset(fdt, off, nullptr, &l2))
          << off;
      ASSERT_EQ(l1, l2) << off;
      // A look-up from an arbitrary offset has to fail, or succeed, in the same way in both
      // libraries.
      ASSERT_EQ(talix::fdt_subnode_offset(fdt, off, "cpus"), ref::subnode_offset(fdt, off, "cpus")) << off;
    }
  }
}

}  // namespace

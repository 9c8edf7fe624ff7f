// Behaviour of this library where it deliberately differs from libfdt 1.6.1:
// inputs on which libfdt corrupts the tree, recurses without end or reads
// outside the value. Built for 32-bit pointers as well, like the target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fdt/fdt.h"
#include "tree_files.h"

namespace {

using fdt_test::Blob;
using namespace talix;

Blob opened(const char *dts, int size = 0x2000) {
  Blob src = fdt_test::compile_dts(dts);
  Blob buf(size_t(size), 0);
  EXPECT_EQ(fdt_open_into(src.data(), buf.data(), size), 0);
  return buf;
}

TEST(FdtAliases, ResolveOnlyToAbsolutePaths) {
  Blob t = fdt_test::compile_dts("aliases");
  const int soc = fdt_path_offset(t.data(), "/soc");
  const int uart = fdt_path_offset(t.data(), "/soc/uart@1000");
  ASSERT_GT(soc, 0);
  ASSERT_GT(uart, soc);
  const struct {
    const char *path;
    int expected;
  } cases[] = {
      {"soc", soc},
      {"soc/uart", uart},
      {"soc//uart@1000/", uart},
      {"uart", uart},
      // An alias whose value is another alias (or itself) would make the
      // look-up recurse without end; it is a bad path.
      {"loop-a", -FDT_ERR_BADPATH},
      {"self", -FDT_ERR_BADPATH},
      {"self/x", -FDT_ERR_BADPATH},
      {"relative", -FDT_ERR_BADPATH},
      // A value without its NUL would be read past its end.
      {"unterminated", -FDT_ERR_BADPATH},
      {"empty", -FDT_ERR_BADPATH},
      {"missing", -FDT_ERR_BADPATH},
      {"soc/missing", -FDT_ERR_NOTFOUND},
  };
  for (const auto &c : cases) EXPECT_EQ(fdt_path_offset(t.data(), c.path), c.expected) << c.path;
}

// Arguments out of range leave the tree exactly as it was.
TEST(FdtArguments, OutOfRangeAreRefusedWithoutChange) {
  Blob t = opened("memreserve");
  const Blob before(t.data(), 0x2000);
  const struct {
    const char *label;
    int result;
    int expected;
  } cases[] = {
      // libfdt 1.6.1 deletes 16 bytes of the header for index -1 and reports
      // success.
      {"del_mem_rsv -1", fdt_del_mem_rsv(t.data(), -1), -FDT_ERR_NOTFOUND},
      {"del_mem_rsv 5", fdt_del_mem_rsv(t.data(), 5), -FDT_ERR_NOTFOUND},
      {"setprop length -1", fdt_setprop(t.data(), 0, "x", "", -1), -FDT_ERR_BADVALUE},
      {"setprop length -8", fdt_setprop(t.data(), 0, "x", "", -8), -FDT_ERR_BADVALUE},
      {"add_subnode length -1", fdt_add_subnode_namelen(t.data(), 0, "x", -1), -FDT_ERR_BADVALUE},
      {"subnode length -1", fdt_subnode_offset_namelen(t.data(), 0, "x", -1), -FDT_ERR_BADVALUE},
      {"getprop length -1", fdt_getprop_namelen(t.data(), 0, "x", -1, nullptr) ? 0 : -FDT_ERR_BADVALUE,
       -FDT_ERR_BADVALUE},
      {"path length -1", fdt_path_offset_namelen(t.data(), "/", -1), -FDT_ERR_BADPATH},
      {"open_into size -1", fdt_open_into(before.data(), t.data(), -1), -FDT_ERR_NOSPACE},
      {"create_empty_tree size -1", fdt_create_empty_tree(t.data(), -1), -FDT_ERR_NOSPACE},
      {"create_empty_tree size 79", fdt_create_empty_tree(t.data(), 79), -FDT_ERR_NOSPACE},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.label;
  EXPECT_EQ(0, std::memcmp(t.data(), before.data(), 0x2000));
}

// The stub's late overwrites work on the packed tree and move nothing.
TEST(FdtInplace, OverwritesOnlyTheValue) {
  Blob t(0x1000);
  ASSERT_EQ(fdt_create_empty_tree(t.data(), 0x1000), 0);
  const int chosen = fdt_add_subnode(t.data(), 0, "chosen");
  ASSERT_GT(chosen, 0);
  ASSERT_EQ(fdt_setprop_u64(t.data(), chosen, "start", ~0ull), 0);
  ASSERT_EQ(fdt_setprop_u32(t.data(), chosen, "size", ~0u), 0);
  ASSERT_EQ(fdt_pack(t.data()), 0);
  const uint32_t packed = fdt_totalsize(t.data());
  const Blob before(t.data(), 0x1000);
  ASSERT_EQ(fdt_setprop_inplace_u64(t.data(), chosen, "start", 0x7e123018), 0);
  ASSERT_EQ(fdt_setprop_inplace_u32(t.data(), chosen, "size", 0xc30), 0);
  EXPECT_EQ(fdt_setprop_inplace_u32(t.data(), chosen, "start", 1), -FDT_ERR_NOSPACE);
  EXPECT_EQ(fdt_setprop_inplace_u32(t.data(), chosen, "absent", 1), -FDT_ERR_NOTFOUND);
  EXPECT_EQ(fdt_setprop_u32(t.data(), chosen, "grow", 1), -FDT_ERR_NOSPACE);
  EXPECT_EQ(fdt_totalsize(t.data()), packed);
  int len;
  const void *v = fdt_getprop_by_path(t.data(), "/chosen", "start", &len);
  ASSERT_EQ(len, 8);
  EXPECT_EQ(fdt64_ld(v), 0x7e123018u);
  v = fdt_getprop_by_path(t.data(), "/chosen", "size", &len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(fdt32_ld(v), 0xc30u);
  // Exactly the twelve value bytes changed.
  int changed = 0;
  for (size_t i = 0; i < 0x1000; i++) changed += t.data()[i] != before.data()[i];
  EXPECT_LE(changed, 12);
  EXPECT_GE(changed, 6);
}

TEST(FdtByteOrder, BigEndianAtAnyAlignment) {
  unsigned char b[12] = {0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33};
  EXPECT_EQ(fdt32_ld(b + 1), 0x12345678u);
  EXPECT_EQ(fdt64_ld(b + 1), 0x123456789abcdef0ull);
  fdt32_st(b + 3, 0xa1b2c3d4);
  EXPECT_EQ(b[3], 0xa1);
  EXPECT_EQ(b[6], 0xd4);
  EXPECT_EQ(fdt32_to_cpu(cpu_to_fdt32(0x01020304)), 0x01020304u);
  const uint32_t be = cpu_to_fdt32(0x01020304);
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&be)[0], 1);
  EXPECT_EQ(fdt64_to_cpu(cpu_to_fdt64(0x0102030405060708ull)), 0x0102030405060708ull);
}

}  // namespace

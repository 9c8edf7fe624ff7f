// The ARM build of the decoder is fit for the position-independent,
// division-free decompressor: no absolute addresses to relocate in its code
// or data, no calls into a division runtime, no writable data but the CRC
// table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

const std::string library = std::string(TALIX_ARM_DIR) + "/lib/xz/libtalix_xz.a";

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

TEST(XzTarget, NoAbsoluteRelocationsOutsideDebugInfo) {
  // Relocation sections of loaded code and data, with their entries.
  const std::string out = run("arm-none-eabi-readelf -r " + library +
                              " | awk '/^Relocation section/ {sec=$3} /R_ARM/ {print sec, $3}'"
                              " | grep -v \"'.rel.debug\"");
  ASSERT_NE(out.find("R_ARM_CALL"), std::string::npos) << "no relocations read from " << library;
  EXPECT_EQ(out.find("R_ARM_ABS32"), std::string::npos) << out;
}

TEST(XzTarget, NoDivisionAndOnlyExpectedExternals) {
  const std::string out = run("arm-none-eabi-nm -u " + library + " | awk 'NF == 2 {print $2}' | sort -u");
  ASSERT_NE(out.find("xz_alloc_hook"), std::string::npos) << out;
  EXPECT_EQ(out.find("__aeabi"), std::string::npos) << out;
  EXPECT_EQ(out.find("div"), std::string::npos) << out;
}

TEST(XzTarget, OnlyWritableDataIsCrcTable) {
  // Sizes of every allocated writable section, by name.
  const std::string out = run("arm-none-eabi-objdump -h " + library +
                              " | awk '/^ *[0-9]+ / {name=$2; size=$3} /ALLOC/ && !/READONLY/ && size != \"00000000\" {print name, size}'");
  EXPECT_EQ(out, ".bss.crc32_table 00000400\n");
}

}  // namespace

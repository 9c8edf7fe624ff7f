// The ARM build of the decoder is fit for the position-independent,
// division-free decompressor: no absolute addresses to relocate in its code
// or data, no calls into a division runtime, no writable data but the CRC
// table.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/arm_objects.h"

namespace {

const std::string library = std::string(TALIX_ARM_DIR) + "/lib/xz/libtalix_xz.a";

using talix::test::command_output;

TEST(XzTarget, NoAbsoluteRelocationsOutsideDebugInfo) {
  int calls = 0;
  for (const auto &r : talix::test::loaded_relocations(library)) {
    calls += r.kind == "R_ARM_CALL";
    EXPECT_NE(r.kind, "R_ARM_ABS32") << r.section << ": " << r.line;
  }
  EXPECT_GT(calls, 0) << "no relocations read from " << library;
}

TEST(XzTarget, NoDivisionAndOnlyExpectedExternals) {
  const std::string out = command_output("arm-none-eabi-nm -u " + library + " | awk 'NF == 2 {print $2}' | sort -u");
  ASSERT_NE(out.find("xz_alloc_hook"), std::string::npos) << out;
  EXPECT_EQ(out.find("__aeabi"), std::string::npos) << out;
  EXPECT_EQ(out.find("div"), std::string::npos) << out;
}

TEST(XzTarget, OnlyWritableDataIsCrcTable) {
  // Sizes of every allocated writable section, by name.
  const std::string out = command_output("arm-none-eabi-objdump -h " + library +
                              " | awk '/^ *[0-9]+ / {name=$2; size=$3} /ALLOC/ && !/READONLY/ && size != \"00000000\" {print name, size}'");
  EXPECT_EQ(out, ".bss.crc32_table 00000400\n");
}

}  // namespace

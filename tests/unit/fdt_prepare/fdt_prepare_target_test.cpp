// The UEFI stub edits its device tree with the same library the decompressor
// reads trees with, long before the decompressor fixes up its GOT. The
// library is built as decompressor code, so it must not need the GOT at all:
// only calls between its own functions and into the string functions, no
// global data, no constants reached through the GOT.

#include <gtest/gtest.h>

#include "tests/support/arm_objects.h"

namespace {

TEST(fdt_prepare_target, fdt_library_reaches_nothing_through_the_got) {
  int seen = 0;
  for (const auto &r : talix::test::loaded_relocations(TALIX_FDT_LIBRARY)) {
    ++seen;
    EXPECT_TRUE(r.kind == "R_ARM_CALL" || r.kind == "R_ARM_JUMP24" || r.kind == "R_ARM_REL32")
        << r.member << ": " << r.line;
  }
  EXPECT_GT(seen, 0) << "no relocations read from " << TALIX_FDT_LIBRARY;
}

}  // namespace

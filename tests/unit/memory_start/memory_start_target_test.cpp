// The memory-start check runs before the entry code has fixed up the GOT, so
// its ARM code must take nothing from the GOT: only calls and PC-relative
// references to its constant strings.

#include <gtest/gtest.h>

#include "tests/support/arm_objects.h"

namespace {

TEST(memory_start_target, code_reaches_nothing_through_the_got) {
  int seen = 0;
  for (const auto &r : talix::test::loaded_relocations(TALIX_DECOMPRESS_LIBRARY)) {
    if (r.member.rfind("memory_start.", 0) != 0) continue;
    ++seen;
    EXPECT_TRUE(r.kind == "R_ARM_CALL" || r.kind == "R_ARM_JUMP24" || r.kind == "R_ARM_REL32") << r.line;
  }
  EXPECT_GT(seen, 0) << "memory_start object not found in " << TALIX_DECOMPRESS_LIBRARY;
}

}  // namespace

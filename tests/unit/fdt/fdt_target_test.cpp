// The ARM build of the library can run before the image relocates itself:
// its code holds no absolute addresses (no R_ARM_ABS32 outside the debug
// information), takes nothing from the GOT, and it has no data at all.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/arm_objects.h"
#include "tree_files.h"

namespace {

const std::string library = FDT_TARGET_LIBRARY;

TEST(FdtTarget, CodeHasOnlyPcRelativeRelocations) {
  std::map<std::string, int> kinds;
  for (const auto &r : talix::test::loaded_relocations(library)) {
    kinds[r.kind]++;
    EXPECT_TRUE(r.kind == "R_ARM_CALL" || r.kind == "R_ARM_JUMP24") << r.kind << " in " << r.section;
  }
  EXPECT_GT(kinds["R_ARM_CALL"], 0) << "no relocations read from " << library;
}

TEST(FdtTarget, NoDataSections) {
  const std::string out = fdt_test::run_command("arm-none-eabi-readelf -SW '" + library + "'");
  std::istringstream in(out);
  int sections = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(line.find(']') == std::string::npos ? 0 : line.find(']') + 1));
    std::string name, type, addr, off, size;
    if (!(words >> name >> type >> addr >> off >> size)) continue;
    if (name.rfind(".text", 0) == 0) sections++;
    const bool data = name.rfind(".data", 0) == 0 || name.rfind(".bss", 0) == 0 || name.rfind(".rodata", 0) == 0 ||
                      name.rfind(".got", 0) == 0 || name.rfind(".init_array", 0) == 0;
    if (data) {
      EXPECT_EQ(std::stoul(size, nullptr, 16), 0u) << line;
    }
  }
  EXPECT_GT(sections, 10);
}

}  // namespace

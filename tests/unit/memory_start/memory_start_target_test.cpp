// The memory-start check runs before the entry code has fixed up the GOT, so
// its ARM code must take nothing from the GOT: only calls and PC-relative
// references to its constant strings.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

std::string relocations_of_archive(const std::string &archive) {
  std::string out;
  FILE *p = popen(("arm-none-eabi-readelf -rW '" + archive + "'").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(memory_start_target, code_reaches_nothing_through_the_got) {
  const std::string out = relocations_of_archive(TALIX_DECOMPRESS_LIBRARY);
  std::istringstream in(out);
  bool in_member = false, seen = false;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("File: ", 0) == 0) {
      in_member = line.find("(memory_start.") != std::string::npos;
      seen |= in_member;
      continue;
    }
    if (line.rfind("Relocation section", 0) == 0) {
      section = line;
      continue;
    }
    const size_t r = line.find("R_ARM_");
    if (!in_member || r == std::string::npos || section.find(".debug") != std::string::npos) continue;
    const std::string kind = line.substr(r, line.find(' ', r) - r);
    EXPECT_TRUE(kind == "R_ARM_CALL" || kind == "R_ARM_JUMP24" || kind == "R_ARM_REL32") << kind << ": " << line;
  }
  EXPECT_TRUE(seen) << "memory_start object not found in " << TALIX_DECOMPRESS_LIBRARY;
}

}  // namespace

// Reads the relocations of the ARM build's objects (through the toolchain's
// readelf), for host tests that check what the image's code may reference.
#ifndef TALIX_TESTS_ARM_OBJECTS_H
#define TALIX_TESTS_ARM_OBJECTS_H

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace talix::test {

// Standard output (and error) of a shell command.
inline std::string command_output(const std::string &command) {
  std::string out;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

struct relocation {
  std::string member;   // archive member ("" for a lone object)
  std::string section;  // the relocation section, e.g. ".rel.text.foo"
  std::string kind;     // e.g. "R_ARM_CALL"
  std::string line;     // readelf's whole line
};

// Every relocation of loaded code and data in an archive or object: those of
// debug sections, which are never loaded, are left out.
inline std::vector<relocation> loaded_relocations(const std::string &file) {
  std::vector<relocation> found;
  std::istringstream in(command_output("arm-none-eabi-readelf -rW '" + file + "'"));
  std::string member, section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("File: ", 0) == 0) {
      const size_t open = line.find('(');
      member = open == std::string::npos ? "" : line.substr(open + 1, line.rfind(')') - open - 1);
    } else if (line.rfind("Relocation section '", 0) == 0) {
      section = line.substr(20, line.find('\'', 20) - 20);
    } else if (const size_t r = line.find("R_ARM_"); r != std::string::npos && section.find(".debug") == std::string::npos) {
      found.push_back({member, section, line.substr(r, line.find(' ', r) - r), line});
    }
  }
  return found;
}

}  // namespace talix::test

#endif

// The .xz conformance files: each gives the result in EXPECTED.tsv, and a
// complete decode gives exactly what the xz tool outputs for its first stream.
#include "xz_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace xz_test {
namespace {

const std::string data_dir = XZ_TESTDATA_DIR;

struct expectation {
  std::string file;
  std::string expected;
};

std::vector<expectation> read_expectations() {
  std::vector<expectation> out;
  std::ifstream f(data_dir + "/EXPECTED.tsv");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    expectation e;
    std::getline(fields, e.file, '\t');
    std::getline(fields, e.expected, '\t');
    out.push_back(e);
  }
  return out;
}

// What the xz tool makes of the file's first stream; false if it fails.
// The 32-bit build runs under an emulator that cannot start the (64-bit)
// tool: there only the results are compared.
bool xz_tool_output(const std::string &path, bytes *out) {
#ifdef XZ_NO_TOOL
  (void)path;
  (void)out;
  return false;
#endif
  const std::string cmd = "xz -dc --single-stream '" + path + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out->insert(out->end(), buf, buf + n);
  return pclose(p) == 0;
}

bool matches(const std::string &expected, xz_ret ret) {
  if (expected == "STREAM_END")
    return ret == XZ_STREAM_END;
  if (expected == "OPTIONS_ERROR")
    return ret == XZ_OPTIONS_ERROR;
  if (expected == "FORMAT_ERROR")
    return ret == XZ_FORMAT_ERROR;
  if (expected == "data")
    return ret == XZ_DATA_ERROR || ret == XZ_BUF_ERROR;
  if (expected == "error")
    return ret != XZ_STREAM_END && ret != XZ_OK;
  ADD_FAILURE() << "unknown expectation " << expected;
  return false;
}

TEST(XzConformance, FilesGiveExpectedResults) {
  const auto list = read_expectations();
  ASSERT_GE(list.size(), 20u) << "EXPECTED.tsv not found in " << data_dir;
  for (const auto &e : list) {
    SCOPED_TRACE(e.file);
    const std::string path = data_dir + "/" + e.file;
    const bytes in = read_file(path);
    ASSERT_FALSE(in.empty());

    bytes reference;
    const bool tool_ok = xz_tool_output(path, &reference);
    const size_t out_size = tool_ok ? reference.size() : 1u << 20;
    const decode_result r = decode(in, out_size);
    EXPECT_TRUE(matches(e.expected, r.ret)) << "got " << r.ret << ", expected " << e.expected;
#ifndef XZ_NO_TOOL
    if (r.ret == XZ_STREAM_END) {
      // Only the empty stream of bad-0pad-empty.xz is valid; xz rejects the
      // padding after it, which this decoder never reads.
      const bytes expected_out = tool_ok ? reference : bytes{};
      EXPECT_EQ(r.out_pos, expected_out.size());
      EXPECT_TRUE(bytes(r.out.begin(), r.out.begin() + r.out_pos) == expected_out);
    }
#endif
  }
}

// The fuzzer's .xz seeds are valid streams (its other seeds are raw LZMA2
// data), and any input it ever crashed on is kept in regressions/; each must
// decode without fault.
TEST(XzConformance, FuzzSeedsAndRegressions) {
  for (const char *dir : {"seeds", "regressions"}) {
    const std::string path = std::string(XZ_FUZZ_DIR) + "/" + dir;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
      continue;
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] == '.' || (std::string(dir) == "seeds" && name.find(".xz") == std::string::npos))
        continue;
      SCOPED_TRACE(path + "/" + e->d_name);
      const decode_result r = decode(read_file(path + "/" + e->d_name), 1u << 16);
      if (std::string(dir) == "seeds")
        EXPECT_EQ(r.ret, XZ_STREAM_END);
      else
        EXPECT_NE(r.ret, XZ_STREAM_END);
    }
    closedir(d);
  }
}

}  // namespace
}  // namespace xz_test

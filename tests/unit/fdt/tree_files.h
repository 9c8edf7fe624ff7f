// Test trees: blobs held on an 8-byte boundary, trees compiled from the .dts
// sources next to the tests, trees that QEMU generates for its boards, and
// the dts text that dtc decompiles from a blob.
#ifndef TALIX_TEST_TREE_FILES_H
#define TALIX_TEST_TREE_FILES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fdt_test {

// Bytes on an 8-byte boundary, as both libraries require.
class Blob {
 public:
  Blob() = default;
  // At least a header's worth of storage, so that a missing file still
  // reads as a (bad) header rather than outside the block.
  explicit Blob(size_t size, unsigned char fill = 0) : store_(std::max<size_t>((size + 7) / 8 + 1, 8)), size_(size) {
    std::fill_n(data(), store_.size() * 8, fill);
  }
  Blob(const void *bytes, size_t size);
  char *data() { return reinterpret_cast<char *>(store_.data()); }
  const char *data() const { return reinterpret_cast<const char *>(store_.data()); }
  size_t size() const { return size_; }
  std::vector<unsigned char> bytes(size_t n) const { return {data(), data() + n}; }

 private:
  std::vector<uint64_t> store_;
  size_t size_ = 0;
};

struct NamedTree {
  std::string name;
  Blob blob;
};

// Runs a shell command; returns its standard output, fails the test when it
// exits with an error (unless allow_failure).
std::string run_command(const std::string &command, bool allow_failure = false);
Blob read_file(const std::string &path);
void write_file(const std::string &path, const void *data, size_t size);

// Scratch directory of this test program (created on first use).
std::string work_dir();
// dtc compiles a committed .dts source (name without extension); extra are
// further dtc options (e.g. "-V 16", "-R 3").
Blob compile_dts(const std::string &name, const std::string &extra = "");
// Every tree of the corpus: the .dts sources in several versions and layouts,
// and QEMU's board trees.
std::vector<NamedTree> corpus();
// dtc's dts text for the first totalsize bytes of a blob.
std::string decompile(const void *blob);

}  // namespace fdt_test

#endif

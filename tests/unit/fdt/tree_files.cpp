/*
 * Builds the test trees by running external tools through the shell: dtc compiles the committed
 * .dts sources into a scratch directory belonging to this process, QEMU dumps its board trees
 * there, and each file is read back into an 8-byte-aligned Blob. work_dir creates that directory
 * on first use, and every other helper writes inside it. compile_dts writes one output file per
 * source name and reads it back straight away, so the five layouts of a source overwrite each
 * other in turn. Failing commands show up as gtest failures, not exceptions, so a missing tool
 * gives empty or zero-filled blobs and failed expectations instead of a crash.
 */
#include "tree_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fdt_test {

namespace {

// Each name is compiled in five layouts by corpus, so these six sources give thirty trees.
const char *const dts_names[] = {"basic", "names", "memreserve", "deep", "empty", "board"};

// Big-endian read byte by byte, so it works on any host and at any alignment.
uint32_t be32(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

// Delegates to the sized constructor, which first allocates storage rounded up to whole 8-byte
// words.
Blob::Blob(const void *bytes, size_t size) : Blob(size) { std::memcpy(data(), bytes, size); }

std::string run_command(const std::string &command, bool allow_failure) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the shell's exit status, checked only when allow_failure is false.
  const int status = pclose(p);
  if (!allow_failure) {
    EXPECT_EQ(status, 0) << command;
  }
  return out;
}

Blob read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing or empty file fails the test and yields a size-0 Blob, which still holds 64 zero
  // bytes, so a header check on it fails rather than reading outside the block.
  EXPECT_FALSE(bytes.empty()) << path;
  return Blob(bytes.data(), bytes.size());
}

void write_file(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char *>(data), std::streamsize(size));
}

std::string work_dir() {
  static const std::string dir = [] {
    // The process id keeps parallel test programs from sharing files; the static initialiser runs
    // the shell only once.
    std::string d = std::string(FDT_TEST_WORK_DIR) + "/" + std::to_string(getpid());
    // Clears leftovers from an earlier process with the same id.
    run_command("rm -rf '" + d + "' && mkdir -p '" + d + "'");
    return d;
  }();
  return dir;
}

Blob compile_dts(const std::string &name, const std::string &extra) {
  std::string out = work_dir() + "/" + name + ".dtb";
  // extra is inserted unquoted so it may carry several dtc options.
  run_command("dtc -q -I dts -O dtb " + extra + " -o '" + out + "' '" + FDT_TEST_DTS_DIR + "/" + name + ".dts'");
  return read_file(out);
}

std::vector<NamedTree> corpus() {
  std::vector<NamedTree> trees;
  for (const char *name : dts_names) {
    trees.push_back({name, compile_dts(name)});
    // -V writes the blob in an older format version, which has fewer header fields.
    trees.push_back({std::string(name) + "-v16", compile_dts(name, "-V 16")});
    trees.push_back({std::string(name) + "-v3", compile_dts(name, "-V 3")});
    trees.push_back({std::string(name) + "-v2", compile_dts(name, "-V 2")});
    // -R 3 adds three empty reservation entries and -p 64 pads the blob, so layouts with extra
    // space are covered.
    trees.push_back({std::string(name) + "-rsv-pad", compile_dts(name, "-R 3 -p 64")});
  }
  // QEMU's own trees. virt builds its tree from scratch; the vexpress boards
  // take a tree (-dtb) and add memory, /chosen and their devices to it.
  const struct {
    const char *name;
    const char *args;
  } boards[] = {
      {"qemu-virt", "-M virt"},
      {"qemu-virt-smp-a7", "-M virt -cpu cortex-a7 -smp 4 -m 768"},
      {"qemu-virt-gic3-hyp", "-M virt,gic-version=3,virtualization=on -cpu max -m 2048"},
      {"qemu-virt-secure", "-M virt,secure=on,highmem=off"},
      {"qemu-vexpress-a9", "-M vexpress-a9 -append 'console=ttyAMA0 root=/dev/vda'"},
      {"qemu-vexpress-a15", "-M vexpress-a15 -m 512"},
  };
  const std::string base = work_dir() + "/board.dtb";
  // The compiled board source becomes the base tree handed to the vexpress boards with -dtb.
  write_file(base, compile_dts("board").data(), compile_dts("board").size());
  const std::string kernel = work_dir() + "/empty-kernel";
  // A four-byte image of zeros, passed with -kernel alongside -dtb.
  write_file(kernel, "\0\0\0\0", 4);
  for (const auto &b : boards) {
    std::string out = work_dir() + "/" + b.name + ".dtb";
    // dumpdtb makes QEMU write its tree to out and exit; timeout caps each run at 60 seconds.
    std::string cmd = std::string("timeout 60 qemu-system-arm ") + b.args + " -nodefaults -display none" +
                      " -machine dumpdtb='" + out + "'";
    if (std::strstr(b.name, "vexpress")) cmd += " -kernel '" + kernel + "' -dtb '" + base + "'";
    // Failures are allowed here; a board that wrote no tree is caught by read_file and by the
    // suite's header check.
    run_command(cmd + " >/dev/null 2>&1", true);
    trees.push_back({b.name, read_file(out)});
  }
  return trees;
}

std::string decompile(const void *blob) {
  static int serial = 0;
  // The counter gives each call its own file name.
  std::string path = work_dir() + "/decompile-" + std::to_string(serial++) + ".dtb";
  // Writes exactly totalsize bytes, taken from the header word at offset 4.
  write_file(path, blob, be32(static_cast<const char *>(blob) + 4));
  // stderr is merged in, so dtc's error messages come back as part of the text.
  return run_command("dtc -q -I dtb -O dts '" + path + "' 2>&1", true);
}

}  // namespace fdt_test

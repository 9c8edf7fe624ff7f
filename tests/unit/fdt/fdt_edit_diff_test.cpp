// Edit sequences give the same trees as the same sequences done with the
// system libfdt: the same result of every step, the same bytes in the whole
// buffer after every step, and the same dts text from dtc at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fdt/fdt.h"
#include "ref_libfdt.h"
#include "tree_files.h"

namespace {

using fdt_test::Blob;

// Each value names one edit that apply makes, through the same wrapper names, on both libraries;
// arg is a size, an index, an address or a number, depending on the op.
enum class Op {
  open_into,        // source tree into the buffer (size: arg)
  open_in_place,    // the buffer holds the source; open it into arg bytes
  create_empty,     // empty tree of arg bytes
  del_all_rsv,      // delete every reservation, last index first
  del_rsv,          // delete reservation arg
  add_rsv,          // add reservation (arg, arg * 2)
  add_node,         // add subnode name under path
  setprop,          // set property name of path to value
  setprop_u32,      // ... to the u32 arg
  setprop_u64,      // ... to the u64 arg * 0x100000001
  setprop_string,   // ... to the string value
  setprop_inplace,  // overwrite property name of path with value
  pack,
};

// One edit: path and name default to the root and an empty name, and value holds raw bytes whose
// size, not a terminator, gives the property length.
struct Step {
  Op op;
  const char *path = "/";
  const char *name = "";
  std::string value = {};
  int64_t arg = 0;
};

// One test case: a source tree, and the steps run on it in order, each compared across the two
// libraries.
struct Sequence {
  const char *label;
  const char *source;  // dts name, "" for none; suffix "@v16" etc. for dtc options
  std::vector<Step> steps;
};

// Builds a byte string from integer values and keeps the zero bytes, so {0, 0, 0, 1} stays four
// bytes long.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += char(c);
  return s;
}
const std::string ff4 = bytes({0xff, 0xff, 0xff, 0xff});
const std::string ff8 = ff4 + ff4;
// The open size for the stub sequences; buffer_size adds 0x1000 above it.
constexpr int two_mib = 0x200000;

// The steps of the UEFI stub's tree preparation, then the late in-place
// overwrites of the memory-map placeholders.
std::vector<Step> stub_steps(std::vector<Step> first) {
  std::vector<Step> s = std::move(first);
  // The 0xff placeholders have the same lengths as the in-place values written after the pack (8,
  // 4, 4, 4), because an in-place write only replaces a value of the recorded size. The last two
  // steps compare the errors for a short value and for an absent property.
  const std::vector<Step> rest = {
      {Op::del_all_rsv},
      {Op::add_node, "/", "chosen"},
      {Op::setprop_string, "/chosen", "bootargs", "console=ttyAMA0 root=/dev/vda rw"},
      {Op::setprop_u64, "/chosen", "talix,uefi-system-table", "", 0x3f000},
      {Op::setprop, "/chosen", "talix,uefi-mmap-start", ff8},
      {Op::setprop, "/chosen", "talix,uefi-mmap-size", ff4},
      {Op::setprop, "/chosen", "talix,uefi-mmap-desc-size", ff4},
      {Op::setprop, "/chosen", "talix,uefi-mmap-desc-ver", ff4},
      {Op::pack},
      {Op::setprop_inplace, "/chosen", "talix,uefi-mmap-start", bytes({0, 0, 0, 0, 0x7e, 0x12, 0x30, 0x18})},
      {Op::setprop_inplace, "/chosen", "talix,uefi-mmap-size", bytes({0, 0, 0x0c, 0x30})},
      {Op::setprop_inplace, "/chosen", "talix,uefi-mmap-desc-size", bytes({0, 0, 0, 0x30})},
      {Op::setprop_inplace, "/chosen", "talix,uefi-mmap-desc-ver", bytes({0, 0, 0, 1})},
      // Not the recorded size: refused, nothing moves.
      {Op::setprop_inplace, "/chosen", "talix,uefi-mmap-desc-ver", bytes({0, 0, 1})},
      {Op::setprop_inplace, "/chosen", "talix,absent", ff4},
  };
  // The given first steps open or create the tree, so they must come before these.
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

std::vector<Sequence> sequences() {
  // Labels become test names. Sources with '@' are compiled with dtc options or rebuilt by
  // reorder_blocks. The small open sizes (0x600, 79, 80, 100, -1) make both libraries run out of
  // space or refuse a size, so their error codes are compared as well.
  std::vector<Sequence> seqs = {
      {"stub_firmware_tree", "basic", stub_steps({{Op::open_into, "", "", "", two_mib}})},
      {"stub_tree_without_chosen", "names", stub_steps({{Op::open_into, "", "", "", two_mib}})},
      {"stub_five_reservations", "memreserve", stub_steps({{Op::open_into, "", "", "", two_mib}})},
      {"stub_version_16_tree", "basic@-V 16", stub_steps({{Op::open_into, "", "", "", two_mib}})},
      {"stub_padded_tree_with_extra_reservations", "deep@-R 4 -p 100", stub_steps({{Op::open_into, "", "", "", two_mib}})},
      {"stub_qemu_virt_tree", "qemu-virt", stub_steps({{Op::open_into, "", "", "", two_mib}})},
      {"stub_in_place", "board", stub_steps({{Op::open_in_place, "", "", "", 0x10000}})},
      {"stub_empty_tree", "",
       stub_steps({{Op::create_empty, "", "", "", two_mib},
                   {Op::setprop_u32, "/", "#address-cells", "", 2},
                   {Op::setprop_u32, "/", "#size-cells", "", 2}})},
      {"reordered_blocks_source", "basic@reorder", stub_steps({{Op::open_into, "", "", "", 0x4000}})},
      {"reordered_blocks_in_place", "memreserve@reorder", stub_steps({{Op::open_in_place, "", "", "", 0x4000}})},
      {"resize_properties",
       "basic",
       {{Op::open_into, "", "", "", 0x2000},
        {Op::setprop, "/chosen", "bootargs", "short"},
        {Op::setprop, "/chosen", "bootargs", std::string(301, 'x')},
        {Op::setprop, "/chosen", "bootargs", ""},
        {Op::setprop, "/chosen", "bootargs", "12345678"},
        {Op::setprop, "/soc/uart@1c090000", "reg", bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {Op::setprop, "/soc/uart@1c090000", "reg", bytes({1, 2, 3})},
        {Op::setprop, "/soc/uart@1c090000", "new-names", "x"},    // tail of "clock-names"? no: own string
        {Op::setprop, "/soc/uart@1c090000", "names", "y"},        // tail of "clock-names": shared
        {Op::setprop, "/soc/uart@1c090000", "ames", "z"},
        {Op::setprop_u32, "/cpus/cpu@1", "reg", "", 7},
        {Op::setprop_u64, "/memory@40000000", "reg", "", 0x12345678},
        {Op::setprop_string, "/", "model", "a much longer model name than before"},
        {Op::setprop_inplace, "/", "#size-cells", bytes({0, 0, 0, 2})},
        {Op::pack},
        {Op::setprop, "/chosen", "bootargs", "does not fit"},
        {Op::setprop, "/chosen", "bootargs", "1234567"},  // same padded size: fits
        {Op::setprop, "/chosen", "bootargs", ""},
        {Op::add_rsv, "", "", "", 0x1000}}},
      {"nodes",
       "names",
       {{Op::open_into, "", "", "", 0x4000},
        {Op::add_node, "/", "memory"},      // exists
        {Op::add_node, "/", "memory@0"},    // exists
        {Op::add_node, "/", "memory@1"},
        {Op::add_node, "/", "node"},        // exists (node@1,2 and node)
        {Op::add_node, "/n/m/l", "new"},
        {Op::add_node, "/n/m/l/new", "deeper@1"},
        {Op::setprop_u32, "/n/m/l/new/deeper@1", "x", "", 1},
        {Op::add_node, "/n/m/l", "k"},      // exists
        {Op::add_node, "/node@1,2", ""},
        {Op::add_node, "/node@1,2", "@"},
        {Op::add_node, "/absent", "x"},
        {Op::pack}}},
      {"reservations",
       "memreserve",
       {{Op::open_into, "", "", "", 0x1000},
        {Op::del_rsv, "", "", "", 2},
        {Op::del_rsv, "", "", "", 4},  // only 4 left: not found
        {Op::add_rsv, "", "", "", 0x7000},
        {Op::del_rsv, "", "", "", 0},
        {Op::pack},
        {Op::add_rsv, "", "", "", 0x8000},  // no room after pack
        {Op::del_all_rsv}}},
      {"running_out_of_space",
       "basic",
       {{Op::open_into, "", "", "", 0x600},
        {Op::add_node, "/", "fill"},
        {Op::setprop, "/fill", "a", std::string(200, 'a')},
        {Op::setprop, "/fill", "b", std::string(200, 'b')},
        {Op::setprop, "/fill", "c", std::string(200, 'c')},
        {Op::setprop, "/fill", "d-with-a-new-name", std::string(200, 'd')},
        {Op::setprop, "/fill", "reg", std::string(8, 'r')},
        {Op::add_node, "/fill", "child-with-a-long-name-that-needs-room"},
        {Op::setprop, "/fill", "a", std::string(1, 'a')},
        {Op::setprop, "/fill", "e", std::string(100, 'e')},
        {Op::pack}}},
      {"empty_tree_sizes",
       "",
       {{Op::create_empty, "", "", "", 79},
        {Op::create_empty, "", "", "", 80},
        {Op::add_node, "/", "a"},
        {Op::setprop_u32, "/", "x", "", 1},
        {Op::pack},
        {Op::create_empty, "", "", "", 96},
        {Op::add_node, "/", "a"},
        {Op::add_node, "/", "b"},
        {Op::setprop_u32, "/a", "x", "", 1},
        {Op::pack}}},
      {"open_into_too_small",
       "basic",
       {{Op::open_into, "", "", "", 100}, {Op::open_into, "", "", "", -1}, {Op::open_into, "", "", "", 0x1000}}},
      {"old_version_sources",
       "basic@-V 3",
       {{Op::open_into, "", "", "", 0x2000}, {Op::setprop_u32, "/", "x", "", 1}, {Op::setprop_inplace, "/cpus/cpu@1", "reg", bytes({0, 0, 0, 9})}}},
  };
  return seqs;
}

// Rebuilds a tree with its blocks in the order header, strings, structure,
// reservations, which is valid but not editable as it stands.
Blob reorder_blocks(const Blob &in) {
  // The header fields used are totalsize at 4, the structure offset at 8, the strings offset at 12
  // and the reservation offset at 16; the block sizes stay the same, so only these fields change.
  const char *t = in.data();
  const uint32_t total = talix::fdt_totalsize(t);
  const uint32_t rsv = talix::fdt_off_mem_rsvmap(t), st = talix::fdt_off_dt_struct(t);
  const uint32_t str = talix::fdt_off_dt_strings(t);
  // Reservation entries are 16 bytes each, and the list ends with one more all-zero entry, so 5
  // reservations take 96 bytes.
  const uint32_t rsv_size = uint32_t(talix::fdt_num_mem_rsv(t) + 1) * 16;
  const uint32_t st_size = talix::fdt_size_dt_struct(t), str_size = talix::fdt_size_dt_strings(t);
  // The 64 spare bytes cover the at most 14 bytes of alignment padding added below.
  Blob out(total + 64);
  char *o = out.data();
  // These 40 bytes are the version 17 header.
  std::memcpy(o, t, 40);
  uint32_t pos = 40;
  std::memcpy(o + pos, t + str, str_size);
  talix::fdt32_st(o + 12, pos);
  // Rounds up to 8 so the next block is aligned: with pos 40 and a 0xe9-byte strings block, 273
  // rounds up to 280.
  pos = (pos + str_size + 7) & ~7u;
  std::memcpy(o + pos, t + st, st_size);
  talix::fdt32_st(o + 8, pos);
  pos = (pos + st_size + 7) & ~7u;
  std::memcpy(o + pos, t + rsv, rsv_size);
  talix::fdt32_st(o + 16, pos);
  pos += rsv_size;
  // The new totalsize ends right after the reservation list.
  talix::fdt32_st(o + 4, pos);
  return out;
}

Blob source_tree(const std::string &what) {
  // An empty name gives an empty Blob, for sequences that create their own tree.
  if (what.empty()) return Blob();
  if (what == "qemu-virt") {
    // QEMU itself dumps the virt board's tree into the work directory, with a 60-second limit on
    // the run.
    const std::string out = fdt_test::work_dir() + "/virt.dtb";
    fdt_test::run_command("timeout 60 qemu-system-arm -M virt -nodefaults -display none -machine dumpdtb='" + out +
                              "' >/dev/null 2>&1",
                          true);
    return fdt_test::read_file(out);
  }
  // A name like 'basic@-V 16' splits into the dts name and the dtc options; 'reorder' instead
  // rebuilds the compiled tree with reorder_blocks.
  const size_t at = what.find('@');
  if (at == std::string::npos) return fdt_test::compile_dts(what);
  const std::string opt = what.substr(at + 1);
  if (opt == "reorder") return reorder_blocks(fdt_test::compile_dts(what.substr(0, at)));
  return fdt_test::compile_dts(what.substr(0, at), opt);
}

// The two libraries behind one set of names.
struct Mine {
  // Static wrappers with identical signatures let apply<Mine> and apply<Ref> share one switch, so
  // both libraries get exactly the same calls.
  static int open_into(const void *f, void *b, int s) { return talix::fdt_open_into(f, b, s); }
  static int create_empty(void *b, int s) { return talix::fdt_create_empty_tree(b, s); }
  static int num_rsv(const void *f) { return talix::fdt_num_mem_rsv(f); }
  static int del_rsv(void *f, int n) { return talix::fdt_del_mem_rsv(f, n); }
  static int add_rsv(void *f, uint64_t a, uint64_t s) { return talix::fdt_add_mem_rsv(f, a, s); }
  static int path(const void *f, const char *p) { return talix::fdt_path_offset(f, p); }
  static int add_node(void *f, int o, const char *n) { return talix::fdt_add_subnode(f, o, n); }
  static int setprop(void *f, int o, const char *n, const void *v, int l) { return talix::fdt_setprop(f, o, n, v, l); }
  static int setprop_u32(void *f, int o, const char *n, uint32_t v) { return talix::fdt_setprop_u32(f, o, n, v); }
  static int setprop_u64(void *f, int o, const char *n, uint64_t v) { return talix::fdt_setprop_u64(f, o, n, v); }
  static int setprop_string(void *f, int o, const char *n, const char *v) {
    return talix::fdt_setprop_string(f, o, n, v);
  }
  static int inplace(void *f, int o, const char *n, const void *v, int l) {
    return talix::fdt_setprop_inplace(f, o, n, v, l);
  }
  static int pack(void *f) { return talix::fdt_pack(f); }
};
// Forwards the same names to the system libfdt through the ref functions.
struct Ref {
  static int open_into(const void *f, void *b, int s) { return ref::open_into(f, b, s); }
  static int create_empty(void *b, int s) { return ref::create_empty_tree(b, s); }
  static int num_rsv(const void *f) { return ref::num_mem_rsv(f); }
  static int del_rsv(void *f, int n) { return ref::del_mem_rsv(f, n); }
  static int add_rsv(void *f, uint64_t a, uint64_t s) { return ref::add_mem_rsv(f, a, s); }
  static int path(const void *f, const char *p) { return ref::path_offset(f, p); }
  static int add_node(void *f, int o, const char *n) { return ref::add_subnode(f, o, n); }
  static int setprop(void *f, int o, const char *n, const void *v, int l) { return ref::setprop(f, o, n, v, l); }
  static int setprop_u32(void *f, int o, const char *n, uint32_t v) { return ref::setprop_u32(f, o, n, v); }
  static int setprop_u64(void *f, int o, const char *n, uint64_t v) { return ref::setprop_u64(f, o, n, v); }
  static int setprop_string(void *f, int o, const char *n, const char *v) { return ref::setprop_string(f, o, n, v); }
  static int inplace(void *f, int o, const char *n, const void *v, int l) { return ref::setprop_inplace(f, o, n, v, l); }
  static int pack(void *f) { return ref::pack(f); }
};

// Large enough for the 2 MiB opens, with 0x1000 to spare; every compare and check covers this
// whole size.
constexpr size_t buffer_size = two_mib + 0x1000;

// Runs one step on library L and returns its result code. Ops that need no node are handled first;
// the rest look up path and then edit that node.
template <class L>
int apply(const Step &s, const Blob &source, Blob &buf) {
  void *fdt = buf.data();
  switch (s.op) {
    case Op::open_into:
      return L::open_into(source.data(), fdt, int(s.arg));
    case Op::open_in_place:
      // The source is copied to the start of the buffer and then opened with the same pointer as
      // source and destination, so the library must move blocks within one buffer.
      std::memcpy(fdt, source.data(), source.size());
      return L::open_into(fdt, fdt, int(s.arg));
    case Op::create_empty:
      return L::create_empty(fdt, int(s.arg));
    case Op::del_all_rsv: {
      const int n = L::num_rsv(fdt);
      // Deleting from the last index leaves the lower indices where they were, since each deletion
      // moves the later entries down.
      for (int i = n - 1; i >= 0; i--)
        if (int err = L::del_rsv(fdt, i)) return err;
      // On success this returns the number deleted, so both libraries must also agree on how many
      // there were.
      return n;
    }
    case Op::del_rsv:
      return L::del_rsv(fdt, int(s.arg));
    case Op::add_rsv:
      // An arg of 0x1000 adds address 0x1000 with size 0x2000.
      return L::add_rsv(fdt, uint64_t(s.arg), uint64_t(s.arg) * 2);
    case Op::pack:
      return L::pack(fdt);
    default:
      break;
  }
  const int node = L::path(fdt, s.path);
  // A failed look-up is shifted by 1000 so it differs from the edit's own codes; libfdt's
  // not-found, -1, becomes 999.
  if (node < 0) return 1000 + node;
  switch (s.op) {
    case Op::add_node: {
      const int off = L::add_node(fdt, node, s.name);
      // A new node's offset is reduced to 0, so only failures are compared here; the buffer
      // compare covers where the node was placed.
      return off < 0 ? off : 0;
    }
    case Op::setprop:
      return L::setprop(fdt, node, s.name, s.value.data(), int(s.value.size()));
    case Op::setprop_u32:
      return L::setprop_u32(fdt, node, s.name, uint32_t(s.arg));
    case Op::setprop_u64:
      // The multiplier repeats the low 32 bits in the high half: 0x3f000 becomes
      // 0x0003f0000003f000.
      return L::setprop_u64(fdt, node, s.name, uint64_t(s.arg) * 0x100000001ull);
    case Op::setprop_string:
      return L::setprop_string(fdt, node, s.name, s.value.c_str());
    case Op::setprop_inplace:
      return L::inplace(fdt, node, s.name, s.value.data(), int(s.value.size()));
    default:
      return -999;
  }
}

// Lets gtest print a case by its label.
void PrintTo(const Sequence &s, std::ostream *os) { *os << s.label; }

class EditDiff : public ::testing::TestWithParam<Sequence> {};

// Runs each step on both buffers, stops at the first result that differs, and after every step
// compares the whole buffers byte for byte.
TEST_P(EditDiff, SameResultsSameBytesSameDts) {
  const Sequence &seq = GetParam();
  const Blob source = source_tree(seq.source);
  // Both buffers start with the same non-zero bytes, so that bytes a library
  // leaves alone are compared too.
  Blob mine(buffer_size, 0xa5), theirs(buffer_size, 0xa5);
  // Set once a creation step succeeds; the header and full checks only make sense on a tree.
  bool have_tree = false;
  for (size_t i = 0; i < seq.steps.size(); i++) {
    const Step &s = seq.steps[i];
    // Failure messages then name the step index, path and name.
    SCOPED_TRACE("step " + std::to_string(i) + " " + s.path + " " + s.name);
    const int r1 = apply<Mine>(s, source, mine);
    const int r2 = apply<Ref>(s, source, theirs);
    ASSERT_EQ(r1, r2);
    if ((s.op == Op::open_into || s.op == Op::open_in_place || s.op == Op::create_empty) && r1 == 0) have_tree = true;
    // A failed creation leaves the buffer undefined (libfdt has zeroed
    // and partly written it); the next step starts over.
    if (!(s.op == Op::create_empty && r1 != 0)) {
      ASSERT_EQ(0, std::memcmp(mine.data(), theirs.data(), buffer_size)) << "buffers differ";
    }
    if (have_tree) {
      // Since the buffers were just found equal, checking mine with both libraries covers theirs
      // too.
      ASSERT_EQ(talix::fdt_check_header(mine.data()), 0);
      ASSERT_EQ(ref::check_header(mine.data()), 0);
      // The full check bounds the tree by the whole buffer.
      ASSERT_EQ(ref::check_full(mine.data(), buffer_size), 0);
    }
  }
  if (have_tree) {
    const std::string dts1 = fdt_test::decompile(mine.data());
    const std::string dts2 = fdt_test::decompile(theirs.data());
    EXPECT_EQ(dts1, dts2);
    // Without this check, two empty outputs would compare equal.
    EXPECT_NE(dts1.find("/dts-v1/;"), std::string::npos) << dts1;
  }
}

// Each sequence becomes one test named by its label.
INSTANTIATE_TEST_SUITE_P(Sequences, EditDiff, ::testing::ValuesIn(sequences()),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

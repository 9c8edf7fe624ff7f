// Fuzz target for the device-tree library: any bytes as a tree, read the way
// the decompressor and the stub read it, then opened and edited the way the
// stub edits it. Besides the sanitizers' findings it stops on a walk that
// does not end, on an edit that reports success but leaves a tree that
// fails its own header check, and on an opened tree that has lost a property
// name that the source tree gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fdt/fdt.h"

using namespace talix;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Walks every node and property; returns the number of nodes.
int walk(const void *fdt) {
  const uint32_t bound = fdt_totalsize(fdt) / 4 + 2;  // each step eats >= 4 bytes
  uint32_t steps = 0;
  int depth = 0, nodes = 0;
  for (int node = fdt_next_node(fdt, -1, &depth); node >= 0 && depth >= 0; node = fdt_next_node(fdt, node, &depth)) {
    check(++steps < bound);
    nodes++;
    int len;
    const char *name = fdt_get_name(fdt, node, &len);
    if (name) {
      check(len >= 0 && std::strlen(name) == size_t(len));
      if (depth > 1) (void)fdt_subnode_offset_namelen(fdt, 0, name, len);
    }
    for (int p = fdt_first_property_offset(fdt, node); p >= 0; p = fdt_next_property_offset(fdt, p)) {
      check(++steps < bound);
      const char *pname;
      const void *v = fdt_getprop_by_offset(fdt, p, &pname, &len);
      if (v && len > 0) {
        volatile unsigned char sum = 0;
        for (int i = 0; i < len; i++) sum = sum + static_cast<const unsigned char *>(v)[i];
        int len2;
        check(fdt_getprop(fdt, node, pname, &len2) != nullptr);
      }
    }
    (void)fdt_getprop(fdt, node, "device_type", &len);
  }
  int d = 0;
  for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr))
    check(++d < int(bound));
  return nodes;
}

void read_all(const void *fdt) {
  const int n = fdt_num_mem_rsv(fdt);
  for (int i = 0; i <= n && i < 64; i++) {
    uint64_t a, s;
    (void)fdt_get_mem_rsv(fdt, i, &a, &s);
  }
  for (const char *path : {"/", "/chosen", "/memory", "/cpus/cpu@0", "serial0", "serial0/x", "//a//b/"}) {
    const int off = fdt_path_offset(fdt, path);
    int len;
    if (off >= 0) (void)fdt_getprop(fdt, off, "reg", &len);
  }
  int len;
  (void)fdt_getprop_by_path(fdt, "/", "#address-cells", &len);
  walk(fdt);
}

// The opened tree keeps the structure block's offsets: every property of
// it whose name the source gives must give the same name.
void check_names_kept(const void *source, const void *opened) {
  const uint32_t bound = fdt_totalsize(opened) / 4 + 2;
  uint32_t steps = 0;
  for (int node = fdt_next_node(opened, -1, nullptr); node >= 0; node = fdt_next_node(opened, node, nullptr)) {
    check(++steps < bound);
    for (int p = fdt_first_property_offset(opened, node); p >= 0; p = fdt_next_property_offset(opened, p)) {
      check(++steps < bound);
      const char *was, *is;
      int len;
      if (!fdt_getprop_by_offset(source, p, &was, &len)) continue;
      check(fdt_getprop_by_offset(opened, p, &is, &len) != nullptr);
      check(std::strcmp(was, is) == 0);
    }
  }
}

void edit(const uint8_t *data, size_t size, const void *fdt) {
  const int bufsize = int(fdt_totalsize(fdt) + (size ? data[0] : 0) * 4);
  char *buf = static_cast<char *>(std::malloc(size_t(bufsize)));
  if (fdt_open_into(fdt, buf, bufsize) == 0) {
    check(fdt_check_header(buf) == 0);
    check(fdt_totalsize(buf) == uint32_t(bufsize));
    check_names_kept(fdt, buf);
    for (int i = fdt_num_mem_rsv(buf) - 1; i >= 0; i--) check(fdt_del_mem_rsv(buf, i) == 0);
    int chosen = fdt_subnode_offset(buf, 0, "chosen");
    if (chosen < 0) chosen = fdt_add_subnode(buf, 0, "chosen");
    if (chosen >= 0) {
      const char *names[] = {"bootargs", "talix,uefi-mmap-start", "reg", "compatible", "x"};
      for (size_t i = 1; i < size && i < 24; i++) {
        const uint8_t op = data[i];
        const char *name = names[op % 5];
        int err;
        switch ((op >> 3) % 4) {
          case 0: err = fdt_setprop(buf, chosen, name, data, (op >> 5) * 5); break;
          case 1: err = fdt_setprop_u64(buf, chosen, name, op); break;
          case 2: err = fdt_setprop_inplace_u32(buf, chosen, name, op); break;
          default: err = fdt_add_subnode(buf, chosen, name) < 0 ? -1 : 0; break;
        }
        if (err == 0) check(fdt_check_header(buf) == 0);
        chosen = fdt_path_offset(buf, "/chosen");
        if (chosen < 0) break;
      }
    }
    if (fdt_pack(buf) == 0) {
      check(fdt_check_header(buf) == 0);
      check(fdt_totalsize(buf) == fdt_off_dt_strings(buf) + fdt_size_dt_strings(buf));
    }
    read_all(buf);
  }
  std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 40 || size > (1 << 20)) return 0;
  // The tree sits in a block of exactly its size (malloc: 16-byte aligned);
  // a tree that claims more than the input is cut to the input, as a loader
  // checks it.
  char *fdt = static_cast<char *>(std::malloc(size));
  std::memcpy(fdt, data, size);
  if (fdt_totalsize(fdt) > size) fdt32_st(fdt + 4, uint32_t(size));
  read_all(fdt);
  if (fdt_check_header(fdt) == 0) edit(data, size, fdt);
  std::free(fdt);
  return 0;
}

/*
 * Forwards each ref:: function unchanged to the libfdt function of the same name, so the
 * differential tests can put the system library's answer beside talix:: for the same blob and
 * arguments. libfdt.h is included only here and not in the header, so test files that include both
 * ref_libfdt.h and the project's fdt/fdt.h see plain ref:: declarations and never libfdt's macros.
 * The read functions return pointers into the caller's blob, which the tests compare by address;
 * the write functions modify the caller's buffer in place.
 */
#include "ref_libfdt.h"

#include <libfdt.h>

namespace ref {
// Returns 0 for a header libfdt accepts, otherwise a negative libfdt error code; the tests compare
// the exact code with talix.
int check_header(const void *fdt) { return fdt_check_header(fdt); }
int check_full(const void *fdt, size_t bufsize) { return fdt_check_full(fdt, bufsize); }
// libfdt reads this header field without validating the blob, so call it only on a blob whose
// header was checked.
uint32_t totalsize(const void *fdt) { return fdt_totalsize(fdt); }
int num_mem_rsv(const void *fdt) { return fdt_num_mem_rsv(fdt); }
// On success libfdt fills address and size; the tests preset both so that outputs left untouched
// on error also compare.
int get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size) {
  return fdt_get_mem_rsv(fdt, n, address, size);
}
// A path that does not begin with '/' is resolved through the /aliases node.
int path_offset(const void *fdt, const char *path) { return fdt_path_offset(fdt, path); }
int path_offset_namelen(const void *fdt, const char *path, int namelen) {
  return fdt_path_offset_namelen(fdt, path, namelen);
}
// In libfdt a name without '@' also matches a node whose name carries a unit address.
int subnode_offset(const void *fdt, int parent, const char *name) { return fdt_subnode_offset(fdt, parent, name); }
int subnode_offset_namelen(const void *fdt, int parent, const char *name, int namelen) {
  return fdt_subnode_offset_namelen(fdt, parent, name, namelen);
}
// depth may be null; when given it is raised on entering a node and lowered on leaving one.
int next_node(const void *fdt, int offset, int *depth) { return fdt_next_node(fdt, offset, depth); }
int first_subnode(const void *fdt, int offset) { return fdt_first_subnode(fdt, offset); }
int next_subnode(const void *fdt, int offset) { return fdt_next_subnode(fdt, offset); }
// Returns a pointer to the name inside the blob, or null with a negative error stored in *len.
const char *get_name(const void *fdt, int offset, int *len) { return fdt_get_name(fdt, offset, len); }
int first_property_offset(const void *fdt, int node) { return fdt_first_property_offset(fdt, node); }
int next_property_offset(const void *fdt, int offset) { return fdt_next_property_offset(fdt, offset); }
// name may be null when only the value and length are wanted.
const void *getprop_by_offset(const void *fdt, int offset, const char **name, int *len) {
  return fdt_getprop_by_offset(fdt, offset, name, len);
}
const void *getprop(const void *fdt, int node, const char *name, int *len) {
  return fdt_getprop(fdt, node, name, len);
}
const void *getprop_namelen(const void *fdt, int node, const char *name, int namelen, int *len) {
  return fdt_getprop_namelen(fdt, node, name, namelen, len);
}
// The write functions below need a writable buffer with spare room, as left by open_into.
int open_into(const void *fdt, void *buf, int bufsize) { return fdt_open_into(fdt, buf, bufsize); }
int create_empty_tree(void *buf, int bufsize) { return fdt_create_empty_tree(buf, bufsize); }
int pack(void *fdt) { return fdt_pack(fdt); }
int add_mem_rsv(void *fdt, uint64_t address, uint64_t size) { return fdt_add_mem_rsv(fdt, address, size); }
int del_mem_rsv(void *fdt, int n) { return fdt_del_mem_rsv(fdt, n); }
int add_subnode(void *fdt, int parent, const char *name) { return fdt_add_subnode(fdt, parent, name); }
int setprop(void *fdt, int node, const char *name, const void *val, int len) {
  return fdt_setprop(fdt, node, name, val, len);
}
int setprop_u32(void *fdt, int node, const char *name, uint32_t val) { return fdt_setprop_u32(fdt, node, name, val); }
int setprop_u64(void *fdt, int node, const char *name, uint64_t val) { return fdt_setprop_u64(fdt, node, name, val); }
int setprop_string(void *fdt, int node, const char *name, const char *str) {
  return fdt_setprop_string(fdt, node, name, str);
}
// Overwrites the value in place and never moves data, so the new length must fit the existing
// value.
int setprop_inplace(void *fdt, int node, const char *name, const void *val, int len) {
  return fdt_setprop_inplace(fdt, node, name, val, len);
}
}  // namespace ref

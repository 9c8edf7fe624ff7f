// The system's libfdt (Debian libfdt-dev), reached through this one file so
// that its macros never meet the project's own fdt.h. Every function forwards
// to the libfdt function of the same name.
#ifndef TALIX_TEST_REF_LIBFDT_H
#define TALIX_TEST_REF_LIBFDT_H

#include <cstddef>
#include <cstdint>

namespace ref {
// Returns 0 or a negative libfdt error code.
int check_header(const void *fdt);
// Checks the whole tree as well, reading no further than bufsize bytes.
int check_full(const void *fdt, size_t bufsize);
uint32_t totalsize(const void *fdt);
int num_mem_rsv(const void *fdt);
int get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size);
// Relative paths go through /aliases.
int path_offset(const void *fdt, const char *path);
int path_offset_namelen(const void *fdt, const char *path, int namelen);
int subnode_offset(const void *fdt, int parent, const char *name);
int subnode_offset_namelen(const void *fdt, int parent, const char *name, int namelen);
// Pass -1 as offset to start at the root; depth may be null.
int next_node(const void *fdt, int offset, int *depth);
int first_subnode(const void *fdt, int offset);
int next_subnode(const void *fdt, int offset);
// Result points into the blob; on failure it is null and len holds the error.
const char *get_name(const void *fdt, int offset, int *len);
int first_property_offset(const void *fdt, int node);
int next_property_offset(const void *fdt, int offset);
// Value pointer points into the blob; name may be null.
const void *getprop_by_offset(const void *fdt, int offset, const char **name, int *len);
const void *getprop(const void *fdt, int node, const char *name, int *len);
const void *getprop_namelen(const void *fdt, int node, const char *name, int namelen, int *len);
// Copies the tree into buf so that it can be edited, failing when bufsize is too small.
int open_into(const void *fdt, void *buf, int bufsize);
int create_empty_tree(void *buf, int bufsize);
int pack(void *fdt);
int add_mem_rsv(void *fdt, uint64_t address, uint64_t size);
int del_mem_rsv(void *fdt, int n);
int add_subnode(void *fdt, int parent, const char *name);
int setprop(void *fdt, int node, const char *name, const void *val, int len);
int setprop_u32(void *fdt, int node, const char *name, uint32_t val);
int setprop_u64(void *fdt, int node, const char *name, uint64_t val);
int setprop_string(void *fdt, int node, const char *name, const char *str);
// The value length must match the existing one.
int setprop_inplace(void *fdt, int node, const char *name, const void *val, int len);
}  // namespace ref

#endif

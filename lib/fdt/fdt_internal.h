// Building blocks shared by the reading and editing halves of the library.
// Every function here expects a tree whose header has passed
// fdt_check_header; each still bounds-checks the structure block content.
#ifndef TALIX_FDT_INTERNAL_H
#define TALIX_FDT_INTERNAL_H

#include "fdt/fdt.h"

namespace talix::fdt_impl {

// Node header: tag, then the NUL-terminated name, padded to 4 bytes.
// Property: tag, value length, name offset into the strings block, value.
constexpr int prop_len_field = 4;
constexpr int prop_nameoff_field = 8;
constexpr int prop_header_size = 12;

constexpr uint32_t tag_align(uint32_t x) { return (x + FDT_TAGSIZE - 1) & ~uint32_t(FDT_TAGSIZE - 1); }

inline const char *struct_base(const void *fdt) {
  return static_cast<const char *>(fdt) + fdt_off_dt_struct(fdt);
}
inline char *struct_base_w(void *fdt) { return static_cast<char *>(fdt) + fdt_off_dt_struct(fdt); }

// Number of bytes of the structure block that reads may touch: the recorded
// block size from version 17 on, otherwise everything up to totalsize.
uint32_t struct_limit(const void *fdt);

// Pointer to len bytes at offset in the structure block, or null when any of
// them lies outside it.
const char *offset_ptr(const void *fdt, int offset, uint32_t len);

// Reads the tag at startoffset and sets *nextoffset to the tag that follows
// it (always beyond startoffset) or to an error. A tag that cannot be read
// whole, or an unknown tag, is reported as FDT_END with *nextoffset < 0.
uint32_t next_tag(const void *fdt, int startoffset, int *nextoffset);

// Offset just past the node (or property) header at offset, or an error
// when no node (property) starts there.
int check_node_offset(const void *fdt, int offset);
int check_prop_offset(const void *fdt, int offset);

// NUL-terminated string at stroffset in the strings block; *lenp receives its
// length, or the error when null is returned. The string must end inside the
// tree and, with within_block, inside the block's recorded size.
const char *get_string(const void *fdt, int stroffset, int *lenp, bool within_block);
// The same by the rule of the tree's version: within the block from 17 on.
inline const char *get_string(const void *fdt, int stroffset, int *lenp) {
  return get_string(fdt, stroffset, lenp, fdt_version(fdt) >= 17);
}

// fdt_next_node without the header check, for loops that made it once.
int next_node(const void *fdt, int offset, int *depth);
int subnode_offset_namelen(const void *fdt, int offset, const char *name, int namelen);
int first_property_offset(const void *fdt, int nodeoffset);
int next_property_offset(const void *fdt, int offset);
// Property named name in the node; *poffset receives its offset. On failure
// null, with the error in *lenp.
const char *get_property_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                 int *lenp, int *poffset);
// Value of the property at poffset (before version 16, values of 8 bytes or
// more were aligned to 8 bytes, which moves them 4 bytes on).
const char *prop_value(const void *fdt, int poffset);

// Memory-reservation entry n, or null when it does not lie inside the tree.
const char *mem_rsv(const void *fdt, int n);

}  // namespace talix::fdt_impl

#endif

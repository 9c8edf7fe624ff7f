// Flattened device tree: reading, editing and creating trees in place.
//
// The functions carry the names, arguments, results and error codes of the
// common "libfdt" interface, so code that uses them reads like any other
// device-tree code. Everything lives in namespace talix, which keeps the
// symbols apart from a system libfdt linked into the same program.
//
// The library runs before the image has relocated itself: it has no data of
// its own (no globals, no tables, no string constants), allocates nothing,
// and works only in the blob or buffer that the caller hands in. A tree is
// outside input: every read is bounds-checked against the header, and a
// malformed tree gives a negative error code, never an access outside the
// blob. Every walk advances by at least one tag, so it always ends.
//
// Conventions:
// - Node and property "offsets" are byte offsets into the structure block.
// - Results < 0 are errors, -FDT_ERR_*; functions returning pointers return
//   null and put the error into *lenp when lenp is given.
// - Multi-byte values in the tree are big-endian and may be unaligned; read
//   them with fdt32_ld / fdt64_ld.
#ifndef TALIX_FDT_H
#define TALIX_FDT_H

#include <stddef.h>
#include <stdint.h>

namespace talix {

// Error codes, returned negated.
constexpr int FDT_ERR_NOTFOUND = 1;      // node or property does not exist
constexpr int FDT_ERR_EXISTS = 2;        // node already exists
constexpr int FDT_ERR_NOSPACE = 3;       // buffer too small for the operation
constexpr int FDT_ERR_BADOFFSET = 4;     // offset is not a node/property tag
constexpr int FDT_ERR_BADPATH = 5;       // malformed path
constexpr int FDT_ERR_BADPHANDLE = 6;
constexpr int FDT_ERR_BADSTATE = 7;
constexpr int FDT_ERR_TRUNCATED = 8;     // tree or block ends too early
constexpr int FDT_ERR_BADMAGIC = 9;      // no device-tree magic
constexpr int FDT_ERR_BADVERSION = 10;   // version not supported
constexpr int FDT_ERR_BADSTRUCTURE = 11; // structure block is corrupt
constexpr int FDT_ERR_BADLAYOUT = 12;    // blocks not in the editable order
constexpr int FDT_ERR_INTERNAL = 13;
constexpr int FDT_ERR_BADNCELLS = 14;
constexpr int FDT_ERR_BADVALUE = 15;
constexpr int FDT_ERR_BADOVERLAY = 16;
constexpr int FDT_ERR_NOPHANDLES = 17;
constexpr int FDT_ERR_BADFLAGS = 18;
constexpr int FDT_ERR_ALIGNMENT = 19;    // tree not on an 8-byte boundary

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 0x1;
constexpr uint32_t FDT_END_NODE = 0x2;
constexpr uint32_t FDT_PROP = 0x3;
constexpr uint32_t FDT_NOP = 0x4;
constexpr uint32_t FDT_END = 0x9;
constexpr int FDT_TAGSIZE = 4;

constexpr uint32_t FDT_FIRST_SUPPORTED_VERSION = 2;
constexpr uint32_t FDT_LAST_COMPATIBLE_VERSION = 16;
constexpr uint32_t FDT_LAST_SUPPORTED_VERSION = 17;

// Header field offsets (every field a big-endian u32). Version 17 headers are
// 40 bytes; older versions end earlier (see fdt_header_size).
struct fdt_header_offsets {
  static constexpr int magic = 0;
  static constexpr int totalsize = 4;
  static constexpr int off_dt_struct = 8;
  static constexpr int off_dt_strings = 12;
  static constexpr int off_mem_rsvmap = 16;
  static constexpr int version = 20;
  static constexpr int last_comp_version = 24;
  static constexpr int boot_cpuid_phys = 28;
  static constexpr int size_dt_strings = 32;
  static constexpr int size_dt_struct = 36;
  static constexpr int size = 40;
};
// One memory-reservation entry: big-endian u64 address, then u64 size.
constexpr int FDT_RESERVE_ENTRY_SIZE = 16;

// Byte order. The tree is big-endian; these convert regardless of the host
// and accept any alignment.
inline uint32_t fdt32_ld(const void *p) {
  const auto b = static_cast<const unsigned char *>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline uint64_t fdt64_ld(const void *p) {
  const auto b = static_cast<const unsigned char *>(p);
  return (uint64_t(fdt32_ld(b)) << 32) | fdt32_ld(b + 4);
}
inline void fdt32_st(void *p, uint32_t v) {
  const auto b = static_cast<unsigned char *>(p);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}
inline void fdt64_st(void *p, uint64_t v) {
  fdt32_st(p, uint32_t(v >> 32));
  fdt32_st(static_cast<unsigned char *>(p) + 4, uint32_t(v));
}
// Value whose in-memory bytes are the big-endian form of v (and back).
inline uint32_t cpu_to_fdt32(uint32_t v) {
  uint32_t r;
  fdt32_st(&r, v);
  return r;
}
inline uint32_t fdt32_to_cpu(uint32_t x) { return fdt32_ld(&x); }
inline uint64_t cpu_to_fdt64(uint64_t v) {
  uint64_t r;
  fdt64_st(&r, v);
  return r;
}
inline uint64_t fdt64_to_cpu(uint64_t x) { return fdt64_ld(&x); }

// Header accessors. Each reads one field; none checks the header.
inline uint32_t fdt_get_header(const void *fdt, int field) {
  return fdt32_ld(static_cast<const char *>(fdt) + field);
}
inline uint32_t fdt_magic(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::magic); }
inline uint32_t fdt_totalsize(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::totalsize); }
inline uint32_t fdt_off_dt_struct(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::off_dt_struct); }
inline uint32_t fdt_off_dt_strings(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::off_dt_strings); }
inline uint32_t fdt_off_mem_rsvmap(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::off_mem_rsvmap); }
inline uint32_t fdt_version(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::version); }
inline uint32_t fdt_last_comp_version(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::last_comp_version); }
inline uint32_t fdt_boot_cpuid_phys(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::boot_cpuid_phys); }
inline uint32_t fdt_size_dt_strings(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::size_dt_strings); }
inline uint32_t fdt_size_dt_struct(const void *fdt) { return fdt_get_header(fdt, fdt_header_offsets::size_dt_struct); }

// Size of the header for the tree's version: 28, 32, 36 or 40 bytes.
uint32_t fdt_header_size(const void *fdt);

// Checks that the header describes a usable tree: 8-byte aligned address,
// magic, a supported version, every block inside totalsize. 0 or -FDT_ERR_*.
int fdt_check_header(const void *fdt);

// ---- Memory-reservation block ----
// Number of entries before the terminating entry (size 0).
int fdt_num_mem_rsv(const void *fdt);
int fdt_get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size);

// ---- Nodes ----
int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen);
int fdt_path_offset(const void *fdt, const char *path);
int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen);
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);
// Next node in document order after offset (-1: the root). When depth is
// given, it is adjusted by the levels entered or left; once it drops below 0
// the walk has left the start's subtree and the result is not a node.
int fdt_next_node(const void *fdt, int offset, int *depth);
int fdt_first_subnode(const void *fdt, int offset);
int fdt_next_subnode(const void *fdt, int offset);
// Node's name (unit address included); *len receives its length or error.
const char *fdt_get_name(const void *fdt, int nodeoffset, int *len);

// ---- Properties ----
int fdt_first_property_offset(const void *fdt, int nodeoffset);
int fdt_next_property_offset(const void *fdt, int offset);
const void *fdt_getprop_by_offset(const void *fdt, int offset, const char **namep, int *lenp);
const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp);
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);
// Property of the node at path (fdt_path_offset, then fdt_getprop).
const void *fdt_getprop_by_path(const void *fdt, const char *path, const char *name, int *lenp);

// ---- Editing (version 17 trees with the blocks in order, e.g. after
// fdt_open_into or fdt_create_empty_tree) ----
// Copies the tree into buf (may overlap the source) and makes it editable:
// version 17, blocks in order, totalsize = bufsize.
int fdt_open_into(const void *fdt, void *buf, int bufsize);
// Writes an editable tree of bufsize bytes that holds only an empty root.
int fdt_create_empty_tree(void *buf, int bufsize);
// Shrinks totalsize to the data, the blocks packed behind the header.
int fdt_pack(void *fdt);

int fdt_add_mem_rsv(void *fdt, uint64_t address, uint64_t size);
int fdt_del_mem_rsv(void *fdt, int n);

// Adds an empty subnode (placed before the parent's existing subnodes) and
// returns its offset; -FDT_ERR_EXISTS when the parent already has one.
int fdt_add_subnode_namelen(void *fdt, int parentoffset, const char *name, int namelen);
int fdt_add_subnode(void *fdt, int parentoffset, const char *name);

// Sets a property, adding it (as the node's first property) or resizing it.
// Offsets of everything after the change move.
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_setprop_u32(void *fdt, int nodeoffset, const char *name, uint32_t val);
int fdt_setprop_u64(void *fdt, int nodeoffset, const char *name, uint64_t val);
int fdt_setprop_string(void *fdt, int nodeoffset, const char *name, const char *str);
inline int fdt_setprop_cell(void *fdt, int nodeoffset, const char *name, uint32_t val) {
  return fdt_setprop_u32(fdt, nodeoffset, name, val);
}

// Overwrites an existing property's value without moving anything; the new
// value must have exactly the old length (-FDT_ERR_NOSPACE otherwise). Works
// on any readable tree, also a packed one.
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);
int fdt_setprop_inplace_u32(void *fdt, int nodeoffset, const char *name, uint32_t val);
int fdt_setprop_inplace_u64(void *fdt, int nodeoffset, const char *name, uint64_t val);

}  // namespace talix

#endif

// Editing a flattened device tree in place.
//
// An editable tree is a version 17 tree whose blocks follow each other in
// the order header, memory reservations, structure, strings, with the free
// room at the end of the buffer (totalsize). Every change is a splice: the
// data behind the point of change moves up or down, and the header offsets
// of the blocks behind it follow.
#include "fdt/fdt_internal.h"
#include "talix/string.h"

namespace talix {

using namespace fdt_impl;

namespace {

constexpr uint32_t header_room = (fdt_header_offsets::size + 7) & ~7u;  // 40

void set_header(void *fdt, int field, uint32_t value) { fdt32_st(static_cast<char *>(fdt) + field, value); }

// End of the data: the end of the strings block.
uint32_t data_size(const void *fdt) { return fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt); }

bool blocks_misordered(const void *fdt, uint64_t mem_rsv_size, uint64_t struct_size) {
  return fdt_off_mem_rsvmap(fdt) < header_room ||
         fdt_off_dt_struct(fdt) < fdt_off_mem_rsvmap(fdt) + mem_rsv_size ||
         fdt_off_dt_strings(fdt) < fdt_off_dt_struct(fdt) + struct_size ||
         fdt_totalsize(fdt) < uint64_t(fdt_off_dt_strings(fdt)) + fdt_size_dt_strings(fdt);
}

// The tree can be edited: readable, version 17 (a later version is lowered
// to 17, the only layout this code writes) and the blocks in order.
int rw_probe(void *fdt) {
  const int err = fdt_check_header(fdt);
  if (err) return err;
  if (fdt_version(fdt) < 17) return -FDT_ERR_BADVERSION;
  if (blocks_misordered(fdt, FDT_RESERVE_ENTRY_SIZE, fdt_size_dt_struct(fdt))) return -FDT_ERR_BADLAYOUT;
  if (fdt_version(fdt) > 17) set_header(fdt, fdt_header_offsets::version, 17);
  return 0;
}

// Replaces oldlen bytes at offset soff of the tree by newlen bytes (their
// content is left as the move leaves it), moving the rest of the data.
int splice(void *fdt, uint32_t soff, uint32_t oldlen, uint32_t newlen) {
  const uint64_t dsize = data_size(fdt);
  if (uint64_t(soff) + oldlen > dsize) return -FDT_ERR_BADOFFSET;
  if (dsize - oldlen + newlen > fdt_totalsize(fdt)) return -FDT_ERR_NOSPACE;
  char *p = static_cast<char *>(fdt) + soff;
  memmove(p + newlen, p + oldlen, size_t(dsize - soff - oldlen));
  return 0;
}

int splice_mem_rsv(void *fdt, uint32_t soff, int oldn, int newn) {
  const int err = splice(fdt, soff, uint32_t(oldn) * FDT_RESERVE_ENTRY_SIZE, uint32_t(newn) * FDT_RESERVE_ENTRY_SIZE);
  if (err) return err;
  const uint32_t delta = uint32_t(newn - oldn) * FDT_RESERVE_ENTRY_SIZE;
  set_header(fdt, fdt_header_offsets::off_dt_struct, fdt_off_dt_struct(fdt) + delta);
  set_header(fdt, fdt_header_offsets::off_dt_strings, fdt_off_dt_strings(fdt) + delta);
  return 0;
}

// Splice inside the structure block, at offset soff of that block.
int splice_struct(void *fdt, uint32_t soff, uint32_t oldlen, uint32_t newlen) {
  const int err = splice(fdt, fdt_off_dt_struct(fdt) + soff, oldlen, newlen);
  if (err) return err;
  const uint32_t delta = newlen - oldlen;
  set_header(fdt, fdt_header_offsets::size_dt_struct, fdt_size_dt_struct(fdt) + delta);
  set_header(fdt, fdt_header_offsets::off_dt_strings, fdt_off_dt_strings(fdt) + delta);
  return 0;
}

// Offset of s in the strings block; an existing string is shared, also one
// that s is the tail of. *allocated tells whether it was appended.
int find_add_string(void *fdt, const char *s, bool *allocated) {
  char *strtab = static_cast<char *>(fdt) + fdt_off_dt_strings(fdt);
  const uint32_t tabsize = fdt_size_dt_strings(fdt);
  const uint32_t len = uint32_t(strlen(s)) + 1;
  *allocated = false;
  if (len <= tabsize)
    for (uint32_t i = 0; i <= tabsize - len; i++)
      if (memcmp(strtab + i, s, len) == 0) return int(i);

  const int err = splice(fdt, fdt_off_dt_strings(fdt) + tabsize, 0, len);
  if (err) return err;
  set_header(fdt, fdt_header_offsets::size_dt_strings, tabsize + len);
  memcpy(strtab + tabsize, s, len);
  *allocated = true;
  return int(tabsize);
}

int add_property(void *fdt, int nodeoffset, const char *name, int len, char **prop) {
  const int nextoffset = check_node_offset(fdt, nodeoffset);
  if (nextoffset < 0) return nextoffset;
  bool allocated;
  const int namestroff = find_add_string(fdt, name, &allocated);
  if (namestroff < 0) return namestroff;
  const uint32_t proplen = prop_header_size + tag_align(uint32_t(len));
  const int err = splice_struct(fdt, uint32_t(nextoffset), 0, proplen);
  if (err) {
    // Leave the strings block as it was.
    if (allocated)
      set_header(fdt, fdt_header_offsets::size_dt_strings, fdt_size_dt_strings(fdt) - uint32_t(strlen(name)) - 1);
    return err;
  }
  *prop = struct_base_w(fdt) + nextoffset;
  fdt32_st(*prop, FDT_PROP);
  fdt32_st(*prop + prop_len_field, uint32_t(len));
  fdt32_st(*prop + prop_nameoff_field, uint32_t(namestroff));
  return 0;
}

int resize_property(void *fdt, int nodeoffset, const char *name, int len, char **prop) {
  int oldlen, poffset;
  if (!get_property_namelen(fdt, nodeoffset, name, int(strlen(name)), &oldlen, &poffset)) return oldlen;
  const int err = splice_struct(fdt, uint32_t(poffset) + prop_header_size, tag_align(uint32_t(oldlen)),
                                tag_align(uint32_t(len)));
  if (err) return err;
  *prop = struct_base_w(fdt) + poffset;
  fdt32_st(*prop + prop_len_field, uint32_t(len));
  return 0;
}

// A version 16 header records the strings block's size, but readers of that
// version bound names only by the end of the tree; from version 17 on, a name
// must lie whole inside the recorded block. Before a tree is raised to 17,
// the property whose tag is at offset must meet that rule: the errors are the
// ones a version 17 reader gives for the name.
int check_name_inside_strings(const void *fdt, int offset) {
  int err;
  const int stroffset = int(fdt32_ld(struct_base(fdt) + offset + prop_nameoff_field));
  return get_string(fdt, stroffset, &err, true) ? 0 : err;
}

// Copies the three blocks, each as one piece, to their packed places in
// newtree: reservations right after the header, then structure, strings.
// newtree may be the tree itself; the blocks then only move down.
void pack_blocks(const void *old, void *newtree, uint32_t mem_rsv_size, uint32_t struct_size) {
  const uint32_t old_rsv = fdt_off_mem_rsvmap(old);
  const uint32_t old_struct = fdt_off_dt_struct(old);
  const uint32_t old_strings = fdt_off_dt_strings(old);
  const uint32_t strings_size = fdt_size_dt_strings(old);
  const uint32_t mem_rsv_off = header_room;
  const uint32_t struct_off = mem_rsv_off + mem_rsv_size;
  const uint32_t strings_off = struct_off + struct_size;
  const char *src = static_cast<const char *>(old);
  char *dst = static_cast<char *>(newtree);

  memmove(dst + mem_rsv_off, src + old_rsv, mem_rsv_size);
  set_header(newtree, fdt_header_offsets::off_mem_rsvmap, mem_rsv_off);
  memmove(dst + struct_off, src + old_struct, struct_size);
  set_header(newtree, fdt_header_offsets::off_dt_struct, struct_off);
  set_header(newtree, fdt_header_offsets::size_dt_struct, struct_size);
  memmove(dst + strings_off, src + old_strings, strings_size);
  set_header(newtree, fdt_header_offsets::off_dt_strings, strings_off);
  set_header(newtree, fdt_header_offsets::size_dt_strings, strings_size);
}

}  // namespace

int fdt_open_into(const void *fdt, void *buf, int bufsize) {
  if (bufsize < 0) return -FDT_ERR_NOSPACE;
  int err = fdt_check_header(fdt);
  if (err) return err;
  const int num_rsv = fdt_num_mem_rsv(fdt);
  if (num_rsv < 0) return num_rsv;
  const uint32_t mem_rsv_size = uint32_t(num_rsv + 1) * FDT_RESERVE_ENTRY_SIZE;

  uint32_t struct_size;
  if (fdt_version(fdt) >= 17) {
    struct_size = fdt_size_dt_struct(fdt);
  } else if (fdt_version(fdt) == 16) {
    // No recorded size: the block ends after its FDT_END tag.
    int offset = 0, tagoffset;
    uint32_t tag;
    do {
      tagoffset = offset;
      tag = next_tag(fdt, tagoffset, &offset);
      if (tag == FDT_PROP) {
        err = check_name_inside_strings(fdt, tagoffset);
        if (err) return err;
      }
    } while (tag != FDT_END);
    if (offset < 0) return offset;
    struct_size = uint32_t(offset);
  } else {
    return -FDT_ERR_BADVERSION;
  }

  const uint32_t totalsize = fdt_totalsize(fdt);
  if (!blocks_misordered(fdt, mem_rsv_size, struct_size)) {
    // Already in the editable order: copy it whole.
    if (totalsize > uint32_t(bufsize)) return -FDT_ERR_NOSPACE;
    memmove(buf, fdt, totalsize);
    set_header(buf, fdt_header_offsets::version, 17);
    set_header(buf, fdt_header_offsets::size_dt_struct, struct_size);
    set_header(buf, fdt_header_offsets::totalsize, uint32_t(bufsize));
    return 0;
  }

  // Reorder the blocks. They are assembled where they do not overwrite the
  // source: at the start of buf, or else right behind the source tree.
  const uint64_t newsize = uint64_t(header_room) + mem_rsv_size + struct_size + fdt_size_dt_strings(fdt);
  if (uint64_t(bufsize) < newsize) return -FDT_ERR_NOSPACE;
  const uintptr_t start = reinterpret_cast<uintptr_t>(fdt);
  const uintptr_t end = start + totalsize;
  const uintptr_t bufstart = reinterpret_cast<uintptr_t>(buf);
  uintptr_t tmp = bufstart;
  if (tmp + newsize > start && tmp < end) {
    tmp = end;
    if (tmp + newsize > bufstart + uint32_t(bufsize)) return -FDT_ERR_NOSPACE;
  }
  const uint32_t boot_cpuid = fdt_boot_cpuid_phys(fdt);
  pack_blocks(fdt, reinterpret_cast<void *>(tmp), mem_rsv_size, struct_size);
  memmove(buf, reinterpret_cast<void *>(tmp), size_t(newsize));
  set_header(buf, fdt_header_offsets::magic, FDT_MAGIC);
  set_header(buf, fdt_header_offsets::totalsize, uint32_t(bufsize));
  set_header(buf, fdt_header_offsets::version, 17);
  set_header(buf, fdt_header_offsets::last_comp_version, 16);
  set_header(buf, fdt_header_offsets::boot_cpuid_phys, boot_cpuid);
  return 0;
}

int fdt_create_empty_tree(void *buf, int bufsize) {
  // Header, room to a 16-byte boundary, one (terminating) reservation entry,
  // then the structure: the root node (empty name) and the end tag.
  constexpr uint32_t rsv_off = (fdt_header_offsets::size + 15) & ~15u;  // 48
  constexpr uint32_t struct_off = rsv_off + FDT_RESERVE_ENTRY_SIZE;
  constexpr uint32_t struct_size = 4 * FDT_TAGSIZE;
  constexpr uint32_t strings_off = struct_off + struct_size;
  if (bufsize < 0 || uint32_t(bufsize) < strings_off) return -FDT_ERR_NOSPACE;
  memset(buf, 0, size_t(bufsize));
  set_header(buf, fdt_header_offsets::magic, FDT_MAGIC);
  set_header(buf, fdt_header_offsets::totalsize, uint32_t(bufsize));
  set_header(buf, fdt_header_offsets::off_dt_struct, struct_off);
  set_header(buf, fdt_header_offsets::off_dt_strings, strings_off);
  set_header(buf, fdt_header_offsets::off_mem_rsvmap, rsv_off);
  set_header(buf, fdt_header_offsets::version, FDT_LAST_SUPPORTED_VERSION);
  set_header(buf, fdt_header_offsets::last_comp_version, FDT_LAST_COMPATIBLE_VERSION);
  set_header(buf, fdt_header_offsets::size_dt_struct, struct_size);
  char *s = static_cast<char *>(buf) + struct_off;
  fdt32_st(s, FDT_BEGIN_NODE);  // name: the four zero bytes that follow
  fdt32_st(s + 8, FDT_END_NODE);
  fdt32_st(s + 12, FDT_END);
  return 0;
}

int fdt_pack(void *fdt) {
  int err = rw_probe(fdt);
  if (err) return err;
  const int num_rsv = fdt_num_mem_rsv(fdt);
  if (num_rsv < 0) return num_rsv;
  const uint32_t mem_rsv_size = uint32_t(num_rsv + 1) * FDT_RESERVE_ENTRY_SIZE;
  // The reservation entries must end before the structure block, or moving
  // them down would overrun it.
  if (blocks_misordered(fdt, mem_rsv_size, fdt_size_dt_struct(fdt))) return -FDT_ERR_BADLAYOUT;
  pack_blocks(fdt, fdt, mem_rsv_size, fdt_size_dt_struct(fdt));
  set_header(fdt, fdt_header_offsets::totalsize, data_size(fdt));
  return 0;
}

int fdt_add_mem_rsv(void *fdt, uint64_t address, uint64_t size) {
  int err = rw_probe(fdt);
  if (err) return err;
  const int n = fdt_num_mem_rsv(fdt);
  if (n < 0) return n;
  const uint32_t soff = fdt_off_mem_rsvmap(fdt) + uint32_t(n) * FDT_RESERVE_ENTRY_SIZE;
  err = splice_mem_rsv(fdt, soff, 0, 1);
  if (err) return err;
  char *re = static_cast<char *>(fdt) + soff;
  fdt64_st(re, address);
  fdt64_st(re + 8, size);
  return 0;
}

int fdt_del_mem_rsv(void *fdt, int n) {
  const int err = rw_probe(fdt);
  if (err) return err;
  if (n < 0 || n >= fdt_num_mem_rsv(fdt)) return -FDT_ERR_NOTFOUND;
  return splice_mem_rsv(fdt, fdt_off_mem_rsvmap(fdt) + uint32_t(n) * FDT_RESERVE_ENTRY_SIZE, 1, 0);
}

int fdt_add_subnode_namelen(void *fdt, int parentoffset, const char *name, int namelen) {
  int err = rw_probe(fdt);
  if (err) return err;
  if (namelen < 0) return -FDT_ERR_BADVALUE;
  int offset = subnode_offset_namelen(fdt, parentoffset, name, namelen);
  if (offset >= 0) return -FDT_ERR_EXISTS;
  if (offset != -FDT_ERR_NOTFOUND) return offset;

  // The new node goes after the parent's properties, before its subnodes.
  int nextoffset;
  uint32_t tag = next_tag(fdt, parentoffset, &nextoffset);
  if (tag != FDT_BEGIN_NODE) return -FDT_ERR_INTERNAL;
  do {
    offset = nextoffset;
    tag = next_tag(fdt, offset, &nextoffset);
  } while (tag == FDT_PROP || tag == FDT_NOP);

  const uint32_t namespace_len = tag_align(uint32_t(namelen) + 1);
  const uint32_t nodelen = FDT_TAGSIZE + namespace_len + FDT_TAGSIZE;
  err = splice_struct(fdt, uint32_t(offset), 0, nodelen);
  if (err) return err;
  char *nh = struct_base_w(fdt) + offset;
  fdt32_st(nh, FDT_BEGIN_NODE);
  memset(nh + FDT_TAGSIZE, 0, namespace_len);
  memcpy(nh + FDT_TAGSIZE, name, size_t(namelen));
  fdt32_st(nh + nodelen - FDT_TAGSIZE, FDT_END_NODE);
  return offset;
}

int fdt_add_subnode(void *fdt, int parentoffset, const char *name) {
  return fdt_add_subnode_namelen(fdt, parentoffset, name, int(strlen(name)));
}

int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  int err = rw_probe(fdt);
  if (err) return err;
  if (len < 0) return -FDT_ERR_BADVALUE;
  char *prop = nullptr;
  err = resize_property(fdt, nodeoffset, name, len, &prop);
  if (err == -FDT_ERR_NOTFOUND) err = add_property(fdt, nodeoffset, name, len, &prop);
  if (err) return err;
  if (len) memcpy(prop + prop_header_size, val, size_t(len));
  return 0;
}

int fdt_setprop_u32(void *fdt, int nodeoffset, const char *name, uint32_t val) {
  unsigned char be[4];
  fdt32_st(be, val);
  return fdt_setprop(fdt, nodeoffset, name, be, sizeof be);
}

int fdt_setprop_u64(void *fdt, int nodeoffset, const char *name, uint64_t val) {
  unsigned char be[8];
  fdt64_st(be, val);
  return fdt_setprop(fdt, nodeoffset, name, be, sizeof be);
}

int fdt_setprop_string(void *fdt, int nodeoffset, const char *name, const char *str) {
  return fdt_setprop(fdt, nodeoffset, name, str, int(strlen(str)) + 1);
}

int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len) {
  int proplen;
  const void *value = fdt_getprop(fdt, nodeoffset, name, &proplen);
  if (!value) return proplen;
  if (proplen != len) return -FDT_ERR_NOSPACE;
  // The value lies inside the caller's writable tree.
  memcpy(const_cast<void *>(value), val, size_t(len));
  return 0;
}

int fdt_setprop_inplace_u32(void *fdt, int nodeoffset, const char *name, uint32_t val) {
  unsigned char be[4];
  fdt32_st(be, val);
  return fdt_setprop_inplace(fdt, nodeoffset, name, be, sizeof be);
}

int fdt_setprop_inplace_u64(void *fdt, int nodeoffset, const char *name, uint64_t val) {
  unsigned char be[8];
  fdt64_st(be, val);
  return fdt_setprop_inplace(fdt, nodeoffset, name, be, sizeof be);
}

}  // namespace talix

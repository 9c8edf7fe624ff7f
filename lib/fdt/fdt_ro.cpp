// Reading a flattened device tree: header check, walking the structure
// block, finding nodes and properties.
#include "fdt/fdt_internal.h"
#include "talix/string.h"

namespace talix {
namespace fdt_impl {

namespace {

// Largest int; tree sizes and property ends are kept below it so that every offset fits the int
// results.
constexpr uint32_t int_max = 0x7fffffff;

// A header field offset lies after the header and inside the tree.
bool offset_inside(uint32_t hdrsize, uint32_t totalsize, uint32_t off) {
  // off may equal totalsize, so an empty block ending exactly at the end of the tree passes.
  return off >= hdrsize && off <= totalsize;
}

bool block_inside(uint32_t hdrsize, uint32_t totalsize, uint32_t base, uint32_t size) {
  if (!offset_inside(hdrsize, totalsize, base)) return false;
  // Rejects a size whose end wraps past 32 bits: base 0x100 with size 0xFFFFFF00 sums to 0, below
  // base.
  if (base + size < base) return false;
  return offset_inside(hdrsize, totalsize, base + size);
}

// Compares a node's name with the first namelen bytes of name. A name without
// a unit address also matches a node that has one ("memory" finds
// "memory@0").
bool nodename_eq(const void *fdt, int offset, const char *s, int len) {
  int olen;
  const char *p = fdt_get_name(fdt, offset, &olen);
  // olen >= len guarantees p[len] is inside the name or its NUL. For s "memory" (len 6) and node
  // "memory@0", the bytes match and p[6] is '@' with no '@' in s, so it matches; "mem" against
  // "memory" fails because p[3] is 'o'.
  if (!p || olen < len) return false;
  if (memcmp(p, s, len) != 0) return false;
  if (p[len] == '\0') return true;
  return p[len] == '@' && !memchr(s, '@', len);
}

bool string_eq(const void *fdt, int stroffset, const char *s, int len) {
  int slen;
  const char *p = get_string(fdt, stroffset, &slen);
  // The lengths must be equal, so a name that is only a prefix of the stored string does not
  // match.
  return p && slen == len && memcmp(p, s, len) == 0;
}

// Skips NOP tags from offset and returns the offset of the first property. A node tag or
// end-of-node tag there means the node has no further property. FDT_END with a valid next offset
// means the block ended inside a node.
int nextprop(const void *fdt, int offset) {
  uint32_t tag;
  int nextoffset;
  do {
    tag = next_tag(fdt, offset, &nextoffset);
    if (tag == FDT_END) return nextoffset >= 0 ? -FDT_ERR_BADSTRUCTURE : nextoffset;
    if (tag == FDT_PROP) return offset;
    offset = nextoffset;
  } while (tag == FDT_NOP);
  return -FDT_ERR_NOTFOUND;
}

}  // namespace

// Before version 17 the header has no structure-block size, so reads may reach the end of the
// tree; fdt_check_header has put off_dt_struct at or below totalsize, so the subtraction cannot
// wrap.
uint32_t struct_limit(const void *fdt) {
  if (fdt_version(fdt) >= 17) return fdt_size_dt_struct(fdt);
  return fdt_totalsize(fdt) - fdt_off_dt_struct(fdt);
}

const char *offset_ptr(const void *fdt, int offset, uint32_t len) {
  const uint32_t limit = struct_limit(fdt);
  // Compares len with limit - offset rather than adding, so nothing overflows. With limit 100,
  // offset 98 and len 4, 4 > 2 gives null.
  if (offset < 0 || uint32_t(offset) > limit || len > limit - uint32_t(offset)) return nullptr;
  return struct_base(fdt) + offset;
}

uint32_t next_tag(const void *fdt, int startoffset, int *nextoffset) {
  *nextoffset = -FDT_ERR_TRUNCATED;
  const char *tagp = offset_ptr(fdt, startoffset, FDT_TAGSIZE);
  if (!tagp) return FDT_END;
  const uint32_t limit = struct_limit(fdt);
  const char *base = struct_base(fdt);
  const uint32_t tag = fdt32_ld(tagp);
  uint32_t offset = uint32_t(startoffset) + FDT_TAGSIZE;

  *nextoffset = -FDT_ERR_BADSTRUCTURE;
  switch (tag) {
    case FDT_BEGIN_NODE: {
      // The name must end inside the block.
      const void *nul = memchr(base + offset, '\0', limit - offset);
      if (!nul) return FDT_END;
      offset = uint32_t(static_cast<const char *>(nul) - base) + 1;
      break;
    }
    case FDT_PROP: {
      if (limit - offset < 4) return FDT_END;
      const uint32_t len = fdt32_ld(base + offset);
      const uint32_t sum = len + offset;
      // Keeps value length plus position below int_max, so the additions below stay inside 32 bits
      // and the result fits an int.
      if (sum >= int_max || sum < offset) return FDT_END;
      // Skips the length and name-offset fields and the value. A property at 0x40 with len 5 gives
      // 0x44 + 8 + 5 = 0x51, which tag_align rounds to 0x54.
      offset += prop_header_size - FDT_TAGSIZE + len;
      // Before version 16, values of 8 bytes or more start on 8 bytes.
      if (fdt_version(fdt) < 16 && len >= 8 && ((offset - len) % 8) != 0) offset += 4;
      if (offset > limit) return FDT_END;
      break;
    }
    case FDT_END:
    case FDT_END_NODE:
    case FDT_NOP:
      break;
    default:
      return FDT_END;
  }
  *nextoffset = int(tag_align(offset));
  return tag;
}

int check_node_offset(const void *fdt, int offset) {
  if (offset < 0 || offset % FDT_TAGSIZE) return -FDT_ERR_BADOFFSET;
  // On success offset now points past the node's NUL-terminated name, at the first tag inside the
  // node.
  if (next_tag(fdt, offset, &offset) != FDT_BEGIN_NODE) return -FDT_ERR_BADOFFSET;
  return offset;
}

int check_prop_offset(const void *fdt, int offset) {
  if (offset < 0 || offset % FDT_TAGSIZE) return -FDT_ERR_BADOFFSET;
  if (next_tag(fdt, offset, &offset) != FDT_PROP) return -FDT_ERR_BADOFFSET;
  return offset;
}

const char *get_string(const void *fdt, int stroffset, int *lenp, bool within_block) {
  const uint32_t totalsize = fdt_totalsize(fdt);
  const uint32_t absoffset = uint32_t(stroffset) + fdt_off_dt_strings(fdt);
  int err = -FDT_ERR_BADOFFSET;
  uint32_t len;
  const char *s;
  const void *nul;
  // Rejects a negative offset, a start at or past the tree's end, and an addition that wrapped.
  if (stroffset < 0 || absoffset >= totalsize || absoffset < uint32_t(stroffset)) goto fail;
  len = totalsize - absoffset;
  if (within_block) {
    if (uint32_t(stroffset) >= fdt_size_dt_strings(fdt)) goto fail;
    // Searches only up to whichever ends first, the tree or the strings block, so the NUL must lie
    // inside both.
    if (fdt_size_dt_strings(fdt) - uint32_t(stroffset) < len)
      len = fdt_size_dt_strings(fdt) - uint32_t(stroffset);
  }
  s = static_cast<const char *>(fdt) + absoffset;
  nul = memchr(s, '\0', len);
  if (!nul) {
    err = -FDT_ERR_TRUNCATED;
    goto fail;
  }
  // The length excludes the NUL.
  if (lenp) *lenp = int(static_cast<const char *>(nul) - s);
  return s;
fail:
  if (lenp) *lenp = err;
  return nullptr;
}

int next_node(const void *fdt, int offset, int *depth) {
  // A negative offset starts at offset 0, the root's tag, so the root itself is returned first and
  // depth becomes 1.
  int nextoffset = 0;
  uint32_t tag;
  if (offset >= 0) {
    nextoffset = check_node_offset(fdt, offset);
    if (nextoffset < 0) return nextoffset;
  }
  do {
    offset = nextoffset;
    tag = next_tag(fdt, offset, &nextoffset);
    switch (tag) {
      case FDT_PROP:
      case FDT_NOP:
        break;
      case FDT_BEGIN_NODE:
        if (depth) (*depth)++;
        break;
      case FDT_END_NODE:
        // Leaving the start node's own END_NODE drops depth to -1. The non-negative offset
        // returned then is not a node; callers must test depth.
        if (depth && --(*depth) < 0) return nextoffset;
        break;
      case FDT_END:
        // A clean end of the block (or of the readable data, when not
        // tracking depth) means no further node.
        if (nextoffset >= 0 || (nextoffset == -FDT_ERR_TRUNCATED && !depth))
          return -FDT_ERR_NOTFOUND;
        return nextoffset;
    }
  } while (tag != FDT_BEGIN_NODE);
  return offset;
}

// Direct children sit at depth 1, and deeper nodes are skipped. The first pass looks at the parent
// itself at depth 0, which never matches.
int subnode_offset_namelen(const void *fdt, int offset, const char *name, int namelen) {
  int depth = 0;
  for (; offset >= 0 && depth >= 0; offset = next_node(fdt, offset, &depth))
    if (depth == 1 && nodename_eq(fdt, offset, name, namelen)) return offset;
  if (depth < 0) return -FDT_ERR_NOTFOUND;
  return offset;
}

int first_property_offset(const void *fdt, int nodeoffset) {
  const int offset = check_node_offset(fdt, nodeoffset);
  if (offset < 0) return offset;
  return nextprop(fdt, offset);
}

int next_property_offset(const void *fdt, int offset) {
  offset = check_prop_offset(fdt, offset);
  if (offset < 0) return offset;
  return nextprop(fdt, offset);
}

const char *get_property_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                 int *lenp, int *poffset) {
  int offset;
  for (offset = first_property_offset(fdt, nodeoffset); offset >= 0;
       offset = next_property_offset(fdt, offset)) {
    const char *prop = struct_base(fdt) + offset;
    if (string_eq(fdt, int(fdt32_ld(prop + prop_nameoff_field)), name, namelen)) {
      if (lenp) *lenp = int(fdt32_ld(prop + prop_len_field));
      if (poffset) *poffset = offset;
      return prop;
    }
  }
  // When the loop ends, offset holds the walk's error, usually -FDT_ERR_NOTFOUND.
  if (lenp) *lenp = offset;
  return nullptr;
}

const char *prop_value(const void *fdt, int poffset) {
  const char *prop = struct_base(fdt) + poffset;
  // poffset + 12 is the value's offset in the structure block, the same position next_tag tests.
  if (fdt_version(fdt) < 16 && (poffset + prop_header_size) % 8 &&
      fdt32_ld(prop + prop_len_field) >= 8)
    return prop + prop_header_size + 4;
  return prop + prop_header_size;
}

const char *mem_rsv(const void *fdt, int n) {
  if (n < 0) return nullptr;
  // 64-bit arithmetic keeps a large n from wrapping. With off_mem_rsvmap 0x28 and n 2, the entry
  // is at 0x48 and needs totalsize >= 0x58.
  const uint64_t absoffset = uint64_t(fdt_off_mem_rsvmap(fdt)) + uint64_t(n) * FDT_RESERVE_ENTRY_SIZE;
  if (absoffset + FDT_RESERVE_ENTRY_SIZE > fdt_totalsize(fdt)) return nullptr;
  return static_cast<const char *>(fdt) + absoffset;
}

}  // namespace fdt_impl

using namespace fdt_impl;

uint32_t fdt_header_size(const void *fdt) {
  const uint32_t version = fdt_version(fdt);
  // Each version adds one field: version 2 adds boot_cpuid_phys (32), version 3 adds
  // size_dt_strings (36), version 17 adds size_dt_struct (40).
  if (version <= 1) return 28;
  if (version <= 2) return 32;
  if (version <= 16) return 36;
  return fdt_header_offsets::size;
}

int fdt_check_header(const void *fdt) {
  if (reinterpret_cast<uintptr_t>(fdt) & 7) return -FDT_ERR_ALIGNMENT;
  if (fdt_magic(fdt) != FDT_MAGIC) return -FDT_ERR_BADMAGIC;
  const uint32_t version = fdt_version(fdt);
  // Needs version >= 2, last_comp_version <= 17 and last_comp_version <= version. A newer version
  // still passes when it declares itself readable as 17 or older.
  if (version < FDT_FIRST_SUPPORTED_VERSION || fdt_last_comp_version(fdt) > FDT_LAST_SUPPORTED_VERSION ||
      version < fdt_last_comp_version(fdt))
    return -FDT_ERR_BADVERSION;
  const uint32_t hdrsize = fdt_header_size(fdt);
  const uint32_t totalsize = fdt_totalsize(fdt);
  if (totalsize < hdrsize || totalsize > int_max) return -FDT_ERR_TRUNCATED;
  if (!offset_inside(hdrsize, totalsize, fdt_off_mem_rsvmap(fdt))) return -FDT_ERR_TRUNCATED;
  if (version < 17) {
    if (!offset_inside(hdrsize, totalsize, fdt_off_dt_struct(fdt))) return -FDT_ERR_TRUNCATED;
  } else if (!block_inside(hdrsize, totalsize, fdt_off_dt_struct(fdt), fdt_size_dt_struct(fdt))) {
    return -FDT_ERR_TRUNCATED;
  }
  // Before version 3 the header has no strings size; the block then reaches
  // to the end of the tree.
  const uint32_t strings_size = version >= 3 ? fdt_size_dt_strings(fdt) : 0;
  if (!block_inside(hdrsize, totalsize, fdt_off_dt_strings(fdt), strings_size))
    return -FDT_ERR_TRUNCATED;
  return 0;
}

int fdt_num_mem_rsv(const void *fdt) {
  const int err = fdt_check_header(fdt);
  if (err) return err;
  const char *re;
  for (int i = 0; (re = mem_rsv(fdt, i)) != nullptr; i++)
    if (fdt64_ld(re + 8) == 0) return i;
  return -FDT_ERR_TRUNCATED;
}

int fdt_get_mem_rsv(const void *fdt, int n, uint64_t *address, uint64_t *size) {
  const int err = fdt_check_header(fdt);
  if (err) return err;
  // Any n whose 16 bytes lie inside totalsize is read, without regard to where the terminating
  // entry sits.
  const char *re = mem_rsv(fdt, n);
  if (!re) return -FDT_ERR_BADOFFSET;
  *address = fdt64_ld(re);
  *size = fdt64_ld(re + 8);
  return 0;
}

int fdt_path_offset_namelen(const void *fdt, const char *path, int namelen) {
  const int err = fdt_check_header(fdt);
  if (err) return err;
  if (namelen < 0) return -FDT_ERR_BADPATH;
  const char *end = path + namelen;
  const char *p = path;
  int offset = 0;

  // A path that does not start with '/' starts with an alias: a property of
  // /aliases whose value is an absolute path. Aliases are resolved once, so
  // an alias naming another alias (or itself) is a bad path.
  if (*path != '/') {
    const char *q = static_cast<const char *>(memchr(path, '/', namelen));
    if (!q) q = end;
    // The node name is built byte by byte with no NUL, and compared by length (7), so no string
    // constant is needed.
    char aliases[7];
    aliases[0] = 'a', aliases[1] = 'l', aliases[2] = 'i', aliases[3] = 'a';
    aliases[4] = 's', aliases[5] = 'e', aliases[6] = 's';
    const int aliasnode = subnode_offset_namelen(fdt, 0, aliases, sizeof aliases);
    if (aliasnode < 0) return -FDT_ERR_BADPATH;
    int vlen;
    const auto *target = static_cast<const char *>(fdt_getprop_namelen(fdt, aliasnode, p, int(q - p), &vlen));
    // The alias value must be non-empty, start with '/' and hold its NUL within vlen. The
    // recursive call then sees a leading '/' and never re-enters alias lookup.
    if (!target || vlen <= 0 || target[0] != '/') return -FDT_ERR_BADPATH;
    const size_t tlen = strnlen(target, size_t(vlen));
    if (tlen == size_t(vlen)) return -FDT_ERR_BADPATH;
    // A negative result carries through the loop below unchanged as the return value.
    offset = fdt_path_offset_namelen(fdt, target, int(tlen));
    p = q;
  }

  while (p < end) {
    // Runs of '/' are skipped, and a trailing '/' ends at the current node. For "/" alone the
    // result is the root, 0.
    while (*p == '/') {
      p++;
      if (p == end) return offset;
    }
    const char *q = static_cast<const char *>(memchr(p, '/', size_t(end - p)));
    if (!q) q = end;
    offset = subnode_offset_namelen(fdt, offset, p, int(q - p));
    if (offset < 0) return offset;
    p = q;
  }
  return offset;
}

int fdt_path_offset(const void *fdt, const char *path) {
  return fdt_path_offset_namelen(fdt, path, int(strlen(path)));
}

int fdt_subnode_offset_namelen(const void *fdt, int parentoffset, const char *name, int namelen) {
  const int err = fdt_check_header(fdt);
  if (err) return err;
  if (namelen < 0) return -FDT_ERR_BADVALUE;
  return subnode_offset_namelen(fdt, parentoffset, name, namelen);
}

int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name) {
  return fdt_subnode_offset_namelen(fdt, parentoffset, name, int(strlen(name)));
}

int fdt_next_node(const void *fdt, int offset, int *depth) {
  const int err = fdt_check_header(fdt);
  if (err) return err;
  return next_node(fdt, offset, depth);
}

int fdt_first_subnode(const void *fdt, int offset) {
  int depth = 0;
  offset = fdt_next_node(fdt, offset, &depth);
  // A node without children closes first, so depth becomes -1 and the node reached next is not a
  // child.
  if (offset < 0 || depth != 1) return -FDT_ERR_NOTFOUND;
  return offset;
}

int fdt_next_subnode(const void *fdt, int offset) {
  // Relative to the parent, the next subnode is as deep as the last one.
  int depth = 1;
  do {
    offset = fdt_next_node(fdt, offset, &depth);
    if (offset < 0 || depth < 1) return -FDT_ERR_NOTFOUND;
  } while (depth > 1);
  return offset;
}

const char *fdt_get_name(const void *fdt, int nodeoffset, int *len) {
  int err = fdt_check_header(fdt);
  const char *name;
  if (err) goto fail;
  err = check_node_offset(fdt, nodeoffset);
  if (err < 0) goto fail;
  name = struct_base(fdt) + nodeoffset + FDT_TAGSIZE;
  if (fdt_version(fdt) < 16) {
    // Old trees name each node by its full path; the name is the last part.
    const char *leaf = strrchr(name, '/');
    if (!leaf) {
      err = -FDT_ERR_BADSTRUCTURE;
      goto fail;
    }
    name = leaf + 1;
  }
  // next_tag found this name's NUL inside the structure block, so strlen stays inside it.
  if (len) *len = int(strlen(name));
  return name;
fail:
  if (len) *len = err;
  return nullptr;
}

int fdt_first_property_offset(const void *fdt, int nodeoffset) {
  const int err = fdt_check_header(fdt);
  if (err) return err;
  return first_property_offset(fdt, nodeoffset);
}

int fdt_next_property_offset(const void *fdt, int offset) {
  const int err = fdt_check_header(fdt);
  if (err) return err;
  return next_property_offset(fdt, offset);
}

const void *fdt_getprop_by_offset(const void *fdt, int offset, const char **namep, int *lenp) {
  int err = fdt_check_header(fdt);
  if (!err) err = check_prop_offset(fdt, offset);
  if (err < 0) {
    if (lenp) *lenp = err;
    return nullptr;
  }
  const char *prop = struct_base(fdt) + offset;
  if (namep) {
    int namelen;
    // The name is looked up only when namep is given. A bad name offset returns its error through
    // lenp.
    const char *name = get_string(fdt, int(fdt32_ld(prop + prop_nameoff_field)), &namelen);
    if (!name) {
      if (lenp) *lenp = namelen;
      return nullptr;
    }
    *namep = name;
  }
  if (lenp) *lenp = int(fdt32_ld(prop + prop_len_field));
  return prop_value(fdt, offset);
}

const void *fdt_getprop_namelen(const void *fdt, int nodeoffset, const char *name, int namelen,
                                int *lenp) {
  int err = fdt_check_header(fdt);
  if (!err && namelen < 0) err = -FDT_ERR_BADVALUE;
  if (err) {
    if (lenp) *lenp = err;
    return nullptr;
  }
  int poffset;
  // On failure get_property_namelen has already written the error into *lenp.
  if (!get_property_namelen(fdt, nodeoffset, name, namelen, lenp, &poffset)) return nullptr;
  return prop_value(fdt, poffset);
}

const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp) {
  return fdt_getprop_namelen(fdt, nodeoffset, name, int(strlen(name)), lenp);
}

const void *fdt_getprop_by_path(const void *fdt, const char *path, const char *name, int *lenp) {
  const int offset = fdt_path_offset(fdt, path);
  if (offset < 0) {
    // A path error is reported the same way as a missing property, through lenp.
    if (lenp) *lenp = offset;
    return nullptr;
  }
  return fdt_getprop(fdt, offset, name, lenp);
}

}  // namespace talix

// The .xz container: stream header, blocks, index and stream footer.
//
// In a single call the whole stream is in the input buffer, so the parser
// walks it front to back in one pass with a cursor, checking every length
// against the bytes that are left before it reads them.
#include "xz/xz_private.h"

#include "talix/string.h"

namespace xz {
namespace {

constexpr uint8_t header_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t footer_magic[2] = {'Y', 'Z'};
constexpr uint32_t stream_header_size = 12;
constexpr uint32_t stream_footer_size = 12;

constexpr uint32_t check_none = 0x00;
constexpr uint32_t check_crc32 = 0x01;

// Block header flags.
constexpr uint32_t block_filter_count_mask = 0x03;
constexpr uint32_t block_reserved_mask = 0x3C;
constexpr uint32_t block_has_compressed_size = 0x40;
constexpr uint32_t block_has_uncompressed_size = 0x80;

// Largest dictionary-size property this decoder takes (3 GiB).
constexpr uint32_t lzma2_dict_prop_max = 39;

// Variable-length integers hold at most 63 bits in at most nine bytes.
constexpr uint32_t vli_bytes_max = 9;
constexpr uint64_t vli_unknown = ~uint64_t(0);

// What the blocks and the index each say about the blocks: their count,
// the sums of their sizes and a CRC-32 over every (unpadded size,
// uncompressed size) pair in order. Equal summaries mean equal lists.
struct index_summary {
  uint64_t count;
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t crc;
  uint32_t reserved;
};

}  // namespace

}  // namespace xz

struct alignas(8) xz_dec {
  xz::lzma2_dec *lzma2;
  xz::bcj_dec *bcj;
  xz::index_summary blocks;
  xz::index_summary index;
  xz::crc32_slices crc;
};

static_assert(sizeof(xz_dec) <= xz_dec_state_size, "xz_dec_state_size must cover the block");
static_assert(xz_dec_state_size % 8 == 0 && xz_dec_bcj_size % 8 == 0 && xz_dec_lzma2_size % 8 == 0);
static_assert(sizeof(xz::bcj_dec) <= xz_dec_bcj_size, "xz_dec_bcj_size must cover the block");

namespace xz {
namespace {

// A read position in the input: [pos, size) is what is left.
struct cursor {
  const uint8_t *in;
  uint32_t pos;
  uint32_t size;

  uint32_t left() const { return size - pos; }
};

// Reads a variable-length integer from buf[*pos, limit). Fails on a value
// that does not end within the limit or nine bytes, or that is not in its
// shortest form (a last byte of 0 after the first).
bool read_vli(const uint8_t *buf, uint32_t *pos, uint32_t limit, uint64_t *value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < vli_bytes_max; ++i) {
    if (*pos >= limit)
      return false;
    const uint8_t byte = buf[(*pos)++];
    v |= uint64_t(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (byte == 0 && i != 0)
        return false;
      *value = v;
      return true;
    }
  }
  return false;
}

void summary_add(index_summary *s, uint64_t unpadded, uint64_t uncompressed) {
  uint8_t pair[16];
  for (uint32_t i = 0; i < 8; ++i) {
    pair[i] = uint8_t(unpadded >> (8 * i));
    pair[8 + i] = uint8_t(uncompressed >> (8 * i));
  }
  s->count += 1;
  s->unpadded_sum += unpadded;
  s->uncompressed_sum += uncompressed;
  s->crc = xz_crc32(pair, sizeof pair, s->crc);
}

bool summaries_equal(const index_summary &a, const index_summary &b) {
  return a.count == b.count && a.unpadded_sum == b.unpadded_sum &&
         a.uncompressed_sum == b.uncompressed_sum && a.crc == b.crc;
}

// Stream header: magic, flags (0, check type), CRC-32 of the flags. Returns
// the check type in *check.
xz_ret read_stream_header(cursor *c, uint32_t *check) {
  // A wrong magic byte is another format; a right but short start is a
  // stream cut short.
  const uint32_t magic = c->left() < sizeof header_magic ? c->left() : sizeof header_magic;
  if (magic != 0 && memcmp(c->in + c->pos, header_magic, magic) != 0)
    return XZ_FORMAT_ERROR;
  if (c->left() < stream_header_size)
    return XZ_DATA_ERROR;
  const uint8_t *h = c->in + c->pos;
  if (xz_crc32(h + 6, 2, 0) != get_le32(h + 8))
    return XZ_DATA_ERROR;
  if (h[6] != 0 || (h[7] & 0xF0) != 0)
    return XZ_OPTIONS_ERROR;
  if (h[7] != check_none && h[7] != check_crc32)
    return XZ_OPTIONS_ERROR;
  *check = h[7];
  c->pos += stream_header_size;
  return XZ_OK;
}

struct block_header {
  uint32_t size;
  uint64_t compressed;    // vli_unknown if not given
  uint64_t uncompressed;  // vli_unknown if not given
  uint32_t filter;        // branch filter before LZMA2, or 0
  uint32_t dict_size;     // LZMA2 dictionary size in bytes
};

// Block header: size byte, flags, optional sizes, filter flags, zero
// padding, CRC-32. The caller has seen that the first byte is not 0 (which
// would start the index instead).
xz_ret read_block_header(cursor *c, block_header *bh) {
  const uint8_t *h = c->in + c->pos;
  const uint32_t size = (uint32_t(h[0]) + 1) * 4;
  if (c->left() < size)
    return XZ_DATA_ERROR;
  const uint32_t end = size - 4;
  if (xz_crc32(h, end, 0) != get_le32(h + end))
    return XZ_DATA_ERROR;

  const uint32_t flags = h[1];
  if (flags & block_reserved_mask)
    return XZ_OPTIONS_ERROR;
  uint32_t pos = 2;
  bh->size = size;
  bh->compressed = vli_unknown;
  bh->uncompressed = vli_unknown;
  bh->filter = 0;
  bh->dict_size = 0;
  if (flags & block_has_compressed_size) {
    if (!read_vli(h, &pos, end, &bh->compressed) || bh->compressed == 0)
      return XZ_DATA_ERROR;
  }
  if (flags & block_has_uncompressed_size) {
    if (!read_vli(h, &pos, end, &bh->uncompressed))
      return XZ_DATA_ERROR;
  }

  // One branch filter at most, and LZMA2 last.
  const uint32_t filters = (flags & block_filter_count_mask) + 1;
  if (filters > 2)
    return XZ_OPTIONS_ERROR;
  for (uint32_t i = 0; i < filters; ++i) {
    uint64_t id;
    uint64_t props_size;
    if (!read_vli(h, &pos, end, &id) || !read_vli(h, &pos, end, &props_size))
      return XZ_DATA_ERROR;
    if (props_size > end - pos)
      return XZ_DATA_ERROR;
    const bool last = i + 1 == filters;
    if (!last) {
      // A start offset (4 bytes of properties) is not supported.
      if (id != filter_bcj_arm || props_size != 0)
        return XZ_OPTIONS_ERROR;
      bh->filter = filter_bcj_arm;
    } else {
      if (id != filter_lzma2 || props_size != 1)
        return XZ_OPTIONS_ERROR;
      // A single call takes no memory for the dictionary, but the size
      // still bounds how far back a match may reach. Property p stands
      // for 2^(p/2 + 12), times 1.5 when p is odd.
      const uint32_t prop = h[pos];
      if (prop > lzma2_dict_prop_max)
        return XZ_OPTIONS_ERROR;
      bh->dict_size = (2 | (prop & 1)) << (prop / 2 + 11);
    }
    pos += uint32_t(props_size);
  }

  while (pos < end) {
    if (h[pos++] != 0)
      return XZ_OPTIONS_ERROR;
  }
  c->pos += size;
  return XZ_OK;
}

// One block: header, LZMA2 data, padding to four bytes, check. `stream_start`
// is where the stream header began (padding is aligned to it).
xz_ret read_block(xz_dec *s, cursor *c, uint32_t stream_start, uint32_t check, xz_buf *b,
                  uint32_t *out_pos) {
  block_header bh;
  xz_ret ret = read_block_header(c, &bh);
  if (ret != XZ_OK)
    return ret;

  const uint32_t data_start = c->pos;
  const uint32_t out_start = *out_pos;
  out_window w{b->out, out_start, b->out_size, true};
  if (bh.uncompressed != vli_unknown && bh.uncompressed < uint64_t(b->out_size - out_start)) {
    w.limit = out_start + uint32_t(bh.uncompressed);
    w.buf_limited = false;
  }
  // The compressed size, when given, bounds the LZMA2 data too.
  uint32_t data_limit = c->size;
  if (bh.compressed != vli_unknown && bh.compressed < uint64_t(c->size - data_start))
    data_limit = data_start + uint32_t(bh.compressed);

  lzma2_reset(s->lzma2, bh.dict_size);
  s->bcj->filter = bh.filter;
  uint32_t pos = data_start;
  ret = lzma2_decode(s->lzma2, c->in, &pos, data_limit, &w);
  if (ret != XZ_STREAM_END)
    return ret;

  const uint32_t compressed = pos - data_start;
  const uint32_t uncompressed = w.pos - out_start;
  if (bh.compressed != vli_unknown && bh.compressed != compressed)
    return XZ_DATA_ERROR;
  if (bh.uncompressed != vli_unknown && bh.uncompressed != uncompressed)
    return XZ_DATA_ERROR;

  while (((pos - stream_start) & 3) != 0) {
    if (pos >= c->size || c->in[pos] != 0)
      return XZ_DATA_ERROR;
    ++pos;
  }

  // The branch filter and the check go over the block's output once
  // together when its words are aligned, as the image's output is.
  uint8_t *data = b->out + out_start;
  const bool bcj = s->bcj->filter == filter_bcj_arm;
  uint32_t check_size = 0;
  if (check == check_crc32) {
    check_size = 4;
    if (c->size - pos < check_size)
      return XZ_DATA_ERROR;
    uint32_t crc;
    if (bcj && (uintptr_t(data) & 3) == 0) {
      crc = bcj_arm_decode_crc32(&s->crc, data, uncompressed, 0);
    } else {
      if (bcj)
        bcj_arm_decode(data, uncompressed);
      crc = crc32_sliced(&s->crc, data, uncompressed, 0);
    }
    if (crc != get_le32(c->in + pos))
      return XZ_DATA_ERROR;
  } else if (bcj) {
    bcj_arm_decode(data, uncompressed);
  }
  pos += check_size;

  summary_add(&s->blocks, uint64_t(bh.size) + compressed + check_size, uncompressed);
  c->pos = pos;
  *out_pos = w.pos;
  return XZ_OK;
}

// Index: 0x00, record count, (unpadded size, uncompressed size) per block,
// zero padding to four bytes, CRC-32. Returns its size in *index_size.
xz_ret read_index(xz_dec *s, cursor *c, uint32_t *index_size) {
  const uint32_t start = c->pos;
  uint32_t pos = start + 1;  // the 0x00 indicator, already seen
  uint64_t count;
  if (!read_vli(c->in, &pos, c->size, &count) || count != s->blocks.count)
    return XZ_DATA_ERROR;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t unpadded;
    uint64_t uncompressed;
    if (!read_vli(c->in, &pos, c->size, &unpadded) || !read_vli(c->in, &pos, c->size, &uncompressed))
      return XZ_DATA_ERROR;
    summary_add(&s->index, unpadded, uncompressed);
  }
  if (!summaries_equal(s->blocks, s->index))
    return XZ_DATA_ERROR;
  while (((pos - start) & 3) != 0) {
    if (pos >= c->size || c->in[pos] != 0)
      return XZ_DATA_ERROR;
    ++pos;
  }
  if (c->size - pos < 4 || xz_crc32(c->in + start, pos - start, 0) != get_le32(c->in + pos))
    return XZ_DATA_ERROR;
  pos += 4;
  *index_size = pos - start;
  c->pos = pos;
  return XZ_OK;
}

// Stream footer: CRC-32, backward size, flags as in the header, "YZ".
xz_ret read_stream_footer(cursor *c, const uint8_t *header_flags, uint32_t index_size) {
  if (c->left() < stream_footer_size)
    return XZ_DATA_ERROR;
  const uint8_t *f = c->in + c->pos;
  if (memcmp(f + 10, footer_magic, sizeof footer_magic) != 0)
    return XZ_DATA_ERROR;
  if (xz_crc32(f + 4, 6, 0) != get_le32(f))
    return XZ_DATA_ERROR;
  // The backward size is the index size in units of four bytes, minus one.
  const uint32_t backward = get_le32(f + 4);
  if (backward >= 0x40000000u || (backward + 1) * 4 != index_size)
    return XZ_DATA_ERROR;
  if (f[8] != header_flags[0] || f[9] != header_flags[1])
    return XZ_DATA_ERROR;
  c->pos += stream_footer_size;
  return XZ_OK;
}

xz_ret decode_stream(xz_dec *s, xz_buf *b) {
  if (b->in_pos > b->in_size || b->out_pos > b->out_size)
    return XZ_BUF_ERROR;
  cursor c{b->in, b->in_pos, b->in_size};
  const uint32_t stream_start = c.pos;
  uint32_t check;
  xz_ret ret = read_stream_header(&c, &check);
  if (ret != XZ_OK)
    return ret;
  const uint8_t *header_flags = b->in + stream_start + 6;

  crc32_slices_init(&s->crc);
  s->blocks = index_summary{};
  s->index = index_summary{};
  uint32_t out_pos = b->out_pos;
  for (;;) {
    if (c.left() == 0)
      return XZ_DATA_ERROR;
    if (c.in[c.pos] == 0x00)
      break;
    ret = read_block(s, &c, stream_start, check, b, &out_pos);
    if (ret != XZ_OK)
      return ret;
  }

  uint32_t index_size;
  ret = read_index(s, &c, &index_size);
  if (ret != XZ_OK)
    return ret;
  ret = read_stream_footer(&c, header_flags, index_size);
  if (ret != XZ_OK)
    return ret;

  b->in_pos = c.pos;
  b->out_pos = out_pos;
  return XZ_STREAM_END;
}

}  // namespace
}  // namespace xz

extern "C" {

xz_dec *xz_dec_init(xz_mode mode, uint32_t dict_max) {
  (void)dict_max;  // the output buffer is the dictionary
  if (mode != XZ_SINGLE)
    return nullptr;
  xz_dec *s = static_cast<xz_dec *>(xz_alloc_hook(xz_dec_state_size));
  if (s == nullptr)
    return nullptr;
  s->bcj = static_cast<xz::bcj_dec *>(xz_alloc_hook(xz_dec_bcj_size));
  if (s->bcj == nullptr) {
    xz_free_hook(s);
    return nullptr;
  }
  s->lzma2 = static_cast<xz::lzma2_dec *>(xz_alloc_hook(xz_dec_lzma2_size));
  if (s->lzma2 == nullptr) {
    xz_free_hook(s->bcj);
    xz_free_hook(s);
    return nullptr;
  }
  s->bcj->filter = 0;
  s->bcj->reserved = 0;
  return s;
}

xz_ret xz_dec_run(xz_dec *s, xz_buf *b) {
  if (s == nullptr)
    return XZ_MEM_ERROR;
  return xz::decode_stream(s, b);
}

void xz_dec_end(xz_dec *s) {
  if (s == nullptr)
    return;
  xz_free_hook(s->lzma2);
  xz_free_hook(s->bcj);
  xz_free_hook(s);
}

}

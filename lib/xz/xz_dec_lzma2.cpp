// LZMA2 chunk parser and LZMA decoder, writing straight into the output
// buffer, which is also the dictionary.
//
// An LZMA2 block is a series of chunks, each either stored uncompressed or
// LZMA-compressed with its own range-coder start; chunks may reset the
// dictionary, the LZMA state, or set new literal/position properties. In a
// single call every chunk is whole in the input, so the LZMA decoder runs a
// chunk from start to end without saving its place: the range coder's
// registers live in locals and the hot loop checks the output only against
// the chunk's end, which was bounded before the chunk started.
#include "xz/xz_private.h"

#include "talix/string.h"

namespace xz {
namespace {

constexpr uint32_t num_states = 12;
constexpr uint32_t pos_states_max = 1u << 4;
constexpr uint32_t literal_coder_size = 0x300;
constexpr uint32_t literal_coders_max = 1u << 4;  // lc + lp <= 4 in LZMA2
constexpr uint32_t dist_states = 4;
constexpr uint32_t dist_slot_bits = 6;
constexpr uint32_t dist_model_start = 4;
constexpr uint32_t dist_model_end = 14;
constexpr uint32_t full_distances = 1u << (dist_model_end / 2);
constexpr uint32_t align_bits = 4;
constexpr uint32_t match_len_min = 2;
constexpr uint32_t len_low_bits = 3;
constexpr uint32_t len_mid_bits = 3;
constexpr uint32_t len_high_bits = 8;

constexpr uint32_t prob_bits = 11;
constexpr uint32_t prob_init = 1u << (prob_bits - 1);
constexpr uint32_t move_bits = 5;
constexpr uint32_t range_top = 1u << 24;

// States 0-6 follow a literal, 7-11 a match or repeated match.
constexpr uint32_t lit_states = 7;

struct length_probs {
  uint16_t choice;
  uint16_t choice2;
  uint16_t low[pos_states_max][1u << len_low_bits];
  uint16_t mid[pos_states_max][1u << len_mid_bits];
  uint16_t high[1u << len_high_bits];
};

// Every adaptive probability of the LZMA model, 11-bit each.
struct lzma_probs {
  uint16_t is_match[num_states][pos_states_max];
  uint16_t is_rep[num_states];
  uint16_t is_rep0[num_states];
  uint16_t is_rep1[num_states];
  uint16_t is_rep2[num_states];
  uint16_t is_rep0_long[num_states][pos_states_max];
  uint16_t dist_slot[dist_states][1u << dist_slot_bits];
  uint16_t dist_special[full_distances - dist_model_end];
  uint16_t dist_align[1u << align_bits];
  length_probs match_len;
  length_probs rep_len;
  uint16_t literal[literal_coders_max][literal_coder_size];
};

}  // namespace

struct alignas(8) lzma2_dec {
  lzma_probs probs;
  // LZMA state carried from chunk to chunk.
  uint32_t state;
  uint32_t rep0, rep1, rep2, rep3;
  // Properties of the current chunk series.
  // A literal's coder is (((pos << 8) + previous byte) & literal_mask) >>
  // literal_shift: the previous byte's lc high bits below the position's
  // lp low bits.
  uint32_t literal_mask;
  uint32_t literal_shift;
  uint32_t pb_mask;
  // Output position of the last dictionary reset.
  uint32_t dict_start;
  // The block's declared dictionary size: the farthest a match may reach.
  uint32_t dict_size;
  bool need_dict_reset;
  bool need_props;
};

static_assert(sizeof(lzma2_dec) == xz_dec_lzma2_size, "xz_dec_lzma2_size must match the block");
static_assert(sizeof(lzma2_dec) % 8 == 0);

namespace {

void reset_state(lzma2_dec *s) {
  s->state = 0;
  s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
  uint16_t *p = &s->probs.is_match[0][0];
  const uint32_t count = sizeof(lzma_probs) / sizeof(uint16_t);
  for (uint32_t i = 0; i < count; ++i)
    p[i] = prob_init;
}

// props = (pb * 5 + lp) * 9 + lc, with lc + lp <= 4 in LZMA2. Decoded by
// subtraction: the decompressor has no division.
bool set_props(lzma2_dec *s, uint32_t props) {
  if (props >= 9 * 5 * 5)
    return false;
  uint32_t pb = 0;
  while (props >= 9 * 5) {
    props -= 9 * 5;
    ++pb;
  }
  uint32_t lp = 0;
  while (props >= 9) {
    props -= 9;
    ++lp;
  }
  const uint32_t lc = props;
  if (lc + lp > 4)
    return false;
  s->literal_mask = (0x100u << lp) - (0x100u >> lc);
  s->literal_shift = 8 - lc;
  s->pb_mask = (1u << pb) - 1;
  return true;
}

// What the processor is good at. 32-bit ARM executes a short if/else
// without a branch, each side conditionally; elsewhere compilers branch,
// and a branch on a bit of a literal mispredicts about every other time, so
// there the choice is written as arithmetic with a mask instead. x86 loads
// and stores words at any address at no extra cost; ARMv4 cannot at all.
// TALIX_XZ_ARM_CHOICES makes the same choices as on ARM on any processor,
// so that host builds under the sanitizers run the paths the image runs.
#if defined(__arm__) || defined(TALIX_XZ_ARM_CHOICES)
constexpr bool bits_by_mask = false;
#else
constexpr bool bits_by_mask = true;
#endif
#if (defined(__x86_64__) || defined(__i386__)) && !defined(TALIX_XZ_ARM_CHOICES)
constexpr bool unaligned_words = true;
#else
constexpr bool unaligned_words = false;
#endif

// Compressed bytes a single LZMA symbol can take at most: one per decoded
// bit (normalisation shifts in at most one byte before each), and a match
// with the longest length and distance decodes 1 + 1 + 10 + 6 + 26 + 4 bits.
// Rounded up to a power of two for the sums below.
constexpr uint32_t symbol_bytes_max = 64;
static_assert(symbol_bytes_max >= 48);

// The range decoder. Its three registers live in locals of the chunk loop;
// `in` runs over the compressed bytes with no check of its own: the loop
// decodes a symbol only while symbol_bytes_max bytes are readable.
struct range_decoder {
  const uint8_t *in;
  uint32_t range;
  uint32_t code;

  [[gnu::always_inline]] inline void normalize() {
    if (range < range_top) {
      range <<= 8;
      code = (code << 8) | *in++;
    }
  }

  // One bit with an adaptive probability. (The new probability is formed
  // in 32 bits and stored once: a 16-bit value on both paths makes the
  // compiler zero-extend it before the store, two instructions a bit.)
  [[gnu::always_inline]] inline uint32_t bit(uint16_t *prob) {
    normalize();
    const uint32_t p = *prob;
    const uint32_t bound = (range >> prob_bits) * p;
    uint32_t b, next;
    if (code < bound) {
      range = bound;
      next = p + (((1u << prob_bits) - p) >> move_bits);
      b = 0;
    } else {
      range -= bound;
      code -= bound;
      next = p - (p >> move_bits);
      b = 1;
    }
    *prob = uint16_t(next);
    return b;
  }

  // The same for bits that are hard to predict: those of literals and bit
  // trees. With a mask, the probability moves 1/32 of the way to 2048 for
  // bit 0 and to 31 for bit 1: p + ((31 - p) >> 5) with an arithmetic shift
  // is p - (p >> 5), as p >= 31 always.
  [[gnu::always_inline]] inline uint32_t unpredictable_bit(uint16_t *prob) {
    if constexpr (!bits_by_mask) {
      return bit(prob);
    } else {
      normalize();
      const uint32_t p = *prob;
      const uint32_t bound = (range >> prob_bits) * p;
      const uint32_t one = 0u - uint32_t(code >= bound);  // all ones for bit 1
      range = bound + ((range - 2 * bound) & one);
      code -= bound & one;
      const uint32_t target = (1u << prob_bits) - (one & ((1u << prob_bits) - 31));
      *prob = uint16_t(p + uint32_t(int32_t(target - p) >> move_bits));
      return one & 1;
    }
  }

  // Shifts one bit into *symbol, most significant first, with the
  // probability at probs[*symbol].
  [[gnu::always_inline]] inline void tree_step(uint16_t *probs, uint32_t *symbol) {
    *symbol = (*symbol << 1) + unpredictable_bit(&probs[*symbol]);
  }

  // Bit trees of three, six and eight bits; the result keeps its leading 1.
  [[gnu::always_inline]] inline uint32_t tree3(uint16_t *probs) {
    uint32_t symbol = 1;
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    return symbol;
  }

  [[gnu::always_inline]] inline uint32_t tree6(uint16_t *probs) {
    uint32_t symbol = 1;
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    return symbol;
  }

  [[gnu::always_inline]] inline uint32_t tree8(uint16_t *probs) {
    uint32_t symbol = 1;
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    tree_step(probs, &symbol);
    return symbol;
  }

  // Decodes `bits` bits least significant first with the probabilities at
  // probs[1 ..], adding them to *dest from bit position 0 up.
  [[gnu::always_inline]] inline void reverse(uint16_t *probs, uint32_t bits, uint32_t *dest) {
    uint32_t symbol = 1;
    uint32_t i = 0;
    do {
      const uint32_t b = unpredictable_bit(&probs[symbol]);
      symbol = (symbol << 1) + b;
      *dest += b << i;
    } while (++i != bits);
  }

  // Bits of probability one half, most significant first.
  [[gnu::always_inline]] inline uint32_t direct(uint32_t bits) {
    uint32_t result = 0;
    do {
      normalize();
      range >>= 1;
      if constexpr (!bits_by_mask) {
        result <<= 1;
        if (code >= range) {
          code -= range;
          result += 1;
        }
      } else {
        const uint32_t one = 0u - uint32_t(code >= range);
        code -= range & one;
        result = (result << 1) - one;
      }
    } while (--bits != 0);
    return result;
  }
};

[[gnu::always_inline]] inline uint32_t decode_len(range_decoder &rc, length_probs *l, uint32_t pos_state) {
  if (rc.bit(&l->choice) == 0)
    return match_len_min - (1u << len_low_bits) + rc.tree3(l->low[pos_state]);
  if (rc.bit(&l->choice2) == 0)
    return match_len_min - (1u << len_mid_bits) + (1u << len_low_bits) + rc.tree3(l->mid[pos_state]);
  return match_len_min - (1u << len_high_bits) + (1u << len_low_bits) + (1u << len_mid_bits) +
         rc.tree8(l->high);
}

// A literal: eight bits with the previous byte's high bits and the
// position's low bits as context.
[[gnu::always_inline]] inline uint32_t decode_literal(range_decoder &rc, uint16_t *probs) {
  return rc.tree8(probs) - 0x100;
}

// One bit of a literal right after a match, coded together with the bit of
// the byte at the match distance (match_byte, shifted one place per call).
// Returns whether the bits still agree: from the first bit that differs on,
// the literal goes on as an ordinary one.
[[gnu::always_inline]] inline bool matched_literal_step(range_decoder &rc, uint16_t *probs,
                                                        uint32_t *match_byte, uint32_t *symbol) {
  *match_byte <<= 1;
  const uint32_t match_bit = *match_byte & 0x100;
  const uint32_t b = rc.unpredictable_bit(&probs[0x100 + match_bit + *symbol]);
  *symbol = (*symbol << 1) + b;
  return b == match_bit >> 8;
}

// Copies a match of len bytes from dist bytes back (dist >= 1), front to
// back, so that a distance shorter than the length repeats the last dist
// bytes; `room` bytes from dst on may be written (room >= len). Long
// matches move whole words: directly when source and destination share
// their alignment and lie a word apart, else merged from two source words
// each, which needs the source 8 bytes behind. Where words need no
// alignment, eight bytes move at a time, and the last move may write up
// to seven bytes past the match when there is room: the decoder overwrites
// them next.
[[gnu::always_inline]] inline void copy_match(uint8_t *dst, uint32_t dist, uint32_t len, uint32_t room) {
  const uint8_t *src = dst - dist;
  if (unaligned_words && dist >= 8 && room - len >= 8) {
    uint8_t *const dst_end = dst + len;
    do {
      uint64_t w;
      memcpy(&w, src, 8);
      memcpy(dst, &w, 8);
      src += 8;
      dst += 8;
    } while (dst < dst_end);
    return;
  }
  if (len >= 8 && dist >= 4) {
    if (((uintptr_t(dst) ^ uintptr_t(src)) & 3) == 0) {
      while ((uintptr_t(dst) & 3) != 0) {
        *dst++ = *src++;
        --len;
      }
      aliased_word *d = reinterpret_cast<aliased_word *>(dst);
      const aliased_word *sw = reinterpret_cast<const aliased_word *>(src);
      for (; len >= 8; len -= 8) {
        const uint32_t a = sw[0];
        d[0] = a;
        const uint32_t b = sw[1];
        d[1] = b;
        d += 2;
        sw += 2;
      }
      dst = reinterpret_cast<uint8_t *>(d);
      src = reinterpret_cast<const uint8_t *>(sw);
      if (len == 0)
        return;
    } else if (len >= 16 && dist >= 8) {
      copy_forward(dst, src, len);
      return;
    }
  }
  do
    *dst++ = *src++;
  while (--len != 0);
}

}  // namespace

void copy_forward(uint8_t *dst, const uint8_t *src, uint32_t n) {
  if (n >= 8) {
    while ((uintptr_t(dst) & 3) != 0) {
      *dst++ = *src++;
      --n;
    }
    aliased_word *d = reinterpret_cast<aliased_word *>(dst);
    const uint32_t offset = uintptr_t(src) & 3;
    if (offset == 0) {
      const aliased_word *s = reinterpret_cast<const aliased_word *>(src);
      for (; n >= 8; n -= 8) {
        const uint32_t a = s[0];
        d[0] = a;
        const uint32_t b = s[1];
        d[1] = b;
        d += 2;
        s += 2;
      }
      src = reinterpret_cast<const uint8_t *>(s);
    } else {
      // Each destination word takes its low bytes from the source word
      // `low` and its high bytes from the next one. The first source word
      // is gathered byte by byte so as not to read before src.
      const uint32_t down = 8 * offset;
      const uint32_t up = 32 - down;
      uint32_t low = 0;
      for (uint32_t k = offset; k < 4; ++k)
        low |= uint32_t(src[k - offset]) << (8 * k);
      const aliased_word *s = reinterpret_cast<const aliased_word *>(src - offset) + 1;
      // The next source word lies within the source while 8 bytes are left.
      for (; n >= 12; n -= 8) {
        const uint32_t high = s[0];
        d[0] = (low >> down) | (high << up);
        low = s[1];
        d[1] = (high >> down) | (low << up);
        d += 2;
        s += 2;
      }
      if (n >= 8) {
        const uint32_t high = s[0];
        d[0] = (low >> down) | (high << up);
        ++d;
        ++s;
        n -= 4;
      }
      src = reinterpret_cast<const uint8_t *>(s) - 4 + offset;
    }
    dst = reinterpret_cast<uint8_t *>(d);
  }
  while (n-- != 0)
    *dst++ = *src++;
}

namespace {

// Decodes one LZMA chunk that produces the dictionary bytes [pos, end).
// dict[0] is the first byte since the last dictionary reset. The chunk's
// compressed bytes are in[0, in_size); the bytes up to readable_end may be
// read too (a valid chunk never does, and one that does fails the final
// check). Returns false if the chunk is damaged.
bool lzma_chunk(lzma2_dec *s, const uint8_t *in, uint32_t in_size, const uint8_t *readable_end,
                uint8_t *dict, uint32_t pos, uint32_t end) {
  // The first byte of a range-coded chunk is always 0, the next four the code.
  if (in_size < 5 || in[0] != 0)
    return false;
  range_decoder rc{in + 5, 0xFFFFFFFFu,
                   uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4]};
  const uint8_t *chunk_end = in + in_size;
  // Near the end of what may be read, the rest of the chunk moves to `tail`,
  // with zeros behind it, so that the same loop can go on without checks.
  uint8_t tail[2 * symbol_bytes_max];

  lzma_probs *const p = &s->probs;
  uint32_t state = s->state;
  uint32_t rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
  const uint32_t literal_mask = s->literal_mask;
  const uint32_t literal_shift = s->literal_shift;
  const uint32_t pb_mask = s->pb_mask;
  const uint32_t dict_size = s->dict_size;

  while (pos < end) {
    // A stretch of symbols that cannot read past readable_end: each symbol
    // makes at least one byte and reads at most symbol_bytes_max.
    uint32_t room = uint32_t(readable_end - rc.in) / symbol_bytes_max;
    if (room == 0) {
      if (rc.in > chunk_end)
        return false;  // read past the chunk: damaged
      const uint32_t left = uint32_t(chunk_end - rc.in);
      memset(tail, 0, sizeof tail);
      memcpy(tail, rc.in, left);
      rc.in = tail;
      chunk_end = tail + left;
      readable_end = tail + sizeof tail;
      room = uint32_t(readable_end - rc.in) / symbol_bytes_max;
    }
    const uint32_t stretch_end = end - pos > room ? pos + room : end;

    if (pos == 0) {
      // The first byte after a dictionary reset has no history: it must be
      // a literal, with a zero byte as context. (The state was reset too.)
      if (rc.bit(&p->is_match[0][0]) != 0)
        return false;
      dict[pos++] = uint8_t(decode_literal(rc, p->literal[0]));
      state = 0;
    }

    // From here on pos >= 1, and every distance in rep0-rep3 was checked
    // when it was decoded (or is 0 from the state reset): repeated matches
    // need no check.
    while (pos < stretch_end) {
      const uint32_t pos_state = pos & pb_mask;

      if (rc.bit(&p->is_match[state][pos_state]) == 0) {
        // A literal: eight bits with the previous byte's high bits and the
        // position's low bits as context. Right after a match its bits are
        // first coded with those of the byte at the match distance, as long
        // as they agree; the rest of it is decoded as an ordinary literal,
        // entering the unrolled bit steps below at the bit reached.
        const uint32_t prev = dict[pos - 1];
        uint16_t *probs = p->literal[(((pos << 8) + prev) & literal_mask) >> literal_shift];
        uint32_t symbol = 1;
        if (state < lit_states) {
          state = state < 4 ? 0 : state - 3;
        } else {
          state = state < 10 ? state - 3 : state - 6;
          uint32_t match_byte = dict[pos - rep0 - 1];
          if (!matched_literal_step(rc, probs, &match_byte, &symbol))
            goto bits_7;
          if (!matched_literal_step(rc, probs, &match_byte, &symbol))
            goto bits_6;
          if (!matched_literal_step(rc, probs, &match_byte, &symbol))
            goto bits_5;
          if (!matched_literal_step(rc, probs, &match_byte, &symbol))
            goto bits_4;
          if (!matched_literal_step(rc, probs, &match_byte, &symbol))
            goto bits_3;
          if (!matched_literal_step(rc, probs, &match_byte, &symbol))
            goto bits_2;
          if (!matched_literal_step(rc, probs, &match_byte, &symbol))
            goto bits_1;
          matched_literal_step(rc, probs, &match_byte, &symbol);
          goto bits_0;
        }
        rc.tree_step(probs, &symbol);
      bits_7:
        rc.tree_step(probs, &symbol);
      bits_6:
        rc.tree_step(probs, &symbol);
      bits_5:
        rc.tree_step(probs, &symbol);
      bits_4:
        rc.tree_step(probs, &symbol);
      bits_3:
        rc.tree_step(probs, &symbol);
      bits_2:
        rc.tree_step(probs, &symbol);
      bits_1:
        rc.tree_step(probs, &symbol);
      bits_0:
        dict[pos++] = uint8_t(symbol);
        continue;
      }

      uint32_t len;
      if (rc.bit(&p->is_rep[state]) == 0) {
        // A new match: length, then distance coded by its slot.
        len = decode_len(rc, &p->match_len, pos_state);
        state = state < lit_states ? 7 : 10;
        const uint32_t len_state = len - match_len_min < dist_states - 1 ? len - match_len_min : dist_states - 1;
        const uint32_t slot = rc.tree6(p->dist_slot[len_state]) - (1u << dist_slot_bits);
        uint32_t dist = slot;
        if (slot >= dist_model_start) {
          const uint32_t direct_bits = (slot >> 1) - 1;
          dist = (2 | (slot & 1)) << direct_bits;
          if (slot < dist_model_end) {
            rc.reverse(p->dist_special + dist - slot - 1, direct_bits, &dist);
          } else {
            dist += rc.direct(direct_bits - align_bits) << align_bits;
            rc.reverse(p->dist_align, align_bits, &dist);
          }
        }
        // The distance must stay within what was written since the
        // dictionary reset and within the declared dictionary (this also
        // rejects the LZMA end marker, which LZMA2 does not use).
        if (dist >= pos || dist >= dict_size)
          return false;
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        rep0 = dist;
      } else if (rc.bit(&p->is_rep0[state]) == 0) {
        if (rc.bit(&p->is_rep0_long[state][pos_state]) == 0) {
          // A single byte from rep0.
          state = state < lit_states ? 9 : 11;
          dict[pos] = dict[pos - rep0 - 1];
          ++pos;
          continue;
        }
        len = decode_len(rc, &p->rep_len, pos_state);
        state = state < lit_states ? 8 : 11;
      } else {
        uint32_t dist;
        if (rc.bit(&p->is_rep1[state]) == 0) {
          dist = rep1;
        } else {
          if (rc.bit(&p->is_rep2[state]) == 0) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
        len = decode_len(rc, &p->rep_len, pos_state);
        state = state < lit_states ? 8 : 11;
      }

      // The match must end within the chunk.
      if (len > end - pos)
        return false;
      copy_match(dict + pos, rep0 + 1, len, end - pos);
      pos += len;
    }
  }

  s->state = state;
  s->rep0 = rep0;
  s->rep1 = rep1;
  s->rep2 = rep2;
  s->rep3 = rep3;
  // The encoder normalizes after its last symbol too, so one byte may be
  // left; then a valid chunk has every compressed byte read and the code 0.
  // (The last stretch decoded at least one symbol, so there is room.)
  rc.normalize();
  return rc.in == chunk_end && rc.code == 0;
}

}  // namespace

void lzma2_reset(lzma2_dec *s, uint32_t dict_size) {
  s->need_dict_reset = true;
  s->need_props = true;
  s->dict_start = 0;
  s->dict_size = dict_size;
}

xz_ret lzma2_decode(lzma2_dec *s, const uint8_t *in, uint32_t *in_pos, uint32_t in_size,
                    out_window *w) {
  uint32_t ip = *in_pos;
  for (;;) {
    if (ip >= in_size)
      return XZ_DATA_ERROR;
    const uint32_t control = in[ip++];
    if (control == 0x00) {
      *in_pos = ip;
      return XZ_STREAM_END;
    }

    // 0x01 and 0xE0-0xFF reset the dictionary; a chunk series must start so.
    if (control >= 0xE0 || control == 0x01) {
      s->need_props = true;
      s->need_dict_reset = false;
      s->dict_start = w->pos;
    } else if (s->need_dict_reset) {
      return XZ_DATA_ERROR;
    }

    uint32_t out_size;
    uint32_t in_chunk;
    bool compressed = control >= 0x80;
    if (compressed) {
      // 0x80-0xFF: bits 0-4 are bits 16-20 of the uncompressed size - 1;
      // bits 5-6 say what is reset: nothing, the state, the state with new
      // properties, or all that and the dictionary.
      const uint32_t header = control >= 0xC0 ? 5 : 4;
      if (in_size - ip < header)
        return XZ_DATA_ERROR;
      out_size = ((control & 0x1F) << 16) + (uint32_t(in[ip]) << 8) + in[ip + 1] + 1;
      in_chunk = (uint32_t(in[ip + 2]) << 8) + in[ip + 3] + 1;
      if (control >= 0xC0) {
        if (!set_props(s, in[ip + 4]))
          return XZ_DATA_ERROR;
        s->need_props = false;
        reset_state(s);
      } else if (s->need_props) {
        return XZ_DATA_ERROR;
      } else if (control >= 0xA0) {
        reset_state(s);
      }
      ip += header;
    } else {
      // 0x01 and 0x02: stored chunk, with a 16-bit size - 1.
      if (control > 0x02)
        return XZ_DATA_ERROR;
      if (in_size - ip < 2)
        return XZ_DATA_ERROR;
      out_size = (uint32_t(in[ip]) << 8) + in[ip + 1] + 1;
      in_chunk = out_size;
      ip += 2;
    }

    if (in_size - ip < in_chunk)
      return XZ_DATA_ERROR;
    if (w->limit - w->pos < out_size)
      return w->buf_limited ? XZ_BUF_ERROR : XZ_DATA_ERROR;

    if (compressed) {
      uint8_t *dict = w->out + s->dict_start;
      const uint32_t pos = w->pos - s->dict_start;
      if (!lzma_chunk(s, in + ip, in_chunk, in + in_size, dict, pos, pos + out_size))
        return XZ_DATA_ERROR;
    } else {
      copy_forward(w->out + w->pos, in + ip, out_size);
    }
    ip += in_chunk;
    w->pos += out_size;
  }
}

}  // namespace xz

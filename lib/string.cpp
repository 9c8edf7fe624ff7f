// Freestanding string and memory functions with the C library's semantics.
//
// On the host they are compiled under prefixed names (talix_memcpy, ...) so a
// test can hold them against the C library in the same program.

#include <stddef.h>
#include <stdint.h>

#ifdef TALIX_HOST
#define LIBC_NAME(name) talix_##name
#else
#define LIBC_NAME(name) name
#endif

namespace {

using word = uint32_t;
constexpr size_t word_size = sizeof(word);

// ORs both addresses so a single test of the low two bits passes only when both are multiples of
// 4. For example, 0x1004 | 0x2008 = 0x300C passes, but 0x1002 fails.
bool words_aligned(const void *a, const void *b) {
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & (word_size - 1)) == 0;
}

}  // namespace

extern "C" {

void *LIBC_NAME(memcpy)(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  auto *s = static_cast<const unsigned char *>(src);
  // Word copies happen only when both pointers are aligned; otherwise every byte goes through the
  // final loop. Aligned with n = 37: two 16-byte rounds, then one word, then one byte.
  if (words_aligned(d, s)) {
    for (; n >= 4 * word_size; n -= 4 * word_size, d += 4 * word_size, s += 4 * word_size) {
      word a = reinterpret_cast<const word *>(s)[0], b = reinterpret_cast<const word *>(s)[1];
      word c = reinterpret_cast<const word *>(s)[2], e = reinterpret_cast<const word *>(s)[3];
      reinterpret_cast<word *>(d)[0] = a;
      reinterpret_cast<word *>(d)[1] = b;
      reinterpret_cast<word *>(d)[2] = c;
      reinterpret_cast<word *>(d)[3] = e;
    }
    for (; n >= word_size; n -= word_size, d += word_size, s += word_size)
      *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
  }
  while (n--) *d++ = *s++;
  return dest;
}

void *LIBC_NAME(memmove)(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  auto *s = static_cast<const unsigned char *>(src);
  // A forward copy is safe unless the destination starts inside the source.
  if (d <= s || d >= s + n) return LIBC_NAME(memcpy)(dest, src, n);
  // Copying runs from the ends downward, so when dest overlaps the tail of src, each source byte
  // is read before it is overwritten. For example, with d = s + 1 and n = 3, s[2] moves first.
  d += n;
  s += n;
  // Alignment is tested at the end pointers; any leftover bytes sit at the low end and are copied
  // singly afterwards.
  if (words_aligned(d, s)) {
    for (; n >= word_size; n -= word_size) {
      d -= word_size;
      s -= word_size;
      *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
    }
  }
  while (n--) *--d = *--s;
  return dest;
}

void *LIBC_NAME(memset)(void *dest, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  const auto byte = static_cast<unsigned char>(c);
  // Bytes are written singly until dest reaches a word boundary. Only dest matters here because
  // there is no source.
  for (; n && (reinterpret_cast<uintptr_t>(d) & (word_size - 1)); --n) *d++ = byte;
  // Replicates the byte into all four lanes: 0xAB * 0x01010101 gives 0xABABABAB.
  const word pattern = byte * 0x01010101u;
  for (; n >= word_size; n -= word_size, d += word_size) *reinterpret_cast<word *>(d) = pattern;
  while (n--) *d++ = byte;
  return dest;
}

int LIBC_NAME(memcmp)(const void *a, const void *b, size_t n) {
  auto *p = static_cast<const unsigned char *>(a);
  auto *q = static_cast<const unsigned char *>(b);
  for (; n; --n, ++p, ++q)
    if (*p != *q) return *p < *q ? -1 : 1;
  return 0;
}

void *LIBC_NAME(memchr)(const void *s, int c, size_t n) {
  auto *p = static_cast<const unsigned char *>(s);
  for (; n; --n, ++p)
    if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char *>(p);
  return nullptr;
}

size_t LIBC_NAME(strlen)(const char *s) {
  const char *p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t LIBC_NAME(strnlen)(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

int LIBC_NAME(strcmp)(const char *a, const char *b) {
  auto *p = reinterpret_cast<const unsigned char *>(a);
  auto *q = reinterpret_cast<const unsigned char *>(b);
  for (; *p && *p == *q; ++p, ++q) {
  }
  // The loop stops at the first mismatch or at a's terminator; equal bytes there mean both strings
  // ended together.
  return *p == *q ? 0 : (*p < *q ? -1 : 1);
}

int LIBC_NAME(strncmp)(const char *a, const char *b, size_t n) {
  auto *p = reinterpret_cast<const unsigned char *>(a);
  auto *q = reinterpret_cast<const unsigned char *>(b);
  for (; n; --n, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
    // A shared terminator ends the comparison early, so bytes past it are never compared.
    if (!*p) break;
  }
  return 0;
}

char *LIBC_NAME(strrchr)(const char *s, int c) {
  const char *last = nullptr;
  const char ch = static_cast<char>(c);
  for (;; ++s) {
    // The terminator itself is tested before returning, so c == 0 yields a pointer to it.
    if (*s == ch) last = s;
    if (!*s) return const_cast<char *>(last);
  }
}

char *LIBC_NAME(strstr)(const char *haystack, const char *needle) {
  const size_t n = LIBC_NAME(strlen)(needle);
  // An empty needle matches at the very start of haystack.
  if (!n) return const_cast<char *>(haystack);
  for (; *haystack; ++haystack)
    if (*haystack == *needle && LIBC_NAME(strncmp)(haystack, needle, n) == 0)
      return const_cast<char *>(haystack);
  return nullptr;
}

}  // extern "C"

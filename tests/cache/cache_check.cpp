// Cache check program: runs the image's cache routines directly on a QEMU
// processor and checks what they leave behind. Loaded by QEMU's -kernel at
// RAM base + 0x10000; it places kernel addresses around that itself:
//
//   memory start      kernel at RAM + 0x8000: the table's window starts at RAM
//   window off 1 MiB  kernel at RAM + 0x248000: the window starts 256 KiB above
//                     a 1 MiB boundary, so the section holding its start lies
//                     outside it
//
// For each: enable (MMU, caches and instruction cache on), cleans of a written
// buffer, of an empty range and of ranges at the top of the address space and
// across 2 GiB, with and without caches_deferred, then disable (MMU and data
// cache off, instruction cache left on). Every call must keep kaddr, the
// relocation offset (clean), mach, binfo, sp, SPSR, mode and interrupt masks.
// Then the section table is compared entry by entry with the rule, worked out
// here independently, and the words just outside it must be untouched.
//
// Prints "cache check passed: ..." with the family's cacheable value, or the
// failures; exits through semihosting (status 0 on success).
#pragma GCC visibility push(hidden)
#include <stdint.h>

#include "talix/arm.h"

extern "C" {
void enable_caches();
void disable_caches();
void clean_caches_range();
void build_section_table();
void cache_call(void (*fn)(), uint32_t kaddr, uint32_t start, uint32_t end, uint32_t* record);
uint32_t read_sctlr();
void write_sctlr(uint32_t value);
uint32_t read_midr();
uint32_t read_ctr();
void walk_marker();
int semihost(int op, const void* arg);
[[noreturn]] void check_main(uint32_t self);
}

namespace {


constexpr uint32_t table_size = 0x4000;
constexpr uint32_t uncached = 0xC12;

void print(const char* s) { semihost(SEMIHOSTING_SYS_WRITE0, s); }

void print_hex(uint32_t v) {
  char b[12];
  b[0] = '0';
  b[1] = 'x';
  for (int i = 0; i < 8; ++i) {
    uint32_t n = (v >> (28 - 4 * i)) & 15;
    b[2 + i] = char(n < 10 ? '0' + n : 'a' + n - 10);
  }
  b[10] = ' ';
  b[11] = 0;
  print(b);
}

struct Checker {
  int failures = 0;
  void fail(const char* what, uint32_t a, uint32_t b) {
    ++failures;
    print("FAIL ");
    print(what);
    print(": ");
    print_hex(a);
    print_hex(b);
    print("\n");
  }
  void expect(bool ok, const char* what, uint32_t a, uint32_t b) {
    if (!ok) fail(what, a, b);
  }
};

// Calls one routine and checks the registers it must keep.
void call(Checker& c, void (*fn)(), uint32_t kaddr, uint32_t start, uint32_t end, const char* what) {
  uint32_t rec[14];
  cache_call(fn, kaddr, start, end, rec);
  // rec: r4 (kaddr), r6 (reloc), r7 (mach), r8 (binfo), CPSR, SPSR, sp
  for (uint32_t i = 0; i < 7; ++i) {
    uint32_t mask = i == 4 ? 0x1FFu : ~0u;  // the flags may change; mode, masks, T may not
    if (((rec[i] ^ rec[7 + i]) & mask) != 0) {
      print(what);
      print(" changed record word ");
      print_hex(i);
      print("\n");
      c.fail("register kept", rec[i], rec[7 + i]);
    }
  }
}

// One kernel address: enable, cleans, disable, then the table.
// Returns the cacheable value the family used (0 when it could not tell).
[[maybe_unused]] uint32_t check_case(Checker& c, uint32_t kaddr, const char* name) {
  print("case ");
  print(name);
  print(", kernel at ");
  print_hex(kaddr);
  print("\n");
  const uint32_t T = (kaddr - table_size) & ~(table_size - 1);
  volatile uint32_t* t = reinterpret_cast<volatile uint32_t*>(T);
  const uint32_t below = t[-1], above = t[4096];
  for (int i = 0; i < 4096; ++i) t[i] = 0xDEADBEEF;

  const uint32_t before = read_sctlr();
  call(c, enable_caches, kaddr, 0, 0, "enable_caches");
  const uint32_t on = read_sctlr();
  c.expect((on & (SCTLR_M | SCTLR_C | SCTLR_I)) == (SCTLR_M | SCTLR_C | SCTLR_I), "MMU, D and I on", before, on);

  uint32_t buffer[256];
  for (uint32_t i = 0; i < 256; ++i) buffer[i] = 0x5A000000u + i;
  const uint32_t b0 = reinterpret_cast<uint32_t>(buffer), b1 = b0 + sizeof buffer;
  call(c, clean_caches_range, kaddr, b0, b1, "clean");
  call(c, clean_caches_range, kaddr | 1, b0, b1, "deferred clean");
  call(c, clean_caches_range, kaddr, b0, b0, "empty clean");
  call(c, clean_caches_range, kaddr, 0x7FFFFFC0u, 0x80000040u, "clean across 2 GiB");
  call(c, clean_caches_range, kaddr, 0xFFFFFF01u, 0xFFFFFFFFu, "clean at the top");
  call(c, clean_caches_range, kaddr | 1, 0xFFFFFF01u, 0xFFFFFFFFu, "deferred clean at the top");
  call(c, disable_caches, kaddr, 0, 0, "disable_caches");
  const uint32_t off = read_sctlr();
  c.expect((off & (SCTLR_M | SCTLR_C)) == 0, "MMU and D off", on, off);
  c.expect((off & SCTLR_I) == (on & SCTLR_I), "I left as it was", on, off);
  for (uint32_t i = 0; i < 256; ++i)
    if (buffer[i] != 0x5A000000u + i) {
      c.fail("buffer written with caches on", i, buffer[i]);
      break;
    }
  c.expect(t[-1] == below && t[4096] == above, "words around the table untouched", t[-1], t[4096]);

  // The rule: window [W, W + 256 MiB) modulo 4 GiB, compared unsigned; the
  // section of the running code and the next one cacheable regardless.
  const uint32_t W = T & ~0x3FFFFu, end = W + 0x10000000u;
  const uint32_t code = reinterpret_cast<uint32_t>(&build_section_table) >> 20;
  uint32_t cached = 0;
  for (uint32_t i = 0; i < 4096 && !cached; ++i)
    if ((i << 20) >= W && (i << 20) < end) cached = t[i] & 0xFFF;
  c.expect(cached == 0xC1E || cached == 0xC0E, "cacheable value of the family", cached, 0);
  int bad = 0;
  uint32_t in_window = 0;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t base = i << 20;
    const bool in = base >= W && base < end;
    in_window += in;
    const bool code_section = i == code || i == code + 1;
    const uint32_t want = base | (in || code_section ? cached : uncached);
    if (t[i] != want && bad++ < 4) c.fail("section entry", i, t[i]);
  }
  print("window sections ");
  print_hex(in_window);
  print("\n");
  write_sctlr(before);  // instruction cache as the loader left it, for the next case
  return cached;
}

}  // namespace

#ifndef CACHE_WALK_ONLY
void check_main(uint32_t self) {
  Checker c;
  const uint32_t ram = self - 0x10000;
  print("cache check: MIDR ");
  print_hex(read_midr());
  print("SCTLR ");
  print_hex(read_sctlr());
  print("\n");
  const uint32_t v1 = check_case(c, ram + 0x8000, "memory start");
  const uint32_t v2 = check_case(c, ram + 0x248000, "window off 1 MiB");
  c.expect(v1 == v2, "same cacheable value in both cases", v1, v2);
  if (c.failures == 0) {
    print("cache check passed: cacheable sections ");
    print_hex(v1);
    print("\n");
  }
  semihost(SEMIHOSTING_SYS_EXIT,
           reinterpret_cast<const void*>(c.failures ? ADP_STOPPED_RUNTIME_ERROR : ADP_STOPPED_APPLICATION_EXIT));
  for (;;) {
  }
}
#else
// Maintenance counts: the same cleans, each after walk_marker, so that a
// trace of executed instructions shows which operations each one issued.
// The caches stay off; only caches_deferred (bit 0 of kaddr) matters here.
void check_main(uint32_t self) {
  Checker c;
  const uint32_t kaddr = (self + 0x100000) & ~1u;
  struct Range {
    uint32_t start, end, deferred;
  };
  const Range ranges[] = {
      {0x7FFFFFC0u, 0x80000040u, 0},  // 128 bytes centred on 2 GiB
      {0x40000041u, 0x40000042u, 0},  // one byte, one above a line boundary
      {0x40000040u, 0x40000040u, 0},  // empty
      {0xFFFFFF00u, 0xFFFFFFFFu, 0},  // the last 255 bytes, end = highest address
      {0x7FFFFFC0u, 0x80000040u, 1},  // caches_deferred
  };
  print("cache walk: MIDR ");
  print_hex(read_midr());
  print("CTR ");
  print_hex(read_ctr());
  print("\n");
  for (const Range& r : ranges) {
    walk_marker();
    call(c, clean_caches_range, kaddr | r.deferred, r.start, r.end, "clean");
  }
  walk_marker();
  print(c.failures ? "cache walk failed\n" : "cache walk done\n");
  semihost(SEMIHOSTING_SYS_EXIT,
           reinterpret_cast<const void*>(c.failures ? ADP_STOPPED_RUNTIME_ERROR : ADP_STOPPED_APPLICATION_EXIT));
  for (;;) {
  }
}
#endif

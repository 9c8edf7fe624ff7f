// The test kernel's report: checks its own bytes, summarises the section
// table below its entry and prints one machine-readable line through
// semihosting; after a UEFI handover also what the boot stub handed over
// (uefi_report.cpp). Then it ends QEMU with a status that says whether the
// kernel's bytes are intact.
//
// Runs on the stack the entry code set up past the kernel's last byte; it has
// no globals, and its constants are reached relative to the program counter.
#include "kernel.h"
#include "report_line.h"
#include "uefi_report.h"

namespace {

constexpr uint32_t status_intact = 0;
constexpr uint32_t status_bad_checksum = 2;

uint32_t semihost(uint32_t op, const void *arg) {
  register uint32_t r0 asm("r0") = op;
  register const void *r1 asm("r1") = arg;
  // An SVC taken as a real exception in SVC mode would overwrite lr.
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory", "lr", "cc");
  return r0;
}

// Two running sums over the file's words (a Fletcher sum on 32-bit words):
// the first catches any changed bit, the second also words out of place.
// The two header words that hold the result count as 0.
struct checksum {
  uint32_t a = 0, b = 0;
};

checksum sum_words(const uint32_t *words, uint32_t count) {
  checksum s;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w = words[i];
    if (i == KERNEL_HDR_SUM / 4 || i == 0x14 / 4)
      w = 0;
    s.a += w;
    s.b += s.a;
    if (i == 7) {
      // The rest without the header test, so 32 MiB stay quick.
      for (i = 8; i < count; ++i) {
        s.a += words[i];
        s.b += s.a;
      }
      break;
    }
  }
  return s;
}

constexpr uint32_t section_window = 0x10000000;  // 256 MiB of cacheable sections
constexpr uint32_t desc_cached_v4 = 0xC1E;
constexpr uint32_t desc_cached_v7 = 0xC0E;
constexpr uint32_t desc_uncached = 0xC12;
constexpr int listed_deviations = 8;

// The first-level table sits in the 16 KiB below the kernel; window W is its
// base rounded down to 256 KiB, and the sections whose base lies in
// [W, W + 256 MiB) (the sum taken modulo 2^32) are the cacheable ones. The
// summary counts each kind of entry and lists the entries that break that
// rule, so that the harness can tell the window, the rest and the two
// sections of the decompressor's code apart.
void summarise_section_table(line &out, uint32_t entry) {
  if (entry < 0x4000) {
    out.put(" pt=-");
    return;
  }
  uint32_t table = (entry - 0x4000) & ~0x3FFFu;
  uint32_t window = table & ~0x3FFFFu;
  uint32_t window_end = window + section_window;
  const volatile uint32_t *t = reinterpret_cast<const volatile uint32_t *>(table);

  uint32_t cached_v4 = 0, cached_v7 = 0, uncached = 0, odd = 0, deviations = 0;
  uint32_t dev_index[listed_deviations], dev_value[listed_deviations];
  for (uint32_t i = 0; i < 4096; ++i) {
    uint32_t e = t[i];
    uint32_t base = i << 20;
    uint32_t attrs = e & 0xFFFFF;
    bool cached = false, known = (e & 0xFFF00000) == base;
    if (known && attrs == desc_cached_v4) {
      ++cached_v4;
      cached = true;
    } else if (known && attrs == desc_cached_v7) {
      ++cached_v7;
      cached = true;
    } else if (known && attrs == desc_uncached) {
      ++uncached;
    } else {
      ++odd;
      known = false;
    }
    bool in_window = window <= base && base < window_end;
    if (!known || cached != in_window) {
      if (deviations < listed_deviations) {
        dev_index[deviations] = i;
        dev_value[deviations] = e;
      }
      ++deviations;
    }
  }
  out.field("pt", table);
  out.field("ptw", window);
  out.field("pt_c1e", cached_v4, 4);
  out.field("pt_c0e", cached_v7, 4);
  out.field("pt_c12", uncached, 4);
  out.field("pt_odd", odd, 4);
  out.field("pt_ndev", deviations, 4);
  out.put(" pt_dev=");
  if (deviations == 0)
    out.put('-');
  for (uint32_t k = 0; k < deviations && k < listed_deviations; ++k) {
    if (k)
      out.put(',');
    out.hex(dev_index[k], 4);
    out.put(':');
    out.hex(dev_value[k]);
  }
}

// Ends the line that `out` wrote into `buffer` (two bytes of which it kept
// free for the line end and the NUL) and prints it.
void print_line(line &out, char *buffer) {
  *out.p++ = '\n';
  *out.p = 0;
  semihost(SEMIHOSTING_SYS_WRITE0, buffer);
}

// After a UEFI handover (r1 0xFFFFFFFF and a tree in r2 that names the
// system table) two more lines: the handover's facts and the command line.
// A noinline function of its own, so that its buffers share the stack with
// nothing else.
[[gnu::noinline]] void report_handover(const entry_record *rec) {
  char facts[1024], text[224];
  line out{facts, facts + sizeof facts - 2};
  line args{text, text + sizeof text - 2};
  if (!report_uefi_handover(rec->r1, rec->r2, window_around(rec->entry), out, args))
    return;
  print_line(out, facts);
  if (args.p != text)
    print_line(args, text);
}

}  // namespace

extern "C" [[noreturn]] void kernel_report(const entry_record *rec, uint32_t image_size) {
  const uint32_t *words = reinterpret_cast<const uint32_t *>(rec->entry);
  checksum s = sum_words(words, image_size / 4);
  bool intact = s.a == words[KERNEL_HDR_SUM / 4] && s.b == words[0x14 / 4];

  char buffer[512];
  line out{buffer, buffer + sizeof buffer - 2};
  out.put("TALIX-KERNEL");
  out.field("r0", rec->r0);
  out.field("r1", rec->r1);
  out.field("r2", rec->r2);
  out.field("cpsr", rec->cpsr);
  out.field("sctlr", rec->sctlr);
  if (rec->flags & REC_HAVE_HSCTLR)
    out.field("hsctlr", rec->hsctlr);
  else
    out.put(" hsctlr=-");
  out.field("entry", rec->entry);
  out.field("midr", rec->midr);
  out.field("size", image_size);
  out.put(intact ? " sum=ok" : " sum=bad");
  if (rec->flags & REC_HAVE_COUNTER) {
    out.put(" cntvct=");
    out.hex(rec->counter_hi);
    out.hex(rec->counter_lo);
  } else {
    out.put(" cntvct=-");
  }
  summarise_section_table(out, rec->entry);
  print_line(out, buffer);
  report_handover(rec);

  uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, intact ? status_intact : status_bad_checksum};
  semihost(SEMIHOSTING_SYS_EXIT_EXTENDED, block);
  for (;;) {
  }
}

// The benchmark's guest program for this decoder: a static Linux program for
// qemu-arm, linked with the image's own XZ and string libraries, without a C
// library.
//
//   xz-guest MODE INPUT.xz OUTPUT SIZE
//
// Reads INPUT.xz, decodes it into a SIZE-byte buffer when MODE is "1" and
// writes the buffer to OUTPUT. MODE "0" does everything but the decoding,
// so that the difference between the two runs' instruction counts is the
// decoder's alone. The arena and the call sequence are the decompressor's.
#include "xz/xz.h"

#include <stddef.h>
#include <stdint.h>

extern "C" long linux_syscall(long number, long a, long b = 0, long c = 0, long d = 0, long e = 0,
                              long f = 0);

namespace {

constexpr long sys_read = 3, sys_write = 4, sys_open = 5, sys_close = 6, sys_lseek = 19,
               sys_mmap2 = 192;
constexpr long o_rdonly = 0, o_wronly_creat_trunc = 01 | 0100 | 01000;

alignas(8) uint8_t arena[64 << 10];
uint32_t arena_next;

void say(const char *text) {
  size_t n = 0;
  while (text[n] != 0)
    ++n;
  linux_syscall(sys_write, 2, long(text), long(n));
}

uint8_t *map(uint32_t size) {
  // PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS
  const long p = linux_syscall(sys_mmap2, 0, long(size ? size : 1), 3, 0x22, -1, 0);
  return p < 0 && p > -4096 ? nullptr : reinterpret_cast<uint8_t *>(p);
}

bool read_whole(const char *path, uint8_t **data, uint32_t *size) {
  const long fd = linux_syscall(sys_open, long(path), o_rdonly);
  if (fd < 0)
    return false;
  const long end = linux_syscall(sys_lseek, fd, 0, 2);
  linux_syscall(sys_lseek, fd, 0, 0);
  *size = uint32_t(end);
  *data = map(*size);
  uint32_t done = 0;
  while (*data != nullptr && done < *size) {
    const long n = linux_syscall(sys_read, fd, long(*data + done), long(*size - done));
    if (n <= 0)
      break;
    done += uint32_t(n);
  }
  linux_syscall(sys_close, fd);
  return *data != nullptr && done == *size;
}

bool write_whole(const char *path, const uint8_t *data, uint32_t size) {
  const long fd = linux_syscall(sys_open, long(path), o_wronly_creat_trunc, 0644);
  if (fd < 0)
    return false;
  uint32_t done = 0;
  while (done < size) {
    const long n = linux_syscall(sys_write, fd, long(data + done), long(size - done));
    if (n <= 0)
      break;
    done += uint32_t(n);
  }
  linux_syscall(sys_close, fd);
  return done == size;
}

uint32_t parse(const char *s) {
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9')
    v = v * 10 + uint32_t(*s++ - '0');
  return v;
}

}  // namespace

extern "C" {

// The decompressor's arena: a bump allocator that starts over when every
// block is back.
void *xz_alloc_hook(int32_t size) {
  const uint32_t p = (arena_next + 7) & ~7u;
  if (size < 0 || uint32_t(size) > sizeof arena - p)
    return nullptr;
  arena_next = p + uint32_t(size);
  return arena + p;
}

void xz_free_hook(void *) { arena_next = 0; }

int guest_main(int argc, char **argv) {
  if (argc != 5) {
    say("usage: xz-guest MODE INPUT.xz OUTPUT SIZE\n");
    return 2;
  }
  uint8_t *in;
  uint32_t in_size;
  if (!read_whole(argv[2], &in, &in_size)) {
    say("xz-guest: cannot read the input\n");
    return 2;
  }
  const uint32_t out_size = parse(argv[4]);
  uint8_t *out = map(out_size);
  if (out == nullptr) {
    say("xz-guest: out of memory\n");
    return 2;
  }
  if (argv[1][0] == '1') {
    xz_crc32_init();
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    xz_buf b{in, 0, in_size, out, 0, out_size};
    const xz_ret r = s != nullptr ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
    xz_dec_end(s);
    if (r != XZ_STREAM_END || b.out_pos != out_size) {
      say("xz-guest: decoding failed\n");
      return 1;
    }
  }
  return write_whole(argv[3], out, out_size) ? 0 : 2;
}

}

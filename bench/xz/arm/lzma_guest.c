// The benchmark's guest program for liblzma: a Linux program for armhf, run
// under qemu-arm with Debian's armhf liblzma and C library.
//
//   lzma-guest MODE INPUT.xz OUTPUT SIZE
//
// Same contract as xz-guest: MODE "1" decodes INPUT.xz into a SIZE-byte
// buffer with liblzma's stream decoder (one lzma_code call with the whole
// input and output), MODE "0" does everything but that call; both write the
// buffer to OUTPUT.
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char *read_whole(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL)
    return NULL;
  fseek(f, 0, SEEK_END);
  *size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char *data = malloc(*size ? *size : 1);
  if (data != NULL && fread(data, 1, *size, f) != *size) {
    free(data);
    data = NULL;
  }
  fclose(f);
  return data;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fputs("usage: lzma-guest MODE INPUT.xz OUTPUT SIZE\n", stderr);
    return 2;
  }
  size_t in_size;
  unsigned char *in = read_whole(argv[2], &in_size);
  const size_t out_size = strtoul(argv[4], NULL, 10);
  unsigned char *out = malloc(out_size ? out_size : 1);
  if (in == NULL || out == NULL) {
    fputs("lzma-guest: cannot read the input\n", stderr);
    return 2;
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) {
    fputs("lzma-guest: no decoder\n", stderr);
    return 2;
  }
  if (argv[1][0] == '1') {
    strm.next_in = in;
    strm.avail_in = in_size;
    strm.next_out = out;
    strm.avail_out = out_size;
    const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    if (r != LZMA_STREAM_END || strm.total_out != out_size) {
      fprintf(stderr, "lzma-guest: decoding failed (%d)\n", (int)r);
      return 1;
    }
  }
  lzma_end(&strm);
  FILE *f = fopen(argv[3], "wb");
  if (f == NULL || fwrite(out, 1, out_size, f) != out_size || fclose(f) != 0) {
    fputs("lzma-guest: cannot write the output\n", stderr);
    return 2;
  }
  return 0;
}

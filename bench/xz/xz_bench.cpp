// Decodes one payload of ARM code, compressed with the image's settings
// (CRC32 check, BCJ for ARM, LZMA2 preset 9e with a 32 MiB dictionary), with
// this decoder and with liblzma's single-call buffer decoder, and prints the
// median throughput of each and their ratio (ours / liblzma).
//
//   xz_bench [MiB] [runs]      defaults: 16 MiB, 9 runs
//
// The compressed payload is kept in xz_bench_payload_<MiB>.xz in the current
// folder, since compressing at 9e takes a while.
#include "xz_encode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace xz_test;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 16;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const size_t size = mib << 20;

  const bytes data = arm_code_bytes(size);
  if (data.size() != size) {
    std::fprintf(stderr, "only %zu bytes of ARM code found\n", data.size());
    return 1;
  }
  const std::string cache = "xz_bench_payload_" + std::to_string(mib) + ".xz";
  bytes xz = read_file(cache);
  bytes check;
  if (xz.empty() || !reference_decode(xz, &check) || check != data) {
    std::printf("compressing %zu MiB at 9e...\n", mib);
    xz = encode(data, image_settings());
    std::ofstream(cache, std::ios::binary).write(reinterpret_cast<const char *>(xz.data()), xz.size());
  }
  std::printf("payload: %zu bytes of ARM code, %zu compressed\n", data.size(), xz.size());

  xz_crc32_init();
  bytes out(size);
  std::vector<double> ours, theirs;
  for (int run = 0; run < runs; ++run) {
    {
      const auto t0 = std::chrono::steady_clock::now();
      xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
      xz_buf b{xz.data(), 0, uint32_t(xz.size()), out.data(), 0, uint32_t(out.size())};
      const xz_ret r = xz_dec_run(s, &b);
      xz_dec_end(s);
      ours.push_back(seconds_since(t0));
      if (r != XZ_STREAM_END || out != data) {
        std::fprintf(stderr, "decoder failed: %d\n", r);
        return 1;
      }
    }
    {
      const auto t0 = std::chrono::steady_clock::now();
      uint64_t memlimit = UINT64_MAX;
      size_t in_pos = 0, out_pos = 0;
      const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(),
                                                   out.data(), &out_pos, out.size());
      theirs.push_back(seconds_since(t0));
      if (r != LZMA_OK || out_pos != size) {
        std::fprintf(stderr, "liblzma failed: %d\n", r);
        return 1;
      }
    }
  }
  const double mb = double(size) / (1 << 20);
  const double ours_rate = mb / median(ours);
  const double theirs_rate = mb / median(theirs);
  std::printf("this decoder: %.1f MiB/s (median of %d)\n", ours_rate, runs);
  std::printf("liblzma:      %.1f MiB/s (median of %d)\n", theirs_rate, runs);
  std::printf("ratio (ours/liblzma): %.3f\n", ours_rate / theirs_rate);
  return 0;
}

// Decoding speed on the host: this decoder against liblzma, on one payload.
//
//   xz_bench [RUNS] [RAW XZ]
//
// RAW is the payload and XZ its stream (bench-xz passes the payloads it
// made); without them, 16 MiB of ARM library code compressed with the
// image's settings (kept in xz_bench_payload_16.xz in the current folder).
// Each decoder runs RUNS times (default 15), in pairs, timed in thread CPU
// time. liblzma gets the fairest setting: one stream decoder whose memory
// (the dictionary among it) is reused from run to run, and one lzma_code
// call with the whole input and output. Prints the median throughput of
// each and the median of the pairs' speed ratios (ours / liblzma; above 1
// means this decoder is faster).
#include "xz_encode.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace xz_test;

namespace {

// The thread's CPU time: on a busy machine the wall clock also counts the
// time the thread waited for a processor.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  bytes data;
  bytes xz;
  if (argc > 3) {
    data = read_file(argv[2]);
    xz = read_file(argv[3]);
  } else {
    const size_t size = 16u << 20;
    data = arm_code_bytes(size);
    if (data.size() != size) {
      std::fprintf(stderr, "only %zu bytes of ARM code found\n", data.size());
      return 1;
    }
    const std::string cache = "xz_bench_payload_16.xz";
    xz = read_file(cache);
    bytes check;
    if (xz.empty() || !reference_decode(xz, &check) || check != data) {
      std::printf("compressing 16 MiB at 9e...\n");
      xz = encode(data, image_settings());
      std::ofstream(cache, std::ios::binary).write(reinterpret_cast<const char *>(xz.data()), xz.size());
    }
  }
  if (data.empty() || xz.empty() || runs < 1) {
    std::fprintf(stderr, "usage: xz_bench [RUNS] [RAW XZ]\n");
    return 2;
  }
  std::printf("payload: %zu bytes, %zu compressed\n", data.size(), xz.size());

  xz_crc32_init();
  bytes out(data.size());
  lzma_stream strm = LZMA_STREAM_INIT;
  const auto run_ours = [&]() -> double {
    std::fill(out.begin(), out.end(), 0);
    const double t0 = cpu_seconds();
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    xz_buf b{xz.data(), 0, uint32_t(xz.size()), out.data(), 0, uint32_t(out.size())};
    const xz_ret r = xz_dec_run(s, &b);
    xz_dec_end(s);
    const double t = cpu_seconds() - t0;
    if (r != XZ_STREAM_END || out != data) {
      std::fprintf(stderr, "decoder failed: %d\n", r);
      std::exit(1);
    }
    return t;
  };
  const auto run_theirs = [&]() -> double {
    std::fill(out.begin(), out.end(), 0);
    const double t0 = cpu_seconds();
    lzma_ret r = lzma_stream_decoder(&strm, UINT64_MAX, 0);
    if (r == LZMA_OK) {
      strm.next_in = xz.data();
      strm.avail_in = xz.size();
      strm.next_out = out.data();
      strm.avail_out = out.size();
      r = lzma_code(&strm, LZMA_FINISH);
    }
    const double t = cpu_seconds() - t0;
    if (r != LZMA_STREAM_END || out != data) {
      std::fprintf(stderr, "liblzma failed: %d\n", r);
      std::exit(1);
    }
    return t;
  };
  // One untimed run each: liblzma allocates its dictionary in its first.
  run_ours();
  run_theirs();
  // Runs in pairs, in alternating order; each pair gives one ratio, taken
  // close together in time, so that a busy machine slows both alike.
  std::vector<double> ours, theirs, ratios;
  for (int run = 0; run < runs; ++run) {
    double a, b;
    if (run % 2 == 0) {
      a = run_ours();
      b = run_theirs();
    } else {
      b = run_theirs();
      a = run_ours();
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(b / a);
  }
  lzma_end(&strm);
  const double mib = double(data.size()) / (1 << 20);
  std::printf("this decoder: %.1f MiB/s (median of %d)\n", mib / median(ours), runs);
  std::printf("liblzma:      %.1f MiB/s (median of %d)\n", mib / median(theirs), runs);
  std::printf("ratio (ours/liblzma): %.3f (median of the pairs' ratios)\n", median(ratios));
  return 0;
}

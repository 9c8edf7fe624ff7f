/*
 * Builds .xz streams with liblzma's encoder, starting from a preset and applying the
 * encode_options that differ from their defaults, and decodes streams back with liblzma's one-call
 * buffer decoder for cross-checks. encode grows its output buffer as needed and aborts the process
 * on any liblzma error instead of returning one. reference_decode retries with a larger buffer
 * until the stream fits or the buffer passes 2 GiB.
 */
#include "xz_encode.h"

#include <cstdlib>

namespace xz_test {

bytes encode(const bytes &data, const encode_options &opt) {
  lzma_options_lzma lz;
  if (lzma_lzma_preset(&lz, opt.preset | (opt.extreme ? LZMA_PRESET_EXTREME : 0)))
    std::abort();
  if (opt.dict_size)
    lz.dict_size = opt.dict_size;
  if (opt.lc >= 0)
    lz.lc = uint32_t(opt.lc);
  if (opt.lp >= 0)
    lz.lp = uint32_t(opt.lp);
  if (opt.pb >= 0)
    lz.pb = uint32_t(opt.pb);

  // Holds ARM BCJ, LZMA2 and the LZMA_VLI_UNKNOWN entry that ends the chain.
  lzma_filter filters[3];
  int n = 0;
  if (opt.bcj_arm)
    filters[n++] = {LZMA_FILTER_ARM, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lz};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret ret;
  if (opt.threads > 0) {
    lzma_mt mt{};
    mt.threads = opt.threads;
    mt.block_size = opt.block_size;
    mt.filters = filters;
    mt.check = opt.check;
    ret = lzma_stream_encoder_mt(&strm, &mt);
  } else {
    ret = lzma_stream_encoder(&strm, filters, opt.check);
  }
  if (ret != LZMA_OK)
    std::abort();

  // Starts at the data size plus half again plus 4 KiB. When the buffer is full it doubles, and
  // resize may move it, so next_out is rebuilt from the new start past the bytes already written.
  bytes out(data.size() + data.size() / 2 + 4096);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  for (;;) {
    ret = lzma_code(&strm, LZMA_FINISH);
    if (ret == LZMA_STREAM_END)
      break;
    if (ret != LZMA_OK)
      std::abort();
    if (strm.avail_out == 0) {
      const size_t done = out.size();
      out.resize(out.size() * 2);
      strm.next_out = out.data() + done;
      strm.avail_out = out.size() - done;
    }
  }
  // total_out counts the bytes written; this drops the unused slack.
  out.resize(strm.total_out);
  lzma_end(&strm);
  return out;
}

bool reference_decode(const bytes &xz, bytes *out) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  out->resize(xz.size() * 20 + 4096);
  for (;;) {
    // Each try decodes the whole stream again into the resized buffer.
    in_pos = 0;
    out_pos = 0;
    lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(),
                                             out->data(), &out_pos, out->size());
    if (ret == LZMA_OK) {
      out->resize(out_pos);
      return true;
    }
    if (ret != LZMA_BUF_ERROR || out->size() > (size_t(1) << 31))
      return false;
    out->resize(out->size() * 4);
  }
}

}  // namespace xz_test

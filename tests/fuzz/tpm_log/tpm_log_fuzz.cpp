// Fuzzes the TPM event-log walk: arbitrary bytes as a main log (with the
// offset of its last entry) and as a final-events table, each in a heap block
// of exactly its size, so any read past either is caught.
//
// Input: byte 0 picks the format (bit 0: crypto-agile) and, in its upper
// seven bits, the final-events table's share of the rest (in 128ths); bytes
// 1-4 the last entry's offset (little-endian, taken modulo the log's size + 8
// so that it mostly lands inside); the rest is the main log, then the table.
//
// Checks: a sized log ends within its bytes and at or after its last entry
// (or is the size of the entries before it), and a sized final-events count
// ends within its table.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "efi-stub/tpm_log.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint8_t *exact_copy(const uint8_t *data, size_t size) {
  auto *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5 || size > (1u << 20)) return 0;
  uint32_t version = (data[0] & 1) ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  uint32_t share = data[0] >> 1;
  uint32_t offset_word = read_le32(data + 1);
  data += 5;
  size -= 5;

  uint32_t table_size = static_cast<uint32_t>(size * share / 128);
  uint32_t log_size = static_cast<uint32_t>(size) - table_size;
  uint8_t *log = exact_copy(data, log_size);
  uint8_t *table = exact_copy(data + log_size, table_size);
  uint32_t last_offset = offset_word % (log_size + 8);

  uint32_t copied = 0xDEADBEEF;
  if (event_log_size(log, log_size, last_offset, version, &copied) == log_walk::sized) {
    check(copied <= log_size);
    check(copied >= last_offset);
  } else {
    check(copied == 0);
  }

  uint32_t final_bytes = 0xDEADBEEF;
  if (final_events_size(table, table_size, log, log_size, &final_bytes) == log_walk::sized) {
    check(table_size >= 16 && final_bytes <= table_size - 16);
  } else {
    check(final_bytes == 0);
  }

  // The entry at the table's start against the log's header, on its own.
  uint32_t entry = 0xDEADBEEF;
  if (crypto_agile_event_size(table, table_size, log, log_size, &entry) == log_walk::sized) check(entry <= table_size);

  std::free(log);
  std::free(table);
  return 0;
}

// TPM event-log entries as bytes, as firmware writes them: TCG 1.2 entries,
// the Spec ID event that opens a crypto-agile log, crypto-agile entries and
// the final-events table. Bytes only, for tests of any code that reads logs.
#ifndef TESTS_SUPPORT_TPM_LOG_BYTES_H
#define TESTS_SUPPORT_TPM_LOG_BYTES_H

#include <cstdint>
#include <vector>

#include "efi/efi.h"
#include "tests/support/bytes.h"

inline constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
inline constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
inline constexpr uint16_t TPM_ALG_SHA384 = 0x000C;

// A TCG 1.2 entry (TCG_PCR_EVENT) with event data.
inline std::vector<uint8_t> tcg_pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data,
                                          const std::vector<uint8_t> &digest = std::vector<uint8_t>(20, 0)) {
  std::vector<uint8_t> out;
  put_le32(out, pcr);
  put_le32(out, type);
  std::vector<uint8_t> d = digest;
  d.resize(20);
  out.insert(out.end(), d.begin(), d.end());
  put_le32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct Algorithm {
  uint16_t id;
  uint16_t digest_size;
};

// The Spec ID event that opens a crypto-agile log, declaring algorithms
// (their count at offset 0x38, the list from 0x3C).
inline std::vector<uint8_t> spec_id_event(const std::vector<Algorithm> &algorithms) {
  std::vector<uint8_t> data;
  const char signature[16] = "Spec ID Event03";
  data.insert(data.end(), signature, signature + 16);
  put_le32(data, 0);  // platformClass
  data.push_back(0);  // specVersionMinor
  data.push_back(2);  // specVersionMajor
  data.push_back(0);  // specErrata
  data.push_back(1);  // uintnSize: 32-bit UINTN
  put_le32(data, static_cast<uint32_t>(algorithms.size()));
  for (const Algorithm &a : algorithms) {
    put_le16(data, a.id);
    put_le16(data, a.digest_size);
  }
  data.push_back(0);  // vendorInfoSize
  return tcg_pcr_event(0, EV_NO_ACTION, data);
}

struct Digest {
  uint16_t algorithm;
  std::vector<uint8_t> bytes;
};

// A crypto-agile entry (TCG_PCR_EVENT2).
inline std::vector<uint8_t> crypto_agile_event(uint32_t pcr, uint32_t type, const std::vector<Digest> &digests,
                                               const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out;
  put_le32(out, pcr);
  put_le32(out, type);
  put_le32(out, static_cast<uint32_t>(digests.size()));
  for (const Digest &d : digests) {
    put_le16(out, d.algorithm);
    out.insert(out.end(), d.bytes.begin(), d.bytes.end());
  }
  put_le32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Zero digests of every algorithm, in order.
inline std::vector<Digest> zero_digests(const std::vector<Algorithm> &algorithms) {
  std::vector<Digest> digests;
  for (const Algorithm &a : algorithms) digests.push_back({a.id, std::vector<uint8_t>(a.digest_size, 0)});
  return digests;
}

// A final-events table (version 1) that claims number events and holds these.
inline std::vector<uint8_t> final_events_table(uint64_t number, const std::vector<std::vector<uint8_t>> &events) {
  std::vector<uint8_t> table;
  put_le64(table, 1);
  put_le64(table, number);
  for (const std::vector<uint8_t> &event : events) table.insert(table.end(), event.begin(), event.end());
  return table;
}

#endif

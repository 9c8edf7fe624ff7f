/*
 * Sizes firmware TPM event logs by reading their fields one at a time with the little-endian
 * helpers, never through structure pointers. crypto_agile_event_size first validates the Spec ID
 * event at the start of the main log, then walks one entry's digests against that event's
 * algorithm list. event_log_size applies it, or the fixed TCG 1.2 layout, to the last entry only,
 * while final_events_size chains it over successive final-table entries. Each function keeps a
 * running offset that never exceeds its room, so every subtraction from the room stays
 * non-negative.
 */
#include "tpm_log.h"

#include <stddef.h>

#include "talix/string.h"

namespace {

constexpr uint32_t event_data_offset = sizeof(TCG_PCR_EVENT);
constexpr uint32_t spec_id_offset = event_data_offset;
// 32 + 24 = 56 bytes into the Spec ID entry; algorithms_offset below is 32 + 28 = 60.
constexpr uint32_t algorithm_count_offset =
    spec_id_offset + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
constexpr uint32_t algorithms_offset = spec_id_offset + sizeof(TCG_EfiSpecIDEventStruct);
constexpr uint32_t algorithm_entry_size = sizeof(TCG_EfiSpecIdEventAlgorithmSize);

// Whether the entry at header is the Spec ID event of a crypto-agile log.
// Reads only its first algorithms_offset bytes.
bool is_spec_id_event(const uint8_t *header) {
  if (read_le32(header + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0) return false;
  if (read_le32(header + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION) return false;
  // All 20 digest bytes must be zero.
  for (uint32_t i = 0; i < sizeof TCG_PCR_EVENT::Digest; ++i)
    if (header[offsetof(TCG_PCR_EVENT, Digest) + i] != 0) return false;
  // Compares 16 bytes, the NUL included; the furthest byte read is at offset 47, inside the 60 the
  // caller checked.
  return memcmp(header + spec_id_offset, TCG_EfiSpecIDEventStruct_SIGNATURE_03,
                sizeof TCG_EfiSpecIDEventStruct_SIGNATURE_03) == 0;
}

}  // namespace

log_walk crypto_agile_event_size(const uint8_t *event, uint32_t event_room, const uint8_t *header,
                                 uint32_t header_room, uint32_t *size) {
  *size = 0;

  // The header: its fixed part first, then its algorithm list, which must lie
  // within the event data that the header itself declares.
  if (header_room < algorithms_offset) return log_walk::malformed;
  // *size is already 0, so a log without a Spec ID event reports sized with 0.
  if (!is_spec_id_event(header)) return log_walk::sized;
  uint32_t algorithms = read_le32(header + algorithm_count_offset);
  if (algorithms == 0) return log_walk::sized;
  if (algorithms > spec_id_algorithm_limit) return log_walk::malformed;
  uint32_t header_data = read_le32(header + offsetof(TCG_PCR_EVENT, EventSize));
  // header_room is at least 60 here, so the subtraction cannot wrap; the data must fit after the
  // 32-byte fixed part.
  if (header_data > header_room - event_data_offset) return log_walk::malformed;
  uint32_t list_room = header_data + event_data_offset;  // no wrap: at most header_room
  // Division keeps the count check from overflowing. Two algorithms need 60 + 2 × 4 = 68 bytes:
  // EventSize 36 gives list_room 68 and (68 − 60) / 4 = 2, enough; EventSize 35 gives 1,
  // malformed.
  if (list_room < algorithms_offset || algorithms > (list_room - algorithms_offset) / algorithm_entry_size)
    return log_walk::malformed;
  const uint8_t *algorithm_list = header + algorithms_offset;

  // The entry: every step is checked against what is left of its room.
  if (event_room < sizeof(TCG_PCR_EVENT2_HEADER)) return log_walk::malformed;
  if (read_le32(event + offsetof(TCG_PCR_EVENT2_HEADER, DigestCount)) != algorithms) return log_walk::sized;
  uint32_t at = sizeof(TCG_PCR_EVENT2_HEADER);
  for (uint32_t digest = 0; digest < algorithms; ++digest) {
    // at never exceeds event_room, so this subtraction cannot wrap.
    if (event_room - at < sizeof(uint16_t)) return log_walk::malformed;
    uint16_t hash_alg = read_le16(event + at);
    at += sizeof(uint16_t);

    uint32_t j = 0;
    while (j < algorithms && read_le16(algorithm_list + j * algorithm_entry_size) != hash_alg) ++j;
    if (j == algorithms) return log_walk::sized;
    uint32_t digest_size = read_le16(algorithm_list + j * algorithm_entry_size + sizeof(uint16_t));
    if (digest_size > event_room - at) return log_walk::malformed;
    at += digest_size;
  }

  // Trace with one 32-byte digest: hashAlg at 12–13, digest up to 46, EventSize at 46–49, so at
  // becomes 50; an EventSize of 10 then gives 60 bytes.
  if (event_room - at < sizeof(uint32_t)) return log_walk::malformed;
  uint32_t event_size = read_le32(event + at);
  // EventType 0 with EventSize 0 marks an empty slot, sized as 0.
  if (read_le32(event + offsetof(TCG_PCR_EVENT2_HEADER, EventType)) == 0 && event_size == 0)
    return log_walk::sized;
  at += sizeof(uint32_t);
  if (event_size > event_room - at) return log_walk::malformed;
  *size = at + event_size;
  return log_walk::sized;
}

log_walk event_log_size(const uint8_t *log, uint32_t room, uint32_t last_offset, uint32_t version,
                        uint32_t *size) {
  *size = 0;
  // last_offset below room leaves at least one byte for the last entry and keeps last_room from
  // wrapping.
  if (last_offset >= room) return log_walk::malformed;
  const uint8_t *last = log + last_offset;
  uint32_t last_room = room - last_offset;

  uint32_t entry;
  // Any version other than 1 is treated as crypto-agile.
  if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
    if (last_room < sizeof(TCG_PCR_EVENT)) return log_walk::malformed;
    uint32_t data = read_le32(last + offsetof(TCG_PCR_EVENT, EventSize));
    if (data > last_room - sizeof(TCG_PCR_EVENT)) return log_walk::malformed;
    entry = sizeof(TCG_PCR_EVENT) + data;
  } else if (crypto_agile_event_size(last, last_room, log, room, &entry) != log_walk::sized) {
    return log_walk::malformed;
  }
  *size = last_offset + entry;  // at most room
  return log_walk::sized;
}

log_walk final_events_size(const uint8_t *table, uint32_t room, const uint8_t *log, uint32_t log_room,
                           uint32_t *bytes) {
  *bytes = 0;
  if (room < sizeof(EFI_TCG2_FINAL_EVENTS_TABLE)) return log_walk::malformed;
  uint64_t events = read_le64(table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents));
  if (events == 0) return log_walk::sized;

  // Each sized entry moves on by at least its 16 fixed bytes and stays
  // within the room, so the walk ends before the room does.
  int32_t count = static_cast<int32_t>(static_cast<uint32_t>(events));
  uint32_t at = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t size;
    // at stays within room, since each size is at most room − at, so room − at never wraps.
    if (crypto_agile_event_size(table + at, room - at, log, log_room, &size) != log_walk::sized)
      return log_walk::malformed;
    // A size of 0, from an empty slot or failed checks, ends the walk early.
    if (size == 0) break;
    at += size;
  }
  *bytes = at - sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
  return log_walk::sized;
}

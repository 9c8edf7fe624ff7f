// Sizes of the firmware's TPM event logs, taken from the logs themselves.
//
// A log is seen as a byte string: a start and the number of bytes that may be
// read from there (its room). Every size, count and offset found in the log is
// checked against the room before it is used, and no sum can wrap, so a
// malformed log is reported as such instead of being read beyond its end.
// Nothing here keeps an address in an integer or calls the firmware.
#ifndef EFI_STUB_TPM_LOG_H
#define EFI_STUB_TPM_LOG_H

#include <stdint.h>

#include "efi/efi.h"
#include "talix/little_endian.h"

// The outcome of measuring log entries.
enum class log_walk : uint8_t {
  sized,      // the size is known (0: the entry fails the crypto-agile checks)
  malformed,  // a length reaches past the room
};

// The most digest algorithms a Spec ID event may declare. A TPM keeps one
// PCR bank per hash algorithm and the algorithm registry names far fewer than
// this, so a longer list describes no TPM. The bound also keeps every walk
// linear: a digest's size is looked up among at most this many entries, and
// each digest takes two bytes of the entry at least.
inline constexpr uint32_t spec_id_algorithm_limit = 32;

// The byte size of the crypto-agile entry at event (event_room bytes
// readable), with the digest algorithms of the Spec ID event at header
// (header_room bytes readable; the first entry of the main log).
//
// The size is 0 when the header is no Spec ID event of a crypto-agile log
// (PCR 0, EV_NO_ACTION, zero digest, signature "Spec ID Event03"), declares
// no algorithm, when the entry's digest count differs from the header's
// algorithm count, a digest's algorithm is not among the header's, or the
// entry's EventType and EventSize are both 0.
//
// Malformed: the header's fixed part, its event data or its algorithm list,
// or any part of the entry, reaches past its room, or the header declares
// more than spec_id_algorithm_limit algorithms.
log_walk crypto_agile_event_size(const uint8_t *event, uint32_t event_room, const uint8_t *header,
                                 uint32_t header_room, uint32_t *size);

// The byte size of a log (format 1: TCG 1.2, 2: crypto-agile) from its first
// byte to the end of the entry that starts last_offset bytes in. A
// crypto-agile last entry that fails the checks counts as 0 bytes.
log_walk event_log_size(const uint8_t *log, uint32_t room, uint32_t last_offset, uint32_t version,
                        uint32_t *size);

// The bytes of events that the final-events table at table holds: the low 32
// bits of NumberOfEvents, taken as a signed count, of crypto-agile entries
// from offset 16, sized against the Spec ID event at the start of the main
// log. The walk ends at the first entry of size 0. 0 for a NumberOfEvents of
// 0.
log_walk final_events_size(const uint8_t *table, uint32_t room, const uint8_t *log, uint32_t log_room,
                           uint32_t *bytes);

#endif

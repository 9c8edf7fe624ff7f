// The stub's dealings with the TPM through the firmware's EFI_TCG2_PROTOCOL:
// measurements into PCR 9 and a copy of the firmware's event log for the
// kernel. Both do nothing without a TPM.
#ifndef EFI_STUB_TPM_H
#define EFI_STUB_TPM_H

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// What a measurement extends and how its log entry names it.
struct measured_event_descriptor {
  uint32_t pcr;
  uint32_t event_id;            // the tagged event's taggedEventID
  uint32_t description_length;  // with the terminating NUL
  char description[52];         // zero-filled
};
static_assert(sizeof(measured_event_descriptor) == 64);
static_assert(offsetof(measured_event_descriptor, description) == 12);

// Indices into measured_event_table.
enum measured_event : uint32_t {
  measured_event_initrd = 0,
  measured_event_load_options = 1,
};
inline constexpr uint32_t measured_event_count = 2;

extern const measured_event_descriptor measured_event_table[measured_event_count];

// The event record handed to HashLogExtendEvent: an EFI_TCG2_EVENT whose data
// is a tagged event, followed by the description. Byte-packed.
struct [[gnu::packed]] measured_event_record {
  EFI_TCG2_EVENT event;
  TCG_PCClientTaggedEvent tagged;
};
static_assert(sizeof(measured_event_record) == 26);
static_assert(offsetof(measured_event_record, tagged) == 18);

// Extends the event's PCR with the hash of size bytes at addr and logs the
// tagged event. EFI_UNSUPPORTED (silently) without a TPM; otherwise the
// status of the record's allocation or of HashLogExtendEvent, after a warning
// when that failed.
EFI_STATUS measure_region_to_pcr(uint32_t addr, uint32_t size, uint32_t event);

// The configuration table TALIX_EFI_MEASUREMENT_LOG_GUID: a copy of the
// firmware's event log, followed by size bytes of log and three zero bytes.
struct [[gnu::packed]] tpm_event_log_table {
  uint32_t size;                       // bytes of log copied
  uint32_t final_table_bytes_at_copy;  // bytes of events in the final-events table then
  uint8_t version;                     // 1: TCG 1.2 format, 2: crypto-agile
};
static_assert(sizeof(tpm_event_log_table) == 9);
static_assert(offsetof(tpm_event_log_table, version) == 8);

// The largest log the stub copies; a log that claims more is malformed.
inline constexpr uint32_t tpm_event_log_limit = 8u << 20;

// Copies the firmware's event log into tpm_event_log_table and installs it.
// Without a TPM or a log nothing happens; a malformed log is not copied.
void install_tpm_event_log();

#endif

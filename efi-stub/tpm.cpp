/*
 * Measures memory into the TPM and copies the firmware's TPM event log for the kernel, both
 * through EFI_TCG2_PROTOCOL, which each entry point locates afresh. measure_region_to_pcr builds a
 * pool record from a measured_event_table entry, hands it to HashLogExtendEvent and frees it.
 * install_tpm_event_log takes a crypto-agile log or else a TCG 1.2 one, sizes it and the
 * final-events table with the tpm_log walkers, and installs a zero-padded copy as a configuration
 * table.
 */
#include "tpm.h"

#include "console.h"
#include "memory.h"
#include "system_table.h"
#include "talix/string.h"
#include "tpm_log.h"

// Indexed by measured_event, so the entries keep that enum's order. Lengths count the NUL: "Talix
// initrd" has 12 characters, so 13.
constinit const measured_event_descriptor measured_event_table[measured_event_count] = {
    {9, 0x8F3B22EC, 13, "Talix initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// The table holds the log and three zero bytes after it.
constexpr uint32_t log_table_overhead = sizeof(tpm_event_log_table) + 3;

// Any failure status yields null, so callers test only the pointer.
EFI_TCG2_PROTOCOL *locate_tcg2() {
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  if (boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&tcg2)) !=
      EFI_SUCCESS)
    return nullptr;
  return tcg2;
}

// The stub reaches only the low 4 GiB: how many bytes may be read from
// address on for a log (never past the top of the space).
uint32_t log_room(uint32_t address) {
  // Worked in 64 bits, since 1 << 32 does not fit a uint32_t. Address 0xFFF00000 gives 0x100000 (1
  // MiB), under the 8 MiB limit; address 0x1000 gives the limit.
  uint64_t to_top = (uint64_t{1} << 32) - address;
  return to_top < tpm_event_log_limit ? static_cast<uint32_t>(to_top) : tpm_event_log_limit;
}

void warn_malformed_log() { stub_print(STUB_WARNING "Malformed TPM event log, not copied\n"); }

}  // namespace

EFI_STATUS measure_region_to_pcr(uint32_t addr, uint32_t size, uint32_t event) {
  EFI_TCG2_PROTOCOL *tcg2 = locate_tcg2();
  if (!tcg2) return EFI_UNSUPPORTED;

  // A bad index keeps this status and so takes the same warning path as a failed allocation or
  // hash.
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (event < measured_event_count) {
    const measured_event_descriptor &descriptor = measured_event_table[event];
    // For the initrd event 26 + 13 = 39 bytes, which is also the Size the event declares.
    uint32_t record_size = sizeof(measured_event_record) + descriptor.description_length;
    measured_event_record *record;
    status = boot_services()->AllocatePool(EfiLoaderData, record_size, reinterpret_cast<VOID **>(&record));
    if (status == EFI_SUCCESS) {
      record->event.Size = record_size;
      record->event.Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
      record->event.Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
      record->event.Header.PCRIndex = descriptor.pcr;
      record->event.Header.EventType = EV_EVENT_TAG;
      record->tagged.taggedEventID = descriptor.event_id;
      record->tagged.taggedEventDataSize = descriptor.description_length;
      memcpy(reinterpret_cast<uint8_t *>(record) + sizeof *record, descriptor.description,
             descriptor.description_length);

      status = tcg2->HashLogExtendEvent(tcg2, 0, addr, size, &record->event);
      // Freed whether or not the measurement succeeded.
      boot_services()->FreePool(record);
    }
  }
  if (status != EFI_SUCCESS)
    stub_print(STUB_WARNING "Failed to measure data for event %d: 0x%lx\n", static_cast<int>(event),
               static_cast<unsigned long>(status));
  return status;
}

void install_tpm_event_log() {
  EFI_TCG2_PROTOCOL *tcg2 = locate_tcg2();
  if (!tcg2) return;

  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = 0;
  uint8_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
  // A zero location counts as no log, just as a failed call does.
  if (status != EFI_SUCCESS || location == 0) {
    version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated);
    if (status != EFI_SUCCESS || location == 0) return;
  }

  // The log must lie where the stub can read it, its last entry at or after
  // its start, and its size is taken from the log with every length checked.
  if (location > 0xFFFFFFFFu || last > 0xFFFFFFFFu || (last != 0 && last < location)) {
    warn_malformed_log();
    return;
  }
  uint32_t log_address = static_cast<uint32_t>(location);
  const uint8_t *log = address_to_pointer(log_address);
  uint32_t room = log_room(log_address);
  uint32_t size = 0;
  // A zero last entry means an empty log: size stays 0 and an empty table is still installed.
  // Otherwise a last entry 0x400 bytes in yields 0x400 plus that entry's own size.
  if (last != 0 && event_log_size(log, room, static_cast<uint32_t>(last) - log_address, version, &size) !=
                       log_walk::sized) {
    warn_malformed_log();
    return;
  }

  tpm_event_log_table *table;
  // size is at most room, so at most 8 MiB, and adding 12 cannot wrap.
  if (boot_services()->AllocatePool(EfiACPIReclaimMemory, size + log_table_overhead,
                                    reinterpret_cast<VOID **>(&table)) != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_bytes = 0;
  if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    auto *final_table = static_cast<const uint8_t *>(find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    // The final table's room runs from its own address; its entries are sized against the main
    // log's Spec ID event.
    if (final_table && final_events_size(final_table, log_room(pointer_to_address(final_table)), log,
                                         room, &final_bytes) != log_walk::sized) {
      boot_services()->FreePool(table);
      warn_malformed_log();
      return;
    }
  }

  // Zeroes the header and the three trailing bytes before the fields and the log are written.
  memset(table, 0, size + log_table_overhead);
  table->size = size;
  table->final_table_bytes_at_copy = final_bytes;
  table->version = version;
  memcpy(reinterpret_cast<uint8_t *>(table) + sizeof *table, log, size);

  // On success the table is not freed; it stays reachable through its GUID.
  if (boot_services()->InstallConfigurationTable(&TALIX_EFI_MEASUREMENT_LOG_GUID, table) != EFI_SUCCESS)
    boot_services()->FreePool(table);
}

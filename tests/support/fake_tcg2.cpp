/*
 * Scripts EFI_TCG2_PROTOCOL event logs per format and records measurements, the fake being
 * recovered in each callback from the owner pointer stored after the protocol table. GetEventLog
 * hands out the address of a stored log's own bytes unless an address was scripted, so those bytes
 * must not move while code under test reads them. HashLogExtendEvent copies the data and event it
 * is given and, for a growing crypto-agile log, appends a TCG_PCR_EVENT2 with zero digests of the
 * algorithms the log's Spec ID event declares.
 */
#include "tests/support/fake_tcg2.h"

#include <cstring>
#include <string>

using Bytes = std::vector<uint8_t>;

LogBytes &LogBytes::add(const Bytes &entry) {
  // last_offset marks the start of the entry being added, so after add(a).add(b) it equals a's
  // size.
  last_offset = static_cast<uint32_t>(bytes.size());
  bytes.insert(bytes.end(), entry.begin(), entry.end());
  return *this;
}

namespace {

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// The algorithms a log's Spec ID event declares.
std::vector<Algorithm> declared_algorithms(const Bytes &log) {
  std::vector<Algorithm> algorithms;
  // Offsets count from the log's start: a 32-byte TCG_PCR_EVENT header, then 16 bytes of
  // signature, 4 of platformClass and 4 of version bytes put the count at 0x38 and the list at
  // 0x3C; a shorter log declares nothing.
  if (log.size() < 0x3C) return algorithms;
  uint32_t count = le32(&log[0x38]);
  // The loop stops at the log's end even when count claims more entries.
  for (uint32_t i = 0; i < count && 0x3C + 4 * (i + 1) <= log.size(); ++i) {
    const uint8_t *entry = &log[0x3C + 4 * i];
    algorithms.push_back({static_cast<uint16_t>(entry[0] | entry[1] << 8),
                          static_cast<uint16_t>(entry[2] | entry[3] << 8)});
  }
  return algorithms;
}

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

FakeTcg2::FakeTcg2(FakeFirmware &firmware) : firmware_(firmware) {
  instance_.protocol.GetEventLog = get_event_log;
  instance_.protocol.HashLogExtendEvent = hash_log_extend_event;
  instance_.owner = this;
  firmware_.install_protocol(firmware_.new_handle(), EFI_TCG2_PROTOCOL_GUID, &instance_.protocol);
}

FakeTcg2::~FakeTcg2() = default;

FakeTcg2::Log FakeTcg2::log_of(const LogBytes &log) {
  Log out;
  out.bytes = log.bytes;
  out.last_offset = log.last_offset;
  return out;
}

void FakeTcg2::set_log(EFI_TCG2_EVENT_LOG_FORMAT format, Log log) {
  // Room to grow in place: the address handed out stays valid.
  if (log.grows) log.bytes.reserve(log.bytes.size() + (1u << 20));
  logs_[format] = std::move(log);
}

FakeTcg2 &FakeTcg2::from(EFI_TCG2_PROTOCOL *protocol) { return *reinterpret_cast<Instance *>(protocol)->owner; }

EFI_STATUS FakeTcg2::get_event_log(EFI_TCG2_PROTOCOL *protocol, EFI_TCG2_EVENT_LOG_FORMAT format,
                                   EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                   BOOLEAN *truncated) {
  FakeTcg2 &self = from(protocol);
  self.formats_asked_.push_back(format);
  auto it = self.logs_.find(format);
  if (it == self.logs_.end()) return EFI_INVALID_PARAMETER;
  const Log &log = it->second;
  if (log.status != EFI_SUCCESS) return log.status;
  uint64_t base = address_of(log.bytes.data());
  *location = log.location ? *log.location : base;
  *last = log.last ? *log.last : log.last_offset ? base + *log.last_offset : 0;
  *truncated = 0;
  return EFI_SUCCESS;
}

EFI_STATUS FakeTcg2::hash_log_extend_event(EFI_TCG2_PROTOCOL *protocol, UINT64 flags,
                                           EFI_PHYSICAL_ADDRESS data, UINT64 length, EFI_TCG2_EVENT *event) {
  FakeTcg2 &self = from(protocol);
  Measurement m;
  m.flags = flags;
  const auto *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(data));
  m.data.assign(bytes, bytes + length);
  uint32_t size;
  // The event's first four bytes are its Size, which covers the whole structure.
  std::memcpy(&size, event, sizeof size);
  const auto *event_bytes = reinterpret_cast<const uint8_t *>(event);
  m.event.assign(event_bytes, event_bytes + size);
  self.measurements_.push_back(m);
  // A failing status still records the measurement but appends nothing.
  if (self.hash_status != EFI_SUCCESS) return self.hash_status;

  auto it = self.logs_.find(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  if (it != self.logs_.end() && it->second.grows) {
    Log &log = it->second;
    // After Size come the header size, a 2-byte header version, then the PCR index at +6 and the
    // event type at +10; the event data starts right after the header.
    uint32_t header_size = le32(&m.event[4]);
    uint32_t pcr = le32(&m.event[4 + 6]);
    uint32_t type = le32(&m.event[4 + 10]);
    Bytes event_data(m.event.begin() + 4 + header_size, m.event.end());
    Bytes entry = crypto_agile_event(pcr, type, zero_digests(declared_algorithms(log.bytes)), event_data);
    if (log.bytes.size() + entry.size() > log.bytes.capacity()) std::abort();
    // last_offset follows the appended entry, so GetEventLog's last-entry address points at it.
    log.last_offset = static_cast<uint32_t>(log.bytes.size());
    log.bytes.insert(log.bytes.end(), entry.begin(), entry.end());
  }
  return EFI_SUCCESS;
}

// A fake EFI_TCG2_PROTOCOL for host tests of stub code, with event logs
// scripted per format, put together from the entries of tpm_log_bytes.h.
//
// GetEventLog hands out a scripted log; HashLogExtendEvent records what it
// was given and, when the crypto-agile log grows, appends the event to it as
// firmware does (with zero digests: nothing is hashed).
#ifndef TESTS_SUPPORT_FAKE_TCG2_H
#define TESTS_SUPPORT_FAKE_TCG2_H

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "efi/efi.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/tpm_log_bytes.h"

// A log being put together: entries back to back, the last one remembered.
struct LogBytes {
  std::vector<uint8_t> bytes;
  uint32_t last_offset = 0;
  LogBytes &add(const std::vector<uint8_t> &entry);
};

// --- the protocol ------------------------------------------------------------

class FakeTcg2 {
 public:
  // What GetEventLog answers for one format.
  struct Log {
    EFI_STATUS status = EFI_SUCCESS;
    std::vector<uint8_t> bytes;
    // Offset of the last entry in bytes; unset: last-entry address 0.
    std::optional<uint32_t> last_offset;
    // Addresses handed out instead of the bytes' own (0, above 4 GiB...).
    std::optional<uint64_t> location;
    std::optional<uint64_t> last;
    // HashLogExtendEvent appends its events (format 2 only).
    bool grows = false;
  };

  struct Measurement {
    uint64_t flags;
    std::vector<uint8_t> data;   // the bytes that were to be hashed
    std::vector<uint8_t> event;  // the EFI_TCG2_EVENT, Size bytes
  };

  // Installs the protocol on a new handle of the firmware.
  explicit FakeTcg2(FakeFirmware &firmware);
  ~FakeTcg2();
  FakeTcg2(const FakeTcg2 &) = delete;
  FakeTcg2 &operator=(const FakeTcg2 &) = delete;

  // The log as GetEventLog hands it out, last entry and all.
  static Log log_of(const LogBytes &log);

  // Formats without a log answer EFI_INVALID_PARAMETER.
  void set_log(EFI_TCG2_EVENT_LOG_FORMAT format, Log log);
  // The bytes of the format's log as they stand (events appended included).
  const std::vector<uint8_t> &log(EFI_TCG2_EVENT_LOG_FORMAT format) const { return logs_.at(format).bytes; }

  // Answered by HashLogExtendEvent instead of EFI_SUCCESS.
  EFI_STATUS hash_status = EFI_SUCCESS;

  EFI_TCG2_PROTOCOL *protocol() { return &instance_.protocol; }
  const std::vector<Measurement> &measurements() const { return measurements_; }
  // The formats GetEventLog was asked for, in order.
  const std::vector<EFI_TCG2_EVENT_LOG_FORMAT> &formats_asked() const { return formats_asked_; }

 private:
  struct Instance {
    EFI_TCG2_PROTOCOL protocol;
    FakeTcg2 *owner;
  };
  static FakeTcg2 &from(EFI_TCG2_PROTOCOL *protocol);
  static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT, EFI_PHYSICAL_ADDRESS *,
                                  EFI_PHYSICAL_ADDRESS *, BOOLEAN *);
  static EFI_STATUS hash_log_extend_event(EFI_TCG2_PROTOCOL *, UINT64, EFI_PHYSICAL_ADDRESS, UINT64,
                                          EFI_TCG2_EVENT *);

  FakeFirmware &firmware_;
  Instance instance_{};
  std::map<EFI_TCG2_EVENT_LOG_FORMAT, Log> logs_;
  std::vector<Measurement> measurements_;
  std::vector<EFI_TCG2_EVENT_LOG_FORMAT> formats_asked_;
};

#endif

// Measurements and the copy of the TPM event log against a fake TCG2
// protocol: the event record byte by byte, the table for both log formats and
// the final-events count, malformed logs, and every failure with its message
// and its clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/memory.h"
#include "efi-stub/tpm.h"
#include "efi-stub/tpm_log.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t format_1 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr uint32_t format_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
const std::vector<Algorithm> three_banks = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}, {TPM_ALG_SHA384, 48}};

// Little-endian encoding of one 32-bit value, used to assemble expected records.
Bytes le32(uint32_t value) {
  Bytes b;
  put_le32(b, value);
  return b;
}

Bytes text_with_nul(const char *text) { return Bytes(text, text + std::strlen(text) + 1); }

class Tpm : public testing::Test {
 protected:
  // Each test starts from the same `log_level`, so the console output it checks does not depend on
  // earlier tests.
  void SetUp() override { log_level = 7; }

  // What the table holds, and its pool.
  struct Table {
    uint32_t size;
    uint32_t final_bytes;
    uint8_t version;
    Bytes log;
    Bytes tail;  // the bytes after the log
    EFI_MEMORY_TYPE type;
    uint32_t pool_size;
  };
  // Returns nothing when no table is installed under the GUID. Otherwise it finds the table's pool
  // by its address, so `tail` is whatever the pool holds past the 9-byte header and the log.
  std::optional<Table> table() {
    auto *t = static_cast<const uint8_t *>(fw.config_table(TALIX_EFI_MEASUREMENT_LOG_GUID));
    if (!t) return std::nullopt;
    Table r;
    std::memcpy(&r.size, t, 4);
    std::memcpy(&r.final_bytes, t + 4, 4);
    r.version = t[8];
    auto pool = fw.pools().at(const_cast<uint8_t *>(t));
    r.type = pool.first;
    r.pool_size = pool.second;
    r.log.assign(t + 9, t + 9 + r.size);
    r.tail.assign(t + 9 + r.size, t + pool.second);
    return r;
  }

  // Compares the firmware's ledger with the snapshot in `before`, and requires that no errors were
  // recorded.
  void expect_nothing_kept() {
    EXPECT_EQ(fw.ledger(), before);
    EXPECT_TRUE(fw.errors().empty());
  }

  FakeFirmware fw;
  // Snapshot taken when the fixture is built. Tests that register tables in setup retake it
  // afterwards.
  FirmwareLedger before = fw.ledger();
};

// --- measurements --------------------------------------------------------------

TEST_F(Tpm, MeasuringWithoutTpmIsUnsupportedAndSilent) {
  Bytes data(100, 7);
  // No `FakeTcg2` is created, so locating the protocol fails and nothing else is called.
  EXPECT_EQ(measure_region_to_pcr(pointer_to_address(data.data()), 100, measured_event_initrd), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(), "");
  EXPECT_EQ(fw.services_called(), std::vector<Service>{Service::LocateProtocol});
}

struct RecordCase {
  uint32_t event;
  uint32_t size;
  uint32_t tag;
  const char *description;
};

class Record : public Tpm, public testing::WithParamInterface<RecordCase> {};

// Expected record: total size, a 14-byte header (its own size field 4, version {1,0} 2, PCR 4,
// type 4), PCR 9, type 6, then tag, description length and the description with its NUL. For the
// initrd that is 4 + 14 + 4 + 4 + 13 = 39.
TEST_P(Record, TaggedEventByteForByte) {
  const RecordCase &c = GetParam();
  FakeTcg2 tcg2(fw);
  Bytes data = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(measure_region_to_pcr(pointer_to_address(data.data()), 7, c.event), EFI_SUCCESS);
  ASSERT_EQ(tcg2.measurements().size(), 1u);
  const auto &m = tcg2.measurements()[0];
  EXPECT_EQ(m.flags, 0u);
  EXPECT_EQ(m.data, data);
  // The description length counts the NUL, giving 13 for the initrd and 26 for the load options.
  Bytes expected = joined({le32(c.size), le32(14), {1, 0}, le32(9), le32(6), le32(c.tag),
                           le32(static_cast<uint32_t>(std::strlen(c.description) + 1)), text_with_nul(c.description)});
  EXPECT_EQ(m.event, expected);
  EXPECT_EQ(m.event.size(), c.size);
  EXPECT_EQ(fw.console(), "");
  expect_nothing_kept();
  // The record was an EfiLoaderData pool of exactly its size.
  EXPECT_NE(fw.calls()[1].detail.find("memory 2, size " + std::to_string(c.size)), std::string::npos)
      << fw.calls()[1].detail;
}

INSTANTIATE_TEST_SUITE_P(Events, Record,
                         testing::Values(RecordCase{measured_event_initrd, 39, 0x8F3B22EC, "Talix initrd"},
                                         RecordCase{measured_event_load_options, 52, 0x8F3B22ED,
                                                    "LOADED_IMAGE::LoadOptions"}));

TEST(MeasuredEventTable, Entries) {
  // The table must stay 128 bytes, and each description must be zero-padded after its length,
  // which counts the NUL.
  static_assert(sizeof measured_event_table == 128);
  const auto &initrd = measured_event_table[measured_event_initrd];
  EXPECT_EQ(initrd.pcr, 9u);
  EXPECT_EQ(initrd.event_id, 0x8F3B22ECu);
  EXPECT_EQ(initrd.description_length, 13u);
  EXPECT_EQ(std::string(initrd.description), "Talix initrd");
  const auto &options = measured_event_table[measured_event_load_options];
  EXPECT_EQ(options.pcr, 9u);
  EXPECT_EQ(options.event_id, 0x8F3B22EDu);
  EXPECT_EQ(options.description_length, 26u);
  EXPECT_EQ(std::string(options.description), "LOADED_IMAGE::LoadOptions");
  for (const auto &d : measured_event_table)
    for (uint32_t i = d.description_length; i < sizeof d.description; ++i) EXPECT_EQ(d.description[i], 0);
}

// The record is allocated before hashing, so a failed hash must still free it, and it must return
// the hash status unchanged.
TEST_F(Tpm, FailedHashWarnsFreesTheRecordAndReturnsTheStatus) {
  FakeTcg2 tcg2(fw);
  tcg2.hash_status = EFI_DEVICE_ERROR;
  Bytes data(3);
  EXPECT_EQ(measure_region_to_pcr(pointer_to_address(data.data()), 3, measured_event_load_options), EFI_DEVICE_ERROR);
  // The warning names the event's index in the measured-event table and prints the failing status
  // in hex.
  EXPECT_EQ(fw.console(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\n");
  expect_nothing_kept();
}

TEST_F(Tpm, RecordNotAllocatedWarnsWithThatStatus) {
  FakeTcg2 tcg2(fw);
  // With the record's pool not allocated, nothing reaches the TPM, and the allocation status is
  // both returned and printed.
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  Bytes data(3);
  EXPECT_EQ(measure_region_to_pcr(pointer_to_address(data.data()), 3, measured_event_initrd), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console(), "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\n");
  EXPECT_TRUE(tcg2.measurements().empty());
  expect_nothing_kept();
}

TEST_F(Tpm, EventOutsideTheTableIsRefused) {
  FakeTcg2 tcg2(fw);
  Bytes data(3);
  // `measured_event_count` is one past the table's last entry, so it is refused before anything is
  // allocated.
  EXPECT_EQ(measure_region_to_pcr(pointer_to_address(data.data()), 3, measured_event_count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.console(), "EFI stub: WARNING: Failed to measure data for event 2: 0x80000002\n");
  EXPECT_TRUE(tcg2.measurements().empty());
  expect_nothing_kept();
}

// --- the event log ----------------------------------------------------------------

TEST_F(Tpm, NoTpmNoTableNoWord) {
  // With no TCG2 protocol, installing the log neither adds a table nor prints anything.
  install_tpm_event_log();
  EXPECT_FALSE(table());
  EXPECT_EQ(fw.console(), "");
  expect_nothing_kept();
}

// Spec ID header plus three entries. The last entry's 26 data bytes are what the malformed cases
// count back from to reach its event-size field.
LogBytes agile_log(const std::vector<Algorithm> &banks) {
  LogBytes log;
  log.add(spec_id_event(banks))
      .add(crypto_agile_event(0, 8, zero_digests(banks), Bytes(17, 0x11)))
      .add(crypto_agile_event(7, 0x80000001, zero_digests(banks), Bytes(40, 0x22)))
      .add(crypto_agile_event(9, 6, zero_digests(banks), Bytes(26, 0x33)));
  return log;
}

class Banks : public Tpm, public testing::WithParamInterface<size_t> {};

TEST_P(Banks, CryptoAgileLogCopiedWhole) {
  FakeTcg2 tcg2(fw);
  // Uses the first one, two or three of SHA1, SHA256 and SHA384 as the log's banks.
  std::vector<Algorithm> algorithms(three_banks.begin(), three_banks.begin() + GetParam());
  LogBytes log = agile_log(algorithms);
  tcg2.set_log(format_2, FakeTcg2::log_of(log));
  install_tpm_event_log();
  auto t = table();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(t->size, log.bytes.size());
  EXPECT_EQ(t->log, log.bytes);
  EXPECT_EQ(t->final_bytes, 0u);
  // The pool holds 9 header bytes plus the log plus 3 zero bytes, which is why `pool_size` is the
  // log size plus 12.
  EXPECT_EQ(t->tail, Bytes(3, 0));
  EXPECT_EQ(t->type, EfiACPIReclaimMemory);
  EXPECT_EQ(t->pool_size, log.bytes.size() + 12);
  // Format 2 succeeds, so format 1 is never asked for.
  EXPECT_EQ(tcg2.formats_asked(), std::vector<uint32_t>{format_2});
  EXPECT_EQ(fw.console(), "");
}

INSTANTIATE_TEST_SUITE_P(OneToThree, Banks, testing::Values(1, 2, 3));

// Format 2 is never set up, so the code falls back to format 1 and must ask for both, in that
// order.
TEST_F(Tpm, TcgOneTwoLogWhenTheCryptoAgileOneIsMissing) {
  FakeTcg2 tcg2(fw);
  LogBytes log;
  log.add(tcg_pcr_event(0, 8, Bytes(30, 1))).add(tcg_pcr_event(4, 0xD, Bytes(10, 2)));
  tcg2.set_log(format_1, FakeTcg2::log_of(log));
  // A final-events table is not looked at for this format.
  Bytes final_table = joined({Bytes(8), le32(1), le32(0), Bytes(40)});
  fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());
  install_tpm_event_log();
  auto t = table();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->version, 1);
  EXPECT_EQ(t->size, log.last_offset + 42);
  EXPECT_EQ(t->log, log.bytes);
  EXPECT_EQ(t->final_bytes, 0u);
  EXPECT_EQ(tcg2.formats_asked(), (std::vector<uint32_t>{format_2, format_1}));
}

struct LocationCase {
  const char *name;
  std::optional<uint64_t> location_2;  // unset: format 2 fails
  std::optional<uint64_t> location_1;  // unset: format 1 fails
  uint8_t version;                     // 0: no table
};

class Locations : public Tpm, public testing::WithParamInterface<LocationCase> {};

// A log at location 0 is treated like a failed query and falls through to the other format. When
// neither is usable, there is no table, nothing is kept and nothing is printed.
TEST_P(Locations, ZeroLocationsAskForTheOtherFormat) {
  const LocationCase &c = GetParam();
  FakeTcg2 tcg2(fw);
  LogBytes v1;
  v1.add(tcg_pcr_event(0, 8, Bytes(5)));
  LogBytes v2 = agile_log(three_banks);
  FakeTcg2::Log log2 = FakeTcg2::log_of(v2);
  if (!c.location_2) log2.status = EFI_UNSUPPORTED;
  if (c.location_2 && *c.location_2 == 0) log2.location = 0;
  FakeTcg2::Log log1 = FakeTcg2::log_of(v1);
  if (!c.location_1) log1.status = EFI_UNSUPPORTED;
  if (c.location_1 && *c.location_1 == 0) log1.location = 0;
  tcg2.set_log(format_2, log2);
  tcg2.set_log(format_1, log1);
  install_tpm_event_log();
  auto t = table();
  if (c.version == 0) {
    EXPECT_FALSE(t);
    expect_nothing_kept();
  } else {
    ASSERT_TRUE(t);
    EXPECT_EQ(t->version, c.version);
  }
  EXPECT_EQ(fw.console(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Locations,
                         testing::Values(LocationCase{"format_2", 1, 1, 2},
                                         LocationCase{"format_2_at_0", 0, 1, 1},
                                         LocationCase{"format_2_fails", std::nullopt, 1, 1},
                                         LocationCase{"both_at_0", 0, 0, 0},
                                         LocationCase{"format_2_at_0_format_1_fails", 0, std::nullopt, 0},
                                         LocationCase{"both_fail", std::nullopt, std::nullopt, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a last-entry address the copy has no log bytes, so the pool is just 9 + 3 = 12 bytes.
// The final-events table is still counted: two 26-byte entries.
TEST_F(Tpm, NoLastEntryGivesAnEmptyCopyWithTheFinalEventsCounted) {
  FakeTcg2 tcg2(fw);
  LogBytes log = agile_log(three_banks);
  FakeTcg2::Log without_last = FakeTcg2::log_of(log);
  without_last.last_offset.reset();
  tcg2.set_log(format_2, without_last);
  Bytes event = crypto_agile_event(9, 6, zero_digests(three_banks), Bytes(26));
  Bytes final_table = joined({Bytes(8), le32(2), le32(0), event, event});
  fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());
  install_tpm_event_log();
  auto t = table();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(t->size, 0u);
  EXPECT_EQ(t->final_bytes, 2 * event.size());
  EXPECT_EQ(t->tail, Bytes(3, 0));
  EXPECT_EQ(t->pool_size, 12u);
}

struct FinalCase {
  const char *name;
  std::vector<Bytes> events;
  uint64_t number;
  uint32_t bytes;
};

class FinalEvents : public Tpm, public testing::WithParamInterface<FinalCase> {};

// Final events are sized against the main log's three-bank header, and the log itself must still
// be copied whole.
TEST_P(FinalEvents, CountedAgainstTheMainLogsHeader) {
  const FinalCase &c = GetParam();
  FakeTcg2 tcg2(fw);
  LogBytes log = agile_log(three_banks);
  tcg2.set_log(format_2, FakeTcg2::log_of(log));
  Bytes final_table = final_events_table(c.number, c.events);
  fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());
  install_tpm_event_log();
  auto t = table();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->final_bytes, c.bytes);
  EXPECT_EQ(t->log, log.bytes);
}

const Bytes good = crypto_agile_event(9, 6, zero_digests(three_banks), Bytes(5));
// One SHA1 digest against three declared banks, so it fails the checks and ends the count.
const Bytes one_digest = crypto_agile_event(9, 6, {{TPM_ALG_SHA1, Bytes(20)}}, Bytes(5));
const uint32_t good_size = static_cast<uint32_t>(good.size());

INSTANTIATE_TEST_SUITE_P(Cases, FinalEvents,
                         testing::Values(FinalCase{"three_events", {good, good, good}, 3, 3 * good_size},
                                         FinalCase{"second_malformed", {good, one_digest, good}, 3, good_size},
                                         FinalCase{"none", {good}, 0, 0},
                                         FinalCase{"negative", {good}, 0xFFFFFFFF, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The appended last entry carries only a SHA256 digest against three banks, so the copy keeps
// exactly the bytes before it.
TEST_F(Tpm, LastEntryFailingTheChecksEndsTheCopyWhereItBegins) {
  FakeTcg2 tcg2(fw);
  LogBytes log = agile_log(three_banks);
  log.add(crypto_agile_event(9, 6, {{TPM_ALG_SHA256, Bytes(32)}}, Bytes(3)));
  tcg2.set_log(format_2, FakeTcg2::log_of(log));
  install_tpm_event_log();
  auto t = table();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size, log.last_offset);
  EXPECT_EQ(t->log, Bytes(log.bytes.begin(), log.bytes.begin() + log.last_offset));
}

// --- malformed logs: a warning, no table, nothing kept ---------------------------

constexpr const char *malformed = "EFI stub: WARNING: Malformed TPM event log, not copied\n";

struct MalformedCase {
  const char *name;
  // `keep` owns buffers whose data pointers setup registers with the firmware, so they outlive
  // `install_tpm_event_log`.
  std::function<void(FakeTcg2 &, FakeFirmware &, std::vector<Bytes> &)> setup;
};

class Malformed : public Tpm, public testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, WarnsAndCopiesNothing) {
  FakeTcg2 tcg2(fw);
  std::vector<Bytes> keep;
  keep.reserve(4);
  GetParam().setup(tcg2, fw, keep);
  // Retaken after setup so that tables registered there are not counted as left behind by the
  // install.
  before = fw.ledger();
  install_tpm_event_log();
  EXPECT_FALSE(table());
  EXPECT_EQ(fw.console(), malformed);
  expect_nothing_kept();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    testing::Values(
        MalformedCase{"tcg_1_2_event_size_wraps",
                      [](FakeTcg2 &tcg2, FakeFirmware &, std::vector<Bytes> &) {
                        LogBytes log;
                        log.add(tcg_pcr_event(0, 8, Bytes(5))).add(tcg_pcr_event(0, 8, Bytes(5)));
                        // The second entry's event size at +0x1C is set to 0xFFFFFFF0, so its end
                        // wraps in 32 bits.
                        set_le32(log.bytes, log.last_offset + 0x1C, 0xFFFFFFF0);
                        tcg2.set_log(format_1, FakeTcg2::log_of(log));
                      }},
        MalformedCase{"crypto_agile_event_size_wraps",
                      [](FakeTcg2 &tcg2, FakeFirmware &, std::vector<Bytes> &) {
                        LogBytes log = agile_log(three_banks);
                        // The last entry's event-size field sits just before its 26 data bytes.
                        set_le32(log.bytes, log.bytes.size() - 26 - 4, 0xFFFFFFF0);
                        tcg2.set_log(format_2, FakeTcg2::log_of(log));
                      }},
        MalformedCase{"algorithm_count_overflows",
                      [](FakeTcg2 &tcg2, FakeFirmware &, std::vector<Bytes> &) {
                        // Four times 0x40000003 wraps to 12 bytes: the three entries there.
                        LogBytes log = agile_log(three_banks);
                        set_le32(log.bytes, 0x38, 0x40000003);
                        // Offset 8 of the last entry is its digest count, set to the same wrapping
                        // value as the header's algorithm count.
                        set_le32(log.bytes, log.last_offset + 8, 0x40000003);
                        tcg2.set_log(format_2, FakeTcg2::log_of(log));
                      }},
        MalformedCase{"more_algorithms_than_any_tpm_has_banks",
                      [](FakeTcg2 &tcg2, FakeFirmware &, std::vector<Bytes> &) {
                        std::vector<Algorithm> banks;
                        // One more bank than the limit, with ids 0 up to the limit.
                        for (uint16_t i = 0; i <= spec_id_algorithm_limit; ++i) banks.push_back({i, 32});
                        tcg2.set_log(format_2, FakeTcg2::log_of(agile_log(banks)));
                      }},
        MalformedCase{"last_entry_before_the_log",
                      [](FakeTcg2 &tcg2, FakeFirmware &, std::vector<Bytes> &) {
                        LogBytes log = agile_log(three_banks);
                        FakeTcg2::Log l = FakeTcg2::log_of(log);
                        // The last-entry address is 16 bytes before the log's start, so its offset
                        // from the location would be negative.
                        l.last = reinterpret_cast<uintptr_t>(log.bytes.data()) - 16;
                        tcg2.set_log(format_2, l);
                      }},
        MalformedCase{"log_above_4_gib",
                      [](FakeTcg2 &tcg2, FakeFirmware &, std::vector<Bytes> &) {
                        LogBytes log = agile_log(three_banks);
                        FakeTcg2::Log l = FakeTcg2::log_of(log);
                        // Both the log and its last entry are placed at or above 4 GiB.
                        l.location = 0x100000000ull;
                        l.last = 0x100001000ull;
                        tcg2.set_log(format_2, l);
                      }},
        MalformedCase{"final_event_size_wraps",
                      [](FakeTcg2 &tcg2, FakeFirmware &fw, std::vector<Bytes> &keep) {
                        LogBytes log = agile_log(three_banks);
                        tcg2.set_log(format_2, FakeTcg2::log_of(log));
                        Bytes event = crypto_agile_event(9, 6, zero_digests(three_banks), Bytes(5));
                        // The event-size field before the 5 data bytes, set so that the entry's
                        // end wraps.
                        set_le32(event, event.size() - 5 - 4, 0xFFFFFFF8);
                        keep.push_back(final_events_table(1, {event}));
                        fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, keep.back().data());
                      }}),
    [](const auto &info) { return std::string(info.param.name); });

// --- failures of the firmware -------------------------------------------------------

TEST_F(Tpm, TableNotAllocated) {
  FakeTcg2 tcg2(fw);
  LogBytes log = agile_log(three_banks);
  tcg2.set_log(format_2, FakeTcg2::log_of(log));
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  install_tpm_event_log();
  // When the table's pool cannot be allocated, the only trace is the error message, and no table
  // is installed.
  EXPECT_FALSE(table());
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
  expect_nothing_kept();
}

TEST_F(Tpm, TableNotInstalledIsFreedSilently) {
  FakeTcg2 tcg2(fw);
  LogBytes log = agile_log(three_banks);
  tcg2.set_log(format_2, FakeTcg2::log_of(log));
  // When installing the table fails, its pool must be freed, and no message is printed.
  fw.fail(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
  install_tpm_event_log();
  EXPECT_FALSE(table());
  EXPECT_EQ(fw.console(), "");
  expect_nothing_kept();
}

// The copy holds what was measured before it, not what comes after.
TEST_F(Tpm, CopyHoldsTheEventsMeasuredBeforeIt) {
  FakeTcg2 tcg2(fw);
  LogBytes log = agile_log(three_banks);
  FakeTcg2::Log l = FakeTcg2::log_of(log);
  // With `grows` set, each later measurement appends to the fake log, so the copy's size shows
  // when it was taken.
  l.grows = true;
  tcg2.set_log(format_2, l);
  Bytes options = {'a', 0, 'b', 0, 0, 0};
  ASSERT_EQ(measure_region_to_pcr(pointer_to_address(options.data()), 6, measured_event_load_options), EFI_SUCCESS);
  install_tpm_event_log();
  Bytes initrd(4096, 9);
  ASSERT_EQ(measure_region_to_pcr(pointer_to_address(initrd.data()), 4096, measured_event_initrd), EFI_SUCCESS);

  auto t = table();
  ASSERT_TRUE(t);
  Bytes expected = log.bytes;
  // The load-options record as it appears in the log: tag, length 26 and the description with its
  // NUL.
  Bytes tagged = joined({le32(0x8F3B22ED), le32(26), text_with_nul("LOADED_IMAGE::LoadOptions")});
  Bytes entry = crypto_agile_event(9, 6, zero_digests(three_banks), tagged);
  expected.insert(expected.end(), entry.begin(), entry.end());
  EXPECT_EQ(t->log, expected);
  // The live log is longer than the copy because the initrd entry was added after it.
  EXPECT_GT(tcg2.log(format_2).size(), expected.size()) << "the initrd was logged after the copy";
}

}  // namespace

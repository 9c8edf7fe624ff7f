// The sizes of TPM event-log entries taken from the logs themselves: the
// crypto-agile checks, TCG 1.2 logs, final-events counts, and malformed logs.
// Each log lies right before an inaccessible page, so any read past the bytes
// it is given faults, in the 32-bit build and under the sanitizers alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "efi-stub/tpm.h"
#include "efi-stub/tpm_log.h"
#include "tests/support/fake_tcg2.h"
#include "tests/support/guarded_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::vector<Algorithm> sha1_sha256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};
const std::vector<Algorithm> three_banks = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}, {TPM_ALG_SHA384, 48}};

struct Sized {
  log_walk walk;
  uint32_t size;
};

// Copies both inputs into guarded buffers so that any read past the given lengths faults. The size
// is seeded with 0xDEADBEEF, which no case expects, so every size assertion fails unless the call
// wrote the out value itself, including the zero that malformed input must leave.
Sized event_size(const Bytes &event, const Bytes &header) {
  GuardedBytes e(event), h(header);
  Sized r{log_walk::sized, 0xDEADBEEF};
  // The returned walk overwrites the seed `log_walk::sized`, so `r.walk` reflects only what the
  // call reported.
  r.walk = crypto_agile_event_size(e.data(), e.size(), h.data(), h.size(), &r.size);
  return r;
}

// --- the crypto-agile size ----------------------------------------------------

struct AgileCase {
  std::string name;
  Bytes header;
  Bytes event;
  uint32_t size;  // 0: fails the checks
};

class CryptoAgile : public testing::TestWithParam<AgileCase> {};

// Failing the checks is still a `sized` walk with size 0. Only reading past the bytes is
// `malformed`, which the separate malformed suites cover.
TEST_P(CryptoAgile, SizeOrZero) {
  const AgileCase &c = GetParam();
  Sized r = event_size(c.event, c.header);
  EXPECT_EQ(r.walk, log_walk::sized);
  EXPECT_EQ(r.size, c.size);
}

// Builds a Spec ID header, then lets one lambda corrupt it, so each failing case differs from a
// valid header in a single place.
Bytes header_with(std::function<void(Bytes &)> change, const std::vector<Algorithm> &algorithms = sha1_sha256) {
  Bytes header = spec_id_event(algorithms);
  change(header);
  return header;
}

// Entry with PCR 7, type 0xD, a 20-byte SHA1 digest and a 32-byte SHA256 digest, and 5 data bytes.
// Its size is 12 (PCR, type and digest count) + 22 + 34 (algorithm id plus digest each) + 4 (event
// size) + 5 = 77.
const Bytes two_digest_event = crypto_agile_event(
    7, 0xD, {{TPM_ALG_SHA1, Bytes(20, 1)}, {TPM_ALG_SHA256, Bytes(32, 2)}}, Bytes{'a', 'b', 'c', 'd', 'e'});

// Expected sizes are rebuilt from the layout. For example, three banks give 12 + 22 + 34 + 50 + 4
// + 9 = 131, and the reordered digests give 77 - 2 = 75 because their data is 3 bytes, not 5. The
// header corruptions touch the PCR at offset 0, the type at offset 4 and the last byte of the
// 20-byte digest at offset 27. Only an entry whose type and event size are both zero gives 0;
// either one alone being set is still sized.
std::vector<AgileCase> agile_cases() {
  std::vector<AgileCase> cases = {
      {"two_digests_and_five_bytes", spec_id_event(sha1_sha256), two_digest_event, 12 + 22 + 34 + 4 + 5},
      {"digests_in_other_order", spec_id_event(sha1_sha256),
       crypto_agile_event(1, 2, {{TPM_ALG_SHA256, Bytes(32)}, {TPM_ALG_SHA1, Bytes(20)}}, Bytes(3)), 77 - 2},
      {"three_banks", spec_id_event(three_banks), crypto_agile_event(0, 1, zero_digests(three_banks), Bytes(9)),
       12 + 22 + 34 + 50 + 4 + 9},
      {"header_pcr_1", header_with([](Bytes &h) { h[0] = 1; }), two_digest_event, 0},
      {"header_not_no_action", header_with([](Bytes &h) { h[4] = 4; }), two_digest_event, 0},
      {"header_digest_not_zero", header_with([](Bytes &h) { h[27] = 1; }), two_digest_event, 0},
      {"no_algorithms", spec_id_event({}), crypto_agile_event(0, 1, {}, Bytes(2)), 0},
      {"fewer_digests_than_algorithms", spec_id_event(sha1_sha256),
       crypto_agile_event(0, 1, {{TPM_ALG_SHA1, Bytes(20)}}, Bytes(2)), 0},
      {"algorithm_not_declared", spec_id_event(sha1_sha256),
       crypto_agile_event(0, 1, {{TPM_ALG_SHA1, Bytes(20)}, {TPM_ALG_SHA384, Bytes(48)}}, Bytes(2)), 0},
      {"type_and_size_zero", spec_id_event(sha1_sha256), crypto_agile_event(0, 0, zero_digests(sha1_sha256), {}),
       0},
      {"type_zero_size_four", spec_id_event(sha1_sha256),
       crypto_agile_event(0, 0, zero_digests(sha1_sha256), Bytes(4)), 12 + 22 + 34 + 4 + 4},
      {"size_zero_type_set", spec_id_event(sha1_sha256), crypto_agile_event(0, 3, zero_digests(sha1_sha256), {}),
       12 + 22 + 34 + 4},
  };
  // The signature "Spec ID Event03" with its NUL, wrong in any one byte.
  for (int i = 0; i < 16; ++i)
    cases.push_back({"signature_byte_" + std::to_string(i), header_with([i](Bytes &h) { h[0x20 + i] ^= 0x20; }),
                     two_digest_event, 0});
  // XOR with 0x20 changes each of the 16 signature bytes at 0x20 in turn. Every such single-byte
  // change must make the header fail the checks.
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, CryptoAgile, testing::ValuesIn(agile_cases()),
                         [](const auto &info) { return info.param.name; });

// Every cut of a well-formed entry reaches past its bytes.
TEST(CryptoAgileMalformed, EveryTruncatedEntry) {
  // Against the two-bank header, each prefix of the 77-byte entry, from empty up to one byte
  // short, must be reported malformed with size 0.
  Bytes header = spec_id_event(sha1_sha256);
  for (size_t n = 0; n < two_digest_event.size(); ++n) {
    // The prefix is copied into its own guarded buffer, so a read of byte n faults instead of
    // seeing the rest of the entry.
    Sized r = event_size(Bytes(two_digest_event.begin(), two_digest_event.begin() + n), header);
    EXPECT_EQ(r.walk, log_walk::malformed) << n << " bytes";
    EXPECT_EQ(r.size, 0u);
  }
}

// Every cut of the header that leaves its signature in place: its algorithm
// list or its fixed part reaches past the bytes.
TEST(CryptoAgileMalformed, EveryTruncatedHeader) {
  // The header is cut at every length from 0, so even an empty or signature-less header must come
  // back malformed rather than merely failing the checks.
  Bytes header = spec_id_event(sha1_sha256);
  // The last byte is vendor information, which the size does not need.
  for (size_t n = 0; n < header.size() - 1; ++n) {
    Sized r = event_size(two_digest_event, Bytes(header.begin(), header.begin() + n));
    EXPECT_EQ(r.walk, log_walk::malformed) << n << " bytes";
  }
}

struct MalformedCase {
  const char *name;
  Bytes header;
  Bytes event;
};

class CryptoAgileMalformedCases : public testing::TestWithParam<MalformedCase> {};

TEST_P(CryptoAgileMalformedCases, AreReportedWithoutReadingPastTheBytes) {
  Sized r = event_size(GetParam().event, GetParam().header);
  EXPECT_EQ(r.walk, log_walk::malformed);
  EXPECT_EQ(r.size, 0u);
}

// In `two_digest_event` the event-size field sits at 12 + 22 + 34 = 68. All ones makes the end
// overflow 32 bits, and 6 claims one byte more than the 5 present.
std::vector<MalformedCase> malformed_cases() {
  Bytes event = two_digest_event;
  Bytes huge_event_size = event;
  set_le32(huge_event_size, 12 + 22 + 34, 0xFFFFFFFF);
  Bytes event_size_one_over = event;
  set_le32(event_size_one_over, 12 + 22 + 34, 6);

  // 0x40000002 algorithms: four times that wraps to 8 bytes in 32 bits.
  Bytes wrapping_count = spec_id_event(sha1_sha256);
  set_le32(wrapping_count, 0x38, 0x40000002);
  Bytes wrapping_digests = event;
  // Offset 8 of an entry is its digest count, set to the same wrapping value as the header's
  // algorithm count at 0x38.
  set_le32(wrapping_digests, 8, 0x40000002);

  // The header declares 3 algorithms but holds only 2 list entries, while the entry carries three
  // digests, so a walk would take the third list entry from bytes past the header's data.
  Bytes count_past_data = spec_id_event(sha1_sha256);
  set_le32(count_past_data, 0x38, 3);
  Bytes three_digests = crypto_agile_event(0, 1, zero_digests(three_banks), Bytes(1));

  Bytes header_size_past_end = spec_id_event(sha1_sha256);
  // The header's event-size field at 0x1C. Added to the 0x20 bytes that precede the data,
  // 0xFFFFFFE0 wraps to 0 in 32 bits.
  set_le32(header_size_past_end, 0x1C, 0xFFFFFFE0);
  Bytes header_size_short = spec_id_event(sha1_sha256);
  set_le32(header_size_short, 0x1C, 0x1C + 4);  // room for one algorithm of the two

  // A digest size from the header that reaches past the entry.
  std::vector<Algorithm> big = {{TPM_ALG_SHA1, 0xFFFF}};
  Bytes big_digest = crypto_agile_event(0, 1, {{TPM_ALG_SHA1, Bytes(16)}}, {});

  return {
      {"event_size_all_ones", spec_id_event(sha1_sha256), huge_event_size},
      {"event_size_one_past_the_end", spec_id_event(sha1_sha256), event_size_one_over},
      {"algorithm_count_wraps", wrapping_count, wrapping_digests},
      {"algorithm_list_past_header_data", count_past_data, three_digests},
      {"header_event_size_past_end", header_size_past_end, event},
      {"header_event_size_too_small_for_list", header_size_short, event},
      {"digest_size_past_the_entry", spec_id_event(big), big_digest},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, CryptoAgileMalformedCases, testing::ValuesIn(malformed_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the number of algorithms --------------------------------------------------------

// Algorithms 0x100 to 0x10FF in turn (distinct up to 4096 of them), with
// digest sizes 0 to 31.
std::vector<Algorithm> many_algorithms(uint32_t count) {
  std::vector<Algorithm> algorithms;
  for (uint32_t i = 0; i < count; ++i)
    algorithms.push_back({static_cast<uint16_t>(0x100 + i % 0x1000), static_cast<uint16_t>(i % 32)});
  return algorithms;
}

// An entry with a digest of every algorithm, last declared first: each
// digest's algorithm is as far down the header's list as it can be.
Bytes reversed_digests_event(const std::vector<Algorithm> &algorithms) {
  // Reversing the digests puts the last-declared algorithm first, so a linear lookup scans the
  // whole list for the first digest.
  std::vector<Digest> digests = zero_digests(algorithms);
  std::reverse(digests.begin(), digests.end());
  return crypto_agile_event(0, 1, digests, Bytes(3));
}

struct CountCase {
  std::string name;
  Bytes header;
  Bytes event;
  log_walk walk;
  uint32_t size;
};

class AlgorithmCount : public testing::TestWithParam<CountCase> {};

// Every digest's size is looked up in the header's list, so the list's length
// bounds the work per digest: a header that declares more algorithms than any
// TPM has banks is malformed instead of costing a scan of the list for each
// of as many digests.
TEST_P(AlgorithmCount, BoundsTheListEachDigestIsLookedUpIn) {
  const CountCase &c = GetParam();
  Sized r = event_size(c.event, c.header);
  EXPECT_EQ(r.walk, c.walk);
  EXPECT_EQ(r.size, c.size);
}

std::vector<CountCase> count_cases() {
  std::vector<CountCase> cases;
  // The cases are the limit itself, one past it, and 4096. Only counts within the limit are sized,
  // and their size is the whole entry because the entry is well formed.
  for (uint32_t count : {spec_id_algorithm_limit, spec_id_algorithm_limit + 1, uint32_t{4096}}) {
    std::vector<Algorithm> algorithms = many_algorithms(count);
    Bytes event = reversed_digests_event(algorithms);
    bool within = count <= spec_id_algorithm_limit;
    cases.push_back({std::to_string(count) + "_algorithms", spec_id_event(algorithms), event,
                     within ? log_walk::sized : log_walk::malformed,
                     within ? static_cast<uint32_t>(event.size()) : 0});
  }

  // A header whose list fills the whole room a log may take, with an entry
  // of as many digests whose first algorithm is not declared.
  uint32_t most = (tpm_event_log_limit - 0x3C - 1) / 4;
  Bytes huge_header = spec_id_event(many_algorithms(most));
  // A single digest with algorithm 0xFFFF, which `many_algorithms` never declares (its ids stay in
  // 0x100..0x10FF). Its count at offset 8 is then raised to `most`, so the entry claims as many
  // digests as the header declares algorithms.
  Bytes undeclared = crypto_agile_event(0, 1, {{0xFFFF, {}}}, {});
  set_le32(undeclared, 8, most);
  // Expected malformed with size 0, since the header's list is far over `spec_id_algorithm_limit`.
  cases.push_back({"list_filling_the_room", huge_header, undeclared, log_walk::malformed, 0});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, AlgorithmCount, testing::ValuesIn(count_cases()),
                         [](const auto &info) { return info.param.name; });

// --- whole logs -------------------------------------------------------------------

Sized log_size(const LogBytes &log, uint32_t version) {
  // `last_offset` is where the log's last entry begins, and the size is counted through to that
  // entry's end.
  GuardedBytes bytes(log.bytes);
  Sized r{log_walk::sized, 0xDEADBEEF};
  // The same 0xDEADBEEF seed as `event_size`, so a size left unwritten shows up as a mismatch.
  r.walk = event_log_size(bytes.data(), bytes.size(), log.last_offset, version, &r.size);
  return r;
}

TEST(EventLogSize, TcgOneTwoLastEntryWithTenBytes) {
  LogBytes log;
  log.add(tcg_pcr_event(0, 8, Bytes(30))).add(tcg_pcr_event(4, 0xD, Bytes(10)));
  Sized r = log_size(log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2);
  EXPECT_EQ(r.walk, log_walk::sized);
  // A TCG 1.2 entry has a 32-byte fixed part (PCR, type, 20-byte SHA1 digest, event size), so a
  // last entry with 10 data bytes ends 42 bytes after its offset.
  EXPECT_EQ(r.size, log.last_offset + 42);
  EXPECT_EQ(r.size, log.bytes.size());
}

TEST(EventLogSize, CryptoAgileWithSeveralBanks) {
  // The log's size must match its byte count with one, two and three banks, so digest sizes come
  // from the header and not from a fixed table.
  for (const auto &banks : {std::vector<Algorithm>{{TPM_ALG_SHA256, 32}}, sha1_sha256, three_banks}) {
    LogBytes log;
    log.add(spec_id_event(banks))
        .add(crypto_agile_event(0, 8, zero_digests(banks), Bytes(17)))
        .add(crypto_agile_event(9, 6, zero_digests(banks), Bytes(26)));
    Sized r = log_size(log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
    EXPECT_EQ(r.walk, log_walk::sized);
    EXPECT_EQ(r.size, log.bytes.size()) << banks.size() << " banks";
  }
}

// The last entry carries one digest where the header declares two, so it fails the checks. The
// size then stops at that entry's start.
TEST(EventLogSize, CryptoAgileLastEntryFailingTheChecksCountsNothing) {
  LogBytes log;
  log.add(spec_id_event(sha1_sha256)).add(crypto_agile_event(0, 8, {{TPM_ALG_SHA1, Bytes(20)}}, Bytes(4)));
  Sized r = log_size(log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(r.walk, log_walk::sized);
  EXPECT_EQ(r.size, log.last_offset);
}

// With only the Spec ID header, the last entry is the header itself, and the expected size is 0.
TEST(EventLogSize, HeaderAloneCountsNothing) {
  LogBytes log;
  log.add(spec_id_event(sha1_sha256));
  Sized r = log_size(log, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(r.walk, log_walk::sized);
  EXPECT_EQ(r.size, 0u);
}

// The TCG 1.2 cases move the last offset to the end, drop one byte, set the last entry's event
// size at +0x1C to 0xFFFFFFF0 so its end wraps, or keep 31 of that entry's 32 fixed bytes.
TEST(EventLogSize, MalformedLogs) {
  struct Case {
    const char *name;
    LogBytes log;
    uint32_t version;
  };
  LogBytes v1;
  v1.add(tcg_pcr_event(0, 8, Bytes(30))).add(tcg_pcr_event(4, 0xD, Bytes(10)));
  LogBytes v1_past = v1;
  v1_past.last_offset = static_cast<uint32_t>(v1.bytes.size());
  LogBytes v1_cut = v1;
  v1_cut.bytes.pop_back();
  LogBytes v1_huge = v1;
  set_le32(v1_huge.bytes, v1.last_offset + 0x1C, 0xFFFFFFF0);
  LogBytes v1_header_only = v1;
  v1_header_only.bytes.resize(v1.last_offset + 31);

  LogBytes v2;
  v2.add(spec_id_event(sha1_sha256)).add(crypto_agile_event(0, 8, zero_digests(sha1_sha256), Bytes(4)));
  LogBytes v2_cut = v2;
  v2_cut.bytes.pop_back();
  LogBytes v2_header_cut;
  // 0x30 bytes keep the signature but cut the header before its algorithm count at 0x38.
  v2_header_cut.bytes.assign(v2.bytes.begin(), v2.bytes.begin() + 0x30);

  // Versions 1 and 2 are the UEFI TCG2 log-format values for TCG 1.2 and crypto-agile.
  for (const Case &c : {Case{"last_entry_past_the_end", v1_past, 1}, Case{"last_entry_cut", v1_cut, 1},
                        Case{"event_size_wraps", v1_huge, 1}, Case{"header_of_last_entry_cut", v1_header_only, 1},
                        Case{"crypto_agile_last_entry_cut", v2_cut, 2},
                        Case{"crypto_agile_header_cut", v2_header_cut, 2}}) {
    Sized r = log_size(c.log, c.version);
    EXPECT_EQ(r.walk, log_walk::malformed) << c.name;
    EXPECT_EQ(r.size, 0u) << c.name;
  }
}

// --- the final-events table ------------------------------------------------------

Sized final_size(const Bytes &table, const Bytes &log) {
  // The main log supplies the Spec ID header whose algorithm list sizes the final events' digests.
  GuardedBytes t(table), l(log);
  Sized r{log_walk::sized, 0xDEADBEEF};
  r.walk = final_events_size(t.data(), t.size(), l.data(), l.size(), &r.size);
  return r;
}

// The main log here is only the two-bank Spec ID header.
const Bytes main_log = spec_id_event(sha1_sha256);
const Bytes event_a = crypto_agile_event(9, 6, zero_digests(sha1_sha256), Bytes(10));
const Bytes event_b = crypto_agile_event(9, 6, zero_digests(sha1_sha256), Bytes(1));
const Bytes event_c = crypto_agile_event(0, 0, zero_digests(sha1_sha256), Bytes(4));
// Carries one digest against the two-bank header, so it fails the checks.
const Bytes event_bad = crypto_agile_event(9, 6, {{TPM_ALG_SHA1, Bytes(20)}}, Bytes(1));

struct FinalCase {
  const char *name;
  Bytes table;
  log_walk walk;
  uint32_t bytes;
};

class FinalEvents : public testing::TestWithParam<FinalCase> {};

TEST_P(FinalEvents, CountsTheEventsTheTableHolds) {
  const FinalCase &c = GetParam();
  Sized r = final_size(c.table, main_log);
  EXPECT_EQ(r.walk, c.walk);
  EXPECT_EQ(r.size, c.bytes);
}

const uint32_t abc = static_cast<uint32_t>(event_a.size() + event_b.size() + event_c.size());

// Counting stops at the first entry that fails the checks or has type and size both zero. These
// cases expect a count of 1<<32 and a count of 0xFFFFFFFF to count nothing, while 0x7FFFFFFF runs
// past the bytes and is malformed. A count of 4 over three events and a 12-byte table that cuts
// the 16-byte header are malformed as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinalEvents,
    testing::Values(
        FinalCase{"three_events", final_events_table(3, {event_a, event_b, event_c}), log_walk::sized, abc},
        FinalCase{"second_fails_the_checks", final_events_table(3, {event_a, event_bad, event_c}), log_walk::sized,
                  static_cast<uint32_t>(event_a.size())},
        FinalCase{"first_two_of_three", final_events_table(2, {event_a, event_b, event_c}), log_walk::sized,
                  static_cast<uint32_t>(event_a.size() + event_b.size())},
        FinalCase{"none", final_events_table(0, {event_a}), log_walk::sized, 0},
        FinalCase{"low_half_zero", final_events_table(1ull << 32, {event_a}), log_walk::sized, 0},
        FinalCase{"negative_count", final_events_table(0xFFFFFFFF, {event_a}), log_walk::sized, 0},
        FinalCase{"ends_at_a_zero_sized_event",
                  final_events_table(5, {event_a, crypto_agile_event(0, 0, zero_digests(sha1_sha256), {}), event_b}),
                  log_walk::sized, static_cast<uint32_t>(event_a.size())},
        FinalCase{"more_events_than_bytes", final_events_table(4, {event_a, event_b, event_c}), log_walk::malformed, 0},
        FinalCase{"count_of_two_billion", final_events_table(0x7FFFFFFF, {event_a, event_b}), log_walk::malformed, 0},
        FinalCase{"event_size_past_the_end",
                  final_events_table(1, {Bytes(event_a.begin(), event_a.end() - 1)}), log_walk::malformed, 0},
        FinalCase{"header_cut", Bytes(12, 0), log_walk::malformed, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FinalEventsMalformed, MainLogHeaderCut) {
  // 0x3B bytes end one byte short of the 4-byte algorithm count at 0x38, so reading it would
  // fault.
  Sized r = final_size(final_events_table(1, {event_a}), Bytes(main_log.begin(), main_log.begin() + 0x3B));
  EXPECT_EQ(r.walk, log_walk::malformed);
}

TEST(FinalEvents, MainLogWithoutSpecIdEventCountsNothing) {
  // A plain TCG 1.2 entry has no Spec ID signature, so there is nothing to size the final events
  // with. The result is sized 0, not malformed.
  Sized r = final_size(final_events_table(1, {event_a}), tcg_pcr_event(0, 8, Bytes(40)));
  EXPECT_EQ(r.walk, log_walk::sized);
  EXPECT_EQ(r.size, 0u);
}

}  // namespace

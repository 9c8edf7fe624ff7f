// The random seed table against the fake firmware: what the table holds for
// every combination of the three sources and their failures, the warnings,
// the fate of the "RandomSeed" variable and of an earlier table, and that no
// buffer that held seed bytes goes back to the firmware without being zeroed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efi-stub/random_seed.h"
#include "efi-stub/system_table.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_rng.h"

namespace {

// The variable the stub reads and then deletes; every test stores it under
// TALIX_EFI_SEED_BYTES_GUID, the same GUID the seed table is installed under.
constexpr const char16_t *variable_name = u"RandomSeed";
// Compared against the whole console output, so the text and its trailing newline must match
// exactly.
constexpr const char *no_seed_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
constexpr const char *no_memory_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
// This warning has no trailing newline, and the tests expect it right after another warning in the
// same console string.
constexpr const char *retaining_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Produces bytes counting up from first and wrapping at 256; for example, pattern(3, 0xFE) gives
// FE FF 00. The different starting values (0x10 for the variable, 0xC0 for the earlier table) let
// a comparison show which source supplied a byte.
std::vector<uint8_t> pattern(uint32_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// A copy of a pool taken just before the firmware frees it, so that a later check can still see
// whether seed bytes were zeroed after the memory is gone.
struct FreedPool {
  void *address;
  EFI_MEMORY_TYPE type;
  std::vector<uint8_t> bytes;
};

class Seed : public testing::Test {
 protected:
  void SetUp() override {
    // Runs before each FreePool releases its memory and copies size bytes. Every pool freed during
    // a test is recorded, whoever frees it, which is why tests count freed entries.
    fw.before_free_pool = [this](void *pool, EFI_MEMORY_TYPE type, uint32_t size) {
      auto *bytes = static_cast<const uint8_t *>(pool);
      freed.push_back({pool, type, std::vector<uint8_t>(bytes, bytes + size)});
    };
  }

  // A table a boot loader installed before the image ran, in pool memory.
  random_seed_table *install_earlier_table(uint32_t size, uint32_t allocated_seed_bytes) {
    void *pool;
    // The 4-byte size field followed by the seed bytes. Because the pool holds only
    // allocated_seed_bytes, a case can claim a size larger than its pool really holds.
    // EfiACPIReclaimMemory is the same type the new table is expected to use.
    EXPECT_EQ(boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + allocated_seed_bytes, &pool), EFI_SUCCESS);
    earlier = static_cast<random_seed_table *>(pool);
    earlier->size = size;
    // Keeps its own copy of the seed bytes, so a test can check both what the new table took over
    // and whether the earlier table was left as it was.
    earlier_bytes = pattern(allocated_seed_bytes, 0xC0);
    std::copy(earlier_bytes.begin(), earlier_bytes.end(), earlier->seed());
    // Registered under the GUID the stub installs under, so install_random_seed_table finds it as
    // the earlier table.
    fw.add_config_table(TALIX_EFI_SEED_BYTES_GUID, earlier);
    return earlier;
  }
  // The common case, where the size field matches the bytes the pool holds.
  random_seed_table *install_earlier_table(uint32_t size) { return install_earlier_table(size, size); }

  random_seed_table *installed() {
    // Returns whatever is registered under the GUID at that moment: the new table, the earlier
    // one, or null when neither exists.
    return static_cast<random_seed_table *>(fw.config_table(TALIX_EFI_SEED_BYTES_GUID));
  }
  std::vector<uint8_t> installed_seed() {
    random_seed_table *table = installed();
    // Trusts the installed table's size field, so callers must first know that a table is
    // installed.
    return std::vector<uint8_t>(table->seed(), table->seed() + table->size);
  }

  // Every pool freed during the step held seed bytes, and each was zeroed
  // first: the whole of a new allocation, the seed bytes of an earlier table.
  void expect_freed_pools_wiped() {
    for (const FreedPool &pool : freed) {
      // For the earlier table the first 4 bytes are its size field, which is not required to be
      // zero, so only its seed bytes are checked; every other pool must be zero from byte 0.
      size_t from = pool.address == earlier ? 4 : 0;
      EXPECT_TRUE(std::all_of(pool.bytes.begin() + from, pool.bytes.end(), [](uint8_t b) { return b == 0; }))
          << "pool " << pool.address << " of " << pool.bytes.size() << " bytes freed with seed bytes in it";
    }
  }

  FakeFirmware fw;
  FakeRng rng;
  // Stays null unless a test installs an earlier table; the checks in Combinations branch on it.
  random_seed_table *earlier = nullptr;
  std::vector<uint8_t> earlier_bytes;
  std::vector<FreedPool> freed;
};

// --- every combination of the three sources ------------------------------------

enum class Rng { absent, raw_ok, raw_unsupported_default_ok, both_fail };
// read_fails fails only the second GetVariable, which is the read after the size probe;
// delete_fails fails every SetVariable, so the deletion does not happen.
enum class Variable { absent, present, read_fails, delete_fails };
// A sentinel for Combination::earlier. Any non-negative value is a real size field, and 0 is a
// real, empty table.
constexpr int no_earlier_table = -1;

struct Combination {
  Rng rng;
  Variable variable;
  int earlier;  // size field of the earlier table, or no_earlier_table
};

// Indexes the arrays by enum position, so they must stay in enum order. For example, {raw_ok,
// present, 512} becomes "raw_variable_earlier_512".
std::string name(const Combination &c) {
  static const char *rngs[] = {"no_rng", "raw", "raw_unsupported_then_default", "rng_fails"};
  static const char *variables[] = {"no_variable", "variable", "variable_read_fails", "variable_delete_fails"};
  return std::string(rngs[static_cast<int>(c.rng)]) + "_" + variables[static_cast<int>(c.variable)] + "_" +
         (c.earlier == no_earlier_table ? "no_earlier_table" : "earlier_" + std::to_string(c.earlier));
}

class Combinations : public Seed, public testing::WithParamInterface<Combination> {};

// Every combination with the variable present expects a table of 32 RNG bytes plus 64 variable
// bytes plus the earlier share.
constexpr uint32_t variable_size = 64;

TEST_P(Combinations, TableVariableEarlierTableAndWarnings) {
  const Combination &c = GetParam();
  // The protocol is installed before any status is changed.
  if (c.rng != Rng::absent) rng.install(fw);
  if (c.rng == Rng::raw_unsupported_default_ok) rng.raw_status = EFI_UNSUPPORTED;
  if (c.rng == Rng::both_fail) rng.raw_status = rng.default_status = EFI_UNSUPPORTED;
  std::vector<uint8_t> variable = pattern(variable_size, 0x10);
  if (c.variable != Variable::absent) fw.set_variable(variable_name, TALIX_EFI_SEED_BYTES_GUID, variable);
  // The probe succeeds and reports the size, but the read of the data fails, so the variable is
  // never deleted.
  if (c.variable == Variable::read_fails) fw.fail(Service::GetVariable, EFI_DEVICE_ERROR, 2);
  if (c.variable == Variable::delete_fails) fw.fail(Service::SetVariable, EFI_WRITE_PROTECTED);
  if (c.earlier != no_earlier_table) install_earlier_table(static_cast<uint32_t>(c.earlier));
  // A snapshot of pools and tables; it is compared after the call to show that nothing leaked and
  // nothing unexpected was freed.
  auto before = fw.ledger();

  install_random_seed_table();

  // The RNG yields bytes when raw succeeds, or when raw reports EFI_UNSUPPORTED and the default
  // algorithm then succeeds.
  bool rng_ok = c.rng == Rng::raw_ok || c.rng == Rng::raw_unsupported_default_ok;
  bool variable_used = c.variable == Variable::present;
  // Bytes taken over from the earlier table: only size fields from 1 to 512 count. A size of 512
  // gives a share of 512, while 0 and 513 give 0.
  uint32_t share = c.earlier > 0 && c.earlier <= 512 ? static_cast<uint32_t>(c.earlier) : 0;
  // With neither an RNG nor a variable, the stub is expected to stay silent, even when an earlier
  // table exists.
  bool step_runs = c.rng != Rng::absent || c.variable != Variable::absent;
  // Only the RNG or the variable can cause a new table; an earlier table alone never does.
  bool new_table = rng_ok || variable_used;

  // The table: RNG bytes, then the variable's, then the earlier table's.
  if (new_table) {
    std::vector<uint8_t> expected;
    // The last 32 bytes the fake produced, so in the raw-unsupported case the bytes come from the
    // call that succeeded.
    if (rng_ok) expected.insert(expected.end(), rng.output().end() - 32, rng.output().end());
    if (variable_used) expected.insert(expected.end(), variable.begin(), variable.end());
    expected.insert(expected.end(), earlier_bytes.begin(), earlier_bytes.begin() + share);
    // The new table must be a separate allocation, not the earlier table rewritten in place.
    ASSERT_NE(installed(), earlier);
    EXPECT_EQ(installed_seed(), expected);
    // pools() maps an address to its (memory type, size) pair; .first here is the type and .second
    // elsewhere is the size.
    EXPECT_EQ(fw.pools().at(installed()).first, EfiACPIReclaimMemory);
  } else {
    EXPECT_EQ(installed(), earlier) << "an earlier table stays the kernel's seed";
  }

  // The variable is gone exactly when it was read and deleted.
  bool variable_left = c.variable == Variable::read_fails || c.variable == Variable::delete_fails;
  // Present only when reading or deleting failed. A variable that was read successfully must be
  // gone, and an absent one stays absent.
  EXPECT_EQ(fw.variable(variable_name, TALIX_EFI_SEED_BYTES_GUID).has_value(), variable_left);

  // The earlier table: replaced, and then wiped and freed when its bytes were
  // taken over; untouched when it had none or more than 512, or when nothing
  // new was obtained.
  if (earlier) {
    // For example, earlier_0 stays allocated even with a new table, and earlier_512 with only a
    // failing RNG stays too, because new_table is false.
    bool released = new_table && share != 0;
    EXPECT_EQ(fw.pools().count(earlier), released ? 0u : 1u);
    if (!released) {
      EXPECT_EQ(std::vector<uint8_t>(earlier->seed(), earlier->seed() + c.earlier), earlier_bytes);
    }
  }

  // Nothing is left allocated but the new table.
  auto after = fw.ledger();
  // After the new table is dropped from "after" and the released earlier pool from "before", the
  // ledgers must match, which shows that no scratch buffer leaked.
  if (new_table) after.pools.erase(installed());
  after.tables.erase(TALIX_EFI_SEED_BYTES_GUID);
  before.tables.erase(TALIX_EFI_SEED_BYTES_GUID);
  if (earlier && new_table && share != 0) before.pools.erase(earlier);
  EXPECT_EQ(after, before);
  // This also covers the stub's own buffers, such as the table it built and then abandoned when
  // the delete failed.
  expect_freed_pools_wiped();

  std::string console;
  // Warnings appear only when a source was tried and nothing was obtained. The retaining warning
  // follows only when an earlier table exists.
  if (step_runs && !new_table) {
    console = no_seed_warning;
    if (earlier) console += retaining_warning;
  }
  EXPECT_EQ(fw.console(), console);
  // gtest streams this message only when the expectation fails, so errors()[0] is read only when
  // errors() is not empty.
  EXPECT_TRUE(fw.errors().empty()) << fw.errors()[0];
}

// 4 × 4 × 4 = 64 combinations. The sizes 0, 512 and 513 cover an empty table and both sides of the
// 512-byte limit.
std::vector<Combination> all_combinations() {
  std::vector<Combination> all;
  for (Rng r : {Rng::absent, Rng::raw_ok, Rng::raw_unsupported_default_ok, Rng::both_fail})
    for (Variable v : {Variable::absent, Variable::present, Variable::read_fails, Variable::delete_fails})
      for (int e : {no_earlier_table, 0, 512, 513}) all.push_back({r, v, e});
  return all;
}

// Names come from name(), so every combination must map to a distinct identifier.
INSTANTIATE_TEST_SUITE_P(All, Combinations, testing::ValuesIn(all_combinations()),
                         [](const auto &info) { return name(info.param); });

// --- the RNG's algorithms ---------------------------------------------------

struct AlgorithmCase {
  const char *name;
  EFI_STATUS raw;
  EFI_STATUS default_algorithm;
  // The algorithms the fake must see, in order.
  std::vector<FakeRng::Algorithm> asked;
  uint32_t size;  // of the table, 0 for none
};

class Algorithms : public Seed, public testing::WithParamInterface<AlgorithmCase> {};

// Every RNG call must ask for 32 bytes. Raw is asked first, and the default algorithm only after
// raw reports EFI_UNSUPPORTED.
TEST_P(Algorithms, RawFirstDefaultOnlyWhenRawIsUnsupported) {
  const AlgorithmCase &c = GetParam();
  rng.install(fw);
  rng.raw_status = c.raw;
  rng.default_status = c.default_algorithm;
  install_random_seed_table();
  std::vector<FakeRng::Algorithm> asked;
  for (const auto &call : rng.calls()) {
    asked.push_back(call.algorithm);
    EXPECT_EQ(call.length, 32u);
  }
  EXPECT_EQ(asked, c.asked);
  // installed() is null when no table appears, which counts here as size 0.
  EXPECT_EQ(installed() ? installed()->size : 0u, c.size);
}

using A = FakeRng::Algorithm;
// EFI_DEVICE_ERROR or EFI_NOT_READY from raw ends the RNG step without trying the default
// algorithm, and with no other source no table is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, Algorithms,
    testing::Values(AlgorithmCase{"raw", EFI_SUCCESS, EFI_SUCCESS, {A::raw}, 32},
                    AlgorithmCase{"raw_unsupported", EFI_UNSUPPORTED, EFI_SUCCESS, {A::raw, A::default_algorithm}, 32},
                    AlgorithmCase{"raw_device_error", EFI_DEVICE_ERROR, EFI_SUCCESS, {A::raw}, 0},
                    AlgorithmCase{"raw_not_ready", EFI_NOT_READY, EFI_SUCCESS, {A::raw}, 0},
                    AlgorithmCase{"default_fails_too", EFI_UNSUPPORTED, EFI_DEVICE_ERROR,
                                  {A::raw, A::default_algorithm}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the named cases ------------------------------------------------------------

TEST_F(Seed, AllThreeSourcesInOrderAndTheEarlierTableWipedAndFreed) {
  rng.install(fw);
  std::vector<uint8_t> variable = pattern(64, 0x10);
  fw.set_variable(variable_name, TALIX_EFI_SEED_BYTES_GUID, variable);
  install_earlier_table(16);
  install_random_seed_table();

  // 32 RNG bytes + 64 variable bytes + 16 earlier bytes = 112.
  ASSERT_EQ(installed()->size, 112u);
  // A single successful RNG call here, so the whole output is the seed.
  std::vector<uint8_t> expected(rng.output());
  expected.insert(expected.end(), variable.begin(), variable.end());
  expected.insert(expected.end(), earlier_bytes.begin(), earlier_bytes.end());
  EXPECT_EQ(installed_seed(), expected);
  EXPECT_FALSE(fw.variable(variable_name, TALIX_EFI_SEED_BYTES_GUID));
  // The earlier table is the only pool freed, so this path frees no scratch buffer.
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].address, earlier);
  expect_freed_pools_wiped();
  EXPECT_EQ(fw.console(), "");
}

TEST_F(Seed, VariableDeletedWithAttributesZeroAndNoData) {
  fw.set_variable(variable_name, TALIX_EFI_SEED_BYTES_GUID, pattern(8, 1));
  install_random_seed_table();
  ASSERT_EQ(fw.count(Service::SetVariable), 1u);
  for (const auto &call : fw.calls())
    if (call.service == Service::SetVariable) {
      // Attributes 0 with size 0 is how SetVariable deletes a variable under UEFI.
      EXPECT_EQ(call.detail, "RandomSeed, attributes 0x0, size 0");
    }
  // The probe asks for size 0, the read for the probed size.
  std::vector<std::string> reads;
  for (const auto &call : fw.calls())
    if (call.service == Service::GetVariable) reads.push_back(call.detail);
  // The size probe passes a buffer size of 0 and learns 8; the read then passes 8.
  EXPECT_EQ(reads, (std::vector<std::string>{"RandomSeed, size 0", "RandomSeed, size 8"}));
  EXPECT_EQ(installed()->size, 8u);
}

TEST_F(Seed, AllocationSizedForEverySourceBeforeAnyIsRead) {
  rng.install(fw);
  fw.set_variable(variable_name, TALIX_EFI_SEED_BYTES_GUID, pattern(40, 1));
  // A size of 100 is within 512, so the earlier table is counted in the allocation.
  install_earlier_table(100);
  install_random_seed_table();
  std::vector<std::string> allocations;
  for (const auto &call : fw.calls())
    if (call.service == Service::AllocatePool) allocations.push_back(call.detail);
  // The first allocation is install_earlier_table's own.
  ASSERT_EQ(allocations.size(), 2u) << "the earlier table's, then the step's";
  // Memory type 9 is EfiACPIReclaimMemory. A single pool of 4 + 40 + 32 + 100 = 176 bytes is sized
  // from the probe and the earlier table before any source is read.
  EXPECT_EQ(allocations[1], "memory 9, size " + std::to_string(4 + 40 + 32 + 100));
}

TEST_F(Seed, OnlyAVariableWhoseDeletionFailsLeavesNothingBehind) {
  fw.set_variable(variable_name, TALIX_EFI_SEED_BYTES_GUID, pattern(64, 0x10));
  // The read succeeds but the deletion fails, so the stub must give up the variable's bytes.
  fw.fail(Service::SetVariable, EFI_WRITE_PROTECTED);
  auto before = fw.ledger();
  install_random_seed_table();
  EXPECT_EQ(fw.console(), no_seed_warning);
  EXPECT_EQ(fw.ledger(), before);
  ASSERT_EQ(freed.size(), 1u);
  // The abandoned pool held the header and 64 variable bytes, and it must be zeroed before it is
  // freed.
  EXPECT_EQ(freed[0].bytes.size(), 4u + 64u);
  expect_freed_pools_wiped();
}

// --- the earlier table's size field ------------------------------------------------

// The size field is the earlier boot loader's word, not the size of the pool
// that holds the table. Up to 512 bytes are taken over, then wiped and freed
// once the new table has replaced the earlier one. A larger table is neither
// counted, wiped nor freed, whatever pool holds it: every byte of it stays as
// it was, and nothing but the new table is added.
struct EarlierCase {
  const char *name;
  uint32_t size_field;
  // May be smaller than size_field, to check that the stub does not touch bytes the pool does not
  // have.
  uint32_t pool_seed_bytes;  // the seed bytes its pool really holds
  bool taken_over;
};

class EarlierTable : public Seed, public testing::WithParamInterface<EarlierCase> {};

TEST_P(EarlierTable, TakenOverUpTo512BytesAndOtherwiseLeftAlone) {
  const EarlierCase &c = GetParam();
  rng.install(fw);
  install_earlier_table(c.size_field, c.pool_seed_bytes);
  const auto *pool = reinterpret_cast<const uint8_t *>(earlier);
  // Copies only the header and the bytes really held; reading up to size_field could go past the
  // end of the pool.
  const std::vector<uint8_t> pool_before(pool, pool + 4 + c.pool_seed_bytes);
  auto before = fw.ledger();

  install_random_seed_table();

  std::vector<uint8_t> expected(rng.output());
  if (c.taken_over) expected.insert(expected.end(), earlier_bytes.begin(), earlier_bytes.begin() + c.size_field);
  ASSERT_NE(installed(), earlier);
  EXPECT_EQ(installed_seed(), expected);
  // The allocation is 4 + 32 + the share; for example, size_1 gives 37 and size_513 gives 36.
  EXPECT_EQ(fw.pools().at(installed()).second, 4u + 32 + (c.taken_over ? c.size_field : 0));

  auto after = fw.ledger();
  after.pools.erase(installed());
  after.tables.erase(TALIX_EFI_SEED_BYTES_GUID);
  before.tables.erase(TALIX_EFI_SEED_BYTES_GUID);
  if (c.taken_over) {
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].address, earlier);
    expect_freed_pools_wiped();
    before.pools.erase(earlier);
  } else {
    EXPECT_TRUE(freed.empty());
    ASSERT_EQ(fw.pools().count(earlier), 1u);
    // The whole pool, size field included, must be byte-for-byte unchanged.
    EXPECT_EQ(std::vector<uint8_t>(pool, pool + pool_before.size()), pool_before);
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(fw.console(), "");
  EXPECT_TRUE(fw.errors().empty()) << fw.errors()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EarlierTable,
    testing::Values(EarlierCase{"size_0", 0, 0, false},
                    EarlierCase{"size_1", 1, 1, true},
                    EarlierCase{"size_512", 512, 512, true},
                    EarlierCase{"size_513", 513, 513, false},
                    EarlierCase{"size_513_in_a_pool_of_16", 513, 16, false},
                    EarlierCase{"size_4096", 4096, 4096, false},
                    EarlierCase{"size_4096_in_a_pool_of_16", 4096, 16, false},
                    EarlierCase{"size_0x80000000_in_a_pool_of_16", 0x80000000u, 16, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Seed, EarlierTableOf512BytesIsTakenOver) {
  rng.install(fw);
  install_earlier_table(512);
  install_random_seed_table();
  // The 512-byte limit is inclusive: 32 + 512 = 544.
  EXPECT_EQ(installed()->size, 32u + 512u);
}

// A size field that runs past the end of the address space describes no
// memory the stub could wipe: the table is replaced but left alone.
TEST_F(Seed, EarlierTableWithAnImpossibleSizeIsNotTouched) {
  // On 64-bit hosts such a size fits in the address space, so this test applies only to 32-bit
  // builds.
  if (sizeof(void *) != 4) GTEST_SKIP() << "a 32-bit size runs past the end only of a 32-bit address space";
  rng.install(fw);
  install_earlier_table(0xFFFFFFF0u, 16);
  install_random_seed_table();
  EXPECT_EQ(installed()->size, 32u);
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(std::vector<uint8_t>(earlier->seed(), earlier->seed() + 16), earlier_bytes);
}

TEST_F(Seed, NoSourceWithAnEarlierTableIsSilentAndKeepsIt) {
  install_earlier_table(16);
  auto before = fw.ledger();
  install_random_seed_table();
  EXPECT_EQ(fw.console(), "");
  EXPECT_EQ(fw.ledger(), before);
  // The single allocation is the one install_earlier_table made; the stub allocated nothing.
  EXPECT_EQ(fw.count(Service::AllocatePool), 1u) << "only the test's own";
}

TEST_F(Seed, VariableGrowingBetweenProbeAndReadCountsOnlyTheRng) {
  rng.install(fw);
  fw.set_variable(variable_name, TALIX_EFI_SEED_BYTES_GUID, pattern(16, 0x10));
  install_earlier_table(8);
  // The probe reports 16 bytes; by the read the variable holds 24.
  fw.intercept = [this](Service service) -> std::optional<EFI_STATUS> {
    // When the second GetVariable (the read) arrives, the variable is replaced with 24 bytes,
    // which do not fit in the 16 reserved, so it goes unused and is not deleted.
    if (service == Service::GetVariable && fw.count(Service::GetVariable) == 2)
      fw.set_variable(variable_name, TALIX_EFI_SEED_BYTES_GUID, pattern(24, 0x10));
    // nullopt lets the fake answer the call normally.
    return std::nullopt;
  };
  install_random_seed_table();
  std::vector<uint8_t> expected(rng.output());
  expected.insert(expected.end(), earlier_bytes.begin(), earlier_bytes.end());
  EXPECT_EQ(installed_seed(), expected);
  // The share reserved for the variable was zeroed: the earlier bytes were
  // copied over its start, and the rest of it is zero.
  random_seed_table *table = installed();
  uint32_t allocated = fw.pools().at(table).second;
  // Sized from the probe: 4 + 32 RNG + 16 variable + 8 earlier = 60 bytes, even though the
  // variable is not used.
  EXPECT_EQ(allocated, 4u + 32 + 16 + 8);
  // Seed bytes 32 to 39 hold the earlier table; 40 to 47 are the rest of the 56-byte region and
  // must be zero.
  EXPECT_TRUE(std::all_of(table->seed() + 40, table->seed() + 48, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(fw.variable(variable_name, TALIX_EFI_SEED_BYTES_GUID).has_value());
}

TEST_F(Seed, InstallFailureWipesFreesAndWarns) {
  rng.install(fw);
  install_earlier_table(16);
  // The new table cannot be installed, so it must be wiped and freed, and the earlier table must
  // stay registered and unchanged.
  fw.fail(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
  install_random_seed_table();
  EXPECT_EQ(fw.console(), std::string(no_seed_warning) + retaining_warning);
  EXPECT_EQ(installed(), earlier);
  EXPECT_EQ(std::vector<uint8_t>(earlier->seed(), earlier->seed() + 16), earlier_bytes);
  ASSERT_EQ(freed.size(), 1u);
  // The freed pool is the abandoned new table, not the earlier one.
  EXPECT_NE(freed[0].address, earlier);
  expect_freed_pools_wiped();
}

// Each row builds its own FakeFirmware and FakeRng, so no failure or table carries over from one
// row to the next.
TEST(SeedAllocation, FailureWarnsAndRetainsAnyEarlierTable) {
  struct Row {
    int earlier;
    std::string console;
  };
  for (const Row &row : {Row{no_earlier_table, no_memory_warning},
                         Row{16, std::string(no_memory_warning) + retaining_warning},
                         Row{513, std::string(no_memory_warning) + retaining_warning}}) {
    FakeFirmware fw;
    FakeRng rng;
    rng.install(fw);
    if (row.earlier != no_earlier_table) {
      void *pool;
      // Only the size field is set; allocation fails before the stub would read any seed bytes.
      boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + row.earlier, &pool);
      static_cast<random_seed_table *>(pool)->size = row.earlier;
      fw.add_config_table(TALIX_EFI_SEED_BYTES_GUID, pool);
    }
    // Set after the test's own allocation, so only the stub's request fails.
    fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    install_random_seed_table();
    EXPECT_EQ(fw.console(), row.console) << row.earlier;
    // The pool is allocated before the RNG is asked, so a failed allocation means no RNG call.
    EXPECT_TRUE(rng.calls().empty());
  }
}

// --- the saturating size sum ------------------------------------------------------

struct SaturationCase {
  const char *name;
  // The size the probe reports; the variable is never read successfully.
  uint32_t variable_size;  // as the probe reports it
  bool rng;
  uint32_t earlier;        // 0: no earlier table
};

class Saturation : public Seed, public testing::WithParamInterface<SaturationCase> {};

// A global, because report_probed_size is a plain function pointer and cannot capture state.
UINTN probed_size;
// Answers every GetVariable as a size probe would, reporting probed_size and never handing over
// data.
EFI_STATUS report_probed_size(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *size, VOID *) {
  *size = probed_size;
  return EFI_BUFFER_TOO_SMALL;
}

TEST_P(Saturation, SumStopsAtTheTopAndTheAllocationFails) {
  const SaturationCase &c = GetParam();
  if (c.rng) rng.install(fw);
  if (c.earlier) install_earlier_table(c.earlier);
  probed_size = c.variable_size;
  fw.table()->RuntimeServices->GetVariable = report_probed_size;
  // A pool of 2 GiB or more is refused, as a 32-bit firmware would.
  fw.intercept = [this](Service service) -> std::optional<EFI_STATUS> {
    // Refuses only a request of exactly 0xFFFFFFFF bytes. Every case overflows 32 bits; for
    // example, 0xFFFFFFDC + 4 + 32 = 0x100000000, which saturates to 0xFFFFFFFF.
    if (service == Service::AllocatePool && fw.calls().back().detail.find("size 4294967295") != std::string::npos)
      return EFI_OUT_OF_RESOURCES;
    return std::nullopt;
  };
  install_random_seed_table();
  // The allocation-failure warning is the last thing the stub does.
  EXPECT_EQ(fw.calls().back().service, Service::OutputString);
  bool asked_for_all = false;
  for (const auto &call : fw.calls())
    asked_for_all |= call.service == Service::AllocatePool && call.detail == "memory 9, size 4294967295";
  EXPECT_TRUE(asked_for_all) << "the sum saturates at 0xFFFFFFFF instead of wrapping";
  EXPECT_EQ(fw.console(), std::string(no_memory_warning) + (c.earlier ? retaining_warning : ""));
  EXPECT_TRUE(rng.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Saturation,
    testing::Values(SaturationCase{"variable_alone", 0xFFFFFFFCu, false, 0},
                    SaturationCase{"variable_and_rng", 0xFFFFFFDCu, true, 0},
                    SaturationCase{"variable_and_earlier_table", 0xFFFFFF00u, false, 0x100},
                    SaturationCase{"largest_variable", 0xFFFFFFFFu, true, 0x200}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Seed, SumJustBelowTheTopIsAskedForAsItIs) {
  // 0xFFFFFFFA + 4 = 0xFFFFFFFE (4294967294), with no RNG or earlier table, so the sum must not
  // saturate.
  probed_size = 0xFFFFFFFAu;
  fw.table()->RuntimeServices->GetVariable = report_probed_size;
  fw.intercept = [](Service service) -> std::optional<EFI_STATUS> {
    // Refusing every allocation stops the step after its single request.
    if (service == Service::AllocatePool) return EFI_OUT_OF_RESOURCES;
    return std::nullopt;
  };
  install_random_seed_table();
  ASSERT_EQ(fw.count(Service::AllocatePool), 1u);
  for (const auto &call : fw.calls())
    if (call.service == Service::AllocatePool) {
      EXPECT_EQ(call.detail, "memory 9, size 4294967294");
    }
}

// --- read_rng_bytes --------------------------------------------------------------

TEST_F(Seed, ReadRngBytesAsksTheDefaultAlgorithm) {
  uint8_t buffer[10] = {};
  // Without the RNG protocol the call reports EFI_NOT_FOUND.
  EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_NOT_FOUND) << "no RNG protocol";
  rng.install(fw);
  rng.default_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_DEVICE_ERROR);
  rng.default_status = EFI_SUCCESS;
  EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), EFI_SUCCESS);
  // The successful third call produced the last 10 bytes of the fake's output.
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), std::vector<uint8_t>(rng.output().end() - 10, rng.output().end()));
  for (const auto &call : rng.calls()) {
    EXPECT_EQ(call.algorithm, FakeRng::Algorithm::default_algorithm);
    EXPECT_EQ(call.length, 10u);
  }
  // read_rng_bytes installs no table.
  EXPECT_TRUE(fw.ledger().tables.empty());
}

}  // namespace

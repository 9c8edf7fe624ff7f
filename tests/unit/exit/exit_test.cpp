// Leaving the firmware: the runtime map's addresses, the retry of
// ExitBootServices, the rule that nothing but GetMemoryMap and
// ExitBootServices follows the first ExitBootServices call, a refused
// SetVirtualAddressMap and the handover's arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <tuple>

#include "efi-stub/cmdline.h"
#include "efi-stub/exit.h"
#include "efi-stub/fdt.h"
#include "fdt/fdt.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_pci.h"
#include "tests/unit/exit/stub_doubles.h"
#include "tests/unit/exit/tree_bytes.h"

namespace {

using Region = FakeFirmware::Region;
// Unit tests for the stub's last step. build_runtime_map is fed hand-built descriptor arrays of
// 40, 48 and 56 bytes per entry and checked byte by byte. leave_firmware_and_hand_over runs
// against FakeFirmware, whose call log, ledger, config tables and intercept hook show which
// services ran and in what order. A successful run ends in a HandoverCall rather than a return.
// Every fixture resets the stub doubles in both SetUp and TearDown, because flags such as
// novamap_flag and the recorded processor state outlive a single test.
constexpr uint64_t KiB = 0x400, MiB = 0x100000;
constexpr uint64_t RT = EFI_MEMORY_RUNTIME;
// Marker written into every VirtualStart before a call, so a field the code under test never wrote
// still reads this value afterwards.
constexpr uint64_t untouched = 0x5A5A5A5A5A5A5A5Aull;

// --- build_runtime_map ---------------------------------------------------

struct Row {
  // One descriptor for DescriptorArray: its physical start, its size in 4 KiB pages, and whether
  // it carries EFI_MEMORY_RUNTIME.
  uint64_t start;
  uint64_t pages;
  bool runtime;
  uint64_t virtual_start;  // expected for runtime rows
};

// Named list of rows; the operator below prints only the name, so gtest output stays readable.
struct RuleCase {
  const char *name;
  std::vector<Row> rows;
};
std::ostream &operator<<(std::ostream &out, const RuleCase &c) { return out << c.name; }

// Descriptors desc_size bytes apart, 8-byte aligned; the bytes beyond the
// UEFI fields carry a pattern so that whole-descriptor copies show.
struct DescriptorArray {
  // Zero-initialises rows.size() * desc_size / 8 words; every desc_size used (40, 48, 56) is a
  // multiple of 8, so no bytes are lost to the division.
  DescriptorArray(const std::vector<Row> &rows, uint32_t desc_size)
      : desc_size(desc_size), words(rows.size() * desc_size / 8) {
    std::memset(bytes(), 0xC3, size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EFI_MEMORY_DESCRIPTOR d{};
      // Runtime rows become EfiRuntimeServicesData and the rest EfiConventionalMemory; the test
      // only looks at the attribute bit, not the type.
      d.Type = rows[i].runtime ? EfiRuntimeServicesData : EfiConventionalMemory;
      d.PhysicalStart = rows[i].start;
      d.VirtualStart = untouched;
      d.NumberOfPages = rows[i].pages;
      d.Attribute = EFI_MEMORY_WB | (rows[i].runtime ? RT : 0);
      std::memcpy(bytes() + i * desc_size, &d, sizeof d);
    }
  }
  // Backing the array with uint64_t words keeps every descriptor 8-byte aligned, which at() needs
  // for its reinterpret_cast.
  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
  uint32_t size() const { return words.size() * 8; }
  EFI_MEMORY_DESCRIPTOR *at(size_t i) { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes() + i * desc_size); }
  uint32_t desc_size;
  std::vector<uint64_t> words;
};

// Parameterised over (case, descriptor size): six cases times three sizes gives eighteen tests.
class RuntimeMapRules : public testing::TestWithParam<std::tuple<RuleCase, uint32_t>> {
 protected:
  void SetUp() override { reset_stub_doubles(); }
  void TearDown() override { reset_stub_doubles(); }
};

TEST_P(RuntimeMapRules, GivesAddressesFrom512MiBAndCopiesWholeDescriptors) {
  const auto &[c, desc_size] = GetParam();
  DescriptorArray map(c.rows, desc_size);
  // Kept before any call, to prove afterwards that only VirtualStart fields were written.
  DescriptorArray original = map;
  // Counts the runtime rows, which is both the expected count and the number of descriptor-sized
  // slots in runtime_map.
  size_t runtime_rows = 0;
  for (const Row &row : c.rows) runtime_rows += row.runtime;
  // Exactly as large as the copies need: the sanitizers see any overrun.
  std::vector<uint8_t> runtime_map(runtime_rows * desc_size, 0xEE);

  // Running twice on the same map shows the counter restarts at 0x20000000 on each call; the
  // second call's addresses must match the first call's, not continue from where it stopped.
  for (int round = 0; round < 2; ++round) {  // the base starts again each time
    // Seeded with a value no case expects, so a call that forgot to write count fails.
    uint32_t count = 99;
    ASSERT_EQ(build_runtime_map(map.bytes(), map.size(), desc_size, runtime_map.data(), runtime_map.size(), &count),
              EFI_SUCCESS);
    EXPECT_EQ(count, runtime_rows);
    size_t slot = 0;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      if (!c.rows[i].runtime) {
        EXPECT_EQ(map.at(i)->VirtualStart, untouched) << "row " << i;
        continue;
      }
      EXPECT_EQ(map.at(i)->VirtualStart, c.rows[i].virtual_start) << std::hex << "row " << i;
      // Each runtime descriptor's copy must equal the whole map entry, including the padding bytes
      // past the UEFI fields, and copies sit in map order with no gaps.
      EXPECT_EQ(std::memcmp(runtime_map.data() + slot * desc_size, map.at(i), desc_size), 0) << "row " << i;
      ++slot;
    }
  }
  // Only VirtualStart changes in the map itself.
  for (size_t i = 0; i < c.rows.size(); ++i) {
    // Restoring the original VirtualStart into a fresh copy makes any other byte that changed show
    // up as a mismatch for that row.
    DescriptorArray copy = map;
    copy.at(i)->VirtualStart = original.at(i)->VirtualStart;
    EXPECT_EQ(std::memcmp(copy.at(i), original.at(i), desc_size), 0) << "row " << i;
  }
}

const uint64_t P = 0x48000000;  // a multiple of 16 MiB

// Worked example for the first case: the region at P gets 0x20000000, and its 64 KiB size moves
// the next base to 0x20010000. The region at P+2 MiB+208 KiB sits 16 KiB into its 64 KiB block, so
// it gets 0x20014000 (base+80 KiB). Its 16 KiB offset plus 12 KiB size rounds up to 64 KiB, giving
// base 0x20020000. The 4 MiB region at P+16 MiB lies on a 2 MiB boundary and is at least 2 MiB, so
// the base rounds up to 0x20200000.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuntimeMapRules,
    testing::Combine(
        testing::Values(
            RuleCase{"ThreeRegionsKeepTheirOffsetsWithin64KiB",
                     {{P - 0x100000, 0x100, false, 0},
                      {P, 16, true, 0x20000000},
                      {P + 0x10000, 0x224, false, 0},
                      {P + 2 * MiB + 208 * KiB, 3, true, 0x20000000 + 80 * KiB},
                      {P + 2 * MiB + 220 * KiB, 0xDC9, false, 0},
                      {P + 16 * MiB, 0x400, true, 0x20000000 + 2 * MiB}}},
            RuleCase{"Exactly2MiBOnA2MiBBoundaryTakes2MiBRounding",
                     {{0x40000000, 1, true, 0x20000000}, {0x40200000, 0x200, true, 0x20200000}}},
            RuleCase{"LargeRegionOffA2MiBBoundaryTakes64KiBRounding",
                     {{0x40000000, 1, true, 0x20000000}, {0x40213000, 0x400, true, 0x20013000}}},
            RuleCase{"SmallRegionOnA2MiBBoundaryTakes64KiBRounding",
                     {{0x40000000, 1, true, 0x20000000}, {0x40200000, 0x1FF, true, 0x20010000}}},
            RuleCase{"OffsetWithin64KiBCountsTowardTheSize",
                     {{0x4000C000, 8, true, 0x2000C000}, {0x40100000, 1, true, 0x20020000}}},
            RuleCase{"NoRuntimeRegions", {{0x40000000, 0x100, false, 0}}}),
        testing::Values(40u, 48u, 56u)),
    [](const auto &info) {
      // Test names join case and size, for example NoRuntimeRegions_Desc48.
      return std::string(std::get<0>(info.param).name) + "_Desc" + std::to_string(std::get<1>(info.param));
    });

class RuntimeMap : public testing::Test {
 protected:
  void SetUp() override { reset_stub_doubles(); }
  void TearDown() override { reset_stub_doubles(); }
  // Four rows with three runtime ones (0, 2, 3), so three copies are needed: 144 bytes at the
  // 48-byte size.
  std::vector<Row> rows{{0x40000000, 1, true, 0}, {0x40100000, 1, false, 0}, {0x40200000, 2, true, 0},
                        {0x40300000, 3, true, 0}};
};

// With novamap_flag set, runtime rows get VirtualStart equal to PhysicalStart, row 1 keeps the
// marker, and no copies are made, so a null buffer of size zero is accepted and count is 0.
TEST_F(RuntimeMap, NovamapKeepsPhysicalAddressesAndCopiesNothing) {
  novamap_flag = 1;
  DescriptorArray map(rows, 48);
  uint32_t count = 7;
  ASSERT_EQ(build_runtime_map(map.bytes(), map.size(), 48, nullptr, 0, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(map.at(0)->VirtualStart, 0x40000000u);
  EXPECT_EQ(map.at(1)->VirtualStart, untouched);
  EXPECT_EQ(map.at(2)->VirtualStart, 0x40200000u);
  EXPECT_EQ(map.at(3)->VirtualStart, 0x40300000u);
}

struct CapacityCase {
  const char *name;
  int32_t capacity_change;  // bytes added to what three copies need
  EFI_STATUS status;
};
std::ostream &operator<<(std::ostream &out, const CapacityCase &c) { return out << c.name; }

// Reuses RuntimeMap's rows and reset hooks, parameterised by how far the buffer's capacity sits
// from the 144 bytes needed.
class RuntimeMapCapacity : public RuntimeMap, public testing::WithParamInterface<CapacityCase> {};

TEST_P(RuntimeMapCapacity, NeverWritesPastTheBuffer) {
  const CapacityCase &c = GetParam();
  const uint32_t desc_size = 48;
  DescriptorArray map(rows, desc_size);
  DescriptorArray original = map;
  // For example, OneByteShort gives 143 and NoBuffer gives 0; only the first capacity bytes are
  // passed in.
  const uint32_t capacity = 3 * desc_size + c.capacity_change;
  // Guard bytes behind the capacity show a write past it.
  std::vector<uint8_t> runtime_map(capacity + 64, 0xEE);
  uint32_t count = 7;
  EXPECT_EQ(build_runtime_map(map.bytes(), map.size(), desc_size, runtime_map.data(), capacity, &count), c.status);
  // The 64 guard bytes past capacity must still hold the fill on success and on failure alike.
  for (size_t i = capacity; i < runtime_map.size(); ++i) ASSERT_EQ(runtime_map[i], 0xEE) << "byte " << i;
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(count, 3u);
  } else {
    // Refused before anything changed.
    EXPECT_EQ(count, 0u);
    // On refusal, no VirtualStart has been written either, so the check for room must come before
    // the map is walked and edited.
    EXPECT_EQ(std::memcmp(map.bytes(), original.bytes(), map.size()), 0);
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(runtime_map[i], 0xEE) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, RuntimeMapCapacity,
                         testing::Values(CapacityCase{"ExactFit", 0, EFI_SUCCESS},
                                         CapacityCase{"RoomToSpare", 100, EFI_SUCCESS},
                                         CapacityCase{"OneByteShort", -1, EFI_BUFFER_TOO_SMALL},
                                         CapacityCase{"TwoCopies", -48, EFI_BUFFER_TOO_SMALL},
                                         CapacityCase{"NoBuffer", -144, EFI_BUFFER_TOO_SMALL}),
                         [](const auto &info) { return std::string(info.param.name); });

// sizeof(EFI_MEMORY_DESCRIPTOR) is 40, so 0, 8 and 39 all fall short; count is reset to 0 even
// though it was seeded with 7.
TEST_F(RuntimeMap, RefusesDescriptorsSmallerThanTheUefiRecord) {
  DescriptorArray map(rows, 48);
  std::vector<uint8_t> runtime_map(1024);
  uint32_t count = 7;
  for (uint32_t desc_size : {0u, 8u, 39u}) {
    EXPECT_EQ(build_runtime_map(map.bytes(), map.size(), desc_size, runtime_map.data(), runtime_map.size(), &count),
              EFI_INVALID_PARAMETER)
        << desc_size;
    EXPECT_EQ(count, 0u);
  }
}

// --- leaving the firmware against the fake -------------------------------

// QEMU-like memory with three runtime regions between ordinary ones.
std::vector<Region> firmware_map() {
  // Runtime regions sit at indexes 2, 4 and 6 with the same starts and sizes as the first rule
  // case, so the expected virtual addresses here are the same ones worked out there.
  return {
      {EfiBootServicesData, 0x40000000, 0x100},
      {EfiConventionalMemory, 0x40100000, 0x7F00},
      {EfiRuntimeServicesCode, P, 16, RT | EFI_MEMORY_WB},
      {EfiConventionalMemory, P + 0x10000, 0x224},
      {EfiRuntimeServicesData, P + 2 * MiB + 208 * KiB, 3, RT | EFI_MEMORY_WB},
      {EfiConventionalMemory, P + 2 * MiB + 220 * KiB, 0xDC9},
      {EfiRuntimeServicesData, P + 16 * MiB, 0x400, RT | EFI_MEMORY_WB},
      {EfiConventionalMemory, P + 20 * MiB, 0x1000},
  };
}

// Right writes all four placeholders; NoChosen omits the node; WrongLength makes
// talix,uefi-mmap-size 8 bytes instead of 4.
enum class Placeholders { Right, NoChosen, WrongLength };

// A packed tree in 2 MiB of pages with /chosen and the four placeholders,
// as the device-tree step leaves it.
uint32_t make_tree(Placeholders kind = Placeholders::Right) {
  uint32_t address;
  // Pages are taken below 4 GiB so the tree's address fits the uint32_t returned and handed to the
  // kernel.
  EXPECT_EQ(alloc_pages_below(new_fdt_size, &address, 0xFFFFFFFF), EFI_SUCCESS);
  void *tree = address_to_pointer(address);
  EXPECT_EQ(talix::fdt_create_empty_tree(tree, new_fdt_size), 0);
  if (kind != Placeholders::NoChosen) {
    const int chosen = talix::fdt_add_subnode(tree, 0, "chosen");
    const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The start placeholder is 8 bytes and the other three are 4; the exit must overwrite them in
    // place, so their lengths must match what it writes.
    EXPECT_EQ(talix::fdt_setprop(tree, chosen, "talix,uefi-mmap-start", ff, 8), 0);
    EXPECT_EQ(talix::fdt_setprop(tree, chosen, "talix,uefi-mmap-size", ff, kind == Placeholders::WrongLength ? 8 : 4),
              0);
    EXPECT_EQ(talix::fdt_setprop(tree, chosen, "talix,uefi-mmap-desc-size", ff, 4), 0);
    EXPECT_EQ(talix::fdt_setprop(tree, chosen, "talix,uefi-mmap-desc-ver", ff, 4), 0);
  }
  // Packing shrinks totalsize below new_fdt_size; the success test compares against that packed
  // size.
  EXPECT_EQ(talix::fdt_pack(tree), 0);
  return address;
}

class Exit : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_doubles();
    fw.set_memory_map(firmware_map());
  }
  void TearDown() override { reset_stub_doubles(); }

  // What the device-tree step sets aside before it calls the exit.
  void prepare(Placeholders kind = Placeholders::Right) {
    // Under novamap no runtime buffer is set aside, matching build_runtime_map's acceptance of a
    // null buffer in that mode.
    if (!novamap_flag) {
      ASSERT_EQ(alloc_runtime_map_buffer(&context.runtime_map, &context.runtime_map_size, &context.runtime_desc_size,
                                         &context.runtime_desc_ver),
                EFI_SUCCESS);
    }
    tree_address = make_tree(kind);
    context.new_fdt = address_to_pointer(tree_address);
  }

  // Runs the second half; the handover's arguments, or none when it
  // returned (with *status).
  std::optional<HandoverCall> leave(EFI_STATUS *status = nullptr) {
    try {
      // A return from this call means the exit failed; success is seen only as the thrown
      // HandoverCall caught below.
      EFI_STATUS s = leave_firmware_and_hand_over(fw.image_handle(), kernel_address, &context);
      if (status) *status = s;
      return std::nullopt;
    } catch (const HandoverCall &call) {
      return call;
    }
  }

  memory_map_snapshot *published() {
    // The snapshot is found through the firmware's configuration table under its GUID, so a null
    // result means nothing was installed.
    return static_cast<memory_map_snapshot *>(fw.config_table(TALIX_EFI_EXIT_MEMORY_MAP_GUID));
  }

  static constexpr uint32_t kernel_address = 0x40208000;
  FakeFirmware fw;
  exit_context context{};
  uint32_t tree_address = 0;
};

TEST_F(Exit, HandsTheTreeAndTheMapToTheKernel) {
  prepare();
  // Measured before the exit, so the test can show that patching /chosen changed neither the
  // tree's size nor its place.
  const uint32_t packed_size = talix::fdt_totalsize(context.new_fdt);
  ASSERT_LT(packed_size, new_fdt_size);

  auto call = leave();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kernel_address, kernel_address);
  EXPECT_EQ(call->fdt_address, tree_address);
  EXPECT_EQ(call->fdt_size, packed_size);
  EXPECT_TRUE(fw.exited());
  EXPECT_EQ(fw.count(Service::ExitBootServices), 1u);
  EXPECT_TRUE(boot_services_exited());
  EXPECT_TRUE(context.exit_attempted);
  EXPECT_EQ(fw.errors(), std::vector<std::string>{});

  // The published map is the snapshot the /chosen properties name.
  memory_map_snapshot *map = published();
  ASSERT_TRUE(map);
  EXPECT_EQ(context.memory_map, map);
  // The snapshot's pool must be EfiACPIReclaimMemory, so the kernel sees it as memory it may
  // reclaim after reading it.
  EXPECT_EQ(fw.pools().at(map).first, EfiACPIReclaimMemory);
  const void *tree = context.new_fdt;
  // The descriptors start 24 bytes into the snapshot, so that address, not the snapshot's own,
  // goes into the 8-byte start property.
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-mmap-start"), be(reinterpret_cast<uintptr_t>(map) + 24, 8));
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-mmap-size"), be(map->map_size, 4));
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-mmap-desc-size"), be(48, 4));
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-mmap-desc-ver"), be(1, 4));
  // Eight firmware regions at 48 bytes each give a map size of 384.
  EXPECT_EQ(map->map_size, firmware_map().size() * 48);
  EXPECT_EQ(talix::fdt_totalsize(tree), packed_size);  // edited in place

  // The runtime regions' virtual addresses, in the map and in the copies
  // handed to SetVirtualAddressMap.
  EXPECT_EQ(map->descriptor(2)->VirtualStart, 0x20000000u);
  EXPECT_EQ(map->descriptor(4)->VirtualStart, 0x20000000u + 80 * KiB);
  EXPECT_EQ(map->descriptor(6)->VirtualStart, 0x20000000u + 2 * MiB);
  // A non-runtime descriptor keeps the 0 the fake firmware reported; only runtime entries get an
  // address.
  EXPECT_EQ(map->descriptor(3)->VirtualStart, 0u);
  ASSERT_EQ(context.runtime_count, 3u);
  ASSERT_EQ(fw.count(Service::SetVirtualAddressMap), 1u);
  // 144 is three runtime copies of 48 bytes, and the descriptor size and version passed are those
  // of the sizing call.
  EXPECT_EQ(fw.calls().back().detail, "size 144, descriptor 48, version 1");
  std::vector<uint8_t> expected;
  for (int i : {2, 4, 6}) {
    auto *d = reinterpret_cast<const uint8_t *>(map->descriptor(i));
    expected.insert(expected.end(), d, d + 48);
  }
  EXPECT_EQ(fw.virtual_map(), expected);

  // The processor state is recorded after the last firmware call.
  EXPECT_EQ(doubles.cpu_state_records, 1);
  // Equal to the number of calls logged, which shows the processor state was recorded after
  // SetVirtualAddressMap, the last call.
  EXPECT_EQ(doubles.cpu_state_after_calls, fw.calls().size());
  EXPECT_EQ(fw.calls().back().service, Service::SetVirtualAddressMap);
}

TEST_F(Exit, RetriesOnceWhenTheMapChangedAndRebuildsEverything) {
  prepare();
  // Ledger taken before the exit, so that later only the snapshot may appear as a new pool.
  const FirmwareLedger before = fw.ledger();
  // The first ExitBootServices finds the map changed: a runtime region has
  // gone and a conventional one has appeared in its place.
  std::vector<Region> changed = firmware_map();
  // Removing index 4 drops the middle runtime region; with two conventional regions added the map
  // has nine entries and runtime regions at indexes 2 and 5.
  changed.erase(changed.begin() + 4);
  changed.push_back({EfiConventionalMemory, 0x50000000, 0x10});
  changed.push_back({EfiConventionalMemory, 0x50100000, 0x10});
  bool first = true;
  fw.intercept = [&](Service service) -> std::optional<EFI_STATUS> {
    if (service != Service::ExitBootServices || !first) return std::nullopt;
    first = false;
    fw.set_memory_map(changed);
    // Only the first ExitBootServices fails, after swapping the map, so a single retry should
    // succeed.
    return EFI_INVALID_PARAMETER;
  };

  auto call = leave();
  ASSERT_TRUE(call);
  EXPECT_TRUE(fw.exited());
  EXPECT_EQ(fw.count(Service::ExitBootServices), 2u);
  // Between the two ExitBootServices calls only GetMemoryMap may be called; any other boot service
  // is illegal once the first exit call has been made.
  EXPECT_EQ(boot_services_after_first_exit(fw), std::vector<std::string>{});
  EXPECT_EQ(fw.errors(), std::vector<std::string>{});

  // The same snapshot, read again with its full capacity.
  memory_map_snapshot *map = published();
  ASSERT_TRUE(map);
  std::vector<std::string> after_exit;
  bool seen = false;
  for (const auto &c : fw.calls()) {
    // Collects every call after the first ExitBootServices, formatted as the fake's service name
    // and details.
    if (seen) after_exit.push_back(service_name(c.service) + (" " + c.detail));
    if (c.service == Service::ExitBootServices) seen = true;
  }
  ASSERT_GE(after_exit.size(), 1u);
  // The re-read reuses the existing snapshot and passes its full buffer_size, not the earlier
  // map_size, so a grown map still has room.
  EXPECT_EQ(after_exit[0], "GetMemoryMap size " + std::to_string(map->buffer_size));
  EXPECT_EQ(fw.ledger().pools.size(), before.pools.size() + 1);  // only the snapshot was added
  // Nine regions at 48 bytes give 432.
  EXPECT_EQ(map->map_size, changed.size() * 48);

  // Runtime map rebuilt from its first slot, base from 512 MiB again.
  EXPECT_EQ(context.runtime_count, 2u);
  EXPECT_EQ(map->descriptor(2)->VirtualStart, 0x20000000u);
  // After the first region the base is 0x20010000; the 4 MiB region on a 2 MiB boundary rounds it
  // up to 0x20200000, so the counter clearly restarted from 512 MiB.
  EXPECT_EQ(map->descriptor(5)->VirtualStart, 0x20200000u);
  // Two copies of 48 bytes, starting again from the runtime buffer's first slot.
  EXPECT_EQ(fw.virtual_map().size(), 96u);
  EXPECT_EQ(std::memcmp(fw.virtual_map().data(), map->descriptor(2), 48), 0);
  EXPECT_EQ(std::memcmp(fw.virtual_map().data() + 48, map->descriptor(5), 48), 0);
  // The size placeholder is patched again with the re-read map's size, not the first one.
  EXPECT_EQ(property(context.new_fdt, "/chosen", "talix,uefi-mmap-size"), be(changed.size() * 48, 4));
  EXPECT_EQ(call->fdt_size, talix::fdt_totalsize(context.new_fdt));
}

// The first ExitBootServices answers EFI_INVALID_PARAMETER: by then the
// firmware's map holds these regions after firmware_map()'s, desc_size bytes
// apart.
void map_changes_at_exit(FakeFirmware &fw, std::vector<Region> added, uint32_t desc_size = 48) {
  // The injected failure sets the status, and the intercept only swaps the map and returns
  // nullopt, so the failure still applies; the retry then reads the swapped map.
  fw.fail(Service::ExitBootServices, EFI_INVALID_PARAMETER);
  // fw is captured by reference and must outlive the hook; added and desc_size are captured by
  // value because the arguments die when this function returns.
  fw.intercept = [&fw, added, desc_size](Service service) -> std::optional<EFI_STATUS> {
    if (service == Service::ExitBootServices) {
      std::vector<Region> map = firmware_map();
      map.insert(map.end(), added.begin(), added.end());
      fw.set_memory_map(map, desc_size);
    }
    return std::nullopt;
  };
}

// arrange sets up the fault; status is what leave must return; exit_calls is how many
// ExitBootServices calls are expected.
struct LateFailure {
  const char *name;
  std::function<void(FakeFirmware &, exit_context &)> arrange;
  EFI_STATUS status;
  unsigned exit_calls;
};
std::ostream &operator<<(std::ostream &out, const LateFailure &c) { return out << c.name; }

class ExitFailsAfterExitBootServices : public Exit, public testing::WithParamInterface<LateFailure> {};

// Once ExitBootServices has been called, a failure releases nothing and
// calls no boot service: everything the exit took stays as it is.
TEST_P(ExitFailsAfterExitBootServices, TouchesNoBootServiceAndReleasesNothing) {
  const LateFailure &c = GetParam();
  prepare();
  c.arrange(fw, context);

  EFI_STATUS status = EFI_SUCCESS;
  // nullopt means the exit returned instead of handing over.
  EXPECT_FALSE(leave(&status));
  EXPECT_EQ(status, c.status);
  EXPECT_TRUE(context.exit_attempted);
  // Even though it failed, boot services count as gone, so nothing after this point may call the
  // firmware's boot services.
  EXPECT_TRUE(boot_services_exited());
  EXPECT_EQ(fw.count(Service::ExitBootServices), c.exit_calls);
  EXPECT_EQ(boot_services_after_first_exit(fw), std::vector<std::string>{});
  EXPECT_EQ(fw.count(Service::SetVirtualAddressMap), 0u);
  EXPECT_EQ(doubles.cpu_state_records, 0);
  EXPECT_TRUE(published());  // the snapshot stays installed
  // No pool, not even the snapshot, may be freed once ExitBootServices has been called.
  EXPECT_EQ(fw.count(Service::FreePool), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Exit, ExitFailsAfterExitBootServices,
    testing::Values(
        LateFailure{"InvalidParameterTwice",
                    [](FakeFirmware &fw, exit_context &) { fw.fail(Service::ExitBootServices, EFI_INVALID_PARAMETER, 1, 2); },
                    EFI_INVALID_PARAMETER, 2},
        LateFailure{"OtherErrorIsNotRetried",
                    [](FakeFirmware &fw, exit_context &) { fw.fail(Service::ExitBootServices, EFI_DEVICE_ERROR); },
                    EFI_DEVICE_ERROR, 1},
        LateFailure{"MapCannotBeReadAgain",
                    [](FakeFirmware &fw, exit_context &) {
                      fw.fail(Service::ExitBootServices, EFI_INVALID_PARAMETER);
                      fw.fail(Service::GetMemoryMap, EFI_DEVICE_ERROR, 3);  // after the two of the first read
                    },
                    EFI_DEVICE_ERROR, 1},
        LateFailure{"MapOutgrowsItsBuffer",
                    [](FakeFirmware &fw, exit_context &) {
                      std::vector<Region> added;
                      // Forty extra one-page entries make the re-read map larger than the
                      // snapshot's buffer, which can only be reported, not grown, at this point.
                      for (uint64_t i = 0; i < 40; ++i) added.push_back({EfiBootServicesData, 0x60000000 + i * 0x1000, 1});
                      map_changes_at_exit(fw, added);
                    },
                    EFI_BUFFER_TOO_SMALL, 1},
        LateFailure{"RuntimeMapOverflowsOnRetry",
                    [](FakeFirmware &fw, exit_context &) {
                      // The firmware split its runtime regions: more than
                      // the whole map had descriptors when it was sized.
                      std::vector<Region> added;
                      // With the three runtime regions already present, this makes eleven runtime
                      // descriptors, more than the runtime buffer can hold.
                      for (uint64_t i = 0; i < 8; ++i)
                        added.push_back({EfiRuntimeServicesData, 0x60000000 + i * 0x10000, 1, RT});
                      map_changes_at_exit(fw, added);
                    },
                    EFI_LOAD_ERROR, 1},
        // The copies would be made at the new size and handed over as if
        // they had the size of the sizing call.
        LateFailure{"DescriptorSizeChangesOnRetry",
                    [](FakeFirmware &fw, exit_context &) { map_changes_at_exit(fw, {}, 56); },
                    EFI_LOAD_ERROR, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// tree picks which placeholders the tree gets; arrange injects the fault after prepare.
struct EarlyFailure {
  const char *name;
  Placeholders tree;
  std::function<void(FakeFirmware &, exit_context &)> arrange;
  EFI_STATUS status;
};
std::ostream &operator<<(std::ostream &out, const EarlyFailure &c) { return out << c.name; }

class ExitFailsBeforeExitBootServices : public Exit, public testing::WithParamInterface<EarlyFailure> {};

// Before ExitBootServices a failure gives back the snapshot (its table
// removed first) and leaves the caller free to release the rest.
TEST_P(ExitFailsBeforeExitBootServices, GivesTheSnapshotBack) {
  const EarlyFailure &c = GetParam();
  prepare(c.tree);
  c.arrange(fw, context);
  // Taken after prepare and arrange, so the runtime buffer and tree are part of the baseline and
  // only what the exit itself allocated must be gone again.
  const FirmwareLedger before = fw.ledger();

  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_FALSE(leave(&status));
  EXPECT_EQ(status, c.status);
  // An unchanged ledger means the snapshot was freed and its configuration table entry removed.
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_EQ(fw.errors(), std::vector<std::string>{});
  EXPECT_EQ(fw.count(Service::ExitBootServices), 0u);
  EXPECT_FALSE(context.exit_attempted);
  EXPECT_FALSE(boot_services_exited());
  // The context must not keep a pointer to a snapshot that has already been freed.
  EXPECT_EQ(context.memory_map, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Exit, ExitFailsBeforeExitBootServices,
    testing::Values(
        EarlyFailure{"SnapshotCannotBeAllocated", Placeholders::Right,
                     [](FakeFirmware &fw, exit_context &) { fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES); },
                     EFI_OUT_OF_RESOURCES},
        EarlyFailure{"NoChosen", Placeholders::NoChosen, [](FakeFirmware &, exit_context &) {}, EFI_LOAD_ERROR},
        EarlyFailure{"PlaceholderOfTheWrongLength", Placeholders::WrongLength, [](FakeFirmware &, exit_context &) {},
                     EFI_LOAD_ERROR},
        EarlyFailure{"RuntimeMapTooSmall", Placeholders::Right,
                     [](FakeFirmware &, exit_context &context) { context.runtime_map_size = 2 * 48; },
                     EFI_LOAD_ERROR},
        // SetVirtualAddressMap is told the descriptor size of the call that
        // sized the runtime map; copies made at another size would reach the
        // firmware garbled or, for a smaller size, over-long.
        EarlyFailure{"DescriptorSizeGrewSinceSizing", Placeholders::Right,
                     [](FakeFirmware &fw, exit_context &) { fw.set_memory_map(firmware_map(), 56); },
                     EFI_LOAD_ERROR},
        EarlyFailure{"DescriptorSizeShrankSinceSizing", Placeholders::Right,
                     [](FakeFirmware &fw, exit_context &) { fw.set_memory_map(firmware_map(), 40); },
                     EFI_LOAD_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

// A refused SetVirtualAddressMap still hands over: runtime entries in the published map get
// all-ones as their VirtualStart and the rest keep 0.
TEST_F(Exit, RefusedVirtualMapMarksTheRuntimeRegionsAllOnes) {
  prepare();
  fw.fail(Service::SetVirtualAddressMap, EFI_UNSUPPORTED);
  auto call = leave();
  ASSERT_TRUE(call);  // not a failure of the boot
  EXPECT_EQ(fw.console(), "");

  memory_map_snapshot *map = published();
  // Walks the entries by map_size / desc_size, i.e. 384 / 48 = 8.
  for (uint32_t i = 0; i < map->map_size / map->desc_size; ++i) {
    const EFI_MEMORY_DESCRIPTOR *d = map->descriptor(i);
    EXPECT_EQ(d->VirtualStart, (d->Attribute & RT) ? ~uint64_t{0} : 0u) << "descriptor " << i;
  }
  // The copies keep the addresses that were offered.
  auto *copies = static_cast<const uint8_t *>(context.runtime_map);
  // The same addresses worked out for the first rule case; the copies are left as offered and only
  // the published map is marked.
  const uint64_t offered[] = {0x20000000, 0x20000000 + 80 * KiB, 0x20000000 + 2 * MiB};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(copies + i * 48)->VirtualStart, offered[i]);
  EXPECT_EQ(doubles.cpu_state_records, 1);
}

TEST_F(Exit, NovamapKeepsIdentityAddressesAndSkipsTheVirtualMap) {
  novamap_flag = 1;
  prepare();
  auto call = leave();
  ASSERT_TRUE(call);
  EXPECT_EQ(fw.count(Service::SetVirtualAddressMap), 0u);
  EXPECT_EQ(context.runtime_count, 0u);
  memory_map_snapshot *map = published();
  // Identity mapping: each runtime entry's VirtualStart equals its physical start from
  // firmware_map().
  EXPECT_EQ(map->descriptor(2)->VirtualStart, P);
  EXPECT_EQ(map->descriptor(4)->VirtualStart, P + 2 * MiB + 208 * KiB);
  EXPECT_EQ(map->descriptor(6)->VirtualStart, P + 16 * MiB);
  // Without a virtual map, ExitBootServices is the last firmware call, and the processor state is
  // recorded after it.
  EXPECT_EQ(fw.calls().back().service, Service::ExitBootServices);
  EXPECT_EQ(doubles.cpu_state_after_calls, fw.calls().size());
}

// --- the PCI bus-master shutdown, on request, before the map is read ---------

class ExitPci : public Exit {
 protected:
  // The PCI state and the disconnections as the first GetMemoryMap finds them.
  void watch_first_map_read() {
    // Captures state at the first GetMemoryMap only; later reads, such as the one after
    // ExitBootServices, leave the recorded values alone.
    fw.intercept = [this](Service service) -> std::optional<EFI_STATUS> {
      if (service == Service::GetMemoryMap && !map_read) {
        map_read = true;
        bridge_command_at_map = bridge.command();
        disconnects_at_map = fw.count(Service::DisconnectController);
      }
      return std::nullopt;
    };
  }

  FakePciBus bus{fw};
  // Both functions start with the command values given here; the test checks which of them the
  // shutdown writes.
  FakePciDevice &bridge = bus.add(0, 0x0604, 0x0007);
  FakePciDevice &device = bus.add(1, 0x0200, 0x0006);
  bool map_read = false;
  uint16_t bridge_command_at_map = 0;
  unsigned disconnects_at_map = 0;
};

TEST_F(ExitPci, OnRequestBusMasteringStopsBeforeTheMapIsRead) {
  disable_early_pci_dma_flag = 1;
  prepare();
  watch_first_map_read();
  auto call = leave();
  ASSERT_TRUE(call);
  ASSERT_TRUE(map_read);
  // 0x0007 with bit 2, the PCI command register's bus-master bit, cleared gives 0x0003, and this
  // has happened before the map is read.
  EXPECT_EQ(bridge_command_at_map, 0x0003);
  EXPECT_EQ(disconnects_at_map, 1u);
  // The device's command stays as it was: its bus mastering stops through DisconnectController,
  // not by a direct write.
  EXPECT_EQ(device.command(), 0x0006) << "released by its driver, not written";
  EXPECT_EQ(fw.console(), "");
  EXPECT_EQ(fw.errors(), std::vector<std::string>{});
}

TEST_F(ExitPci, WithoutTheRequestNoPciFunctionIsTouched) {
  prepare();
  auto call = leave();
  ASSERT_TRUE(call);
  EXPECT_EQ(bridge.command(), 0x0007);
  EXPECT_TRUE(bridge.accesses().empty());
  EXPECT_TRUE(device.accesses().empty());
  // Without the flag no handles are even looked up.
  EXPECT_EQ(fw.count(Service::LocateHandle), 0u);
  EXPECT_EQ(fw.count(Service::DisconnectController), 0u);
}

TEST_F(ExitPci, FailedShutdownDoesNotStopTheExit) {
  disable_early_pci_dma_flag = 1;
  prepare();
  // Both the bridge write and the disconnect fail; the exit still hands over and only prints this
  // one line.
  bridge.write_status = EFI_DEVICE_ERROR;
  fw.fail(Service::DisconnectController, EFI_DEVICE_ERROR);
  auto call = leave();
  ASSERT_TRUE(call);
  EXPECT_TRUE(fw.exited());
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

// The stub's memory map snapshot, page allocation and kernel placement
// against the fake firmware.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "efi-stub/console.h"
#include "efi-stub/memory.h"
#include "tests/support/fake_firmware.h"

namespace {

using Region = FakeFirmware::Region;
constexpr uint64_t MiB = 0x100000;
constexpr uint32_t B = 0x40200000;  // a 2 MiB boundary

// Integer division drops any partial page; every size passed here is a whole number of MiB, so
// nothing is lost.
uint64_t pages_of(uint64_t bytes) { return bytes / FakeFirmware::page_size; }

// Sets the global log_level for one scope and restores the saved value in the destructor. The
// destructor also runs when an ASSERT returns from a test early, so later tests still see the old
// level.
class LogLevel {
 public:
  explicit LogLevel(int32_t level) : saved_(log_level) { log_level = level; }
  ~LogLevel() { log_level = saved_; }

 private:
  int32_t saved_;
};

// --- kernel placement ----------------------------------------------------

struct PlacementCase {
  const char *name;
  uint32_t region_start;
  // The expected 2 MiB boundary chosen for the kernel; the image address and the reservation are
  // both checked at fixed offsets from it.
  uint32_t kernel_base;
  uint32_t head_pages;   // freed below the reservation
  uint32_t tail_pages;   // freed above it
  // Whether the "Free memory starts at" line is expected before the debug line.
  bool info_message;
};

class Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, ReservesThirtyTwoMiBAboveTheBase) {
  const PlacementCase &c = GetParam();
  FakeFirmware fw;
  // Level 10 turns on the DEBUG line that the console check below expects.
  LogLevel debug(10);
  fw.set_memory_map({{EfiConventionalMemory, c.region_start, pages_of(64 * MiB)}});

  // image_size starts at 7, so the expected 0 shows that place_kernel wrote it.
  uint32_t image_addr = 0, image_size = 7, reserve_addr = 0, reserve_size = 0;
  ASSERT_EQ(place_kernel(&image_addr, &image_size, &reserve_addr, &reserve_size), EFI_SUCCESS);

  // The image sits at base + 0x8000 and the 32 MiB reservation starts at base + 0x3000, 0x5000
  // bytes below the image.
  EXPECT_EQ(image_addr, c.kernel_base + 0x8000);
  EXPECT_EQ(image_size, 0u);
  EXPECT_EQ(reserve_addr, c.kernel_base + 0x3000);
  EXPECT_EQ(reserve_size, 0x2000000u);
  // Only the reservation stays allocated; the page table below the kernel
  // address lies inside it.
  EXPECT_EQ(fw.ledger().pages, page_run(reserve_addr, reserve_size));
  EXPECT_LE(reserve_addr, image_addr - 0x4000);

  // FreePages details are collected in call order, and the expected list puts the head before the
  // tail.
  std::vector<std::string> frees;
  for (const auto &call : fw.calls())
    if (call.service == Service::FreePages) frees.push_back(call.detail);
  std::vector<std::string> expected;
  char text[128];
  if (c.head_pages) {
    std::snprintf(text, sizeof text, "0x%x, pages %u", c.region_start, c.head_pages);
    expected.push_back(text);
  }
  std::snprintf(text, sizeof text, "0x%x, pages %u", reserve_addr + reserve_size, c.tail_pages);
  expected.push_back(text);
  EXPECT_EQ(frees, expected);

  std::string info;
  if (c.info_message) {
    std::snprintf(text, sizeof text, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\n",
                  c.region_start, c.kernel_base);
    info = text;
  }
  std::snprintf(text, sizeof text, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\n", image_addr,
                reserve_addr);
  // The console must hold exactly these lines, so any extra message fails the case.
  EXPECT_EQ(fw.console(), info + text);
  EXPECT_TRUE(fw.errors().empty());
}

// In every case head + 8192 reserved pages + tail = 8704 pages, 34 MiB taken from the region
// start. For above_threshold, the region at B + 0x4000 lies past B + 0x3000, so the base moves to
// B + 0x200000. The reservation then starts at B + 0x203000, 0x1FF000 bytes or 511 pages above the
// region, leaving 1 page after it. In these cases the info line is expected exactly when the base
// lies above the region start.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    testing::Values(PlacementCase{"at_boundary", B, B, 3, 509, false},
                    PlacementCase{"at_threshold", B + 0x3000, B, 0, 512, false},
                    PlacementCase{"above_threshold", B + 0x4000, B + 0x200000, 511, 1, true},
                    PlacementCase{"just_below_next_boundary", B + 0x1FF000, B + 0x200000, 4, 508, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Every placement above uses 8704 pages in all, and one page fewer cannot hold them. The sentinel
// outputs and the ledger must come back untouched.
TEST(Placement, NoRoomForTheKernelReleasesNothing) {
  FakeFirmware fw;
  fw.set_memory_map({{EfiConventionalMemory, B, pages_of(34 * MiB) - 1}});
  auto before = fw.ledger();
  uint32_t image_addr = 1, image_size = 2, reserve_addr = 3, reserve_size = 4;
  EXPECT_EQ(place_kernel(&image_addr, &image_size, &reserve_addr, &reserve_size), EFI_NOT_FOUND);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
  EXPECT_EQ(image_addr, 1u);
  EXPECT_EQ(reserve_size, 4u);
  EXPECT_EQ(fw.ledger(), before);
}

TEST(Placement, MemoryMapFailureIsPassedOn) {
  FakeFirmware fw;
  // In the failure cases below, EFI_LOAD_ERROR is what read_memory_map returns for a failed sizing
  // call. So place_kernel hands that status on, not the firmware's EFI_DEVICE_ERROR.
  fw.fail(Service::GetMemoryMap, EFI_DEVICE_ERROR);
  uint32_t a, b, c, d;
  EXPECT_EQ(place_kernel(&a, &b, &c, &d), EFI_LOAD_ERROR);
}

// --- first fit ---------------------------------------------------------

struct FitCase {
  const char *name;
  std::vector<Region> map;
  uint32_t size;
  uint32_t alignment;
  // The lowest address the allocation may start at. A region partly below it is used from min
  // upward, rounded up to the alignment.
  uint32_t min;
  std::vector<uint64_t> refused;  // AllocatePages refuses these addresses
  EFI_STATUS status;
  uint32_t address;               // expected on success
  uint32_t pages;                 // pages allocated on success
};

class FirstFit : public testing::TestWithParam<FitCase> {};

TEST_P(FirstFit, TakesTheFirstRegionThatHoldsTheSize) {
  const FitCase &c = GetParam();
  FakeFirmware fw;
  fw.set_memory_map(c.map);
  for (uint64_t address : c.refused) fw.refuse_pages_at(address);

  // The sentinel must survive every failing case, which shows that address is written only on
  // success.
  uint32_t address = 0xDEAD0000;
  EXPECT_EQ(allocate_first_fit_pages(c.size, c.alignment, &address, c.min), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(fw.ledger().pages, page_run(c.address, uint64_t{c.pages} * FakeFirmware::page_size));
  } else {
    EXPECT_EQ(address, 0xDEAD0000u);
    EXPECT_TRUE(fw.ledger().pages.empty());
  }
  EXPECT_TRUE(fw.ledger().pools.empty()) << "the snapshot is freed";
  EXPECT_TRUE(fw.errors().empty());
}

// 0xFF000000 plus 0x2000 pages ends at 0x101000000, past this limit, so that region is passed over
// for the lower one. 0xFE000000 plus 0x2000 pages ends exactly here and is used, while a region
// starting here is refused.
constexpr uint64_t four_gib = 0x100000000ull;

// min 0x40050800 rounds up to 0x40051000, and 0x10 pages then end at 0x40061000, inside a region
// ending at 0x40100000. min 0x400F8000 would end at 0x40108000, so the second region is taken. A 1
// MiB alignment moves 0x40001000 to 0x40100000: that fits in 0x400 pages, but not in 0xFF pages,
// whose region ends exactly there. Alignments 0 and 512 behave as one 4096-byte page.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstFit,
    testing::Values(
        FitCase{"hot_pluggable_region_passed_over",
                {{EfiConventionalMemory, 0x40000000, 0x10000, EFI_MEMORY_HOT_PLUGGABLE},
                 {EfiConventionalMemory, 0x60000000, 0x10000}},
                0x2200000, 4096, 0, {}, EFI_SUCCESS, 0x60000000, 0x2200},
        FitCase{"firmware_order_beats_address",
                {{EfiConventionalMemory, 0x60000000, 0x10000}, {EfiConventionalMemory, 0x40000000, 0x10000}},
                0x2200000, 4096, 0, {}, EFI_SUCCESS, 0x60000000, 0x2200},
        FitCase{"other_types_passed_over",
                {{EfiBootServicesData, 0x40000000, 0x10000}, {EfiLoaderData, 0x50000000, 0x10000},
                 {EfiConventionalMemory, 0x60000000, 0x10000}},
                0x1000, 4096, 0, {}, EFI_SUCCESS, 0x60000000, 1},
        FitCase{"neighbours_are_not_joined",
                {{EfiConventionalMemory, 0x40000000, 0x1000}, {EfiConventionalMemory, 0x41000000, 0x1000}},
                0x1001000, 4096, 0, {}, EFI_NOT_FOUND, 0, 0},
        FitCase{"partly_below_min_used_from_min",
                {{EfiConventionalMemory, 0x40000000, 0x100}}, 0x10000, 4096, 0x40050800, {}, EFI_SUCCESS,
                0x40051000, 0x10},
        FitCase{"partly_below_min_without_room_passed_over",
                {{EfiConventionalMemory, 0x40000000, 0x100}, {EfiConventionalMemory, 0x50000000, 0x100}},
                0x10000, 4096, 0x400F8000, {}, EFI_SUCCESS, 0x50000000, 0x10},
        FitCase{"alignment_zero_counts_as_a_page",
                {{EfiConventionalMemory, 0x40001000, 0x10}}, 0x1000, 0, 0, {}, EFI_SUCCESS, 0x40001000, 1},
        FitCase{"alignment_512_counts_as_a_page",
                {{EfiConventionalMemory, 0x40001000, 0x10}}, 0x1000, 512, 0, {}, EFI_SUCCESS, 0x40001000, 1},
        FitCase{"alignment_rounds_the_start_up",
                {{EfiConventionalMemory, 0x40001000, 0x400}}, 0x1000, 0x100000, 0, {}, EFI_SUCCESS, 0x40100000, 1},
        FitCase{"one_byte_takes_one_page",
                {{EfiConventionalMemory, 0x40000000, 0x10}}, 1, 4096, 0, {}, EFI_SUCCESS, 0x40000000, 1},
        FitCase{"end_exactly_met",
                {{EfiConventionalMemory, 0x40000000, 0x10}}, 0x10000, 4096, 0x40000000, {}, EFI_SUCCESS,
                0x40000000, 0x10},
        FitCase{"one_byte_too_many",
                {{EfiConventionalMemory, 0x40000000, 0x10}}, 0x10001, 4096, 0, {}, EFI_NOT_FOUND, 0, 0},
        FitCase{"alignment_pushes_past_the_end",
                {{EfiConventionalMemory, 0x40001000, 0xFF}}, 0x1000, 0x100000, 0, {}, EFI_NOT_FOUND, 0, 0},
        FitCase{"refused_region_passed_over",
                {{EfiConventionalMemory, 0x40000000, 0x100}, {EfiConventionalMemory, 0x50000000, 0x100}},
                0x1000, 4096, 0, {0x40000000}, EFI_SUCCESS, 0x50000000, 1},
        FitCase{"every_region_refused",
                {{EfiConventionalMemory, 0x40000000, 0x100}}, 0x1000, 4096, 0, {0x40000000}, EFI_NOT_FOUND, 0, 0},
        FitCase{"region_crossing_4gib_refused",
                {{EfiConventionalMemory, 0xFF000000, 0x2000}, {EfiConventionalMemory, 0x40000000, 0x2000}},
                0x2000000, 4096, 0, {}, EFI_SUCCESS, 0x40000000, 0x2000},
        FitCase{"region_above_4gib_refused",
                {{EfiConventionalMemory, four_gib, 0x10000}}, 0x1000, 4096, 0, {}, EFI_NOT_FOUND, 0, 0},
        FitCase{"region_ending_at_4gib_used",
                {{EfiConventionalMemory, 0xFE000000, 0x2000}}, 0x2000000, 4096, 0, {}, EFI_SUCCESS, 0xFE000000,
                0x2000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FirstFit, StepsByTheFirmwaresDescriptorSize) {
  FakeFirmware fw;
  // With a 72-byte stride, a walk by a smaller record size would read the second descriptor from
  // inside the first one. Success at 0x50000000 shows the reported size is used.
  fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x100}, {EfiConventionalMemory, 0x50000000, 0x100}}, 72);
  uint32_t address;
  ASSERT_EQ(allocate_first_fit_pages(0x1000, 4096, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x50000000u);
}

// A descriptor size below the UEFI descriptor's would read each descriptor's
// fields from its neighbours and the last one's from past the end of the map:
// such a map is refused before any descriptor is read, the snapshot is freed
// and nothing is allocated.
TEST(FirstFit, RefusesDescriptorsSmallerThanTheUefiRecord) {
  // 40 bytes is the UEFI descriptor's size, so 39 is the largest size refused here.
  for (uint32_t desc_size : {0u, 8u, 24u, 32u, 39u}) {
    FakeFirmware fw;
    fw.set_memory_map({{EfiConventionalMemory, 0x40000000, 0x10000}, {EfiConventionalMemory, 0x50000000, 0x10000},
                       {EfiConventionalMemory, 0x60000000, 0x10000}},
                      desc_size);
    const FirmwareLedger before = fw.ledger();
    uint32_t address = 0xDEAD0000;
    EXPECT_EQ(allocate_first_fit_pages(0x1000, 4096, &address, 0), EFI_INVALID_PARAMETER) << desc_size;
    EXPECT_EQ(address, 0xDEAD0000u) << desc_size;
    // No AllocatePages call is made at all, because the refusal comes before the walk.
    EXPECT_EQ(fw.count(Service::AllocatePages), 0u) << desc_size;
    // Ledger equality also shows that the snapshot pool was freed again.
    EXPECT_EQ(fw.ledger(), before) << desc_size;
    EXPECT_TRUE(fw.errors().empty()) << desc_size;
  }
}

// The map is walked up to the size the firmware reports: a size past the
// snapshot's descriptor area (which has room for 32 more descriptors than the
// sizing call asked for) is refused, the snapshot freed and nothing allocated.
TEST(FirstFit, RefusesAMapLargerThanItsBuffer) {
  for (uint32_t overstated : {32u * 48u + 1u, 33u * 48u, 0x10000000u}) {
    FakeFirmware fw;
    fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x10000}, {EfiBootServicesData, 0x50000000, 0x10000}});
    fw.overstate_map_size(overstated);
    const FirmwareLedger before = fw.ledger();
    uint32_t address = 0xDEAD0000;
    // EFI_BAD_BUFFER_SIZE keeps this refusal apart from the descriptor-size one, which returns
    // EFI_INVALID_PARAMETER.
    EXPECT_EQ(allocate_first_fit_pages(0x1000, 4096, &address, 0), EFI_BAD_BUFFER_SIZE) << overstated;
    EXPECT_EQ(address, 0xDEAD0000u) << overstated;
    EXPECT_EQ(fw.ledger(), before) << overstated;
    EXPECT_TRUE(fw.errors().empty()) << overstated;
  }
}

// Like the map-service failure, the first-fit status reaches the caller unchanged, here as
// EFI_INVALID_PARAMETER. The error line is the same one printed when no region fits.
TEST(Placement, MapWithTooSmallDescriptorsIsPassedOn) {
  FakeFirmware fw;
  fw.set_memory_map({{EfiConventionalMemory, B, pages_of(64 * MiB)}}, 24);
  const FirmwareLedger before = fw.ledger();
  uint32_t image_addr = 1, image_size = 2, reserve_addr = 3, reserve_size = 4;
  EXPECT_EQ(place_kernel(&image_addr, &image_size, &reserve_addr, &reserve_size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
  EXPECT_EQ(image_addr, 1u);
  EXPECT_EQ(fw.ledger(), before);
}

// --- memory map snapshot ---------------------------------------------------

TEST(ReadMemoryMap, SnapshotHasRoomForThirtyTwoMoreDescriptors) {
  FakeFirmware fw;
  // Three descriptors at sizing time become five at the read, the case the 32 spare slots exist
  // for.
  fw.grow_map_after_sizing(2);  // the map grows between sizing and reading
  memory_map_snapshot *map = nullptr;
  ASSERT_EQ(read_memory_map(&map, false), EFI_SUCCESS);
  EXPECT_EQ(map->desc_size, 48u);
  EXPECT_EQ(map->desc_ver, 1u);
  // buffer_size follows the sizing count, while map_size follows what the read filled in.
  EXPECT_EQ(map->buffer_size, (3u + 32u) * 48u);
  EXPECT_EQ(map->map_size, 5u * 48u);
  EXPECT_EQ(map->map_key, fw.map_key());
  EXPECT_EQ(map->descriptor(1)->Type, uint32_t{EfiConventionalMemory});
  EXPECT_EQ(map->descriptor(1)->PhysicalStart, 0x40100000u);
  auto pool = fw.pools().at(map);
  EXPECT_EQ(pool.first, EfiLoaderData);
  // The pool is 24 bytes longer than the descriptor area, room for the snapshot's header; the
  // overflow cases below count the same 24.
  EXPECT_EQ(pool.second, map->buffer_size + 24);
  // Without install, the snapshot stays loader data and no table is added.
  EXPECT_EQ(fw.config_table(TALIX_EFI_EXIT_MEMORY_MAP_GUID), nullptr);
}

TEST(ReadMemoryMap, InstalledSnapshotIsTheTableAndItsKeyIsTakenAfterwards) {
  FakeFirmware fw;
  memory_map_snapshot *map = nullptr;
  ASSERT_EQ(read_memory_map(&map, true), EFI_SUCCESS);
  EXPECT_EQ(fw.config_table(TALIX_EFI_EXIT_MEMORY_MAP_GUID), map);
  EXPECT_EQ(fw.pools().at(map).first, EfiACPIReclaimMemory);
  // The second GetMemoryMap comes after installation, so map_key reflects any change that
  // installing the table made to the map.
  EXPECT_EQ(fw.services_called(), (std::vector<Service>{Service::GetMemoryMap, Service::AllocatePool,
                                                         Service::InstallConfigurationTable,
                                                         Service::GetMemoryMap}));
  EXPECT_EQ(map->map_key, fw.map_key());
}

struct MapFailure {
  const char *name;
  Service service;
  // Which call of the service fails, counting from 1; a value of 2 for GetMemoryMap hits the read
  // after the sizing call.
  unsigned nth;
  // What the firmware answers; status is what read_memory_map must return for it.
  EFI_STATUS injected;
  EFI_STATUS status;
};

class ReadMemoryMapFailure : public testing::TestWithParam<std::tuple<MapFailure, bool>> {};

TEST_P(ReadMemoryMapFailure, LeavesNothingBehind) {
  const auto &[c, install] = GetParam();
  FakeFirmware fw;
  auto before = fw.ledger();
  fw.fail(c.service, c.injected, c.nth);
  // This address is never dereferenced. It must come back unchanged, which shows that map is set
  // only on success.
  memory_map_snapshot *map = reinterpret_cast<memory_map_snapshot *>(0x1234);
  EXPECT_EQ(read_memory_map(&map, install), c.status);
  EXPECT_EQ(map, reinterpret_cast<memory_map_snapshot *>(0x1234));
  EXPECT_EQ(fw.ledger(), before);
  // The streamed errors()[0] is evaluated only when the check fails, that is, only when the list
  // is not empty.
  EXPECT_TRUE(fw.errors().empty()) << fw.errors()[0];
}

// A sizing call that answers success is treated like one that answers an error: both give
// EFI_LOAD_ERROR. A refused pool or a failed read passes its own status on. Each case runs both
// with and without install.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMemoryMapFailure,
    testing::Combine(
        testing::Values(MapFailure{"sizing_answers_success", Service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
                        MapFailure{"sizing_fails", Service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
                        MapFailure{"pool_refused", Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
                                   EFI_OUT_OF_RESOURCES},
                        MapFailure{"reading_fails", Service::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL,
                                   EFI_BUFFER_TOO_SMALL}),
        testing::Bool()),
    [](const auto &info) {
      // Appends _installed for the install variant, so the two runs of a case get distinct names.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_installed" : "");
    });

TEST(ReadMemoryMap, InstallationRefusedFreesThePool) {
  FakeFirmware fw;
  auto before = fw.ledger();
  fw.fail(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
  memory_map_snapshot *map = nullptr;
  EXPECT_EQ(read_memory_map(&map, true), EFI_OUT_OF_RESOURCES);
  // map was null going in and stays null, and the unchanged ledger shows the pool went back.
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(fw.ledger(), before);
}

// Sizes so large that the snapshot's byte count, the reported map plus 32
// descriptors plus the header, does not fit in 32 bits. Taken modulo 2^32 the
// count is a few bytes: a pool that small would be written past by the header
// and then by the firmware, told it has almost 4 GiB of room. Nothing is
// allocated or asked for after the sizing call.
struct HugeMap {
  const char *name;
  // Descriptors in the map at sizing time; 32 spare slots are added to this count.
  uint32_t regions;
  // A descriptor stride chosen so that the total byte count wraps past 2^32 to a small value.
  uint32_t desc_size;
};

class ReadMemoryMapTooLarge : public testing::TestWithParam<std::tuple<HugeMap, bool>> {};

TEST_P(ReadMemoryMapTooLarge, IsRefusedBeforeAnythingIsAllocated) {
  const auto &[c, install] = GetParam();
  FakeFirmware fw;
  fw.set_memory_map(std::vector<Region>(c.regions, {EfiConventionalMemory, 0x40000000, 1}), c.desc_size);
  const FirmwareLedger before = fw.ledger();
  memory_map_snapshot *map = reinterpret_cast<memory_map_snapshot *>(0x1234);
  EXPECT_EQ(read_memory_map(&map, install), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(map, reinterpret_cast<memory_map_snapshot *>(0x1234));
  // Only the sizing call is made: no pool request, no install and no second read.
  EXPECT_EQ(fw.services_called(), std::vector<Service>{Service::GetMemoryMap});
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty()) << fw.errors()[0];
}

// The first case has 2 + 32 = 34 descriptor slots and the second 1 + 32 = 33, which are the
// multipliers in their comments.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMemoryMapTooLarge,
    testing::Combine(testing::Values(HugeMap{"pool_of_6_bytes", 2, 126322567},    // 34 * size + 24 = 2^32 + 6
                                     HugeMap{"pool_of_20_bytes", 1, 130150524}),  // 33 * size + 24 = 2^32 + 20
                     testing::Bool()),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_installed" : "");
    });

// --- pages below a limit -------------------------------------------------

struct BelowCase {
  const char *name;
  uint32_t size;
  // The highest address the pages may reach; it is rounded down to the last byte of a whole page.
  uint32_t max;
  const char *request;  // the AllocatePages call, or nullptr when none is made
};

class AllocPagesBelow : public testing::TestWithParam<BelowCase> {};

TEST_P(AllocPagesBelow, AsksForWholePagesUnderTheLimit) {
  const BelowCase &c = GetParam();
  FakeFirmware fw;
  fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES);  // only the request matters here
  uint32_t address = 0x5555;
  EXPECT_EQ(alloc_pages_below(c.size, &address, c.max), EFI_OUT_OF_RESOURCES);
  // A failed request leaves the output untouched.
  EXPECT_EQ(address, 0x5555u);
  if (c.request) {
    ASSERT_EQ(fw.count(Service::AllocatePages), 1u);
    EXPECT_EQ(fw.calls()[0].detail, c.request);
  } else {
    EXPECT_EQ(fw.count(Service::AllocatePages), 0u);
  }
}

// In the requests, type 1 is AllocateMaxAddress and memory 2 is EfiLoaderData. 0x200000 bytes are
// 512 pages, and 4097 bytes need 2. A limit of 0x40001800 falls inside a page, so the last usable
// byte is 0x40000FFF. A limit of 0xFFE ends inside the first page, so no whole page fits and no
// call is made, yet the result is still EFI_OUT_OF_RESOURCES.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocPagesBelow,
    testing::Values(BelowCase{"below_4gib", 0x200000, 0xFFFFFFFF, "type 1, memory 2, pages 512, at 0xffffffff"},
                    BelowCase{"partial_page_rounds_up", 4097, 0xFFFFFFFF, "type 1, memory 2, pages 2, at 0xffffffff"},
                    BelowCase{"limit_inside_a_page_rounds_down", 1, 0x40001800,
                              "type 1, memory 2, pages 1, at 0x40000fff"},
                    BelowCase{"limit_at_page_end_kept", 1, 0x40000FFF, "type 1, memory 2, pages 1, at 0x40000fff"},
                    BelowCase{"limit_inside_first_page_allows_nothing", 1, 0xFFE, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AllocPagesBelow, GivesLoaderDataBelowTheLimit) {
  FakeFirmware fw;
  uint32_t address = 0;
  // 5000 bytes take two pages, 8192 bytes, at a page-aligned address.
  ASSERT_EQ(alloc_pages_below(5000, &address, 0xFFFFFFFF), EFI_SUCCESS);
  EXPECT_EQ(address % 4096, 0u);
  EXPECT_EQ(fw.page_type(address), EfiLoaderData);
  EXPECT_EQ(fw.ledger().pages, page_run(address, 8192));
  std::memset(reinterpret_cast<void *>(address), 0x5A, 8192);  // real memory
  // Freed with the same byte count it was allocated with, so both pages go back.
  free_pages_sized(5000, address);
  EXPECT_TRUE(fw.ledger().pages.empty());
}

TEST(FreePagesSized, SizeZeroCallsNothing) {
  FakeFirmware fw;
  free_pages_sized(0, 0x40000000);
  EXPECT_TRUE(fw.calls().empty());
}

TEST(FreePagesSized, FreesEveryPageThatHoldsTheBytes) {
  FakeFirmware fw;
  // The injected failure does not stop the single call from being recorded, with 4097 bytes
  // rounded up to 2 pages.
  fw.fail(Service::FreePages, EFI_NOT_FOUND);
  free_pages_sized(4097, 0x40000000);
  ASSERT_EQ(fw.calls().size(), 1u);
  EXPECT_EQ(fw.calls()[0].detail, "0x40000000, pages 2");
}

// --- relocate_image ------------------------------------------------------

// Real host memory described to the fake as conventional memory, so that
// the copy lands somewhere.
class Relocate : public testing::Test {
 protected:
  void SetUp() override {
    // 0x40000 bytes are 0x40 pages, so the map describes the whole block. The 64 KiB alignment
    // makes base_ a multiple of every alignment these tests ask for.
    block_ = static_cast<uint8_t *>(std::aligned_alloc(0x10000, 0x40000));
    base_ = pointer_to_address(block_);
    fw_.set_memory_map({{EfiConventionalMemory, base_, 0x40}});
    // A known 4 KiB pattern at offset 0x20000 serves as the image the tests copy, with i * 7
    // truncated to a byte.
    for (int i = 0; i < 0x1000; ++i) block_[0x20000 + i] = static_cast<uint8_t>(i * 7);
  }
  void TearDown() override { std::free(block_); }

  FakeFirmware fw_;
  uint8_t *block_;
  uint32_t base_;
};

TEST_F(Relocate, RefusesBadArguments) {
  uint32_t address = base_ + 0x20000;
  // A null address pointer, a zero image size, and an image larger than its 0x2000-byte allocation
  // are each refused before any firmware call.
  EXPECT_EQ(relocate_image(nullptr, 0x1000, 0x2000, base_, 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(relocate_image(&address, 0, 0x2000, base_, 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(relocate_image(&address, 0x2001, 0x2000, base_, 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw_.calls().empty());
}

TEST_F(Relocate, CopiesToThePreferredAddress) {
  uint32_t address = base_ + 0x20000;
  // The preferred address is free, so three pages are taken there and the 0x1000 image bytes are
  // copied into them.
  ASSERT_EQ(relocate_image(&address, 0x1000, 0x3000, base_ + 0x4000, 4096, 0), EFI_SUCCESS);
  EXPECT_EQ(address, base_ + 0x4000);
  EXPECT_EQ(std::memcmp(block_ + 0x4000, block_ + 0x20000, 0x1000), 0);
  EXPECT_EQ(fw_.ledger().pages, page_run(base_ + 0x4000, 0x3000));
}

TEST_F(Relocate, FallsBackToTheFirstFitAboveMin) {
  // Refusing the preferred address forces the first-fit path.
  fw_.refuse_pages_at(base_ + 0x4000);
  uint32_t address = base_ + 0x20000;
  // base_ is 64 KiB aligned, so with 0x8000 alignment the minimum base_ + 0x1000 rounds up to
  // base_ + 0x8000.
  ASSERT_EQ(relocate_image(&address, 0x1000, 0x1000, base_ + 0x4000, 0x8000, base_ + 0x1000), EFI_SUCCESS);
  EXPECT_EQ(address, base_ + 0x8000);
  EXPECT_EQ(std::memcmp(block_ + 0x8000, block_ + 0x20000, 0x1000), 0);
}

TEST_F(Relocate, ReportsWhenNothingFits) {
  uint32_t address = base_ + 0x20000;
  // 0x80000 bytes is twice the 0x40000-byte block, so no region fits. The address stays as it was,
  // an error line is printed and no pages are held.
  EXPECT_EQ(relocate_image(&address, 0x1000, 0x80000, base_, 4096, 0), EFI_NOT_FOUND);
  EXPECT_EQ(address, base_ + 0x20000);
  EXPECT_EQ(fw_.console(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
  EXPECT_TRUE(fw_.ledger().pages.empty());
}

}  // namespace

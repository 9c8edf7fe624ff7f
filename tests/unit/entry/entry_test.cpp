// The stub's entry point and boot sequence against the fake firmware: the
// failure rows with their messages, statuses and releases.
#include <gtest/gtest.h>

#include <sstream>

#include "efi-stub/cmdline.h"
#include "efi-stub/console.h"
#include "efi-stub/cpu_registers.h"
#include "efi-stub/entry.h"
#include "efi-stub/graphics.h"
#include "efi-stub/system_table.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_graphics.h"

namespace {

uint32_t id_mmfr0 = 0x10201105;

}  // namespace

uint32_t read_cpsr() { return 0x600001D3; }
uint32_t read_sctlr() { return 0x00C5187D; }
uint32_t read_hsctlr() { return 0; }
uint32_t read_id_mmfr0() { return id_mmfr0; }

namespace {

constexpr const char *booting = "EFI stub: Booting Talix Kernel...\n";
constexpr const char *entering = "EFI stub: Entering in SVC mode with MMU enabled\n";

class Entry : public testing::Test {
 protected:
  void SetUp() override {
    log_level = 7;
    novamap_flag = noinitrd_flag = disable_early_pci_dma_flag = 0;
    id_mmfr0 = 0x10201105;
    video_request = {};
    fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x200}, {EfiConventionalMemory, 0x40200000, 0x3fe00}});
  }
  void TearDown() override {
    log_level = 7;
    video_request = {};
  }

  EFI_STATUS start() { return stub_entry(fw.image_handle(), fw.table()); }

  std::set<uint64_t> pages() { return fw.ledger().pages; }

  FakeFirmware fw;
};

// --- the system-table check ------------------------------------------------

class Signature : public Entry, public testing::WithParamInterface<uint64_t> {};

TEST_P(Signature, WrongHalfEndsAtOnceWithoutAWord) {
  fw.table()->Hdr.Signature = GetParam();
  system_table = nullptr;
  EXPECT_EQ(start(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(system_table, fw.table()) << "kept before the check";
  EXPECT_TRUE(fw.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Halves, Signature,
                         testing::Values(EFI_SYSTEM_TABLE_SIGNATURE ^ 1, EFI_SYSTEM_TABLE_SIGNATURE ^ (1ull << 32),
                                         0));

// --- failure rows before the boot sequence ----------------------------------

TEST_F(Entry, LoadedImageProtocolMissing) {
  fw.fail(Service::HandleProtocol, EFI_UNSUPPORTED);
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to get loaded image protocol\n");
}

TEST_F(Entry, CommandLineNotConvertedIsOutOfResources) {
  fw.set_load_options(u"quiet");
  fw.fail(Service::AllocatePool, EFI_DEVICE_ERROR);
  auto before = fw.ledger();
  EXPECT_EQ(start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
  EXPECT_EQ(fw.ledger(), before);
}

class OptionsFailure : public Entry, public testing::WithParamInterface<std::u16string> {};

// The working copy of the parser cannot be allocated: for an empty line the
// first copy is the built-in default's.
TEST_P(OptionsFailure, FreesTheLineAndReturnsTheParsersStatus) {
  fw.set_load_options(GetParam());
  fw.fail(Service::AllocatePool, EFI_DEVICE_ERROR, 2);
  auto before = fw.ledger();
  EXPECT_EQ(start(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to parse options\n");
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, OptionsFailure, testing::Values(u"", u"quiet"));

TEST_F(Entry, NoRoomForTheKernel) {
  fw.set_memory_map({{EfiConventionalMemory, 0x40000000, 0x100}});
  EXPECT_EQ(start(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.console(), std::string(booting) +
                              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
                              "EFI stub: ERROR: Failed to relocate kernel\n");
  EXPECT_TRUE(pages().empty());
  EXPECT_EQ(fw.ledger().pools.size(), 1u) << "only the command line";
}

TEST_F(Entry, ProcessorWithoutLpaeFreesTheReservationAndSkipsTheRest) {
  id_mmfr0 = 0x10201104;
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(), std::string(booting) + entering +
                              "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
  EXPECT_TRUE(pages().empty());
  EXPECT_TRUE(fw.ledger().tables.empty());
  EXPECT_EQ(fw.ledger().pools.size(), 1u) << "only the command line";
  EXPECT_TRUE(fw.errors().empty());
}

// --- the boot sequence -------------------------------------------------------

TEST_F(Entry, BootsUpToTheMissingStepsAndGivesEverythingBackButTheRecords) {
  EFI_STATUS status = start();
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(), std::string(booting) + entering);
  EXPECT_TRUE(pages().empty()) << "the reservation is freed on the way back";
  auto tables = fw.ledger().tables;
  EXPECT_EQ(tables.size(), 2u);
  EXPECT_TRUE(tables.count(TALIX_EFI_PROCESSOR_STATE_GUID));
  auto *memreserve = static_cast<const memreserve_record *>(fw.config_table(TALIX_EFI_MEMRESERVE_ENTRY_GUID));
  ASSERT_NE(memreserve, nullptr);
  EXPECT_EQ(memreserve->size, 0u);
  EXPECT_EQ(memreserve->count, 0u);
  EXPECT_EQ(memreserve->next, 0u);
  EXPECT_EQ(fw.pools().at(const_cast<memreserve_record *>(memreserve)).first, EfiLoaderData);
  EXPECT_TRUE(fw.errors().empty());
}

TEST_F(Entry, QuietHidesTheBootingLine) {
  fw.set_load_options(u"quiet");
  start();
  EXPECT_EQ(fw.console(), "");
}

TEST_F(Entry, DebugShowsThePlacement) {
  fw.set_load_options(u"efi=debug");
  start();
  EXPECT_NE(fw.console().find("EFI stub: DEBUG: image addr == 0x40208000, reserve_addr == 0x40203000\n"),
            std::string::npos)
      << fw.console();
}

TEST_F(Entry, MemreserveAllocationFailureLetsTheBootGoOn) {
  // Pools: the empty command line, the copies of the built-in default and of
  // the line, the memory map, the CPU state, then the memreserve record.
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 6);
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(), std::string(booting) + entering + "EFI stub: ERROR: Failed to allocate memreserve entry!\n");
  EXPECT_EQ(fw.ledger().pools.size(), 2u) << "command line and CPU state";
}

TEST_F(Entry, MemreserveInstallationFailureKeepsTheRecord) {
  fw.fail(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, 2);
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(),
            std::string(booting) + entering + "EFI stub: ERROR: Failed to install memreserve config table!\n");
  EXPECT_EQ(fw.ledger().pools.size(), 3u) << "command line, CPU state and the record";
  EXPECT_EQ(fw.ledger().tables.size(), 1u);
}

// --- the graphics step ------------------------------------------------------------

class GraphicsStep : public Entry {
 protected:
  // Indexes into the call log of the framebuffer table's installations and
  // removals.
  std::vector<size_t> table_calls(bool removals) {
    std::ostringstream guid;
    guid << TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID;
    std::vector<size_t> found;
    for (size_t i = 0; i < fw.calls().size(); ++i) {
      const auto &call = fw.calls()[i];
      if (call.service != Service::InstallConfigurationTable || call.detail.rfind(guid.str(), 0) != 0) continue;
      bool removal = call.detail.size() >= 4 && call.detail.substr(call.detail.size() - 4) == " = 0";
      if (removal == removals) found.push_back(i);
    }
    return found;
  }
  size_t first_call(Service service, size_t from = 0) {
    for (size_t i = from; i < fw.calls().size(); ++i)
      if (fw.calls()[i].service == service) return i;
    return fw.calls().size();
  }

  FakeGraphicsOutput ramfb{FakeGraphicsOutput::ramfb_modes(), 1};
};

// The record is installed at step 2, filled, and withdrawn (table first,
// then memory) when the boot returns to the firmware.
TEST_F(GraphicsStep, RecordWithdrawnOnTheWayBack) {
  ramfb.install(fw, true);
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(), std::string(booting) + entering);
  auto installs = table_calls(false), removals = table_calls(true);
  ASSERT_EQ(installs.size(), 1u);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_LT(installs[0], first_call(Service::LocateHandle, installs[0])) << "configured after installation";
  size_t memreserve = first_call(Service::InstallConfigurationTable, installs[0] + 1);
  EXPECT_GT(removals[0], memreserve) << "kept through the later steps";
  EXPECT_EQ(first_call(Service::FreePool, removals[0]), removals[0] + 1) << "memory freed after the removal";
  EXPECT_EQ(fw.config_table(TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.ledger().pools.size(), 3u) << "command line, CPU state and memreserve record";
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

TEST_F(GraphicsStep, NoGraphicsOutputNoRecordNoMessage) {
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.count(Service::LocateHandle), 1u);
  EXPECT_EQ(fw.calls()[first_call(Service::LocateHandle)].status, EFI_NOT_FOUND);
  EXPECT_TRUE(table_calls(false).empty());
  EXPECT_EQ(fw.console(), std::string(booting) + entering);
}

// configure_framebuffer fails (only a blit-only output): the record goes at
// once, before the later steps, and the failure path does not free it again.
TEST_F(GraphicsStep, FailedConfigurationWithdrawsTheRecordOnce) {
  FakeGraphicsOutput blt_only({{1024, 768, PixelBltOnly}}, 0);
  blt_only.install(fw, true);
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  auto removals = table_calls(true);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_LT(removals[0], first_call(Service::InstallConfigurationTable, removals[0] + 1))
      << "removed before the memreserve record is installed";
  std::string install = fw.calls()[table_calls(false).at(0)].detail;
  std::string record = install.substr(install.find(" = ") + 3);
  unsigned frees = 0;
  for (const auto &call : fw.calls()) frees += call.service == Service::FreePool && call.detail == record;
  EXPECT_EQ(frees, 1u) << "the record is freed once";
  EXPECT_EQ(fw.ledger().pools.size(), 3u);
  EXPECT_EQ(fw.console(), std::string(booting) + entering);
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

TEST_F(GraphicsStep, RecordNotAllocatedSkipsTheStep) {
  ramfb.install(fw, true);
  // Pools: the command line, the two parser copies, the memory map, the CPU
  // state, then the record.
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 6);
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.count(Service::LocateHandle), 1u) << "only the probe";
  EXPECT_TRUE(ramfb.queried.empty());
  EXPECT_TRUE(table_calls(false).empty());
  EXPECT_NE(fw.config_table(TALIX_EFI_MEMRESERVE_ENTRY_GUID), nullptr) << "the boot goes on";
  EXPECT_EQ(fw.console(), std::string(booting) + entering);
}

TEST_F(GraphicsStep, ProbeAnsweringOtherwiseSkipsTheStep) {
  ramfb.install(fw, true);
  fw.fail(Service::LocateHandle, EFI_DEVICE_ERROR);
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.count(Service::LocateHandle), 1u);
  EXPECT_TRUE(table_calls(false).empty());
}

TEST_F(GraphicsStep, VideoOptionReachesTheModeSelection) {
  ramfb.install(fw, true);
  fw.set_load_options(u"video=efifb:mode=0");
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(ramfb.set, std::vector<uint32_t>{0});
  EXPECT_EQ(ramfb.current(), 0u);
}

// --- runtime properties --------------------------------------------------------

struct PropertiesCase {
  const char *name;
  bool table;
  uint32_t supported;
  const char16_t *options;
  uint8_t novamap;
};

class RuntimeProperties : public Entry, public testing::WithParamInterface<PropertiesCase> {};

TEST_P(RuntimeProperties, RuleOutTheVirtualMapOnlyWhenUnsupported) {
  const PropertiesCase &c = GetParam();
  EFI_RT_PROPERTIES_TABLE table{1, 8, c.supported};
  if (c.table) fw.add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &table);
  fw.set_load_options(c.options);
  start();
  EXPECT_EQ(novamap_flag, c.novamap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeProperties,
    testing::Values(PropertiesCase{"no_table", false, 0, u"", 0},
                    PropertiesCase{"all_supported", true, 0x3FFF, u"", 0},
                    PropertiesCase{"set_virtual_address_map_missing", true, 0x007F, u"", 1},
                    PropertiesCase{"option_stays_in_force", true, 0x3FFF, u"efi=novamap", 1},
                    PropertiesCase{"bits_above_ignored", true, 0xFFFFC07F, u"", 1},
                    PropertiesCase{"nothing_supported", true, 0, u"", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FindConfigTable, FirstOfTwoWithTheSameGuid) {
  FakeFirmware fw;
  int first, second;
  fw.add_config_table(EFI_DTB_TABLE_GUID, &first);
  fw.add_config_table(EFI_DTB_TABLE_GUID, &second);
  EXPECT_EQ(find_config_table(EFI_DTB_TABLE_GUID), &first);
  EXPECT_EQ(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID), nullptr);
}

// --- the initial RAM disk's limit ------------------------------------------------

TEST(InitrdHardLimit, FiveHundredTwelveMiBAboveTheKernelSaturatingAtTheTop) {
  EXPECT_EQ(initrd_hard_limit(0x40208000), 0x60000000u);
  EXPECT_EQ(initrd_hard_limit(0x40608000), 0x60400000u);
  EXPECT_EQ(initrd_hard_limit(0xDFC08000), 0xFFC00000u);
  EXPECT_EQ(initrd_hard_limit(0xE0008000), 0xFFFFFFFFu);
  EXPECT_EQ(initrd_hard_limit(0xFFE08000), 0xFFFFFFFFu);
}

}  // namespace

// The stub's entry point and boot sequence against the fake firmware: the
// failure rows with their messages, statuses and releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <sstream>

#include "efi-stub/cmdline.h"
#include "efi-stub/console.h"
#include "efi-stub/cpu_registers.h"
#include "efi-stub/entry.h"
#include "efi-stub/initrd.h"
#include "efi-stub/exit.h"
#include "efi-stub/graphics.h"
#include "efi-stub/system_table.h"
#include "talix/handover.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_load_file2.h"
#include "tests/support/fake_tcg2.h"
#include "tests/support/fake_pci.h"
#include "tests/support/fake_rng.h"
#include "tests/support/fake_graphics.h"

namespace {

// The value read_id_mmfr0 returns. 0x10201104 (VMSA field 4, which the processor check refuses)
// makes the check fail; SetUp restores the accepting value.
uint32_t id_mmfr0 = 0x10201105;

// What the decompressor's handover entry was called with; thrown back into
// the test, since the entry never returns.
struct Handover {
  uint32_t kernel_address, fdt_address, fdt_size;
};

}  // namespace

// Throws instead of returning, so start() regains control as soon as the stub hands over.
extern "C" void uefi_stub_handover(uint32_t kernel_address, uint32_t fdt_address, uint32_t fdt_size) {
  throw Handover{kernel_address, fdt_address, fdt_size};
}

// Fixed register values: SVC mode, with an SCTLR that produces the "MMU enabled" line in entering.
uint32_t read_cpsr() { return 0x600001D3; }
uint32_t read_sctlr() { return 0x00C5187D; }
uint32_t read_hsctlr() { return 0; }
uint32_t read_id_mmfr0() { return id_mmfr0; }

namespace {

constexpr const char *booting = "EFI stub: Booting Talix Kernel...\n";
constexpr const char *entering = "EFI stub: Entering in SVC mode with MMU enabled\n";
// Every successful boot ends with these two lines.
constexpr const char *leaving = "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n";

// A GUID as the fake firmware writes it in its call log.
std::string text_of(const EFI_GUID &guid) {
  // Uses the operator<< for EFI_GUID that the firmware's call log uses, so the text compares equal
  // with call details.
  std::ostringstream text;
  text << guid;
  return text.str();
}

// The GUID of every InstallConfigurationTable call, removals included, in
// order.
std::vector<std::string> table_installations(const FakeFirmware &fw) {
  std::vector<std::string> installed;
  for (const auto &call : fw.calls())
    if (call.service == Service::InstallConfigurationTable) installed.push_back(call.detail.substr(0, 36));
  return installed;
}

class Entry : public testing::Test {
 protected:
  void SetUp() override {
    // The stub keeps its options and state in globals, so each test resets them.
    log_level = 7;
    novamap_flag = noinitrd_flag = disable_early_pci_dma_flag = 0;
    boot_services_exit_attempted = false;
    id_mmfr0 = 0x10201105;
    video_request = {};
    // Each entry is a type, a start address and a page count. 0x200 pages (2 MiB) of boot-services
    // data end at 0x40200000, where conventional memory begins. With this map the kernel lands at
    // 0x40208000 and its reservation starts at 0x40203000.
    fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x200}, {EfiConventionalMemory, 0x40200000, 0x3fe00}});
  }
  void TearDown() override {
    // log_level and video_request are also reset after each test, since they are globals that
    // other tests see.
    log_level = 7;
    video_request = {};
  }

  // The status the firmware gets back, or handed_over when the stub went on
  // to the decompressor.
  static constexpr EFI_STATUS handed_over = 0x0BADF00D;
  EFI_STATUS start() {
    try {
      // stub_entry either returns a status to the firmware or ends in uefi_stub_handover, whose
      // throw is caught here.
      return stub_entry(fw.image_handle(), fw.table());
    } catch (const Handover &h) {
      handover = h;
      return handed_over;
    }
  }
  Handover handover{};

  // The addresses of the pages still allocated.
  std::set<uint64_t> pages() { return fw.ledger().pages; }

  FakeFirmware fw;
};

// --- the system-table check ------------------------------------------------

class Signature : public Entry, public testing::WithParamInterface<uint64_t> {};

// Corrupting either 32-bit half of the signature, or clearing it, makes the stub stop before any
// firmware call and without a console line.
TEST_P(Signature, WrongHalfEndsAtOnceWithoutAWord) {
  fw.table()->Hdr.Signature = GetParam();
  // Cleared first, so the test sees that the entry stores the table even though the signature
  // check then fails.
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
  // Without the loaded-image protocol, the firmware's status is returned as it came.
  fw.fail(Service::HandleProtocol, EFI_UNSUPPORTED);
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to get loaded image protocol\n");
}

TEST_F(Entry, CommandLineNotConvertedIsOutOfResources) {
  fw.set_load_options(u"quiet");
  // The first pool, the converted command line, fails with EFI_DEVICE_ERROR, yet the stub reports
  // EFI_OUT_OF_RESOURCES.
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
  // Fails only the second pool allocation, the parser's working copy. The parser's status is
  // returned, and the ledger shows the converted line freed.
  fw.fail(Service::AllocatePool, EFI_DEVICE_ERROR, 2);
  auto before = fw.ledger();
  EXPECT_EQ(start(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Failed to parse options\n");
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, OptionsFailure, testing::Values(u"", u"quiet"));

TEST_F(Entry, NoRoomForTheKernel) {
  // 0x100 pages (1 MiB) of memory cannot hold the kernel, so relocation ends with EFI_NOT_FOUND
  // and no pages stay allocated.
  fw.set_memory_map({{EfiConventionalMemory, 0x40000000, 0x100}});
  EXPECT_EQ(start(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.console(), std::string(booting) +
                              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
                              "EFI stub: ERROR: Failed to relocate kernel\n");
  EXPECT_TRUE(pages().empty());
  // The converted command line's pool stays allocated after this return.
  EXPECT_EQ(fw.ledger().pools.size(), 1u) << "only the command line";
}

TEST_F(Entry, ProcessorWithoutLpaeFreesTheReservationAndSkipsTheRest) {
  // VMSA field 4 fails the processor check after the kernel's pages were reserved. Those pages and
  // the CPU-state table are given back, and later steps such as the initial RAM disk never run.
  id_mmfr0 = 0x10201104;
  EXPECT_EQ(start(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(), std::string(booting) + entering +
                              "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
  EXPECT_TRUE(pages().empty());
  EXPECT_TRUE(fw.ledger().tables.empty());
  EXPECT_EQ(fw.ledger().pools.size(), 1u) << "only the command line";
  EXPECT_TRUE(fw.errors().empty());
  EXPECT_EQ(fw.count(Service::LocateDevicePath), 0u) << "no initial RAM disk step";
}

// --- the boot sequence -------------------------------------------------------

TEST_F(Entry, BootsThroughToTheHandover) {
  EXPECT_EQ(start(), handed_over);
  EXPECT_EQ(fw.console(), std::string(booting) + entering + leaving);
  // 0x40208000 is the kernel placement for this memory map, as the efi=debug test prints.
  EXPECT_EQ(handover.kernel_address, 0x40208000u);
  EXPECT_TRUE(fw.exited());
  auto tables = fw.ledger().tables;
  EXPECT_EQ(tables.size(), 3u);
  EXPECT_TRUE(tables.count(TALIX_EFI_PROCESSOR_STATE_GUID));
  EXPECT_TRUE(tables.count(TALIX_EFI_EXIT_MEMORY_MAP_GUID));
  // An empty memory-reservation record: size, count and next are all 0, and it lives in an
  // EfiLoaderData pool.
  auto *memreserve = static_cast<const memreserve_record *>(fw.config_table(TALIX_EFI_MEMRESERVE_ENTRY_GUID));
  ASSERT_NE(memreserve, nullptr);
  EXPECT_EQ(memreserve->size, 0u);
  EXPECT_EQ(memreserve->count, 0u);
  EXPECT_EQ(memreserve->next, 0u);
  EXPECT_EQ(fw.pools().at(const_cast<memreserve_record *>(memreserve)).first, EfiLoaderData);
  // The kernel's 32 MiB stay reserved; the tree's pages too.
  auto held = pages();
  // 0x40203000 to 0x42203000 spans 0x2000000 bytes, the 32 MiB that must stay allocated for the
  // kernel.
  for (uint32_t page = 0x40203000; page < 0x42203000; page += 0x1000) ASSERT_TRUE(held.count(page)) << page;
  // The tree's page is EfiLoaderData, so the kernel may keep it.
  EXPECT_EQ(fw.page_type(handover.fdt_address), EfiLoaderData);
  EXPECT_TRUE(fw.errors().empty()) << fw.errors()[0];
}

TEST_F(Entry, DeviceTreeFailureGivesBackTheReservationAndKeepsTheRecords) {
  // Pages: the kernel's 34 MiB, then the tree's 2 MiB.
  fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES, 2);
  // A failed tree allocation returns EFI_LOAD_ERROR and frees every page, but leaves the CPU-state
  // and memreserve tables installed.
  EXPECT_EQ(start(), EFI_LOAD_ERROR);
  EXPECT_NE(fw.console().find("EFI stub: ERROR: Failed to update FDT and exit boot services\n"), std::string::npos)
      << fw.console();
  EXPECT_TRUE(pages().empty());
  auto tables = fw.ledger().tables;
  EXPECT_EQ(tables.size(), 2u) << "the CPU state and the memory-reservation list stay";
  EXPECT_TRUE(fw.errors().empty()) << fw.errors()[0];
}

TEST_F(Entry, FailedExitReleasesNothingAndCallsNoBootService) {
  // ExitBootServices is made to fail. From its first call on, the stub may only fetch the memory
  // map again and retry, and it frees no page.
  fw.fail(Service::ExitBootServices, EFI_INVALID_PARAMETER, 1, 2);
  EXPECT_EQ(start(), EFI_LOAD_ERROR);
  auto services = fw.services_called();
  auto first_exit = std::find(services.begin(), services.end(), Service::ExitBootServices);
  ASSERT_NE(first_exit, services.end());
  for (auto s = first_exit; s != services.end(); ++s)
    EXPECT_TRUE(*s == Service::ExitBootServices || *s == Service::GetMemoryMap) << service_name(*s);
  EXPECT_FALSE(pages().empty()) << "the reservation may not be freed any more";
}

// The TPM step copies the log after the load options were measured, then the
// initial RAM disk comes below the hard limit and is measured after the copy.
TEST_F(Entry, TpmLogThenInitialRamDiskInTheirPlaces) {
  // The initial RAM disk still comes from the LoadFile2 media's device path, as the expected
  // console line shows.
  fw.set_load_options(u"root=/dev/vda initrd=not-looked-at");
  const std::vector<Algorithm> banks = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};
  FakeTcg2 tcg2(fw);
  LogBytes log;
  // The log holds a spec ID event and one crypto-agile event with zero digests for both banks.
  log.add(spec_id_event(banks)).add(crypto_agile_event(0, 8, zero_digests(banks), std::vector<uint8_t>(9, 1)));
  FakeTcg2::Log scripted = FakeTcg2::log_of(log);
  scripted.grows = true;
  tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, scripted);
  std::vector<uint8_t> initrd(20000, 0x5A);
  FakeLoadFile2 media(fw, initrd);

  EXPECT_EQ(start(), handed_over);
  // find(...) == 0 requires the output to start with these lines, in this order.
  EXPECT_EQ(fw.console().find(std::string(booting) + entering +
                              "EFI stub: Loaded initrd from TALIX_EFI_INITRD_MEDIA_GUID device path\n"
                              "EFI stub: Measured initrd data into PCR 9\n"),
            0u)
      << fw.console();

  // Positions in the installation log fix the order: CPU state, TPM log, initial RAM disk, then
  // memory reservations.
  const std::vector<std::string> installed = table_installations(fw);
  auto at = [&](const EFI_GUID &guid) {
    return std::find(installed.begin(), installed.end(), text_of(guid)) - installed.begin();
  };
  EXPECT_LT(at(TALIX_EFI_PROCESSOR_STATE_GUID), at(TALIX_EFI_MEASUREMENT_LOG_GUID)) << "CPU state, then the TPM log";
  EXPECT_LT(at(TALIX_EFI_MEASUREMENT_LOG_GUID), at(TALIX_EFI_INITRD_MEDIA_GUID)) << "then the initial RAM disk";
  EXPECT_LT(at(TALIX_EFI_INITRD_MEDIA_GUID), at(TALIX_EFI_MEMRESERVE_ENTRY_GUID)) << "then the memory reservations";
  // Also proves the memreserve table was installed, since at() returns installed.size() for an
  // absent GUID.
  EXPECT_LT(at(TALIX_EFI_MEMRESERVE_ENTRY_GUID), static_cast<std::ptrdiff_t>(installed.size()));

  // There are two measurements: first the load options' bytes, then the initial RAM disk's. The
  // byte at offset 18 of each event differs between the two kinds.
  ASSERT_EQ(tcg2.measurements().size(), 2u);
  const auto *options = static_cast<const uint8_t *>(fw.loaded_image().LoadOptions);
  EXPECT_EQ(tcg2.measurements()[0].data,
            std::vector<uint8_t>(options, options + fw.loaded_image().LoadOptionsSize));
  EXPECT_EQ(tcg2.measurements()[0].event[18], 0xED);
  EXPECT_EQ(tcg2.measurements()[1].data, initrd);
  EXPECT_EQ(tcg2.measurements()[1].event[18], 0xEC);

  // The copy ends with the load options' event.
  const auto *table = static_cast<const uint8_t *>(fw.config_table(TALIX_EFI_MEASUREMENT_LOG_GUID));
  ASSERT_NE(table, nullptr);
  uint32_t size;
  // The table starts with a 32-bit size of its event data, which the test reads from offset 9. The
  // last 26 bytes are the 25-character description plus its terminating NUL, so the load options'
  // event is the last one copied.
  std::memcpy(&size, table, 4);
  std::string tail(reinterpret_cast<const char *>(table) + 9 + size - 26, 26);
  EXPECT_EQ(tail, std::string("LOADED_IMAGE::LoadOptions", 26));

  auto *record = static_cast<const initrd_table *>(fw.config_table(TALIX_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, initrd.size());
  // Computed in 64 bits so that base + size - 1 cannot wrap. With the kernel at 0x40208000, the
  // limit is 0x60000000.
  EXPECT_LE(uint64_t{record->base} + record->size - 1, uint64_t{initrd_hard_limit(handover.kernel_address)});
  EXPECT_EQ(fw.page_type(record->base), EfiLoaderData) << "kept for the kernel";
  EXPECT_TRUE(fw.errors().empty());
}

TEST_F(Entry, FailedInitialRamDiskLetsTheBootGoOn) {
  // The media answers with EFI_DEVICE_ERROR and the status is printed in hex. The boot still
  // reaches the handover, without an initrd table but with the memreserve one.
  FakeLoadFile2 media(fw, std::vector<uint8_t>(100));
  media.load_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(start(), handed_over);
  EXPECT_EQ(fw.console().find(std::string(booting) + entering +
                              "EFI stub: ERROR: Failed to load initrd: 0x80000001\n"),
            0u)
      << fw.console();
  EXPECT_FALSE(fw.config_table(TALIX_EFI_INITRD_MEDIA_GUID));
  EXPECT_TRUE(fw.config_table(TALIX_EFI_MEMRESERVE_ENTRY_GUID));
}

TEST_F(Entry, NoinitrdLeavesTheInitialRamDiskAlone) {
  // With noinitrd, the media is never asked.
  fw.set_load_options(u"noinitrd");
  FakeLoadFile2 media(fw, std::vector<uint8_t>(100));
  EXPECT_EQ(start(), handed_over);
  EXPECT_TRUE(media.calls().empty());
  EXPECT_FALSE(fw.config_table(TALIX_EFI_INITRD_MEDIA_GUID));
}

TEST_F(Entry, QuietHidesTheBootingLine) {
  // quiet hides every informational line, so the console stays empty.
  fw.set_load_options(u"quiet");
  start();
  EXPECT_EQ(fw.console(), "");
}

TEST_F(Entry, DebugShowsThePlacement) {
  fw.set_load_options(u"efi=debug");
  start();
  // The reservation starts 0x5000 below the image address.
  EXPECT_NE(fw.console().find("EFI stub: DEBUG: image addr == 0x40208000, reserve_addr == 0x40203000\n"),
            std::string::npos)
      << fw.console();
}

TEST_F(Entry, MemreserveAllocationFailureLetsTheBootGoOn) {
  // Pools: the empty command line, the copies of the built-in default and of
  // the line, the memory map, the CPU state, then the memreserve record.
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 6);
  EXPECT_EQ(start(), handed_over);
  EXPECT_EQ(fw.console(), std::string(booting) + entering + "EFI stub: ERROR: Failed to allocate memreserve entry!\n" + leaving);
  EXPECT_FALSE(fw.ledger().tables.count(TALIX_EFI_MEMRESERVE_ENTRY_GUID));
}

TEST_F(Entry, MemreserveInstallationFailureKeepsTheRecord) {
  // Fails the second installation, the memreserve table (the first is the CPU state); the record's
  // pool is not freed.
  fw.fail(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, 2);
  EXPECT_EQ(start(), handed_over);
  EXPECT_EQ(fw.console(),
            std::string(booting) + entering + "EFI stub: ERROR: Failed to install memreserve config table!\n" + leaving);
  EXPECT_FALSE(fw.ledger().tables.count(TALIX_EFI_MEMRESERVE_ENTRY_GUID));
  int records = 0;  // the CPU state's and the memory-reservation list's
  // Both records are 16-byte pools, so counting pools of that size finds the two.
  for (const auto &[pool, size] : fw.ledger().pools) records += size == 16;
  EXPECT_EQ(records, 2) << "the record stays allocated";
}

// --- the random seed --------------------------------------------------------------

bool rng_asked(const FakeFirmware &fw) {
  // Reports whether the stub looked up the RNG protocol at all.
  for (const auto &call : fw.calls())
    if (call.service == Service::LocateProtocol && call.detail == text_of(EFI_RNG_PROTOCOL_GUID)) return true;
  return false;
}

TEST_F(Entry, SeedTableComesAfterTheProcessorCheckAndBeforeTheMemreserveList) {
  FakeRng rng;
  rng.install(fw);
  start();
  std::vector<std::string> installed = table_installations(fw);
  ASSERT_GE(installed.size(), 3u);
  // Only the first three installations are compared.
  installed.resize(3);
  EXPECT_EQ(installed, (std::vector<std::string>{text_of(TALIX_EFI_PROCESSOR_STATE_GUID),
                                                 text_of(TALIX_EFI_SEED_BYTES_GUID),
                                                 text_of(TALIX_EFI_MEMRESERVE_ENTRY_GUID)}));
  auto *table = static_cast<const uint32_t *>(fw.config_table(TALIX_EFI_SEED_BYTES_GUID));
  ASSERT_NE(table, nullptr);
  // The seed table's first 32-bit word must be 32.
  EXPECT_EQ(table[0], 32u);
  EXPECT_EQ(fw.console(), std::string(booting) + entering + leaving) << "no word about the seed";
}

TEST_F(Entry, SeedFailureLetsTheBootGoOn) {
  FakeRng rng;
  rng.install(fw);
  // The RNG's raw read fails: one warning line, no seed table, and the boot continues.
  rng.raw_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(start(), handed_over);
  EXPECT_EQ(fw.console(), std::string(booting) + entering +
                              "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n" +
                              leaving);
  EXPECT_FALSE(fw.ledger().tables.count(TALIX_EFI_SEED_BYTES_GUID));
}

TEST_F(Entry, NoSeedStepWhenTheProcessorCheckFails) {
  FakeRng rng;
  rng.install(fw);
  // A failed processor check ends the boot before the seed step, so the RNG is neither located nor
  // called.
  id_mmfr0 = 0x10201104;
  start();
  EXPECT_FALSE(rng_asked(fw));
  EXPECT_TRUE(rng.calls().empty());
}

// --- the PCI bus-master shutdown ------------------------------------------------

struct PciCase {
  const char16_t *options;
  uint16_t bridge_command;  // at the handover; 0x0007 before
};

class PciShutdown : public Entry, public testing::WithParamInterface<PciCase> {};

// A bridge of class 0x0604 starts with command 0x0007. efi=disable_early_pci_dma alone clears
// 0x0004, the bus-master bit, giving 0x0003. Combined with no_disable_early_pci_dma in either
// order, the bridge keeps 0x0007, so the negative option wins regardless of position.
TEST_P(PciShutdown, OnlyTheOptionStopsTheBridgeBeforeTheHandover) {
  FakePciBus bus{fw};
  FakePciDevice &bridge = bus.add(0, 0x0604, 0x0007);
  fw.set_load_options(GetParam().options);
  EXPECT_EQ(start(), handed_over);
  EXPECT_EQ(bridge.command(), GetParam().bridge_command);
}

INSTANTIATE_TEST_SUITE_P(Options, PciShutdown,
                         testing::Values(PciCase{u"", 0x0007}, PciCase{u"efi=disable_early_pci_dma", 0x0003},
                                         PciCase{u"efi=disable_early_pci_dma,no_disable_early_pci_dma", 0x0007},
                                         PciCase{u"efi=no_disable_early_pci_dma,disable_early_pci_dma", 0x0007}));

// --- the graphics step ------------------------------------------------------------

class GraphicsStep : public Entry {
 protected:
  // Indexes into the call log of the framebuffer table's installations and
  // removals.
  std::vector<size_t> table_calls(bool removals) {
    std::vector<size_t> found;
    for (size_t i = 0; i < fw.calls().size(); ++i) {
      const auto &call = fw.calls()[i];
      if (call.service != Service::InstallConfigurationTable ||
          call.detail.rfind(text_of(TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID), 0) != 0)
        continue;
      bool removal = call.detail.size() >= 4 && call.detail.substr(call.detail.size() - 4) == " = 0";
      if (removal == removals) found.push_back(i);
    }
    return found;
  }
  size_t first_call(Service service, size_t from = 0) {
    for (size_t i = from; i < fw.calls().size(); ++i)
      if (fw.calls()[i].service == service) return i;
    // Returns the log size when no such call follows, so a missing call compares as later than
    // every real one.
    return fw.calls().size();
  }
  // How often the record (as installed) was given to FreePool.
  unsigned record_frees() {
    // The record's address is the text after " = " in its first installation's detail, and each
    // FreePool whose detail equals it counts. at(0) throws if the record was never installed.
    std::string install = fw.calls()[table_calls(false).at(0)].detail;
    std::string record = install.substr(install.find(" = ") + 3);
    unsigned frees = 0;
    for (const auto &call : fw.calls()) frees += call.service == Service::FreePool && call.detail == record;
    return frees;
  }
  const framebuffer_info *record() {
    return static_cast<const framebuffer_info *>(fw.config_table(TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID));
  }

  // A graphics output with the ramfb mode list; with no option, its current mode reports 800x600.
  FakeGraphicsOutput ramfb{FakeGraphicsOutput::ramfb_modes(), 1};
};

// Installed at the graphics step, filled from the current mode, and still
// there (in memory the kernel may keep) when the boot services end.
TEST_F(GraphicsStep, RecordReachesTheKernel) {
  ramfb.install(fw, true);
  EXPECT_EQ(start(), handed_over);
  EXPECT_EQ(fw.console(), std::string(booting) + entering + leaving);
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->video_type, 0x70);
  EXPECT_EQ(record()->screen_width, 800);
  EXPECT_EQ(record()->screen_height, 600);
  // The record lives in an EfiACPIReclaimMemory pool and is never removed on a successful boot.
  EXPECT_EQ(fw.pools().at(const_cast<framebuffer_info *>(record())).first, EfiACPIReclaimMemory);
  EXPECT_TRUE(table_calls(true).empty());
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

TEST_F(GraphicsStep, VideoOptionReachesTheModeSelection) {
  ramfb.install(fw, true);
  fw.set_load_options(u"video=efifb:mode=0");
  EXPECT_EQ(start(), handed_over);
  // The option's mode=0 leads to exactly one SetMode with 0, and the record then holds a width of
  // 640.
  EXPECT_EQ(ramfb.set, std::vector<uint32_t>{0});
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->screen_width, 640);
}

// The device tree cannot be built: the record goes (table first, then
// memory) on the way back to the firmware.
TEST_F(GraphicsStep, DeviceTreeFailureWithdrawsTheRecord) {
  ramfb.install(fw, true);
  // Pages: the kernel's 34 MiB, then the tree's 2 MiB.
  fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES, 2);
  EXPECT_EQ(start(), EFI_LOAD_ERROR);
  auto removals = table_calls(true);
  ASSERT_EQ(removals.size(), 1u);
  // The removal comes after the first installation that follows the record's, so the record stayed
  // through the later steps. FreePool comes immediately after the removal.
  EXPECT_GT(removals[0], first_call(Service::InstallConfigurationTable, table_calls(false).at(0) + 1))
      << "kept through the later steps";
  EXPECT_EQ(first_call(Service::FreePool, removals[0]), removals[0] + 1) << "memory freed after the removal";
  EXPECT_EQ(record_frees(), 1u);
  EXPECT_EQ(record(), nullptr);
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

// Once ExitBootServices has been called nothing may be released.
TEST_F(GraphicsStep, FailedExitKeepsTheRecord) {
  ramfb.install(fw, true);
  fw.fail(Service::ExitBootServices, EFI_INVALID_PARAMETER, 1, 2);
  EXPECT_EQ(start(), EFI_LOAD_ERROR);
  EXPECT_TRUE(table_calls(true).empty());
  EXPECT_NE(record(), nullptr);
}

TEST_F(GraphicsStep, NoGraphicsOutputNoRecordNoMessage) {
  EXPECT_EQ(start(), handed_over);
  // The graphics probe is a LocateHandle for the graphics output protocol. Here it returns
  // EFI_NOT_FOUND, and neither a record nor a message follows.
  size_t probe = first_call(Service::LocateHandle);
  ASSERT_LT(probe, fw.calls().size());
  EXPECT_NE(fw.calls()[probe].detail.find(text_of(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)), std::string::npos);
  EXPECT_EQ(fw.calls()[probe].status, EFI_NOT_FOUND);
  EXPECT_TRUE(table_calls(false).empty());
  EXPECT_EQ(fw.console(), std::string(booting) + entering + leaving);
}

// configure_framebuffer fails (only a blit-only output): the record goes at
// once, before the later steps, and a failure further on does not free it
// again.
TEST_F(GraphicsStep, FailedConfigurationWithdrawsTheRecordOnce) {
  // The only mode is blit-only, so configuring a framebuffer fails.
  FakeGraphicsOutput blt_only({{1024, 768, PixelBltOnly}}, 0);
  blt_only.install(fw, true);
  fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES, 2);
  EXPECT_EQ(start(), EFI_LOAD_ERROR);
  auto removals = table_calls(true);
  ASSERT_EQ(removals.size(), 1u);
  // The removal precedes the next installation, so the record goes before the later steps. The
  // later device-tree failure does not free it a second time.
  EXPECT_LT(removals[0], first_call(Service::InstallConfigurationTable, removals[0] + 1))
      << "removed before the memreserve record is installed";
  EXPECT_EQ(record_frees(), 1u);
  EXPECT_EQ(record(), nullptr);
  // rfind(x, 0) == 0 checks that the console starts with these lines, so the graphics step printed
  // nothing in between.
  EXPECT_EQ(fw.console().rfind(std::string(booting) + entering + "EFI stub: Generating empty DTB\n", 0), 0u)
      << "no message of the graphics step: " << fw.console();
  EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

TEST_F(GraphicsStep, FailedConfigurationLetsTheBootGoOn) {
  FakeGraphicsOutput blt_only({{1024, 768, PixelBltOnly}}, 0);
  blt_only.install(fw, true);
  EXPECT_EQ(start(), handed_over);
  EXPECT_EQ(record(), nullptr);
  // Even when the boot succeeds, the record's pool is freed exactly once.
  EXPECT_EQ(record_frees(), 1u);
  EXPECT_EQ(fw.console(), std::string(booting) + entering + leaving);
}

TEST_F(GraphicsStep, RecordNotAllocatedSkipsTheStep) {
  ramfb.install(fw, true);
  // Pools: the command line, the two parser copies, the memory map, the CPU
  // state, then the record.
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 6);
  EXPECT_EQ(start(), handed_over);
  EXPECT_TRUE(ramfb.queried.empty());
  EXPECT_TRUE(table_calls(false).empty());
  EXPECT_NE(fw.config_table(TALIX_EFI_MEMRESERVE_ENTRY_GUID), nullptr) << "the boot goes on";
  EXPECT_EQ(fw.console(), std::string(booting) + entering + leaving);
}

TEST_F(GraphicsStep, ProbeAnsweringOtherwiseSkipsTheStep) {
  ramfb.install(fw, true);
  // A probe answering with any other error also skips the step.
  fw.fail(Service::LocateHandle, EFI_DEVICE_ERROR);
  EXPECT_EQ(start(), handed_over);
  EXPECT_TRUE(ramfb.queried.empty());
  EXPECT_TRUE(table_calls(false).empty());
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
  // Version 1, length 8, then the supported-services bitmask.
  EFI_RT_PROPERTIES_TABLE table{1, 8, c.supported};
  if (c.table) fw.add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &table);
  fw.set_load_options(c.options);
  start();
  EXPECT_EQ(novamap_flag, c.novamap);
}

// 0x3FFF keeps novamap at 0, while 0x007F sets it. 0xFFFFC07F has the same low bits as 0x007F, so
// setting the bits above 0x3FFF does not make up for the missing ones. efi=novamap keeps the flag
// set even when everything is supported.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeProperties,
    testing::Values(PropertiesCase{"no_table", false, 0, u"", 0},
                    PropertiesCase{"all_supported", true, 0x3FFF, u"", 0},
                    PropertiesCase{"set_virtual_address_map_missing", true, 0x007F, u"", 1},
                    PropertiesCase{"option_stays_in_force", true, 0x3FFF, u"efi=novamap", 1},
                    PropertiesCase{"bits_above_ignored", true, 0xFFFFC07F, u"", 1},
                    PropertiesCase{"nothing_supported", true, 0, u"", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Lookup returns the first table with a matching GUID, and null when none matches.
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
  // The expected values equal the kernel address rounded down to 4 MiB plus 512 MiB: 0x40208000
  // gives 0x40000000 + 0x20000000 = 0x60000000. From 0xE0008000 the sum reaches 4 GiB, and the
  // result saturates at 0xFFFFFFFF.
  EXPECT_EQ(initrd_hard_limit(0x40208000), 0x60000000u);
  EXPECT_EQ(initrd_hard_limit(0x40608000), 0x60400000u);
  EXPECT_EQ(initrd_hard_limit(0xDFC08000), 0xFFC00000u);
  EXPECT_EQ(initrd_hard_limit(0xE0008000), 0xFFFFFFFFu);
  EXPECT_EQ(initrd_hard_limit(0xFFE08000), 0xFFFFFFFFu);
}

}  // namespace

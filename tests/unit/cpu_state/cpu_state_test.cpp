// The processor check and the CPU-state record against the fake firmware,
// with the processor's registers played by the test.
#include <gtest/gtest.h>

#include "efi-stub/cpu_registers.h"
#include "efi-stub/cpu_state.h"
#include "tests/support/fake_firmware.h"

namespace {

// The register values the read_* functions below return to the code under test. It is one global
// shared by every test. hsctlr_reads counts HSCTLR reads, so a test can check that this register
// is touched only in HYP mode.
struct Processor {
  uint32_t cpsr = 0x600001D3;  // SVC, A/I/F masked
  uint32_t sctlr = 0x00C5187D; // MMU and caches on, as EDK II leaves them
  uint32_t hsctlr = 0x30C50830;
  uint32_t id_mmfr0 = 0x10201105;  // VMSAv7 with LPAE
  int hsctlr_reads = 0;
} cpu;

// CPSR mode field values; the tests OR one of them into the low five bits of CPSR.
constexpr uint32_t mode_svc = 0x13, mode_hyp = 0x1A, mode_sys = 0x1F;

// Looks up the record the check installed among the firmware's configuration tables by its GUID;
// null when none is installed.
cpu_state_record *installed(FakeFirmware &fw) {
  return static_cast<cpu_state_record *>(fw.config_table(TALIX_EFI_PROCESSOR_STATE_GUID));
}

class CpuState : public testing::Test {
 protected:
  // cpu is global, so each test starts again from the defaults; otherwise a register or read count
  // changed by one test would carry into the next.
  void SetUp() override { cpu = Processor{}; }
  FakeFirmware fw;
};

}  // namespace

// Defined outside the anonymous namespace so that the code under test, which calls these readers,
// resolves to them.
uint32_t read_cpsr() { return cpu.cpsr; }
uint32_t read_sctlr() { return cpu.sctlr; }
uint32_t read_hsctlr() {
  ++cpu.hsctlr_reads;
  return cpu.hsctlr;
}
uint32_t read_id_mmfr0() { return cpu.id_mmfr0; }

namespace {

// One mode row. recorded_control is what check_control must hold: SCTLR outside HYP mode, HSCTLR
// in HYP mode.
struct ModeCase {
  const char *name;
  uint32_t mode;
  uint32_t sctlr;
  uint32_t hsctlr;
  const char *message;
  uint32_t recorded_control;
};

class CpuStateMode : public CpuState, public testing::WithParamInterface<ModeCase> {};

TEST_P(CpuStateMode, ReportsModeAndMmuAndRecordsTheControlRegister) {
  const ModeCase &c = GetParam();
  // Keeps the default's upper bits and puts the row's mode in the low five bits: mode_hyp (0x1A)
  // gives 0x600001DA, and mode_svc gives back the default 0x600001D3.
  cpu.cpsr = 0x600001C0 | c.mode;
  cpu.sctlr = c.sctlr;
  cpu.hsctlr = c.hsctlr;
  ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
  EXPECT_EQ(fw.console(), c.message);
  cpu_state_record *record = installed(fw);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->check_cpsr, cpu.cpsr);
  EXPECT_EQ(record->check_control, c.recorded_control);
  // pools() maps each live pool to its memory type and size; the record must be a 16-byte
  // EfiLoaderData pool.
  EXPECT_EQ(fw.pools().at(record), std::make_pair(EfiLoaderData, 16u));
  EXPECT_EQ(cpu.hsctlr_reads, c.mode == mode_hyp ? 1 : 0) << "HSCTLR is read only in HYP mode";
}

// hyp_mmu_off pairs an SCTLR with the MMU bits set with an HSCTLR without them and expects
// "disabled", so in HYP mode only HSCTLR decides. System mode (0x1F) is reported as SVC.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuStateMode,
    testing::Values(
        ModeCase{"svc_mmu_on", mode_svc, 0x00C5187D, 0, "EFI stub: Entering in SVC mode with MMU enabled\n",
                 0x00C5187D},
        ModeCase{"svc_mmu_off", mode_svc, 0x00C51878, 0, "EFI stub: Entering in SVC mode with MMU disabled\n",
                 0x00C51878},
        ModeCase{"hyp_mmu_off", mode_hyp, 0x00C5187D, 0x30C50830,
                 "EFI stub: Entering in HYP mode with MMU disabled\n", 0x30C50830},
        ModeCase{"hyp_mmu_on", mode_hyp, 0x00C51878, 0x30C5083D,
                 "EFI stub: Entering in HYP mode with MMU enabled\n", 0x30C5083D},
        ModeCase{"system_mode_counts_as_svc", mode_sys, 0x00C5187D, 0,
                 "EFI stub: Entering in SVC mode with MMU enabled\n", 0x00C5187D}),
    [](const auto &info) { return std::string(info.param.name); });

class CpuStateLpae : public CpuState, public testing::WithParamInterface<std::pair<uint32_t, bool>> {};

TEST_P(CpuStateLpae, AcceptsOnlyVmsaWithLargePhysicalAddresses) {
  auto [vmsa, accepted] = GetParam();
  // The row's value replaces the low four bits of ID_MMFR0, the VMSA field: 0x10201100 | 5 equals
  // the default 0x10201105.
  cpu.id_mmfr0 = 0x10201100 | vmsa;
  // Snapshot of everything the firmware holds allocated or installed; it is compared at the end to
  // show the refusal leaves nothing behind.
  auto before = fw.ledger();
  if (accepted) {
    EXPECT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
    EXPECT_NE(installed(fw), nullptr);
    return;
  }
  // The mode line still comes first. The service list shows the record allocated and installed
  // before the refusal, then removed by a second InstallConfigurationTable and freed.
  EXPECT_EQ(check_cpu_and_record_state(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console(),
            "EFI stub: Entering in SVC mode with MMU enabled\n"
            "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
  // Installed, then removed again, then freed.
  EXPECT_EQ(fw.services_called(),
            (std::vector<Service>{Service::OutputString, Service::OutputString, Service::AllocatePool,
                                  Service::InstallConfigurationTable, Service::OutputString,
                                  Service::OutputString, Service::InstallConfigurationTable,
                                  Service::FreePool}));
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty());
}

// Only VMSA values 5, 6 and 7 are accepted; 4 and 8 on either side of that range are refused, and
// so are 0, 3 and 15.
INSTANTIATE_TEST_SUITE_P(Fields, CpuStateLpae,
                         testing::Values(std::pair{0u, false}, std::pair{3u, false}, std::pair{4u, false},
                                         std::pair{5u, true}, std::pair{6u, true}, std::pair{7u, true},
                                         std::pair{8u, false}, std::pair{15u, false}),
                         [](const auto &info) { return "vmsa_" + std::to_string(info.param.first); });

TEST_F(CpuState, PoolRefusedEndsTheCheck) {
  // The pool service's status comes back unchanged as the check's result.
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  auto before = fw.ledger();
  EXPECT_EQ(check_cpu_and_record_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(fw.console().find("EFI stub: ERROR: allocate_pool() failed\n"), std::string::npos);
  EXPECT_EQ(fw.ledger(), before);
}

TEST_F(CpuState, InstallationRefusedFreesTheRecord) {
  // When installation is refused, the record's pool is freed, so the ledger matches its state
  // before the call.
  fw.fail(Service::InstallConfigurationTable, EFI_INVALID_PARAMETER);
  auto before = fw.ledger();
  EXPECT_EQ(check_cpu_and_record_state(), EFI_INVALID_PARAMETER);
  EXPECT_NE(fw.console().find("EFI stub: ERROR: install_configuration_table() failed\n"), std::string::npos);
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty());
}

TEST_F(CpuState, HandoverHalfIsReadAfreshWithoutTheFirmware) {
  ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
  cpu_state_record *record = installed(fw);
  size_t calls = fw.calls().size();

  // The mode is tested again at the handover, not taken from the check.
  cpu.cpsr = 0x600001DA;
  cpu.hsctlr = 0x30C50830;
  record_cpu_state_at_handover();
  EXPECT_EQ(record->check_cpsr, 0x600001D3u);
  EXPECT_EQ(record->check_control, 0x00C5187Du);
  EXPECT_EQ(record->handover_cpsr, 0x600001DAu);
  EXPECT_EQ(record->handover_control, 0x30C50830u);
  // The handover half makes no firmware call at all.
  EXPECT_EQ(fw.calls().size(), calls);

  // Back in SVC mode, the handover control value comes from SCTLR instead.
  cpu.cpsr = 0x600001D3;
  cpu.sctlr = 0x00C50078;
  record_cpu_state_at_handover();
  EXPECT_EQ(record->handover_cpsr, 0x600001D3u);
  EXPECT_EQ(record->handover_control, 0x00C50078u);
}

}  // namespace

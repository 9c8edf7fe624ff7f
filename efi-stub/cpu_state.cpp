#include "cpu_state.h"

#include "console.h"
#include "cpu_registers.h"
#include "system_table.h"
#include "talix/arm.h"

namespace {

// Set once the record is installed; read again at the handover.
constinit cpu_state_record *record = nullptr;

struct control_state {
  uint32_t cpsr;
  uint32_t control;
  bool hyp;
};

// HYP mode has its own control register; every other mode uses SCTLR.
control_state read_control_state() {
  uint32_t cpsr = read_cpsr();
  bool hyp = (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
  return {cpsr, hyp ? read_hsctlr() : read_sctlr(), hyp};
}

// The kernel is built for the large physical address extension: the VMSA
// field of ID_MMFR0 must say VMSAv7 with it (5) or a later version (6, 7).
bool has_lpae(uint32_t id_mmfr0) {
  uint32_t vmsa = id_mmfr0 & 0xF;
  return vmsa >= 5 && vmsa <= 7;
}

}  // namespace

EFI_STATUS check_cpu_and_record_state() {
  control_state state = read_control_state();
  stub_print(STUB_INFO "Entering in %s mode with MMU %sabled\n", state.hyp ? "HYP" : "SVC",
             (state.control & SCTLR_M) ? "en" : "dis");

  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), reinterpret_cast<void **>(&record));
  if (status != EFI_SUCCESS) {
    stub_print(STUB_ERROR "allocate_pool() failed\n");
    return status;
  }
  record->check_cpsr = state.cpsr;
  record->check_control = state.control;

  status = bs->InstallConfigurationTable(&TALIX_EFI_PROCESSOR_STATE_GUID, record);
  if (status != EFI_SUCCESS) {
    stub_print(STUB_ERROR "install_configuration_table() failed\n");
    bs->FreePool(record);
    record = nullptr;
    return status;
  }

  if (has_lpae(read_id_mmfr0())) return EFI_SUCCESS;

  stub_print(STUB_ERROR "This LPAE kernel is not supported by your CPU\n");
  bs->InstallConfigurationTable(&TALIX_EFI_PROCESSOR_STATE_GUID, nullptr);
  bs->FreePool(record);
  record = nullptr;
  return EFI_UNSUPPORTED;
}

void record_cpu_state_at_handover() {
  control_state state = read_control_state();
  record->handover_cpsr = state.cpsr;
  record->handover_control = state.control;
}

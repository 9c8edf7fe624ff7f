// The processor check and the record of the processor's state that the
// kernel receives as a configuration table.
#ifndef EFI_STUB_CPU_STATE_H
#define EFI_STUB_CPU_STATE_H

#include <stdint.h>

#include "efi/efi.h"

// CPSR and the control register (HSCTLR in HYP mode, else SCTLR) when the
// processor was checked, then right before the handover.
struct cpu_state_record {
  uint32_t check_cpsr;
  uint32_t check_control;
  uint32_t handover_cpsr;
  uint32_t handover_control;
};
static_assert(sizeof(cpu_state_record) == 16);

// Reports the mode and MMU state, installs the record under
// TALIX_EFI_PROCESSOR_STATE_GUID, then refuses a processor without the large
// physical address extension (EFI_UNSUPPORTED, record removed and freed).
EFI_STATUS check_cpu_and_record_state();

// Fills the record's second half. Calls no firmware service.
void record_cpu_state_at_handover();

#endif

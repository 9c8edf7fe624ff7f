// The processor registers the stub reads. On the target each is one
// instruction; host tests provide their own definitions to play a processor.
#ifndef EFI_STUB_CPU_REGISTERS_H
#define EFI_STUB_CPU_REGISTERS_H

#include <stdint.h>

uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();  // only in HYP mode
uint32_t read_id_mmfr0();

#endif

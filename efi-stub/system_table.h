// The firmware's system table, kept by the entry point for every later step.
#ifndef EFI_STUB_SYSTEM_TABLE_H
#define EFI_STUB_SYSTEM_TABLE_H

#include "efi/efi.h"

// Stored once at entry, before anything else runs. Boot services, runtime
// services, the consoles and the configuration tables are all reached through
// it; host tests point it at a fake firmware.
extern EFI_SYSTEM_TABLE *system_table;

#endif

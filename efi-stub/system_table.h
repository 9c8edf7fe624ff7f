// The firmware's system table, kept by the entry point for every later step,
// and the two service tables every step reaches through it.
#ifndef EFI_STUB_SYSTEM_TABLE_H
#define EFI_STUB_SYSTEM_TABLE_H

#include "efi/efi.h"

// Stored once at entry, before anything else runs. Boot services, runtime
// services, the consoles and the configuration tables are all reached through
// it; host tests point it at a fake firmware.
extern EFI_SYSTEM_TABLE *system_table;

inline EFI_BOOT_SERVICES *boot_services() { return system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return system_table->RuntimeServices; }

// The VendorTable of the first configuration-table entry whose VendorGuid is
// guid, or NULL when there is none.
void *find_config_table(EFI_GUID guid);

#endif

#include "system_table.h"

#include "talix/string.h"

// Placed in initialised data: the stub runs before the image's zero-initialised
// data is cleared, so its globals must not depend on that.
constinit EFI_SYSTEM_TABLE *system_table = nullptr;

void *find_config_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE *tables = system_table->ConfigurationTable;
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0) return tables[i].VendorTable;
  }
  return nullptr;
}

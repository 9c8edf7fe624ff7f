#include "system_table.h"

// Placed in initialised data explicitly: the stub runs before the image's
// .bss is cleared, so its globals must not depend on that.
[[gnu::section(".data.system_table")]] constinit EFI_SYSTEM_TABLE *system_table = nullptr;

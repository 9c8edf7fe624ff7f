// The option flags the command-line parser sets, for tests that do not link it.
#include "efi-stub/cmdline.h"

uint8_t novamap_flag = 0;
uint8_t noinitrd_flag = 0;
uint8_t disable_early_pci_dma_flag = 0;

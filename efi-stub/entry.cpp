// Entry of the image as an EFI application. The boot sequence is not part of
// the image yet: the firmware is told that this application cannot run.

#include <stdint.h>

extern "C" uint32_t stub_entry(void *, void *) { return 0x80000003u; /* EFI_UNSUPPORTED */ }

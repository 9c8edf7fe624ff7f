// The memory start. Runs before the GOT is fixed up: no global data.

#include <stdint.h>

extern "C" uint32_t memory_start_from_dt(uint32_t guess, uint32_t) { return guess; }

// Big-endian values at any alignment: the fields of a device tree's header,
// read by the stub's device-tree step and by its exit step. The tree library's
// own accessor does the reading.
#ifndef TALIX_BIG_ENDIAN_H
#define TALIX_BIG_ENDIAN_H

#include <stdint.h>

#include "fdt/fdt.h"

inline uint32_t read_be32(const void *address) { return talix::fdt32_ld(address); }

#endif

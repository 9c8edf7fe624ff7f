// The memory start on the classic route: the guess (the image's own address
// rounded down to 128 MiB) unless a device tree at the boot-information
// address shows that the guess lies outside memory, or limits usable memory.
//
// Runs before the GOT is fixed up: no global data, only the stack. The tree
// is read in place and never written.
#ifndef TALIX_BOOT_MEMORY_START_H
#define TALIX_BOOT_MEMORY_START_H

#include <stdint.h>

extern "C" uint32_t memory_start_from_dt(uint32_t guess, uint32_t tree);

namespace talix {

// The root's cell count (#address-cells or #size-cells); 1 when the root, the
// property or its first cell is missing.
uint32_t get_root_cell_count(const void *tree, const char *name);

// A big-endian number of one or two cells.
uint64_t read_cells_value(const void *cells, uint32_t count);

// memory_start_from_dt on a tree given by pointer (null: no tree).
uint32_t memory_start_from_tree(uint32_t guess, const void *tree);

}  // namespace talix

#endif

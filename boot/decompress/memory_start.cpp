// Memory start from the device tree's memory description.

#include "memory_start.h"

#include "fdt/fdt.h"
#include "talix/string.h"

namespace talix {

namespace {

constexpr uint32_t none_found = 0xFFFFFFFF;

uint32_t cell(const void *cells, uint32_t index) {
  const auto *p = static_cast<const uint8_t *>(cells) + 4 * index;
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// One memory range of a + s cells: only ranges below 4 GiB are usable.
struct range {
  bool usable;
  uint32_t base;
  uint64_t end;
};

range read_range(const void *entry, uint32_t address_cells, uint32_t size_cells) {
  const uint64_t size = read_cells_value(static_cast<const uint8_t *>(entry) + 4 * address_cells, size_cells);
  if (size == 0) return {false, 0, 0};
  if (address_cells == 2 && cell(entry, 0) != 0) return {false, 0, 0};
  const uint32_t base = cell(entry, address_cells - 1);
  return {true, base, static_cast<uint64_t>(base) + size};
}

}  // namespace

uint32_t get_root_cell_count(const void *tree, const char *name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void *value = fdt_getprop(tree, root, name, &length);
  if (!value || length < 4) return 1;
  return cell(value, 0);
}

uint64_t read_cells_value(const void *cells, uint32_t count) {
  if (count == 2) return static_cast<uint64_t>(cell(cells, 0)) << 32 | cell(cells, 1);
  return cell(cells, 0);
}

}  // namespace talix

uint32_t talix::memory_start_from_tree(uint32_t guess, const void *blob) {
  const auto *tree = static_cast<const uint8_t *>(blob);
  if (!tree || tree[0] != 0xD0 || tree[1] != 0x0D || tree[2] != 0xFE || tree[3] != 0xED) return guess;

  const uint32_t a = get_root_cell_count(tree, "#address-cells");
  const uint32_t s = get_root_cell_count(tree, "#size-cells");
  if (a == 0 || a > 2 || s == 0 || s > 2) return guess;
  const uint32_t entry_cells = a + s;

  // /chosen may limit usable memory to one range (its first entry).
  bool limited = false;
  uint32_t usable_base = 0;
  uint64_t usable_end = 0;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen >= 0) {
    int length = 0;
    const void *value = fdt_getprop(tree, chosen, "talix,usable-memory-range", &length);
    if (value && static_cast<uint32_t>(length) / 4 >= entry_cells) {
      const range usable = read_range(value, a, s);
      if (!usable.usable) return guess;  // size 0 or above 4 GiB
      limited = true;
      usable_base = usable.base;
      usable_end = usable.end;
    }
  }

  uint32_t lowest = 0xFFFFFFFF;
  int node = fdt_next_node(tree, -1, nullptr);
  if (node < 0) return guess;
  for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    // The value is compared as a string only when it is terminated inside
    // the property, so the comparison never reads past it.
    int type_length = 0;
    const auto *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &type_length));
    if (!type || type_length <= 0 || !memchr(type, 0, static_cast<uint32_t>(type_length)) ||
        strcmp(type, "memory") != 0)
      continue;

    int length = 0;
    const void *entries = fdt_getprop(tree, node, "talix,usable-memory", &length);
    if (!entries) entries = fdt_getprop(tree, node, "reg", &length);
    if (!entries || length < 0) continue;

    const uint32_t cells = static_cast<uint32_t>(length) / 4;
    for (uint32_t at = 0; at + entry_cells <= cells; at += entry_cells) {
      range r = read_range(static_cast<const uint8_t *>(entries) + 4 * at, a, s);
      if (!r.usable) continue;
      if (limited) {
        if (r.base < usable_base) r.base = usable_base;
        if (r.end > usable_end) r.end = usable_end;
        if (r.base >= r.end) continue;
      } else if (r.base <= guess && guess < r.end) {
        return guess;
      }
      if (r.base < lowest) lowest = r.base;
    }
  }
  if (lowest == none_found) return guess;
  // Rounding up to 2 MiB would wrap past 4 GiB for the top 2 MiB: there is no
  // room for a kernel there, so the guess stands.
  if (lowest > 0xFFE00000) return guess;
  return ((lowest - 1) | 0x1FFFFF) + 1;
}

extern "C" uint32_t memory_start_from_dt(uint32_t guess, uint32_t tree) {
  return talix::memory_start_from_tree(guess, reinterpret_cast<const void *>(static_cast<uintptr_t>(tree)));
}

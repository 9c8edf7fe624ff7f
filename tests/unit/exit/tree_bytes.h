// Reading the device tree the exit hands over, for the exit and device-tree
// tests: a property's bytes and big-endian values to compare them with.
#ifndef TESTS_UNIT_EXIT_TREE_BYTES_H
#define TESTS_UNIT_EXIT_TREE_BYTES_H

#include <cstdint>
#include <optional>
#include <vector>

#include "fdt/fdt.h"

// The value of the property name of the node at path, if both exist.
inline std::optional<std::vector<uint8_t>> property(const void *tree, const char *path, const char *name) {
  const int node = talix::fdt_path_offset(tree, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const void *value = talix::fdt_getprop(tree, node, name, &length);
  if (!value) return std::nullopt;
  auto *bytes = static_cast<const uint8_t *>(value);
  return std::vector<uint8_t>(bytes, bytes + length);
}

// value as a big-endian number of the given number of bytes.
inline std::vector<uint8_t> be(uint64_t value, int bytes) {
  std::vector<uint8_t> out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

#endif

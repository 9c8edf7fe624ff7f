// Random seed material for the kernel: bytes from the firmware's RNG, the
// "RandomSeed" variable and a seed table that a boot loader installed
// earlier, gathered into one configuration table.
#ifndef EFI_STUB_RANDOM_SEED_H
#define EFI_STUB_RANDOM_SEED_H

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

// The configuration table TALIX_EFI_SEED_BYTES_GUID: size, then that many
// seed bytes. The allocation may be longer than 4 + size; the rest is not
// part of the record.
struct random_seed_table {
  uint32_t size;
  uint8_t *seed() { return reinterpret_cast<uint8_t *>(this) + sizeof(random_seed_table); }
};
static_assert(sizeof(random_seed_table) == 4);

// Bytes asked of the RNG protocol.
inline constexpr uint32_t rng_seed_size = 32;
// An earlier table is taken over, then wiped and freed, only up to this
// size; a larger one is left as it is (nothing copied, wiped or freed).
inline constexpr uint32_t earlier_seed_share_max = 512;

// Installs a new seed table from whatever of the three sources is there.
// Nothing here stops the boot: failures print warnings at most. Every buffer
// that held seed bytes is zeroed before it is freed; the variable is deleted
// once read, and its bytes are used only when the deletion succeeded.
void install_random_seed_table();

// size bytes from the RNG protocol's default algorithm into buffer.
EFI_STATUS read_rng_bytes(uint32_t size, uint8_t *buffer);

#endif

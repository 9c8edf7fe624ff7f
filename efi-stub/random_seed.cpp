#include "random_seed.h"

#include "console.h"
#include "system_table.h"
#include "talix/string.h"

namespace {

constexpr CHAR16 random_seed_variable[] = u"RandomSeed";

uint32_t add_saturating(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// Zeroes seed bytes before their buffer is given back. The barrier keeps the
// compiler from treating the stores as dead because of the free that follows.
void wipe(void *buffer, uint32_t size) {
  memset(buffer, 0, size);
  asm volatile("" : : "r"(buffer) : "memory");
}

void warn_retaining_earlier_seed(const random_seed_table *earlier) {
  // No line feed: whatever is printed next continues this line.
  if (earlier) stub_print(STUB_WARNING "Retaining bootloader-supplied seed only");
}

// Nothing new could be handed on: the allocation is wiped and freed, and an
// earlier table stays the kernel's seed.
void give_up(random_seed_table *table, uint32_t allocated, const random_seed_table *earlier) {
  wipe(table, allocated);
  boot_services()->FreePool(table);
  stub_print(STUB_WARNING "Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  warn_retaining_earlier_seed(earlier);
}

// 32 bytes from the RNG, the raw algorithm first and the default one only when
// the raw one is not offered. Returns the number of bytes obtained.
uint32_t fill_from_rng(EFI_RNG_PROTOCOL *rng, uint8_t *seed) {
  EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_size, seed);
  if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, rng_seed_size, seed);
  return status == EFI_SUCCESS ? rng_seed_size : 0;
}

// Reads "RandomSeed" into the probed_size bytes at seed and deletes it.
// Returns the number of bytes that may be used: none unless both the read and
// the deletion succeeded, and then the share reserved for it is zeroed, so a
// seed that stays in the variable store is never handed on.
uint32_t fill_from_variable(uint32_t probed_size, uint8_t *seed) {
  EFI_RUNTIME_SERVICES *rt = runtime_services();
  UINTN size = probed_size;
  EFI_STATUS status = rt->GetVariable(random_seed_variable, &TALIX_EFI_SEED_BYTES_GUID, nullptr, &size, seed);
  if (status == EFI_SUCCESS)
    status = rt->SetVariable(random_seed_variable, &TALIX_EFI_SEED_BYTES_GUID, 0, 0, nullptr);
  if (status != EFI_SUCCESS) {
    wipe(seed, probed_size);
    return 0;
  }
  return size < probed_size ? size : probed_size;
}

// Wipes and frees an earlier table whose share the new one has taken over
// and whose place it has taken. share is at most earlier_seed_share_max: the
// size field is the boot loader's word, not the size of its pool, so a
// larger table is never wiped or freed by it.
void release_earlier_table(random_seed_table *earlier, uint32_t share) {
  wipe(earlier->seed(), share);
  boot_services()->FreePool(earlier);
}

}  // namespace

void install_random_seed_table() {
  EFI_BOOT_SERVICES *bs = boot_services();

  EFI_RNG_PROTOCOL *rng = nullptr;
  if (bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng)) != EFI_SUCCESS)
    rng = nullptr;

  // The probe's status does not matter: the size stays 0 unless the firmware
  // reports the variable's size.
  UINTN variable_size = 0;
  runtime_services()->GetVariable(random_seed_variable, &TALIX_EFI_SEED_BYTES_GUID, nullptr, &variable_size,
                                  nullptr);
  if (!rng && variable_size == 0) return;

  auto *earlier = static_cast<random_seed_table *>(find_config_table(TALIX_EFI_SEED_BYTES_GUID));
  uint32_t earlier_share = earlier && earlier->size <= earlier_seed_share_max ? earlier->size : 0;

  // A sum that saturates cannot be allocated, which ends the step.
  uint32_t allocated = sizeof(random_seed_table);
  allocated = add_saturating(allocated, variable_size);
  if (rng) allocated = add_saturating(allocated, rng_seed_size);
  allocated = add_saturating(allocated, earlier_share);

  random_seed_table *table;
  if (bs->AllocatePool(EfiACPIReclaimMemory, allocated, reinterpret_cast<void **>(&table)) != EFI_SUCCESS) {
    stub_print(STUB_WARNING "Failed to allocate memory for RNG seed.\n");
    warn_retaining_earlier_seed(earlier);
    return;
  }

  uint8_t *seed = table->seed();
  uint32_t filled = 0;
  if (rng) filled = fill_from_rng(rng, seed);
  if (variable_size != 0) filled += fill_from_variable(variable_size, seed + filled);
  if (filled == 0) {
    give_up(table, allocated, earlier);
    return;
  }

  if (earlier_share != 0) {
    memcpy(seed + filled, earlier->seed(), earlier_share);
    filled += earlier_share;
  }
  table->size = filled;
  if (bs->InstallConfigurationTable(&TALIX_EFI_SEED_BYTES_GUID, table) != EFI_SUCCESS) {
    give_up(table, allocated, earlier);
    return;
  }

  // The new table has taken the earlier one's place: the bytes taken over
  // must not stay behind in memory nobody owns any more. A table of size 0
  // holds none; one over the share limit was not taken over and stays as it
  // is.
  if (earlier_share != 0) release_earlier_table(earlier, earlier_share);
}

EFI_STATUS read_rng_bytes(uint32_t size, uint8_t *buffer) {
  EFI_RNG_PROTOCOL *rng;
  EFI_STATUS status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng));
  if (status != EFI_SUCCESS) return status;
  return rng->GetRNG(rng, nullptr, size, buffer);
}

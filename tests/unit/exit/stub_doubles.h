// Stand-ins for what the exit from boot services and the device-tree step
// call outside their own files: the secure-boot state, the "dtb=" loader,
// the CPU-state record at the handover and the decompressor's handover
// entry, which throws back into the test instead of returning.
#ifndef TESTS_UNIT_EXIT_STUB_DOUBLES_H
#define TESTS_UNIT_EXIT_STUB_DOUBLES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "efi-stub/secure_boot.h"
#include "efi/efi.h"

// What uefi_stub_handover was called with; thrown by it.
struct HandoverCall {
  uint32_t kernel_address;
  uint32_t fdt_address;
  uint32_t fdt_size;
};

struct StubDoubles {
  secure_boot_state secure_boot = secure_boot_enabled;

  // load_option_files: answers files_status; on EFI_SUCCESS it loads
  // dtb_file into pages from the fake firmware (alloc_pages_below).
  EFI_STATUS files_status = EFI_NOT_READY;
  std::vector<uint8_t> dtb_file;
  int files_calls = 0;
  std::u16string files_option;
  uint32_t files_soft_limit = 0, files_hard_limit = 0;
  uint32_t files_address = 0;  // where the file was loaded

  // record_cpu_state_at_handover: how often, and how many firmware calls
  // had been made by then.
  int cpu_state_records = 0;
  size_t cpu_state_after_calls = 0;
};

// Put back to defaults by reset_stub_doubles(), with the option flags and
// the exit flag.
extern StubDoubles doubles;
void reset_stub_doubles();

class FakeFirmware;
// Boot services other than GetMemoryMap and ExitBootServices called after
// the first ExitBootServices call, whatever that call answered.
std::vector<std::string> boot_services_after_first_exit(const FakeFirmware &fw);

#endif

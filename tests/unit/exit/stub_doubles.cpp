/*
 * Answers the calls the exit and device-tree code make to outside functions from the shared
 * doubles object, and records what each call was given. load_option_files copies dtb_file into
 * pages taken from the fake firmware. uefi_stub_handover throws HandoverCall, so the test catches
 * the handover instead of the process jumping away. reset_stub_doubles puts doubles, the option
 * flags and the exit flag back to their defaults between tests.
 */
#include "tests/unit/exit/stub_doubles.h"

#include <cstring>

#include "efi-stub/cmdline.h"
#include "efi-stub/cpu_state.h"
#include "efi-stub/exit.h"
#include "efi-stub/files.h"
#include "efi-stub/memory.h"
#include "talix/handover.h"
#include "tests/support/fake_firmware.h"

StubDoubles doubles;

void reset_stub_doubles() {
  doubles = StubDoubles{};
  novamap_flag = 0;
  noinitrd_flag = 0;
  disable_early_pci_dma_flag = 0;
  boot_services_exit_attempted = false;
}

std::vector<std::string> boot_services_after_first_exit(const FakeFirmware &fw) {
  std::vector<std::string> found;
  bool exit_called = false;
  for (const auto &call : fw.calls()) {
    if (exit_called && is_boot_service(call.service) && call.service != Service::GetMemoryMap &&
        call.service != Service::ExitBootServices)
      found.push_back(service_name(call.service));
    // Set only after the check, so just the calls made later than the first ExitBootServices are
    // gathered.
    if (call.service == Service::ExitBootServices) exit_called = true;
  }
  return found;
}

secure_boot_state determine_secure_boot_state() { return doubles.secure_boot; }

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *option, uint32_t option_bytes,
                             uint32_t soft_limit, uint32_t hard_limit, uint32_t *load_addr, uint32_t *load_size) {
  ++doubles.files_calls;
  // option_bytes counts bytes and each CHAR16 is two of them, so 8 bytes keep 4 characters.
  doubles.files_option.assign(option, option_bytes / 2);
  doubles.files_soft_limit = soft_limit;
  doubles.files_hard_limit = hard_limit;
  // Only EFI_NOT_READY zeroes the outputs; any other failure leaves them as the caller had them.
  if (doubles.files_status == EFI_NOT_READY) {
    *load_addr = 0;
    *load_size = 0;
  }
  if (doubles.files_status != EFI_SUCCESS) return doubles.files_status;

  uint32_t address;
  EFI_STATUS status = alloc_pages_below(doubles.dtb_file.size(), &address, hard_limit);
  if (status != EFI_SUCCESS) return status;
  std::memcpy(address_to_pointer(address), doubles.dtb_file.data(), doubles.dtb_file.size());
  doubles.files_address = address;
  *load_addr = address;
  *load_size = doubles.dtb_file.size();
  return EFI_SUCCESS;
}

void record_cpu_state_at_handover() {
  ++doubles.cpu_state_records;
  doubles.cpu_state_after_calls = FakeFirmware::current().calls().size();
}

extern "C" [[noreturn]] void uefi_stub_handover(uint32_t kernel_address, uint32_t fdt_address, uint32_t fdt_size) {
  throw HandoverCall{kernel_address, fdt_address, fdt_size};
}

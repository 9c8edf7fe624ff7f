// The entry point under UEFI firmware and the fixed order of the boot.
#include "entry.h"

#include "cmdline.h"
#include "console.h"
#include "cpu_state.h"
#include "exit.h"
#include "fdt.h"
#include "framebuffer.h"
#include "graphics.h"
#include "initrd.h"
#include "memory.h"
#include "random_seed.h"
#include "system_table.h"
#include "tpm.h"

namespace {

// Options applied before an empty command line: none.
constexpr char default_command_line[] = "";

// Rules out the virtual map when the firmware says SetVirtualAddressMap is
// not supported after ExitBootServices. Never clears the flag.
void apply_runtime_properties() {
  auto *table = static_cast<const EFI_RT_PROPERTIES_TABLE *>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
  uint32_t supported = table ? table->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL : EFI_RT_SUPPORTED_ALL;
  if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) novamap_flag = 1;
}

// Publishes an empty memory-reservation list. Its failures do not stop the
// boot.
void install_memreserve_record() {
  EFI_BOOT_SERVICES *bs = boot_services();
  memreserve_record *record;
  if (bs->AllocatePool(EfiLoaderData, sizeof *record, reinterpret_cast<void **>(&record)) != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Failed to allocate memreserve entry!\n");
    return;
  }
  record->size = 0;
  record->count = 0;
  record->next = 0;
  if (bs->InstallConfigurationTable(&TALIX_EFI_MEMRESERVE_ENTRY_GUID, record) != EFI_SUCCESS)
    stub_print(STUB_ERROR "Failed to install memreserve config table!\n");
}

// Describes the graphics output to the kernel when there is one. Returns the
// installed record, or NULL when there is no graphics output or it cannot be
// described; nothing is left installed then.
framebuffer_info *describe_graphics_output() {
  UINTN size = 0;
  if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return nullptr;
  framebuffer_info *record = alloc_framebuffer_record();
  if (record && configure_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != EFI_SUCCESS)
    free_framebuffer_record(record);
  return record;
}

}  // namespace

uint32_t initrd_hard_limit(uint32_t image_addr) {
  uint64_t limit = uint64_t{image_addr & ~0x3FFFFFu} + 0x20000000u;
  return limit > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(limit);
}

EFI_STATUS fetch_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line) {
  uint32_t size = 0;
  char *line = convert_load_options(loaded_image, &size);
  if (!line) {
    stub_print(STUB_ERROR "getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS status = EFI_SUCCESS;
  if (line[0] == 0) status = apply_stub_options(default_command_line);
  if (status == EFI_SUCCESS) status = apply_stub_options(line);
  if (status != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Failed to parse options\n");
    boot_services()->FreePool(line);
    return status;
  }
  *command_line = line;
  return EFI_SUCCESS;
}

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t image_addr,
                             const char *command_line) {
  EFI_STATUS status = check_cpu_and_record_state();
  if (status != EFI_SUCCESS) return status;

  framebuffer_info *framebuffer = describe_graphics_output();
  install_tpm_event_log();
  // Optional: the boot goes on without an initial RAM disk.
  obtain_initrd(loaded_image, 0xFFFFFFFFu, initrd_hard_limit(image_addr), nullptr);
  install_random_seed_table();

  apply_runtime_properties();
  install_memreserve_record();

  // Returns only on failure. Once ExitBootServices has been called the boot
  // services are gone: nothing may be released any more. Before that the
  // framebuffer description goes (table first, then memory).
  status = prepare_fdt_and_leave_firmware(image_handle, loaded_image, image_addr, command_line);
  if (!boot_services_exited()) free_framebuffer_record(framebuffer);
  return status;
}

extern "C" EFI_STATUS stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table) {
  system_table = table;
  if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  EFI_STATUS status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                      reinterpret_cast<void **>(&loaded_image));
  if (status != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Failed to get loaded image protocol\n");
    return status;
  }

  char *command_line;
  status = fetch_command_line(loaded_image, &command_line);
  if (status != EFI_SUCCESS) return status;

  stub_print(STUB_INFO "Booting Talix Kernel...\n");

  uint32_t image_addr, image_size = 0, reserve_addr = 0, reserve_size = 0;
  status = place_kernel(&image_addr, &image_size, &reserve_addr, &reserve_size);
  if (status != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Failed to relocate kernel\n");
    return status;
  }

  status = run_boot_sequence(image_handle, loaded_image, image_addr, command_line);
  if (boot_services_exited()) return status;
  free_pages_sized(image_size, image_addr);
  free_pages_sized(reserve_size, reserve_addr);
  return status;
}

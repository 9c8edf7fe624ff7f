#include "initrd.h"

#include "cmdline.h"
#include "console.h"
#include "files.h"
#include "memory.h"
#include "system_table.h"
#include "tpm.h"

constinit const initrd_device_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, TALIX_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

constexpr CHAR16 initrd_option[] = u"initrd=";

// An initial RAM disk in pages: size bytes of it at base, in pages allocated
// for pages_size bytes.
struct loaded_initrd {
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t pages_size = 0;
};

// Loads the initial RAM disk that a boot manager offers on the initrd media
// device path into pages at or below hard_limit. EFI_NOT_FOUND when there is
// no such offer or no room for it.
EFI_STATUS load_from_media(uint32_t hard_limit, loaded_initrd *initrd) {
  EFI_BOOT_SERVICES *bs = boot_services();
  auto *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor.Header);
  EFI_HANDLE handle;
  EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (status != EFI_SUCCESS) return status;
  EFI_LOAD_FILE2_PROTOCOL *load_file;
  status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<VOID **>(&load_file));
  if (status != EFI_SUCCESS) return status;

  // The size first: the only sound answer to an empty buffer is
  // EFI_BUFFER_TOO_SMALL.
  UINTN size = 0;
  if (load_file->LoadFile(load_file, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  uint32_t pages_size = static_cast<uint32_t>(size);

  uint32_t base;
  status = alloc_pages_below(pages_size, &base, hard_limit);
  if (status != EFI_SUCCESS) return status;

  UINTN loaded = pages_size;
  status = load_file->LoadFile(load_file, path, 0, &loaded, address_to_pointer(base));
  if (status != EFI_SUCCESS) {
    free_pages_sized(pages_size, base);
    return EFI_LOAD_ERROR;
  }

  // A size that differs from the query's: what was loaded, but never more
  // than the pages hold.
  initrd->base = base;
  initrd->size = loaded < pages_size ? static_cast<uint32_t>(loaded) : pages_size;
  initrd->pages_size = pages_size;

  stub_print(STUB_INFO "Loaded initrd from TALIX_EFI_INITRD_MEDIA_GUID device path\n");
  if (initrd->size != 0 && measure_region_to_pcr(base, initrd->size, measured_event_initrd) == EFI_SUCCESS)
    stub_print(STUB_INFO "Measured initrd data into PCR 9\n");
  return EFI_SUCCESS;
}

// Installs the record of the initial RAM disk under its GUID.
EFI_STATUS publish(const loaded_initrd &initrd, initrd_table **out) {
  EFI_BOOT_SERVICES *bs = boot_services();
  initrd_table *table;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof *table, reinterpret_cast<VOID **>(&table));
  if (status != EFI_SUCCESS) return status;
  table->base = initrd.base;
  table->size = initrd.size;
  status = bs->InstallConfigurationTable(&TALIX_EFI_INITRD_MEDIA_GUID, table);
  if (status != EFI_SUCCESS) {
    bs->FreePool(table);
    return status;
  }
  if (out) *out = table;
  return EFI_SUCCESS;
}

EFI_STATUS failed(EFI_STATUS status) {
  stub_print(STUB_ERROR "Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
  return status;
}

}  // namespace

EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit, uint32_t hard_limit,
                         initrd_table **table) {
  if (noinitrd_flag) return EFI_SUCCESS;

  loaded_initrd initrd;
  EFI_STATUS status = load_from_media(hard_limit, &initrd);
  if (status == EFI_NOT_FOUND) {
    if (!image) return EFI_SUCCESS;
    status = load_option_files(image, initrd_option, sizeof initrd_option - sizeof(CHAR16), soft_limit,
                               hard_limit, &initrd.base, &initrd.size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return failed(status);
    initrd.pages_size = initrd.size;
    stub_print(STUB_INFO "Loaded initrd from command line option\n");
  } else if (status != EFI_SUCCESS) {
    return failed(status);
  }

  status = publish(initrd, table);
  if (status != EFI_SUCCESS) {
    free_pages_sized(initrd.pages_size, initrd.base);
    return failed(status);
  }
  return EFI_SUCCESS;
}

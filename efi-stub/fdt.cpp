#include "fdt.h"

#include "cmdline.h"
#include "console.h"
#include "exit.h"
#include "fdt/fdt.h"
#include "files.h"
#include "memory.h"
#include "secure_boot.h"
#include "system_table.h"
#include "talix/string.h"

namespace {

// The new tree may lie anywhere the stub can address.
constexpr uint32_t new_fdt_max = 0xFFFFFFFF;
constexpr uint32_t no_limit = 0xFFFFFFFF;

// The tree the new one is built from.
struct tree_source {
  const void *tree;     // NULL: none, an empty tree is generated
  uint32_t size;        // bytes available at tree
  bool from_files;      // loaded from "dtb=" files: the stub owns the pages
};

// Taken by every failure once the runtime-map buffer exists, as long as the
// boot services may still be used: gives back the "dtb=" pages and the
// runtime-map buffer.
EFI_STATUS fail_and_release(const tree_source &source, const exit_context &context) {
  if (source.from_files)
    free_pages_sized(source.size, pointer_to_address(source.tree));
  if (context.runtime_map) boot_services()->FreePool(context.runtime_map);
  stub_print(STUB_ERROR "Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}

// Copies the source into the new tree's 2 MiB, or creates an empty tree
// there.
bool copy_or_create(void *tree, const tree_source &source) {
  if (!source.tree) {
    if (talix::fdt_create_empty_tree(tree, new_fdt_size) != 0) return false;
    uint8_t two[4];
    talix::fdt32_st(two, 2);
    const int root = talix::fdt_path_offset(tree, "/");
    talix::fdt_setprop(tree, root, "#address-cells", two, sizeof two);
    talix::fdt_setprop(tree, root, "#size-cells", two, sizeof two);
    return true;
  }
  if (talix::fdt_check_header(source.tree) != 0) {
    stub_print(STUB_ERROR "Device Tree header not valid!\n");
    return false;
  }
  if (source.size != 0 && source.size < talix::fdt_totalsize(source.tree)) {
    stub_print(STUB_ERROR "Truncated device tree! foo!\n");
    return false;
  }
  return talix::fdt_open_into(source.tree, tree, new_fdt_size) == 0;
}

// Writes /chosen: the command line, the system table and placeholders of
// their final sizes for the memory map's location, which the exit from boot
// services fills in place.
bool write_chosen(void *tree, const char *command_line) {
  const int count = talix::fdt_num_mem_rsv(tree);
  for (int i = count - 1; i >= 0; --i) talix::fdt_del_mem_rsv(tree, i);

  int node = talix::fdt_subnode_offset(tree, 0, "chosen");
  if (node < 0) node = talix::fdt_add_subnode(tree, 0, "chosen");
  if (node < 0) return false;

  if (command_line && command_line[0] != '\0') {
    if (talix::fdt_setprop(tree, node, "bootargs", command_line, static_cast<int>(strlen(command_line) + 1)) != 0)
      return false;
  }
  uint8_t system_table_address[8];
  talix::fdt64_st(system_table_address, reinterpret_cast<uintptr_t>(system_table));
  uint8_t unknown[8];
  memset(unknown, 0xFF, sizeof unknown);
  return talix::fdt_setprop(tree, node, "talix,uefi-system-table", system_table_address, 8) == 0 &&
         talix::fdt_setprop(tree, node, "talix,uefi-mmap-start", unknown, 8) == 0 &&
         talix::fdt_setprop(tree, node, "talix,uefi-mmap-size", unknown, 4) == 0 &&
         talix::fdt_setprop(tree, node, "talix,uefi-mmap-desc-size", unknown, 4) == 0 &&
         talix::fdt_setprop(tree, node, "talix,uefi-mmap-desc-ver", unknown, 4) == 0;
}

}  // namespace

EFI_STATUS alloc_runtime_map_buffer(void **buffer, uint32_t *buffer_size, uint32_t *desc_size, uint32_t *desc_ver) {
  EFI_BOOT_SERVICES *bs = boot_services();
  UINTN map_size = 0, map_key = 0, size = 0;
  UINT32 version = 0;
  if (bs->GetMemoryMap(&map_size, nullptr, &map_key, &size, &version) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  void *pool;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, map_size, &pool);
  if (status != EFI_SUCCESS) return status;
  *buffer = pool;
  *buffer_size = map_size;
  *desc_size = size;
  *desc_ver = version;
  return EFI_SUCCESS;
}

const void *find_firmware_fdt(uint32_t *size) {
  const void *tree = find_config_table(EFI_DTB_TABLE_GUID);
  if (!tree) return nullptr;
  if (talix::fdt_check_header(tree) != 0) {
    stub_print(STUB_ERROR "Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = talix::fdt_totalsize(tree);
  return tree;
}

EFI_STATUS prepare_fdt_and_leave_firmware(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                          uint32_t image_addr, const char *command_line) {
  exit_context context{};
  EFI_STATUS status;
  if (!novamap_flag) {
    status = alloc_runtime_map_buffer(&context.runtime_map, &context.runtime_map_size, &context.runtime_desc_size,
                                      &context.runtime_desc_ver);
    if (status != EFI_SUCCESS) {
      stub_print(STUB_ERROR "Unable to retrieve UEFI memory map.\n");
      stub_print(STUB_ERROR "Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  // A tree named on the command line only while secure boot is off: it is
  // not measured or verified.
  tree_source source{};
  if (determine_secure_boot_state() == secure_boot_disabled) {
    uint32_t address = 0, size = 0;
    status = load_option_files(loaded_image, u"dtb=", 8, no_limit, no_limit, &address, &size);
    if (status == EFI_SUCCESS) {
      source = {address_to_pointer(address), size, true};
    } else if (status != EFI_NOT_READY) {
      stub_print(STUB_ERROR "Failed to load device tree!\n");
      return fail_and_release(source, context);
    }
  } else if (command_line && strstr(command_line, "dtb=")) {
    stub_print(STUB_ERROR "Ignoring DTB from command line.\n");
  }

  if (source.tree) {
    stub_print(STUB_INFO "Using DTB from command line\n");
  } else {
    source.tree = find_firmware_fdt(&source.size);
    if (source.tree) stub_print(STUB_INFO "Using DTB from configuration table\n");
  }
  if (!source.tree) stub_print(STUB_INFO "Generating empty DTB\n");
  stub_print(STUB_INFO "Exiting boot services...\n");

  uint32_t tree_address;
  if (alloc_pages_below(new_fdt_size, &tree_address, new_fdt_max) != EFI_SUCCESS) {
    stub_print(STUB_ERROR "Unable to allocate memory for new device tree.\n");
    return fail_and_release(source, context);
  }
  void *tree = address_to_pointer(tree_address);

  if (!copy_or_create(tree, source) || !write_chosen(tree, command_line)) {
    stub_print(STUB_ERROR "Unable to construct new device tree.\n");
    free_pages_sized(new_fdt_size, tree_address);
    return fail_and_release(source, context);
  }
  talix::fdt_pack(tree);

  context.new_fdt = tree;
  leave_firmware_and_hand_over(image_handle, image_addr, &context);

  // The exit failed. Once ExitBootServices has been called the firmware may
  // have shut part of its boot services down, so nothing is printed or
  // released any more. Returning is still sound: this point is reached only
  // when no ExitBootServices call succeeded, so the firmware still owns the
  // machine and takes the status back through StartImage, where a halt would
  // leave it hanging without a word.
  if (context.exit_attempted) return EFI_LOAD_ERROR;
  stub_print(STUB_ERROR "Exit boot services failed.\n");
  free_pages_sized(new_fdt_size, tree_address);
  return fail_and_release(source, context);
}

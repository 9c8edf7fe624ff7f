#include "files.h"

#include <stddef.h>

#include "console.h"
#include "memory.h"
#include "system_table.h"
#include "talix/little_endian.h"
#include "talix/string.h"

// Placed in initialised data, like every stub global.
constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *device_path_from_text = nullptr;

namespace {

// Longest file name in UTF-16 units, without its terminating NUL.
constexpr uint32_t name_max_units = 255;

// What GetInfo fills in: EFI_FILE_INFO's fixed fields, then the file's name.
// Until then the name field holds the name of the file to open; GetInfo
// overwrites it when the name is no longer needed.
struct alignas(8) file_info_buffer {
  uint8_t fixed[offsetof(EFI_FILE_INFO, FileName)];
  CHAR16 name[name_max_units + 1];
};
static_assert(sizeof(file_info_buffer) == 0x250);

// The pages that hold the files loaded so far: allocated for `size` bytes at
// `address`, of which `total` are used. Nothing is held while size is 0.
struct loaded_files {
  uint32_t total = 0;
  uint32_t address = 0;
  uint32_t size = 0;
};

// Looks for the option at or after *position, wherever it stands (inside
// words, quotes, after "--"), with at least one unit after it. On a match
// *position moves to the unit after the option.
bool find_option(const CHAR16 *text, uint32_t units, uint32_t *position, const CHAR16 *option,
                 uint32_t option_units) {
  for (uint32_t at = *position; at < units && option_units < units - at; ++at) {
    uint32_t matched = 0;
    while (matched < option_units && text[at + matched] == option[matched]) ++matched;
    if (matched == option_units) {
      *position = at + option_units;
      return true;
    }
  }
  return false;
}

bool ends_value(CHAR16 unit) { return unit == 0 || unit == u'\n' || unit == u' '; }

// Copies the option's value at position into name (NUL-terminated, at most
// name_max_units units), without leading "\" and "/". The value ends at the
// end of the text, after name_max_units units, or at a NUL, line feed or
// space, which is taken but not copied. Returns the position after the last
// unit taken, where the search goes on.
uint32_t take_value(const CHAR16 *text, uint32_t units, uint32_t position, CHAR16 *name) {
  while (position < units && (text[position] == u'\\' || text[position] == u'/')) ++position;
  uint32_t length = 0;
  while (position < units && length < name_max_units) {
    CHAR16 unit = text[position++];
    if (ends_value(unit)) break;
    name[length++] = unit;
  }
  name[length] = 0;
  return position;
}

// Takes the name of a media file-path node into name. Device-path nodes are
// packed, so the node is read byte by byte. The name ends at its NUL or at
// the node's end and must fit in the buffer with its NUL.
EFI_STATUS take_file_path_name(const EFI_DEVICE_PATH_PROTOCOL *node, CHAR16 *name) {
  if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) {
    stub_print(STUB_WARNING "Unexpected device path node type: (%x, %x)\n", static_cast<uint32_t>(node->Type),
               static_cast<uint32_t>(node->SubType));
    return EFI_LOAD_ERROR;
  }
  uint32_t length = read_le16(node->Length);
  if (length < sizeof *node) {
    stub_print(STUB_ERROR "Device path node too short: %u bytes\n", length);
    return EFI_BAD_BUFFER_SIZE;
  }
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(node) + sizeof *node;
  uint32_t node_units = (length - sizeof *node) / 2;
  uint32_t name_units = 0;
  while (name_units < node_units && (bytes[2 * name_units] | bytes[2 * name_units + 1]) != 0) ++name_units;
  if (name_units > name_max_units) {
    stub_print(STUB_ERROR "File name in device path too long: %u units\n", name_units);
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(name, bytes, name_units * sizeof(CHAR16));
  name[name_units] = 0;
  return EFI_SUCCESS;
}

// Opens the volume that name, read as a device-path text, leads to and puts
// the path's file name into name. EFI_UNSUPPORTED or EFI_NOT_FOUND mean that
// the text names no volume (or that the firmware cannot tell); the caller
// then falls back to the image's own volume.
EFI_STATUS open_volume_by_path(CHAR16 *name, EFI_FILE_PROTOCOL **volume) {
  EFI_BOOT_SERVICES *services = boot_services();
  if (!device_path_from_text) {
    void *protocol = nullptr;
    EFI_STATUS status = services->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &protocol);
    if (EFI_ERROR(status) || !protocol) return EFI_UNSUPPORTED;
    device_path_from_text = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(protocol);
  }

  EFI_DEVICE_PATH_PROTOCOL *path = device_path_from_text->ConvertTextToDevicePath(name);
  if (!path) return EFI_NOT_FOUND;

  // LocateDevicePath moves rest past the volume's part of the path.
  EFI_DEVICE_PATH_PROTOCOL *rest = path;
  EFI_HANDLE handle = nullptr;
  void *protocol = nullptr;
  EFI_STATUS status = services->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle);
  if (!EFI_ERROR(status)) status = services->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol);
  if (EFI_ERROR(status) || !protocol) status = EFI_NOT_FOUND;
  else status = take_file_path_name(rest, name);
  // The converted path is the caller's pool memory.
  services->FreePool(path);
  if (EFI_ERROR(status)) return status;

  auto *file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(protocol);
  status = file_system->OpenVolume(file_system, volume);
  if (EFI_ERROR(status)) stub_print(STUB_ERROR "Failed to open volume\n");
  return status;
}

// Opens the volume the image itself was loaded from.
EFI_STATUS open_image_volume(const EFI_LOADED_IMAGE_PROTOCOL *image, EFI_FILE_PROTOCOL **volume) {
  void *protocol = nullptr;
  EFI_STATUS status =
      boot_services()->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol);
  if (!EFI_ERROR(status) && !protocol) status = EFI_UNSUPPORTED;
  if (EFI_ERROR(status)) {
    stub_print(STUB_ERROR "Failed to handle fs_proto\n");
    return status;
  }
  auto *file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(protocol);
  status = file_system->OpenVolume(file_system, volume);
  if (EFI_ERROR(status)) stub_print(STUB_ERROR "Failed to open volume\n");
  return status;
}

// Opens the named file for reading. On success both the volume and the file
// are open; on failure neither is.
EFI_STATUS open_file(const EFI_LOADED_IMAGE_PROTOCOL *image, CHAR16 *name, EFI_FILE_PROTOCOL **volume,
                     EFI_FILE_PROTOCOL **file) {
  EFI_STATUS status = open_volume_by_path(name, volume);
  if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) status = open_image_volume(image, volume);
  if (EFI_ERROR(status)) return status;

  for (CHAR16 *unit = name; *unit; ++unit)
    if (*unit == u'/') *unit = u'\\';
  status = (*volume)->Open(*volume, file, name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    stub_print(STUB_ERROR "Failed to open file: %ls\n", name);
    (*volume)->Close(*volume);
  }
  return status;
}

// Pages for size bytes below the soft limit if there is room there, else
// below the hard limit. Only a lack of room below the soft limit is retried.
EFI_STATUS allocate_below_limits(uint32_t size, uint32_t *address, uint32_t soft_limit, uint32_t hard_limit) {
  if (soft_limit < hard_limit) {
    EFI_STATUS status = alloc_pages_below(size, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return alloc_pages_below(size, address, hard_limit);
}

// Reads size bytes, however many calls the firmware needs for them. A read
// that brings nothing while bytes remain, or claims more than was asked, is
// a failure: the loop must not wait for data that never comes.
EFI_STATUS read_file(EFI_FILE_PROTOCOL *file, uint8_t *destination, uint32_t size) {
  while (size > 0) {
    UINTN count = size;
    EFI_STATUS status = file->Read(file, &count, destination);
    if (!EFI_ERROR(status) && count == 0) status = EFI_END_OF_FILE;
    if (!EFI_ERROR(status) && count > size) status = EFI_DEVICE_ERROR;
    if (EFI_ERROR(status)) {
      stub_print(STUB_ERROR "Failed to read file\n");
      return status;
    }
    destination += count;
    size -= static_cast<uint32_t>(count);
  }
  return EFI_SUCCESS;
}

// Appends the open file to the loaded files, growing the pages when the
// file crosses their page-rounded size.
EFI_STATUS append_file(EFI_FILE_PROTOCOL *file, file_info_buffer *info, uint32_t soft_limit, uint32_t hard_limit,
                       loaded_files *loaded) {
  UINTN info_size = sizeof *info;
  EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info);
  if (EFI_ERROR(status)) {
    stub_print(STUB_ERROR "Failed to get file info\n");
    return status;
  }

  // Sizes are 32 bits: refuse a file that would carry the total past
  // 4 GiB - 1 before any page is taken for it.
  uint64_t file_size = read_le64(info->fixed + offsetof(EFI_FILE_INFO, FileSize));
  if (file_size > 0xFFFFFFFFu - loaded->total) {
    stub_print(STUB_ERROR "Files too large to load: %u bytes loaded, %llu more\n", loaded->total,
               static_cast<unsigned long long>(file_size));
    return EFI_BAD_BUFFER_SIZE;
  }
  uint32_t new_total = loaded->total + static_cast<uint32_t>(file_size);

  if (pages_for(new_total) > pages_for(loaded->size)) {
    uint32_t address;
    status = allocate_below_limits(new_total, &address, soft_limit, hard_limit);
    if (EFI_ERROR(status)) {
      stub_print(STUB_ERROR "Failed to allocate memory for files\n");
      return status;
    }
    if (loaded->total) memcpy(address_to_pointer(address), address_to_pointer(loaded->address), loaded->total);
    free_pages_sized(loaded->size, loaded->address);
    loaded->address = address;
    loaded->size = new_total;
  }

  status = read_file(file, address_to_pointer(loaded->address) + loaded->total, new_total - loaded->total);
  if (EFI_ERROR(status)) return status;
  loaded->total = new_total;
  return EFI_SUCCESS;
}

}  // namespace

void adjust_load_options(const CHAR16 **, uint32_t *) {}

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_bytes,
                             uint32_t soft_limit, uint32_t hard_limit, uint32_t *load_addr, uint32_t *load_size) {
  if (!load_addr || !load_size) return EFI_INVALID_PARAMETER;

  const CHAR16 *text = static_cast<const CHAR16 *>(image->LoadOptions);
  uint32_t text_bytes = text ? image->LoadOptionsSize : 0;
  adjust_load_options(&text, &text_bytes);
  const uint32_t units = text_bytes / 2;
  const uint32_t option_units = option_bytes / 2;

  file_info_buffer info;
  loaded_files loaded;
  uint32_t position = 0;
  EFI_STATUS status = EFI_SUCCESS;
  while (find_option(text, units, &position, option, option_units)) {
    position = take_value(text, units, position, info.name);
    EFI_FILE_PROTOCOL *volume;
    EFI_FILE_PROTOCOL *file;
    status = open_file(image, info.name, &volume, &file);
    if (EFI_ERROR(status)) break;
    status = append_file(file, &info, soft_limit, hard_limit, &loaded);
    file->Close(file);
    volume->Close(volume);
    if (EFI_ERROR(status)) break;
  }

  if (EFI_ERROR(status)) {
    // Files already loaded are not kept.
    free_pages_sized(loaded.size, loaded.address);
    return status;
  }
  *load_addr = loaded.address;
  *load_size = loaded.total;
  return loaded.total ? EFI_SUCCESS : EFI_NOT_READY;
}

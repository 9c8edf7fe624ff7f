/*
 * Implements the fake file system and the device-path services declared in the header. Each
 * firmware callback is a static function that recovers its C++ owner, either from the protocol
 * pointer it receives or, for the text-to-path protocol, from the one live instance. It then
 * records any misuse in errors_, consults the scripted failures, serves from in-memory maps and
 * logs the call. Handles live in a deque, so protocol pointers already handed out stay valid as
 * more are opened, and file map keys double as the names that handles point at. Converted paths
 * come from the firmware's own AllocatePool, and LocateDevicePath reaches FakeDevicePaths through
 * a hook its constructor sets and its destructor clears.
 */
#include "tests/support/fake_file_system.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "tests/support/bytes.h"

namespace {

// The text-to-path callbacks get no protocol pointer to convert back from, so they reach their
// instance through this; it is null when no FakeDevicePaths lives.
FakeDevicePaths *live_paths = nullptr;

std::string narrow(const std::u16string &text) {
  std::string out;
  for (char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
  return out;
}

// Length of a device path up to and including its end node, or up to a
// node whose length is below its header (then counting that header).
size_t path_length(const uint8_t *path) {
  size_t length = 0;
  for (;;) {
    const uint8_t *node = path + length;
    // The node length is a little-endian 16-bit byte count in bytes 2 and 3; bytes 0x14 0x00 give
    // 20.
    size_t node_length = node[2] | node[3] << 8;
    // A length below the 4-byte header cannot describe a node, and a zero length would never
    // advance the walk, so the walk stops there and counts only that header.
    if (node_length < 4) return length + 4;
    length += node_length;
    // Only the end-entire node ends the path; any other node is stepped over. A 20-byte file node
    // followed by an end node gives 24.
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return length;
  }
}

}  // namespace

// --- file system -------------------------------------------------------------

FakeFileSystem::FakeFileSystem(FakeFirmware &firmware, EFI_HANDLE handle)
    : firmware_(firmware), handle_(handle ? handle : firmware.loaded_image().DeviceHandle) {
  // from() and open_volume cast protocol pointers back to Handle and Volume, which relies on
  // standard layout with the protocol as the first member.
  static_assert(std::is_standard_layout_v<Handle> && std::is_standard_layout_v<Volume>);
  protocol_.protocol.Revision = 0x00010000;
  protocol_.protocol.OpenVolume = open_volume;
  protocol_.owner = this;
  // Once recorded with the firmware, HandleProtocol and LocateProtocol can return
  // &protocol_.protocol, whose owner field leads back here.
  firmware_.install_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol_.protocol);
}

FakeFileSystem::~FakeFileSystem() = default;

// operator[] creates the entry or reuses an existing one. Adding a name twice replaces its data
// but keeps any reported_size, read_limits and overstate_reads set earlier. The returned reference
// stays valid because map nodes do not move.
FakeFileSystem::File &FakeFileSystem::add_file(const std::u16string &name, std::vector<uint8_t> data) {
  File &file = files_[name];
  file.data = std::move(data);
  return file;
}

// Several failures may be queued for one op, and each keeps its own countdown.
void FakeFileSystem::fail(Op op, EFI_STATUS status, unsigned nth) { failures_[op].push_back({nth, status}); }

unsigned FakeFileSystem::count(Op op) const {
  unsigned n = 0;
  for (const auto &call : calls_) n += call.op == op;
  return n;
}

FakeFileSystem::Handle *FakeFileSystem::from(EFI_FILE_PROTOCOL *file) { return reinterpret_cast<Handle *>(file); }

// Every pending entry for op counts down on each call, not only the first. Entries that reach zero
// are removed, and when two reach zero together the later one in the list wins. Example:
// fail(Read, X, 2) then fail(Read, Y, 1) makes the first Read answer Y and the second X.
std::optional<EFI_STATUS> FakeFileSystem::injected(Op op) {
  auto &pending = failures_[op];
  std::optional<EFI_STATUS> status;
  for (auto it = pending.begin(); it != pending.end();) {
    if (--it->first == 0) {
      status = it->second;
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  return status;
}

// Records the call under the handle's file name, which is empty for the volume root or when no
// handle is passed. It returns status unchanged, so callers can return log(...) directly.
EFI_STATUS FakeFileSystem::log(Op op, const Handle *handle, EFI_STATUS status, uint64_t asked) {
  calls_.push_back({op, handle && handle->name ? *handle->name : std::u16string(), status, asked});
  return status;
}

// deque::emplace_back leaves earlier Handles in place, so pointers already returned stay usable.
// Handles are never removed, only marked closed, which is what lets calls on closed handles be
// detected.
EFI_FILE_PROTOCOL *FakeFileSystem::new_handle(const File *file, const std::u16string *name) {
  Handle &handle = handles_.emplace_back();
  handle.protocol.Revision = 0x00010000;
  handle.protocol.Open = open;
  handle.protocol.Close = close;
  handle.protocol.Read = read;
  handle.protocol.GetInfo = get_info;
  handle.owner = this;
  handle.file = file;
  handle.name = name;
  ++open_handles_;
  // The handle counts both here and in the firmware ledger.
  firmware_.note_handle_opened();
  return &handle.protocol;
}

EFI_STATUS FakeFileSystem::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
  FakeFileSystem &fs = *reinterpret_cast<Volume *>(self)->owner;
  // An injected failure returns before any handle is made, so nothing is counted open.
  if (auto status = fs.injected(Op::OpenVolume)) return fs.log(Op::OpenVolume, nullptr, *status);
  *root = fs.new_handle(nullptr, nullptr);
  return fs.log(Op::OpenVolume, nullptr, EFI_SUCCESS);
}

EFI_STATUS FakeFileSystem::open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file, CHAR16 *name, UINT64 mode,
                                UINT64 attributes) {
  Handle *handle = from(self);
  FakeFileSystem &fs = *handle->owner;
  // The name is copied before any check, so opened() lists it even when the call then fails.
  std::u16string key(name);
  fs.opened_.push_back(key);
  // Misuse is only recorded; the call still goes on to be served.
  if (!handle->open) fs.errors_.push_back("Open on a closed handle");
  if (handle->file) fs.errors_.push_back("Open relative to a file, not the volume: " + narrow(key));
  if (mode != EFI_FILE_MODE_READ || attributes != 0)
    fs.errors_.push_back("Open not for reading only: " + narrow(key));
  // Failures and not-found answers are logged without a handle, so their Call.name is empty.
  if (auto status = fs.injected(Op::Open)) return fs.log(Op::Open, nullptr, *status);
  auto it = fs.files_.find(key);
  if (it == fs.files_.end()) return fs.log(Op::Open, nullptr, EFI_NOT_FOUND);
  *file = fs.new_handle(&it->second, &it->first);
  return fs.log(Op::Open, from(*file), EFI_SUCCESS);
}

EFI_STATUS FakeFileSystem::close(EFI_FILE_PROTOCOL *self) {
  Handle *handle = from(self);
  FakeFileSystem &fs = *handle->owner;
  if (!handle->open) {
    fs.errors_.push_back("Close of a closed handle");
    // A second Close is recorded as misuse and does not lower either open count again.
    return fs.log(Op::Close, handle, EFI_INVALID_PARAMETER);
  }
  // Close always releases the handle, whatever it answers.
  handle->open = false;
  --fs.open_handles_;
  fs.firmware_.note_handle_closed();
  if (auto status = fs.injected(Op::Close)) return fs.log(Op::Close, handle, *status);
  return fs.log(Op::Close, handle, EFI_SUCCESS);
}

EFI_STATUS FakeFileSystem::read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  Handle *handle = from(self);
  FakeFileSystem &fs = *handle->owner;
  if (!handle->open) fs.errors_.push_back("Read on a closed handle");
  if (!handle->file) fs.errors_.push_back("Read of the volume's directory");
  // The request is captured before *size is overwritten, so the log keeps what was asked.
  const uint64_t asked = *size;
  if (auto status = fs.injected(Op::Read)) return fs.log(Op::Read, handle, *status, asked);
  if (!handle->file) return fs.log(Op::Read, handle, EFI_UNSUPPORTED, asked);
  const File &file = *handle->file;
  // left is 0 once position reaches the end, so a Read at end of file succeeds with size 0.
  uint64_t left = file.data.size() > handle->position ? file.data.size() - handle->position : 0;
  uint64_t count = *size < left ? *size : left;
  // Limits apply to this handle's reads in turn, so a new handle starts again at the first limit.
  // With 10 bytes, limits {3, 0} and 8 asked each time, the Reads deliver 3, then 0, then 7.
  if (handle->reads < file.read_limits.size() && file.read_limits[handle->reads] < count)
    count = file.read_limits[handle->reads];
  ++handle->reads;
  if (count) std::memcpy(buffer, file.data.data() + handle->position, count);
  handle->position += count;
  *size = static_cast<UINTN>(count + (file.overstate_reads ? 1 : 0));
  return fs.log(Op::Read, handle, EFI_SUCCESS, asked);
}

EFI_STATUS FakeFileSystem::get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer) {
  Handle *handle = from(self);
  FakeFileSystem &fs = *handle->owner;
  if (!handle->open) fs.errors_.push_back("GetInfo on a closed handle");
  if (auto status = fs.injected(Op::GetInfo)) return fs.log(Op::GetInfo, handle, *status);
  // Only EFI_FILE_INFO on a file handle is served; the volume root and any other information type
  // answer EFI_UNSUPPORTED.
  if (!(*type == EFI_FILE_INFO_ID) || !handle->file) return fs.log(Op::GetInfo, handle, EFI_UNSUPPORTED);
  const std::u16string &name = *handle->name;
  // The information names the file by its last path element.
  std::u16string leaf = name.substr(name.find_last_of(u'\\') == std::u16string::npos ? 0 : name.find_last_of(u'\\') + 1);
  // The size is the fixed fields plus the leaf and its NUL in UTF-16. u"boot\\a.img" gives leaf
  // u"a.img", which needs offsetof(EFI_FILE_INFO, FileName) + 12 bytes.
  UINTN needed = offsetof(EFI_FILE_INFO, FileName) + (leaf.size() + 1) * sizeof(char16_t);
  // Usual two-call pattern: a short buffer is told the needed size and nothing is written.
  if (*size < needed) {
    *size = needed;
    return fs.log(Op::GetInfo, handle, EFI_BUFFER_TOO_SMALL);
  }
  EFI_FILE_INFO info{};
  info.Size = needed;
  info.FileSize = handle->file->reported_size.value_or(handle->file->data.size());
  // PhysicalSize rounds FileSize up to a multiple of 512: 1 gives 512, 512 stays 512 and 0 stays
  // 0.
  info.PhysicalSize = (info.FileSize + 511) & ~uint64_t{511};
  auto *out = static_cast<uint8_t *>(buffer);
  // The fixed fields and the name are copied separately because the name runs past the end of the
  // struct into the caller's buffer.
  std::memcpy(out, &info, offsetof(EFI_FILE_INFO, FileName));
  std::memcpy(out + offsetof(EFI_FILE_INFO, FileName), leaf.c_str(), (leaf.size() + 1) * sizeof(char16_t));
  *size = needed;
  return fs.log(Op::GetInfo, handle, EFI_SUCCESS);
}

// --- device paths --------------------------------------------------------------

std::vector<uint8_t> device_path_node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t> &payload) {
  // The length covers the 4-byte header plus the payload and is stored little-endian in bytes 2
  // and 3; a 16-byte payload gives 20, stored as 0x14 0x00.
  size_t length = 4 + payload.size();
  std::vector<uint8_t> node(length);
  node[0] = type;
  node[1] = sub_type;
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  std::copy(payload.begin(), payload.end(), node.begin() + 4);
  return node;
}

std::vector<uint8_t> file_path_node(const std::u16string &name) {
  return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, utf16le(name + u'\0'));
}

std::vector<uint8_t> end_node() { return device_path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

std::vector<uint8_t> volume_node(uint8_t id) {
  // Hardware (1), vendor (4): a GUID and nothing else; the id in its first byte.
  std::vector<uint8_t> guid(16, 0x5a);
  // Only the first byte varies, so volume nodes with distinct ids never match each other as
  // prefixes.
  guid[0] = id;
  return device_path_node(1, 4, guid);
}

FakeDevicePaths::FakeDevicePaths(FakeFirmware &firmware, bool install) : firmware_(firmware) {
  // A second live instance aborts, since the static callbacks can reach only one.
  if (live_paths) std::abort();
  live_paths = this;
  protocol_.ConvertTextToDeviceNode = convert_text_to_device_node;
  protocol_.ConvertTextToDevicePath = convert_text_to_device_path;
  if (install) firmware_.install_protocol(firmware_.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol_);
  // The firmware's LocateDevicePath service calls this hook; the destructor clears it so that no
  // call reaches a destroyed instance.
  firmware_.locate_device_path = [this](const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
    return locate(guid, path, device);
  };
}

FakeDevicePaths::~FakeDevicePaths() {
  firmware_.locate_device_path = nullptr;
  live_paths = nullptr;
}

// Callers pass only the nodes before the end node. Adding the same text again replaces its path.
void FakeDevicePaths::add_text(const std::u16string &text, std::vector<uint8_t> path) {
  std::vector<uint8_t> end = end_node();
  path.insert(path.end(), end.begin(), end.end());
  texts_[text] = std::move(path);
}

void FakeDevicePaths::add_volume(std::vector<uint8_t> prefix, EFI_HANDLE handle) {
  volumes_.push_back({std::move(prefix), handle});
}

EFI_DEVICE_PATH_PROTOCOL *FakeDevicePaths::convert_text_to_device_path(const CHAR16 *text) {
  FakeDevicePaths &self = *live_paths;
  std::u16string key(text);
  // Recorded before the lookup, so converted() also lists texts that give NULL.
  self.converted_.push_back(key);
  std::vector<uint8_t> path;
  auto it = self.texts_.find(key);
  if (it != self.texts_.end()) {
    path = it->second;
  } else {
    // An unknown text returns here before anything is allocated, so no pool appears in the ledger.
    if (self.unknown_gives_null) return nullptr;
    path = file_path_node(key);
    std::vector<uint8_t> end = end_node();
    path.insert(path.end(), end.begin(), end.end());
  }
  // The caller owns the result and frees it with FreePool.
  void *pool = nullptr;
  // Goes through the boot-services table, so the allocation shows in the firmware's calls and
  // ledger, and a failure injected on AllocatePool makes this return NULL.
  if (EFI_ERROR(self.firmware_.table()->BootServices->AllocatePool(EfiBootServicesData, path.size(), &pool)))
    return nullptr;
  std::memcpy(pool, path.data(), path.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pool);
}

// Node conversion is not served and always returns NULL.
EFI_DEVICE_PATH_PROTOCOL *FakeDevicePaths::convert_text_to_device_node(const CHAR16 *) { return nullptr; }

EFI_STATUS FakeDevicePaths::locate(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  // Any protocol other than the simple file system, a null path or a null device answers
  // EFI_NOT_FOUND.
  if (!(*guid == EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) || !path || !*path || !device) return EFI_NOT_FOUND;
  auto *bytes = reinterpret_cast<uint8_t *>(*path);
  // Prefixes are compared only within the path's own length, so a prefix longer than the path
  // cannot match.
  size_t length = path_length(bytes);
  // Volumes are tried in the order added and the first matching prefix wins. On success *path
  // moves past the prefix to the remaining nodes, such as the file-path node.
  for (const auto &[prefix, handle] : volumes_) {
    if (prefix.size() <= length && std::memcmp(bytes, prefix.data(), prefix.size()) == 0) {
      *device = handle;
      *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes + prefix.size());
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

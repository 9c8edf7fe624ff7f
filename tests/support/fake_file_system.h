// Fake firmware file access for host tests of stub code: a simple file
// system (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL with its EFI_FILE_PROTOCOL handles)
// holding files with scripted sizes, short reads and failures, and a
// text-to-device-path protocol with LocateDevicePath for volumes named by
// device paths. Both build on a FakeFirmware: open file handles count in its
// ledger, converted paths are its pool memory.
#ifndef TESTS_SUPPORT_FAKE_FILE_SYSTEM_H
#define TESTS_SUPPORT_FAKE_FILE_SYSTEM_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "tests/support/fake_firmware.h"

class FakeFileSystem {
 public:
  enum class Op { OpenVolume, Open, GetInfo, Read, Close };

  struct File {
    std::vector<uint8_t> data;
    // FileSize as GetInfo reports it; the data's size when unset. Reads
    // deliver the data only.
    std::optional<uint64_t> reported_size;
    // The most bytes each Read call delivers, one entry per call in turn
    // (short reads; 0 delivers nothing yet succeeds); unlimited after them.
    std::vector<uint64_t> read_limits;
    // Read reports one byte more than it delivered.
    bool overstate_reads = false;
  };

  struct Call {
    Op op;
    std::u16string name;  // the file the handle belongs to; empty for the volume
    EFI_STATUS status;
    uint64_t asked = 0;   // bytes a Read asked for
  };

  // Installs the file system on handle (by default the loaded image's
  // DeviceHandle).
  explicit FakeFileSystem(FakeFirmware &firmware, EFI_HANDLE handle = nullptr);
  ~FakeFileSystem();
  FakeFileSystem(const FakeFileSystem &) = delete;
  FakeFileSystem &operator=(const FakeFileSystem &) = delete;

  // A file under its full name as Open must be given it (e.g. u"boot\\a.img").
  File &add_file(const std::u16string &name, std::vector<uint8_t> data = {});
  // The nth call of op from now on this file system (1 = the next one)
  // answers status instead of being served.
  void fail(Op op, EFI_STATUS status, unsigned nth = 1);

  EFI_HANDLE handle() const { return handle_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol() { return &protocol_.protocol; }
  const std::vector<Call> &calls() const { return calls_; }
  unsigned count(Op op) const;
  // Names passed to Open, in order, whether the file exists or not.
  const std::vector<std::u16string> &opened() const { return opened_; }
  // Handles opened (volumes included) and not closed.
  int open_handles() const { return open_handles_; }
  // Misuse seen: calls on closed handles, files opened from a file handle...
  const std::vector<std::string> &errors() const { return errors_; }

 private:
  struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    FakeFileSystem *owner;
  };
  // Standard layout, the protocol first: the services find the handle
  // from the protocol pointer they are given.
  struct Handle {
    EFI_FILE_PROTOCOL protocol;
    FakeFileSystem *owner;
    const File *file;              // null for the volume's root
    const std::u16string *name;    // the file's key in files_; null for the root
    uint64_t position = 0;
    size_t reads = 0;
    bool open = true;
  };

  static Handle *from(EFI_FILE_PROTOCOL *file);
  std::optional<EFI_STATUS> injected(Op op);
  EFI_STATUS log(Op op, const Handle *handle, EFI_STATUS status, uint64_t asked = 0);
  EFI_FILE_PROTOCOL *new_handle(const File *file, const std::u16string *name);

  static EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **);
  static EFI_STATUS open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64);
  static EFI_STATUS close(EFI_FILE_PROTOCOL *);
  static EFI_STATUS read(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
  static EFI_STATUS get_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *, VOID *);

  FakeFirmware &firmware_;
  EFI_HANDLE handle_;
  Volume protocol_{};
  std::map<std::u16string, File> files_;
  std::deque<Handle> handles_;
  std::map<Op, std::vector<std::pair<unsigned, EFI_STATUS>>> failures_;
  std::vector<Call> calls_;
  std::vector<std::u16string> opened_;
  std::vector<std::string> errors_;
  int open_handles_ = 0;
};

// Device-path nodes as bytes.
std::vector<uint8_t> device_path_node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t> &payload);
// A media file-path node holding name and its terminating NUL.
std::vector<uint8_t> file_path_node(const std::u16string &name);
std::vector<uint8_t> end_node();
// A hardware vendor node that stands for one volume: distinct per id.
std::vector<uint8_t> volume_node(uint8_t id);

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL and the firmware's LocateDevicePath for
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID. Only one may live at a time.
class FakeDevicePaths {
 public:
  // Installs the protocol unless install is false (then LocateProtocol
  // cannot find it), and answers LocateDevicePath.
  explicit FakeDevicePaths(FakeFirmware &firmware, bool install = true);
  ~FakeDevicePaths();
  FakeDevicePaths(const FakeDevicePaths &) = delete;
  FakeDevicePaths &operator=(const FakeDevicePaths &) = delete;

  // The path text converts to (its end node is added).
  void add_text(const std::u16string &text, std::vector<uint8_t> path);
  // A volume whose device path is prefix, on handle.
  void add_volume(std::vector<uint8_t> prefix, EFI_HANDLE handle);
  // Texts not added convert to a single file-path node of the text, as
  // firmware does for plain names; with this set they give NULL instead.
  bool unknown_gives_null = false;

  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *protocol() { return &protocol_; }
  // Texts passed to ConvertTextToDevicePath, in order.
  const std::vector<std::u16string> &converted() const { return converted_; }

 private:
  static EFI_DEVICE_PATH_PROTOCOL *convert_text_to_device_path(const CHAR16 *text);
  static EFI_DEVICE_PATH_PROTOCOL *convert_text_to_device_node(const CHAR16 *text);
  EFI_STATUS locate(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);

  FakeFirmware &firmware_;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol_{};
  std::map<std::u16string, std::vector<uint8_t>> texts_;
  std::vector<std::pair<std::vector<uint8_t>, EFI_HANDLE>> volumes_;
  std::vector<std::u16string> converted_;
};

#endif

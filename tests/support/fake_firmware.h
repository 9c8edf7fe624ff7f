// A fake UEFI firmware for host tests of stub code (built with -m32, so its
// structures have the 32-bit ARM layouts): a system table with boot services,
// runtime services, ConOut/ConIn, configuration tables and a scripted memory
// map. It keeps a ledger of pages, pools, installed tables and protocol
// handles that tests compare before and after a failure path, logs every
// service call, and fails chosen calls on request.
//
// While an instance lives, system_table points at it. Only one may live at a
// time.
#ifndef TESTS_SUPPORT_FAKE_FIRMWARE_H
#define TESTS_SUPPORT_FAKE_FIRMWARE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "efi/efi.h"

enum class Service {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  CloseEvent,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  LocateProtocol,
  InstallConfigurationTable,
  ExitBootServices,
  Stall,
  DisconnectController,
  OutputString,
  ReadKeyStroke,
  GetVariable,
  SetVariable,
  SetVirtualAddressMap,
};
const char *service_name(Service service);
// Boot services (the consoles included) end with ExitBootServices; runtime
// services do not.
bool is_boot_service(Service service);

bool operator==(const EFI_GUID &a, const EFI_GUID &b);
bool operator<(const EFI_GUID &a, const EFI_GUID &b);
std::ostream &operator<<(std::ostream &out, const EFI_GUID &guid);

// What the firmware holds for the program: compare two snapshots to show that
// a failure path gave back everything it took.
struct FirmwareLedger {
  std::map<void *, uint32_t> pools;           // address -> size
  std::set<uint64_t> pages;                   // allocated 4 KiB pages by address
  std::map<EFI_GUID, void *> tables;          // installed configuration tables
  int open_handles = 0;                       // protocol handles opened and not closed
  bool operator==(const FirmwareLedger &) const = default;
};
std::ostream &operator<<(std::ostream &out, const FirmwareLedger &ledger);

class FakeFirmware {
 public:
  static constexpr uint32_t page_size = 4096;

  struct Region {
    EFI_MEMORY_TYPE type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = 0;
  };

  struct Call {
    Service service;
    std::string detail;   // the arguments in readable form
    EFI_STATUS status;    // what the fake answered
  };

  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  static FakeFirmware &current();

  EFI_SYSTEM_TABLE *table() { return &table_; }
  EFI_HANDLE image_handle() { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL &loaded_image() { return loaded_image_; }

  // Load options of the image: UTF-16 units, with a terminating 0 unit
  // counted in LoadOptionsSize when nul is set (as EDK II passes them).
  void set_load_options(const std::u16string &text, bool nul = true);
  // Raw bytes, any size (an odd size included); empty means NULL and size 0.
  void set_load_options_bytes(const std::vector<uint8_t> &bytes);

  // --- memory -----------------------------------------------------------
  // The map GetMemoryMap returns, in this order. AllocatePages at an address
  // succeeds only inside one conventional region, away from pages already
  // allocated. Allocations below a limit and of any pages get real memory
  // from the host instead.
  void set_memory_map(std::vector<Region> regions, uint32_t desc_size = 48, uint32_t desc_version = 1);
  // Descriptors the map gains after each call that answers EFI_BUFFER_TOO_SMALL
  // (as a real map grows by the pool that the caller then allocates).
  void grow_map_after_sizing(uint32_t descriptors) { growth_ = descriptors; }
  // Bytes GetMemoryMap adds to the size it reports when it serves the map:
  // a firmware that claims more descriptors than it had room to write.
  void overstate_map_size(uint32_t bytes) { overstated_ = bytes; }
  // AllocatePages at this address is refused with EFI_NOT_FOUND.
  void refuse_pages_at(uint64_t address) { refused_.insert(address); }
  // Changes with every allocation and free, as a real map key does.
  uint64_t map_key() const { return map_key_; }

  // --- failure injection -------------------------------------------------
  // The nth call of the service from now (1 = the next one) and the
  // following times - 1 calls answer status instead of being served.
  void fail(Service service, EFI_STATUS status, unsigned nth = 1, unsigned times = 1);
  // Called before every service is served; a status it returns is answered
  // instead (the call is still logged).
  std::function<std::optional<EFI_STATUS>(Service)> intercept;
  // Called by FreePool with a pool about to be freed, while its bytes are
  // still there (to check that secrets were wiped first).
  std::function<void(void *pool, EFI_MEMORY_TYPE type, uint32_t size)> before_free_pool;

  // --- ledger and log ----------------------------------------------------
  FirmwareLedger ledger() const;
  const std::map<void *, std::pair<EFI_MEMORY_TYPE, uint32_t>> &pools() const { return pools_; }
  // Type of the allocated page at this address, if any.
  std::optional<EFI_MEMORY_TYPE> page_type(uint64_t address) const;
  const std::vector<Call> &calls() const { return calls_; }
  std::vector<Service> services_called() const;
  unsigned count(Service service) const;
  // Misuse seen: frees of memory not allocated, boot services after
  // ExitBootServices, removal of tables never installed...
  const std::vector<std::string> &errors() const { return errors_; }
  bool exited() const { return exited_; }
  // Protocol handles of fakes built on this one (files, for example).
  void note_handle_opened() { ++open_handles_; }
  void note_handle_closed() { --open_handles_; }

  // --- configuration tables, protocols, variables --------------------------
  // A table the firmware itself installed before the image started.
  void add_config_table(const EFI_GUID &guid, void *table);
  void *config_table(const EFI_GUID &guid) const;
  EFI_HANDLE new_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void set_variable(const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> data,
                    uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  std::optional<std::vector<uint8_t>> variable(const std::u16string &name, const EFI_GUID &guid) const;
  // The map handed to SetVirtualAddressMap, descriptors as passed.
  const std::vector<uint8_t> &virtual_map() const { return virtual_map_; }
  // LocateDevicePath, when a test needs it.
  std::function<EFI_STATUS(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *)> locate_device_path;

  // --- consoles and events -------------------------------------------------
  // Everything written to ConOut, as UTF-8 with carriage returns removed.
  std::string console() const;
  const std::u16string &console_utf16() const { return console_; }
  void clear_console() { console_.clear(); }
  void push_key(EFI_INPUT_KEY key) { keys_.push_back(key); }
  std::vector<uint64_t> stalls;  // microseconds of each Stall

 private:
  struct Protocol {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void *interface;
  };
  struct Variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  struct Failure {
    unsigned skip;
    unsigned times;
    EFI_STATUS status;
  };

  // Logs the call and answers an injected failure, if any is due.
  std::optional<EFI_STATUS> enter(Service service, std::string detail);
  EFI_STATUS answer(EFI_STATUS status);
  void refresh_tables();
  bool pages_free_in_map(uint64_t start, uint64_t pages) const;

  // Services, reached from the tables through current().
  static EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *);
  static EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS, UINTN);
  static EFI_STATUS get_memory_map(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);
  static EFI_STATUS allocate_pool(EFI_MEMORY_TYPE, UINTN, VOID **);
  static EFI_STATUS free_pool(VOID *);
  static EFI_STATUS create_event(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *);
  static EFI_STATUS set_timer(EFI_EVENT, EFI_TIMER_DELAY, UINT64);
  static EFI_STATUS wait_for_event(UINTN, EFI_EVENT *, UINTN *);
  static EFI_STATUS close_event(EFI_EVENT);
  static EFI_STATUS handle_protocol(EFI_HANDLE, const EFI_GUID *, VOID **);
  static EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *, EFI_HANDLE *);
  static EFI_STATUS locate_device_path_service(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *);
  static EFI_STATUS locate_protocol(const EFI_GUID *, VOID *, VOID **);
  static EFI_STATUS install_configuration_table(const EFI_GUID *, VOID *);
  static EFI_STATUS exit_boot_services(EFI_HANDLE, UINTN);
  static EFI_STATUS stall(UINTN);
  static EFI_STATUS disconnect_controller(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
  static EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *);
  static EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *);
  static EFI_STATUS get_variable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *);
  static EFI_STATUS set_variable_service(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, VOID *);
  static EFI_STATUS set_virtual_address_map(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *);

  EFI_SYSTEM_TABLE table_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  EFI_SYSTEM_TABLE *previous_;
  EFI_HANDLE image_handle_;
  uintptr_t next_handle_ = 0x1000;

  std::vector<uint16_t> load_options_;
  std::vector<Region> map_;
  uint32_t desc_size_ = 48;
  uint32_t desc_version_ = 1;
  uint32_t growth_ = 0;
  uint32_t overstated_ = 0;
  uint64_t map_key_ = 1;
  std::set<uint64_t> refused_;
  std::map<uint64_t, EFI_MEMORY_TYPE> pages_;
  std::vector<void *> backing_;
  std::map<void *, std::pair<EFI_MEMORY_TYPE, uint32_t>> pools_;
  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  std::vector<Protocol> protocols_;
  std::map<std::pair<std::u16string, EFI_GUID>, Variable> variables_;
  std::vector<uint8_t> virtual_map_;
  std::set<EFI_EVENT> events_;
  std::map<Service, std::vector<Failure>> failures_;
  std::vector<Call> calls_;
  std::vector<std::string> errors_;
  std::u16string console_;
  std::deque<EFI_INPUT_KEY> keys_;
  int open_handles_ = 0;
  bool exited_ = false;
};

// Pages [start, start + bytes) as the ledger lists them.
std::set<uint64_t> page_run(uint64_t start, uint64_t bytes);

// The limits AllocatePages was given, in order (the text after "at " in each
// call's detail).
std::vector<std::string> allocation_limits(const FakeFirmware &fw);

#endif

/*
 * Implements a single in-process fake of the firmware a stub runs on. Boot services, runtime
 * services and the text console are static functions placed in tables owned by one FakeFirmware;
 * the constructor points the global system_table at it and the destructor restores the previous
 * value. Each service finds the instance through current() and passes through enter(), which logs
 * the call and applies any intercept, scripted failure or refusal after ExitBootServices. It then
 * works on plain containers for pages, pools, protocols, events, variables, configuration tables
 * and keys, and ends with answer() to record its status. Page and pool changes bump the map key
 * that ExitBootServices checks, and the ledger and the helpers at the end turn this state into
 * values that assertions can compare.
 */
#include "tests/support/fake_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "efi-stub/system_table.h"

namespace {

// The services are plain function pointers with no context argument, so they reach the fake
// through this.
FakeFirmware *live = nullptr;

// Lower-case hex with a 0x prefix: 4096 prints as "0x1000".
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// A high surrogate followed by a low one joins into one code point; a lone surrogate is encoded as
// a three-byte value of its own.
std::string utf8(const std::u16string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // 0xD801 followed by 0xDC37 gives 0x10000 + (1 << 10) + 0x37 = 0x10437, which then takes the
      // four-byte branch.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace

// '?' appears only for a value outside the enumeration.
const char *service_name(Service service) {
  switch (service) {
    case Service::AllocatePages: return "AllocatePages";
    case Service::FreePages: return "FreePages";
    case Service::GetMemoryMap: return "GetMemoryMap";
    case Service::AllocatePool: return "AllocatePool";
    case Service::FreePool: return "FreePool";
    case Service::CreateEvent: return "CreateEvent";
    case Service::SetTimer: return "SetTimer";
    case Service::WaitForEvent: return "WaitForEvent";
    case Service::CloseEvent: return "CloseEvent";
    case Service::HandleProtocol: return "HandleProtocol";
    case Service::LocateHandle: return "LocateHandle";
    case Service::LocateDevicePath: return "LocateDevicePath";
    case Service::LocateProtocol: return "LocateProtocol";
    case Service::InstallConfigurationTable: return "InstallConfigurationTable";
    case Service::ExitBootServices: return "ExitBootServices";
    case Service::Stall: return "Stall";
    case Service::DisconnectController: return "DisconnectController";
    case Service::OutputString: return "OutputString";
    case Service::ReadKeyStroke: return "ReadKeyStroke";
    case Service::GetVariable: return "GetVariable";
    case Service::SetVariable: return "SetVariable";
    case Service::SetVirtualAddressMap: return "SetVirtualAddressMap";
  }
  return "?";
}

// Only the three runtime services are exempt from the after-ExitBootServices checks; console
// output and key reads count as boot services here.
bool is_boot_service(Service service) {
  return service != Service::GetVariable && service != Service::SetVariable &&
         service != Service::SetVirtualAddressMap;
}

// Bytewise comparison, which lets GUIDs serve as keys of ordered containers.
bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool operator<(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) < 0; }

// Data1 to Data3 print as integers and the eight Data4 bytes in order, in the 8-4-4-4-12 grouping.
std::ostream &operator<<(std::ostream &out, const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return out << text;
}

std::ostream &operator<<(std::ostream &out, const FirmwareLedger &ledger) {
  out << "{pools:";
  for (const auto &[address, size] : ledger.pools) out << " " << address << "/" << size;
  out << "; pages:";
  // Runs of consecutive pages.
  for (auto it = ledger.pages.begin(); it != ledger.pages.end();) {
    // Each address exactly page_size past the run's last page joins the run. Pages at P, P +
    // page_size and P + 3 * page_size print as P+2 and (P + 3 * page_size)+1.
    uint64_t start = *it, end = start;
    while (++it != ledger.pages.end() && *it == end + FakeFirmware::page_size) end = *it;
    out << " " << hex(start) << "+" << (end - start) / FakeFirmware::page_size + 1;
  }
  out << "; tables:";
  for (const auto &[guid, table] : ledger.tables) out << " " << guid << "=" << table;
  return out << "; open handles: " << ledger.open_handles << "}";
}

// previous_ keeps the old system_table for the destructor to restore.
FakeFirmware::FakeFirmware() : previous_(system_table) {
  // A second instance aborts, since live and system_table can point at only one.
  if (live) std::abort();
  live = this;
  image_handle_ = new_handle();

  boot_.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  boot_.AllocatePages = allocate_pages;
  boot_.FreePages = free_pages;
  boot_.GetMemoryMap = get_memory_map;
  boot_.AllocatePool = allocate_pool;
  boot_.FreePool = free_pool;
  boot_.CreateEvent = create_event;
  boot_.SetTimer = set_timer;
  boot_.WaitForEvent = wait_for_event;
  boot_.CloseEvent = close_event;
  boot_.HandleProtocol = handle_protocol;
  boot_.LocateHandle = locate_handle;
  boot_.LocateDevicePath = locate_device_path_service;
  boot_.LocateProtocol = locate_protocol;
  boot_.InstallConfigurationTable = install_configuration_table;
  boot_.ExitBootServices = exit_boot_services;
  boot_.Stall = stall;
  boot_.DisconnectController = disconnect_controller;

  runtime_.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
  runtime_.GetVariable = get_variable;
  runtime_.SetVariable = set_variable_service;
  runtime_.SetVirtualAddressMap = set_virtual_address_map;

  con_out_.OutputString = output_string;
  con_in_.ReadKeyStroke = read_key_stroke;
  // WaitForKey is a fresh handle value that wait_for_event matches by identity. It is not in
  // events_, so SetTimer and CloseEvent answer EFI_INVALID_PARAMETER for it.
  con_in_.WaitForKey = reinterpret_cast<EFI_EVENT>(new_handle());

  table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  table_.ConIn = &con_in_;
  table_.ConOut = &con_out_;
  // StdErr shares ConOut, so error output lands in the same console text.
  table_.StdErr = &con_out_;
  table_.BootServices = &boot_;
  table_.RuntimeServices = &runtime_;
  refresh_tables();

  loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image_.SystemTable = &table_;
  // A handle of its own, where FakeFileSystem installs itself unless given another.
  loaded_image_.DeviceHandle = new_handle();
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
  // Lets HandleProtocol on the image handle with the loaded-image GUID return loaded_image_.
  protocols_.push_back({image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_});

  // A small machine like QEMU's virt: 1 GiB at 0x40000000, some of it taken.
  set_memory_map({
      {EfiBootServicesData, 0x40000000, 0x100},
      {EfiConventionalMemory, 0x40100000, 0x3ff00},
      {EfiRuntimeServicesCode, 0x80000000 - 0x200000, 0x200, EFI_MEMORY_RUNTIME},
  });

  // Published last, once every table it reaches is filled in.
  system_table = &table_;
}

FakeFirmware::~FakeFirmware() {
  system_table = previous_;
  // Host blocks behind allocated pages and any pools still outstanding are freed here. Pages
  // booked with AllocateAddress have no host block.
  for (void *block : backing_) std::free(block);
  for (auto &[pool, info] : pools_) std::free(pool);
  live = nullptr;
}

// Aborts instead of returning a dangling reference when no instance lives.
FakeFirmware &FakeFirmware::current() {
  if (!live) std::abort();
  return *live;
}

// Options are UTF-16 units and the size is in bytes: u"ab" with nul gives 3 units and 6 bytes.
// Empty text without nul gives a NULL pointer and size 0.
void FakeFirmware::set_load_options(const std::u16string &text, bool nul) {
  load_options_.assign(text.begin(), text.end());
  if (nul) load_options_.push_back(0);
  loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
  loaded_image_.LoadOptionsSize = static_cast<uint32_t>(load_options_.size() * 2);
}

// Allows sizes that are not whole units: 3 bytes fill two units, with the last byte left 0, while
// LoadOptionsSize says 3.
void FakeFirmware::set_load_options_bytes(const std::vector<uint8_t> &bytes) {
  load_options_.assign((bytes.size() + 1) / 2, 0);
  if (!bytes.empty()) std::memcpy(load_options_.data(), bytes.data(), bytes.size());
  loaded_image_.LoadOptions = bytes.empty() ? nullptr : load_options_.data();
  loaded_image_.LoadOptionsSize = static_cast<uint32_t>(bytes.size());
}

// Counts as a map change, so a key fetched earlier no longer satisfies ExitBootServices.
void FakeFirmware::set_memory_map(std::vector<Region> regions, uint32_t desc_size, uint32_t desc_version) {
  map_ = std::move(regions);
  desc_size_ = desc_size;
  desc_version_ = desc_version;
  ++map_key_;
}

// nth is 1-based: nth - 1 matching calls pass first, then the entry answers times calls before it
// is removed.
void FakeFirmware::fail(Service service, EFI_STATUS status, unsigned nth, unsigned times) {
  failures_[service].push_back({nth - 1, times, status});
}

// A snapshot of what is still held (pool addresses with sizes, allocated page addresses, installed
// tables and open handles), for comparing before and after the code under test.
FirmwareLedger FakeFirmware::ledger() const {
  FirmwareLedger ledger;
  for (const auto &[pool, info] : pools_) ledger.pools[pool] = info.second;
  for (const auto &[page, type] : pages_) ledger.pages.insert(page);
  for (const auto &entry : tables_) ledger.tables[entry.VendorGuid] = entry.VendorTable;
  ledger.open_handles = open_handles_;
  return ledger;
}

std::optional<EFI_MEMORY_TYPE> FakeFirmware::page_type(uint64_t address) const {
  // Rounds down to the page, so any byte inside an allocated page reports that page's memory type.
  auto it = pages_.find(address & ~uint64_t{page_size - 1});
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

std::vector<Service> FakeFirmware::services_called() const {
  std::vector<Service> services;
  for (const auto &call : calls_) services.push_back(call.service);
  return services;
}

// Includes refused and failed calls, since enter() logs every call.
unsigned FakeFirmware::count(Service service) const {
  unsigned n = 0;
  for (const auto &call : calls_) n += call.service == service;
  return n;
}

void FakeFirmware::add_config_table(const EFI_GUID &guid, void *table) {
  tables_.push_back({guid, table});
  refresh_tables();
}

void *FakeFirmware::config_table(const EFI_GUID &guid) const {
  for (const auto &entry : tables_)
    if (entry.VendorGuid == guid) return entry.VendorTable;
  return nullptr;
}

// Distinct values 0x10 apart, used only for identity.
EFI_HANDLE FakeFirmware::new_handle() { return reinterpret_cast<EFI_HANDLE>(next_handle_ += 0x10); }

// Duplicates are kept; lookups take the first match in install order.
void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  protocols_.push_back({handle, guid, interface});
}

// Sets the variable directly, so nothing appears in calls().
void FakeFirmware::set_variable(const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> data,
                                uint32_t attributes) {
  variables_[{name, guid}] = {attributes, std::move(data)};
}

std::optional<std::vector<uint8_t>> FakeFirmware::variable(const std::u16string &name,
                                                           const EFI_GUID &guid) const {
  auto it = variables_.find({name, guid});
  if (it == variables_.end()) return std::nullopt;
  return it->second.data;
}

// Carriage returns are dropped, so output "a\r\nb" compares as "a\nb".
std::string FakeFirmware::console() const {
  std::string text = utf8(console_);
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// Must follow every change to tables_: a push or erase may move the vector's storage, and the
// system table holds its raw pointer and count.
void FakeFirmware::refresh_tables() {
  table_.NumberOfTableEntries = tables_.size();
  table_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// Each service starts here. The call is logged first with a provisional success, so refused calls
// appear too. Use after ExitBootServices is recorded as an error before anything answers. Then the
// intercept hook, a scripted failure and the after-exit refusal with EFI_UNSUPPORTED are tried in
// that order. A returned status must be returned by the service at once; nullopt means serve
// normally.
std::optional<EFI_STATUS> FakeFirmware::enter(Service service, std::string detail) {
  calls_.push_back({service, std::move(detail), EFI_SUCCESS});
  if (exited_ && is_boot_service(service))
    errors_.push_back(std::string(service_name(service)) + " called after ExitBootServices");
  if (intercept) {
    if (auto status = intercept(service)) return answer(*status);
  }
  auto it = failures_.find(service);
  if (it != failures_.end()) {
    // Entries are scanned in order. Each skipping entry passed over uses up one skip, and the
    // first entry with none left answers, so entries after it do not count this call.
    for (auto f = it->second.begin(); f != it->second.end(); ++f) {
      if (f->skip > 0) {
        --f->skip;
        continue;
      }
      EFI_STATUS status = f->status;
      // times counts the answers left, and the entry goes when it reaches zero.
      if (--f->times == 0) it->second.erase(f);
      return answer(status);
    }
  }
  if (exited_ && is_boot_service(service)) return answer(EFI_UNSUPPORTED);
  return std::nullopt;
}

// Overwrites the provisional status of the call that enter() just logged, so enter() must come
// first.
EFI_STATUS FakeFirmware::answer(EFI_STATUS status) {
  calls_.back().status = status;
  return status;
}

// True only when the whole range lies in one conventional-memory region of the map and no
// allocated page falls inside it. With the default map, 2 pages at 0x40100000 fit, but 0x40000000
// lies in boot-services data and fails.
bool FakeFirmware::pages_free_in_map(uint64_t start, uint64_t pages) const {
  uint64_t end = start + pages * page_size;
  bool inside = false;
  for (const auto &region : map_) {
    uint64_t region_end = region.start + region.pages * page_size;
    if (region.type == EfiConventionalMemory && start >= region.start && end <= region_end) inside = true;
  }
  if (!inside) return false;
  // Each allocated page is keyed by its own address and start is page-aligned, so any overlap
  // shows as a key in [start, end).
  auto it = pages_.lower_bound(start);
  return it == pages_.end() || it->first >= end;
}

// --- boot services -----------------------------------------------------------

EFI_STATUS FakeFirmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::AllocatePages, "type " + std::to_string(type) + ", memory " +
                                                         std::to_string(memory_type) + ", pages " +
                                                         std::to_string(pages) + ", at " + hex(*memory)))
    return *status;
  // Zero pages is refused after logging and before any memory is touched.
  if (pages == 0) return fw.answer(EFI_INVALID_PARAMETER);

  uint64_t start;
  // AllocateAddress takes no host memory: the address is only booked in pages_, after checks
  // against the map, existing pages and refused_.
  if (type == AllocateAddress) {
    start = *memory;
    if (start % page_size) return fw.answer(EFI_INVALID_PARAMETER);
    // refused_ holds start addresses that answer EFI_NOT_FOUND; only the exact start is looked up.
    if (fw.refused_.count(start) || !fw.pages_free_in_map(start, pages)) return fw.answer(EFI_NOT_FOUND);
  } else {
    // More pages than the host can address is no room at all, not a
    // wrapped-around small block.
    if (pages > SIZE_MAX / page_size) return fw.answer(EFI_OUT_OF_RESOURCES);
    // Other types get real, page-aligned host memory that the stub can write to.
    void *block = std::aligned_alloc(page_size, pages * page_size);
    if (!block) return fw.answer(EFI_OUT_OF_RESOURCES);
    start = reinterpret_cast<uintptr_t>(block);
    // AllocateMaxAddress fails when the block's last byte lies above *memory, so 2 pages at host
    // address S need S + 2 * page_size - 1 <= *memory. The result depends on where the host
    // allocator puts the block, and the block goes back before the failure is answered.
    if (type == AllocateMaxAddress && start + pages * page_size - 1 > *memory) {
      std::free(block);
      return fw.answer(EFI_OUT_OF_RESOURCES);
    }
    fw.backing_.push_back(block);
  }
  // Each page is booked by its address with its memory type, which is what page_type() and
  // FreePages consult.
  for (UINTN i = 0; i < pages; ++i) fw.pages_[start + i * page_size] = memory_type;
  ++fw.map_key_;
  *memory = start;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::FreePages, hex(memory) + ", pages " + std::to_string(pages)))
    return *status;
  // Every page is checked before any is released, so a range that is partly unknown frees nothing.
  // Host blocks stay in backing_ until the destructor.
  for (UINTN i = 0; i < pages; ++i) {
    if (!fw.pages_.count(memory + i * page_size)) {
      fw.errors_.push_back("FreePages of pages not allocated: " + hex(memory) + " + " + std::to_string(pages));
      return fw.answer(EFI_NOT_FOUND);
    }
  }
  for (UINTN i = 0; i < pages; ++i) fw.pages_.erase(memory + i * page_size);
  ++fw.map_key_;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                        UINTN *desc_size, UINT32 *desc_version) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::GetMemoryMap, "size " + std::to_string(*map_size))) return *status;
  // One desc_size_ slot per region; a configured size larger than the struct leaves zero padding
  // in each slot.
  UINTN needed = fw.map_.size() * fw.desc_size_;
  *desc_size = fw.desc_size_;
  *desc_version = fw.desc_version_;
  // For a short or missing buffer the needed size is reported, then the map grows by growth_
  // one-page regions, so the next call needs more than was just reported.
  if (*map_size < needed || !map) {
    *map_size = needed;
    for (uint32_t i = 0; i < fw.growth_; ++i) fw.map_.push_back({EfiBootServicesData, 0x3f000000u + i * 0x1000u, 1});
    return fw.answer(EFI_BUFFER_TOO_SMALL);
  }
  auto *out = reinterpret_cast<uint8_t *>(map);
  std::memset(out, 0, needed);
  for (const auto &region : fw.map_) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = region.type;
    d.PhysicalStart = region.start;
    d.NumberOfPages = region.pages;
    d.Attribute = region.attribute;
    // A descriptor size smaller than the struct truncates each entry.
    std::memcpy(out, &d, sizeof d < fw.desc_size_ ? sizeof d : fw.desc_size_);
    out += fw.desc_size_;
  }
  *map_size = needed + fw.overstated_;
  *map_key = static_cast<UINTN>(fw.map_key_);
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::AllocatePool, "memory " + std::to_string(type) + ", size " +
                                                        std::to_string(size)))
    return *status;
  // A zero-byte request takes 1 host byte so that a pointer is still returned; the ledger records
  // size 0.
  void *pool = std::malloc(size ? size : 1);
  if (!pool) return fw.answer(EFI_OUT_OF_RESOURCES);
  std::memset(pool, 0xA5, size);  // pool memory is not cleared
  fw.pools_[pool] = {type, static_cast<uint32_t>(size)};
  ++fw.map_key_;
  *buffer = pool;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::free_pool(VOID *buffer) {
  FakeFirmware &fw = current();
  // The pointer text is built before enter() so that both the log and any error use it.
  std::ostringstream detail;
  detail << buffer;
  if (auto status = fw.enter(Service::FreePool, detail.str())) return *status;
  auto it = fw.pools_.find(buffer);
  if (it == fw.pools_.end()) {
    fw.errors_.push_back("FreePool of memory not allocated: " + detail.str());
    return fw.answer(EFI_INVALID_PARAMETER);
  }
  // Freeing a pool still installed as a configuration table is recorded as misuse, but the free
  // still goes ahead.
  for (const auto &entry : fw.tables_)
    if (entry.VendorTable == buffer)
      fw.errors_.push_back("FreePool of a pool still installed as a configuration table: " + detail.str());
  // The hook sees the memory, its type and its size while the memory is still valid.
  if (fw.before_free_pool) fw.before_free_pool(buffer, it->second.first, it->second.second);
  std::free(buffer);
  fw.pools_.erase(it);
  ++fw.map_key_;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *event) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::CreateEvent, "type " + hex(type))) return *status;
  *event = fw.new_handle();
  fw.events_.insert(*event);
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::SetTimer, "type " + std::to_string(type) + ", " + std::to_string(trigger)))
    return *status;
  return fw.answer(fw.events_.count(event) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

// A queued key satisfies the console's WaitForKey event; otherwise the first
// timer event in the list fires.
EFI_STATUS FakeFirmware::wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::WaitForEvent, std::to_string(count) + " events")) return *status;
  // The whole list is searched for the key event first, so a pending key wins even when a timer
  // event comes earlier.
  for (UINTN i = 0; i < count; ++i) {
    if (events[i] == fw.con_in_.WaitForKey && !fw.keys_.empty()) {
      *index = i;
      return fw.answer(EFI_SUCCESS);
    }
  }
  // Otherwise the first known event fires at once; no time passes.
  for (UINTN i = 0; i < count; ++i) {
    if (fw.events_.count(events[i])) {
      *index = i;
      return fw.answer(EFI_SUCCESS);
    }
  }
  // A list with no known event, including an empty one, is refused.
  return fw.answer(EFI_INVALID_PARAMETER);
}

EFI_STATUS FakeFirmware::close_event(EFI_EVENT event) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::CloseEvent, "")) return *status;
  return fw.answer(fw.events_.erase(event) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS FakeFirmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
  FakeFirmware &fw = current();
  std::ostringstream detail;
  detail << handle << ", " << *guid;
  if (auto status = fw.enter(Service::HandleProtocol, detail.str())) return *status;
  // The first protocol installed for this handle and GUID answers.
  for (const auto &p : fw.protocols_) {
    if (p.handle == handle && p.guid == *guid) {
      *interface = p.interface;
      return fw.answer(EFI_SUCCESS);
    }
  }
  return fw.answer(EFI_UNSUPPORTED);
}

EFI_STATUS FakeFirmware::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *,
                                       UINTN *size, EFI_HANDLE *buffer) {
  FakeFirmware &fw = current();
  std::ostringstream detail;
  detail << "type " << type << ", " << (guid ? *guid : EFI_GUID{}) << ", size " << *size;
  if (auto status = fw.enter(Service::LocateHandle, detail.str())) return *status;
  // Only ByProtocol searches are served.
  if (type != ByProtocol || !guid) return fw.answer(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> handles;
  for (const auto &p : fw.protocols_)
    if (p.guid == *guid) handles.push_back(p.handle);
  if (handles.empty()) return fw.answer(EFI_NOT_FOUND);
  // Usual two-call pattern: a small *size gets the needed byte count and EFI_BUFFER_TOO_SMALL.
  // Three handles need 3 * sizeof(EFI_HANDLE) bytes, 24 on a 64-bit host.
  UINTN needed = handles.size() * sizeof(EFI_HANDLE);
  if (*size < needed) {
    *size = needed;
    return fw.answer(EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(buffer, handles.data(), needed);
  *size = needed;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::locate_device_path_service(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                                    EFI_HANDLE *device) {
  FakeFirmware &fw = current();
  std::ostringstream detail;
  detail << *guid;
  if (auto status = fw.enter(Service::LocateDevicePath, detail.str())) return *status;
  // FakeDevicePaths installs this hook; without one every path answers EFI_NOT_FOUND.
  if (!fw.locate_device_path) return fw.answer(EFI_NOT_FOUND);
  return fw.answer(fw.locate_device_path(guid, path, device));
}

EFI_STATUS FakeFirmware::locate_protocol(const EFI_GUID *guid, VOID *, VOID **interface) {
  FakeFirmware &fw = current();
  std::ostringstream detail;
  detail << *guid;
  if (auto status = fw.enter(Service::LocateProtocol, detail.str())) return *status;
  // The first interface installed with the GUID answers, whatever its handle.
  for (const auto &p : fw.protocols_) {
    if (p.guid == *guid) {
      *interface = p.interface;
      return fw.answer(EFI_SUCCESS);
    }
  }
  return fw.answer(EFI_NOT_FOUND);
}

EFI_STATUS FakeFirmware::install_configuration_table(const EFI_GUID *guid, VOID *table) {
  FakeFirmware &fw = current();
  std::ostringstream detail;
  detail << *guid << " = " << table;
  if (auto status = fw.enter(Service::InstallConfigurationTable, detail.str())) return *status;
  // For a GUID already present, a non-null table replaces the pointer in place and NULL removes
  // the entry. For a new GUID, NULL answers EFI_NOT_FOUND and any other table is appended.
  for (auto it = fw.tables_.begin(); it != fw.tables_.end(); ++it) {
    if (it->VendorGuid == *guid) {
      if (table)
        it->VendorTable = table;
      else
        fw.tables_.erase(it);
      fw.refresh_tables();
      return fw.answer(EFI_SUCCESS);
    }
  }
  if (!table) return fw.answer(EFI_NOT_FOUND);
  fw.tables_.push_back({*guid, table});
  fw.refresh_tables();
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::exit_boot_services(EFI_HANDLE handle, UINTN key) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::ExitBootServices, "key " + std::to_string(key))) return *status;
  // Succeeds only for the image handle and the current map key, so any allocation, free or map
  // change since GetMemoryMap makes this call fail.
  if (handle != fw.image_handle_ || key != fw.map_key_) return fw.answer(EFI_INVALID_PARAMETER);
  // From here on enter() records boot services as errors and refuses them.
  fw.exited_ = true;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::stall(UINTN microseconds) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::Stall, std::to_string(microseconds))) return *status;
  // No time passes; the requested delays are kept in order for tests to check.
  fw.stalls.push_back(microseconds);
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  FakeFirmware &fw = current();
  std::ostringstream detail;
  detail << controller;
  if (auto status = fw.enter(Service::DisconnectController, detail.str())) return *status;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::OutputString, "")) return *status;
  // Text is appended up to its terminating NUL; ConOut and StdErr both end up here.
  fw.console_ += text;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::ReadKeyStroke, "")) return *status;
  // Keys come from keys_ in queue order; an empty queue answers EFI_NOT_READY.
  if (fw.keys_.empty()) return fw.answer(EFI_NOT_READY);
  *key = fw.keys_.front();
  fw.keys_.pop_front();
  return fw.answer(EFI_SUCCESS);
}

// --- runtime services --------------------------------------------------------

EFI_STATUS FakeFirmware::get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                      VOID *data) {
  FakeFirmware &fw = current();
  std::u16string key(name);
  if (auto status = fw.enter(Service::GetVariable, utf8(key) + ", size " + std::to_string(*size))) return *status;
  auto it = fw.variables_.find({key, *guid});
  if (it == fw.variables_.end()) return fw.answer(EFI_NOT_FOUND);
  const Variable &v = it->second;
  // A buffer smaller than the value gets the value's size and EFI_BUFFER_TOO_SMALL; an empty value
  // fits any buffer, even size 0.
  if (*size < v.data.size()) {
    *size = v.data.size();
    return fw.answer(EFI_BUFFER_TOO_SMALL);
  }
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  // attributes may be null, in which case it is skipped.
  if (attributes) *attributes = v.attributes;
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::set_variable_service(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                              UINTN size, VOID *data) {
  FakeFirmware &fw = current();
  std::u16string key(name);
  if (auto status = fw.enter(Service::SetVariable, utf8(key) + ", attributes " + hex(attributes) + ", size " +
                                                       std::to_string(size)))
    return *status;
  // A size or attributes of zero deletes the variable; deleting one that does not exist answers
  // EFI_NOT_FOUND.
  if (size == 0 || attributes == 0) {
    return fw.answer(fw.variables_.erase({key, *guid}) ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  auto *bytes = static_cast<const uint8_t *>(data);
  // Otherwise size bytes are copied, replacing any earlier value and attributes.
  fw.variables_[{key, *guid}] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
  return fw.answer(EFI_SUCCESS);
}

EFI_STATUS FakeFirmware::set_virtual_address_map(UINTN size, UINTN desc_size, UINT32 version,
                                                  EFI_MEMORY_DESCRIPTOR *map) {
  FakeFirmware &fw = current();
  if (auto status = fw.enter(Service::SetVirtualAddressMap, "size " + std::to_string(size) + ", descriptor " +
                                                                std::to_string(desc_size) + ", version " +
                                                                std::to_string(version)))
    return *status;
  auto *bytes = reinterpret_cast<const uint8_t *>(map);
  // Keeps the first size bytes of the map exactly as given; no address in the fake changes.
  fw.virtual_map_.assign(bytes, bytes + size);
  return fw.answer(EFI_SUCCESS);
}

// Page addresses from start that cover bytes, for comparing with ledger().pages. A start of S and
// 1.5 pages' worth of bytes give S and S + page_size, since a started page counts.
std::set<uint64_t> page_run(uint64_t start, uint64_t bytes) {
  std::set<uint64_t> pages;
  for (uint64_t p = start; p < start + bytes; p += FakeFirmware::page_size) pages.insert(p);
  return pages;
}

// The text after "at " in each AllocatePages detail, which is the hex *memory value on entry; for
// AllocateMaxAddress that is the limit.
std::vector<std::string> allocation_limits(const FakeFirmware &fw) {
  std::vector<std::string> limits;
  for (const auto &call : fw.calls())
    if (call.service == Service::AllocatePages) limits.push_back(call.detail.substr(call.detail.find("at ") + 3));
  return limits;
}

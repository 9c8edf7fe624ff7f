// UEFI types, status codes and service tables as the boot stub sees them on
// 32-bit ARM. Names are UEFI's own. Services the stub calls have typed function
// pointers; the others are opaque pointers that only keep the layout.
//
// The firmware calls through these pointers with the platform's ordinary
// calling convention (AAPCS on ARM), so no calling-convention attribute is
// needed. Layouts are checked for 32-bit pointers below; they hold both in the
// ARM build and in -m32 host builds, where a fake firmware stands in for the
// real one.
#ifndef EFI_EFI_H
#define EFI_EFI_H

#include <stddef.h>
#include <stdint.h>

// Fixed-width names used by every firmware structure below; only UINTN and INTN change with the
// pointer size.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// Pointer-sized: 4 bytes in the ARM build and in -m32 host builds, the only width under which the
// layout assertions at the end are checked.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// A single byte, not bool: the firmware writes it through BOOLEAN pointers such as GetEventLog's
// EventLogTruncated, 0 meaning false.
typedef uint8_t BOOLEAN;
// char16_t, so u"" literals such as u"SecureBoot" pass straight to GetVariable; the firmware's
// strings are NUL-terminated UCS-2.
typedef char16_t CHAR16;
typedef char CHAR8;
typedef void VOID;

// The stub works with 32-bit statuses: 0 is success, errors have bit 31 set.
typedef uint32_t EFI_STATUS;
// Opaque: only the firmware interprets a handle or an event.
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
// A task priority level, one of the TPL_* values below.
typedef UINTN EFI_TPL;
// Physical addresses stay 64-bit on 32-bit ARM; code that dereferences one must first check that
// it lies below 4 GiB, as install_tpm_event_log does.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// Data1 to Data3 are stored in the CPU's byte order, little-endian here, and Data4 as plain bytes;
// GUIDs are compared by their 16 bytes, as find_config_table does with memcmp.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// 4 + 2 + 2 + 8 bytes with no padding.
static_assert(sizeof(EFI_GUID) == 16);

// GUIDs defined by UEFI that the stub uses. The firmware never
// writes through a GUID pointer, so the services below take const pointers.
// Each is a static object of its own file: the compiler reaches an inline
// (shared, weak) one through the GOT, which the stub cannot use.
static constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// As static objects these GUIDs exist once per file, so two files' copies differ in address and
// are only ever compared by value.
static constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Passed to EFI_FILE_PROTOCOL's GetInfo as InformationType to get an EFI_FILE_INFO record.
static constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
// Vendor of the "SecureBoot" and "SetupMode" variables that determine_secure_boot_state reads.
static constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
static constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
// Identifies the configuration table laid out as EFI_RT_PROPERTIES_TABLE below.
static constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
static constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
static constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// Interface GUID of EFI_LOAD_FILE2_PROTOCOL below.
static constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
static constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// Interface GUID of EFI_RNG_PROTOCOL below, the source that read_rng_bytes draws on.
static constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// A specific algorithm that GetRNG can be asked for; a null algorithm asks for the default
// instead.
static constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
// Found by locate_tcg2 through LocateProtocol.
static constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// Looked up by install_tpm_event_log only for a crypto-agile log; the table it names starts with
// EFI_TCG2_FINAL_EVENTS_TABLE.
static constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
static constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// Vendor of "MokSBStateRT", read together with its attributes so that a non-volatile copy can be
// ignored.
static constexpr EFI_GUID MOK_STATE_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// Vendor GUIDs of the records the stub hands to the kernel.
static constexpr EFI_GUID TALIX_EFI_PROCESSOR_STATE_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
static constexpr EFI_GUID TALIX_EFI_MEMRESERVE_ENTRY_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
static constexpr EFI_GUID TALIX_EFI_EXIT_MEMORY_MAP_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
static constexpr EFI_GUID TALIX_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
static constexpr EFI_GUID TALIX_EFI_FRAMEBUFFER_INFO_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
// Installed by install_tpm_event_log over a tpm_event_log_table held in EfiACPIReclaimMemory.
static constexpr EFI_GUID TALIX_EFI_MEASUREMENT_LOG_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
// Vendor of the configuration table laid out as random_seed_table.
static constexpr EFI_GUID TALIX_EFI_SEED_BYTES_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// Status codes.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
// Zero is the only success. The stub's callers compare with EFI_SUCCESS, so a warning, a nonzero
// status with bit 31 clear, fails those tests although EFI_ERROR would let it pass.
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// GetVariable and GetMemoryMap fail with this and write back the size they need.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
// What AllocatePool and AllocatePages return when no memory satisfies the request.
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
inline constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
// For "SecureBoot", determine_secure_boot_state reads this as secure boot disabled.
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
inline constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
inline constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
inline constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
inline constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFI_ERROR_BIT | 25;
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

// Tests bit 31 only: EFI_ERROR(EFI_NOT_FOUND) is true since 0x8000000E has it set, while
// EFI_ERROR(1) is false.
inline constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

// "IBI SYST"
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

// How AllocatePages reads *Memory: ignored for AllocateAnyPages, the highest acceptable address
// for AllocateMaxAddress, the exact start for AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

// Values fixed by UEFI, since they appear as Type in memory-map descriptors. The short-lived
// measurement record uses EfiLoaderData.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  // Kept intact until the operating system has read its content; install_tpm_event_log places the
  // log copy here.
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16,
};

// SetTimer's TriggerTime counts 100-nanosecond units; TimerCancel stops a pending timer.
enum EFI_TIMER_DELAY : UINT32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

// LocateHandle with ByProtocol returns the handles that carry the given protocol; SearchKey is
// ignored then.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

inline constexpr UINT32 EVT_TIMER = 0x80000000u;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000u;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// Contains EVT_NOTIFY_SIGNAL (0x200), so the notify function runs when exit from boot services
// signals the event.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
// Contains EVT_RUNTIME (0x40000000) and EVT_NOTIFY_SIGNAL (0x200).
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// Ordered levels: code at a higher level is not interrupted by notifications at a lower one;
// TPL_APPLICATION is the normal level.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Memory descriptor as GetMemoryMap returns it. The 64-bit fields are 8-byte
// aligned as on ARM (x86-32 would otherwise align them to 4). The firmware's
// descriptor size may be larger; always step by the reported size.
struct EFI_MEMORY_DESCRIPTOR {
  // Holds an EFI_MEMORY_TYPE value; 4 bytes of padding follow so that PhysicalStart sits at 8.
  UINT32 Type;
  alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
  alignas(8) EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4 KiB pages whatever the CPU's page size.
  alignas(8) UINT64 NumberOfPages;
  // A mask of the EFI_MEMORY_* bits below.
  alignas(8) UINT64 Attribute;
};
// 4 bytes of Type, 4 of padding and four 8-byte fields: 8 + 32 = 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// The DescriptorVersion that GetMemoryMap reports for this layout.
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// Cacheability bits, UC to UCE, say which kinds of caching a region supports.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WC = 0x2;
inline constexpr UINT64 EFI_MEMORY_WT = 0x4;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x10;
// Protection bits: WP write-protect, RP read-protect, XP no-execute; RO further down marks
// read-only.
inline constexpr UINT64 EFI_MEMORY_WP = 0x1000;
inline constexpr UINT64 EFI_MEMORY_RP = 0x2000;
inline constexpr UINT64 EFI_MEMORY_XP = 0x4000;
inline constexpr UINT64 EFI_MEMORY_NV = 0x8000;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x20000;
inline constexpr UINT64 EFI_MEMORY_SP = 0x40000;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
inline constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Bit 63: the region is used by runtime services and must be given a virtual address when
// SetVirtualAddressMap is called.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// Heads each service table: Revision holds the major version in its upper 16 bits and the minor in
// the lower, and CRC32 covers HeaderSize bytes with the CRC32 field taken as zero.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
// 8 + 4 × 4 = 24 bytes, so each service table's first function slot sits at 0x18.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// 16 bytes of GUID, then a pointer: 20 bytes with 32-bit pointers, as asserted at the end.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

// Length is the node's little-endian byte size, header included, kept as two bytes because nodes
// sit at any alignment; a path is a run of nodes closed by an end node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
// Type 0x7f with this subtype ends the whole path; that node is the bare 4-byte header.
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// A key from ReadKeyStroke: UnicodeChar is 0 for keys that have only a ScanCode.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

// Console input.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
// Reset clears pending input; ReadKeyStroke returns EFI_NOT_READY when no key is waiting.
typedef EFI_STATUS (*EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                      BOOLEAN ExtendedVerification);
typedef EFI_STATUS (*EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  // An event for WaitForEvent, signalled when a key is available.
  EFI_EVENT WaitForKey;
};

// Console output.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  // A single byte; padding rounds the struct up to 24 bytes.
  BOOLEAN CursorVisible;
};
typedef EFI_STATUS (*EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                     BOOLEAN ExtendedVerification);
// String must be NUL-terminated CHAR16 text; the pointer is non-const, so a literal needs a copy
// or a cast.
typedef EFI_STATUS (*EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

// Only Reset and OutputString are typed; they and the seven opaque slots before Mode, nine 4-byte
// slots in all, put Mode at 0x24.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  VOID *TestString;
  VOID *QueryMode;
  VOID *SetMode;
  VOID *SetAttribute;
  VOID *ClearScreen;
  VOID *SetCursorPosition;
  VOID *EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

// Boot services the stub calls.
typedef void (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
// Pages counts 4 KiB pages; *Memory is read as the allocation type directs and receives the start
// on success.
typedef EFI_STATUS (*EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS (*EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// With a too small *MemoryMapSize the call fails with EFI_BUFFER_TOO_SMALL and writes the needed
// size; any allocation made afterwards may change the map and its MapKey.
typedef EFI_STATUS (*EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                         UINTN *MapKey, UINTN *DescriptorSize,
                                         UINT32 *DescriptorVersion);
// Pool memory of the given type; every such allocation is 8-byte aligned.
typedef EFI_STATUS (*EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS (*EFI_FREE_POOL)(VOID *Buffer);
// NotifyFunction runs at NotifyTpl with NotifyContext when the event is signalled or waited on, as
// Type's EVT_NOTIFY_* bit decides.
typedef EFI_STATUS (*EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       VOID *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS (*EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// Blocks until one of the events is signalled and writes its position in the array to *Index.
typedef EFI_STATUS (*EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS (*EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS (*EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
// *BufferSize is in bytes, not handles; a too small buffer fails with EFI_BUFFER_TOO_SMALL and
// receives the needed size.
typedef EFI_STATUS (*EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                        VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// On success *DevicePath is moved past the part that matched Device.
typedef EFI_STATUS (*EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol,
                                             EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                             EFI_HANDLE *Device);
// A null Table removes the entry for Guid, and an existing entry with the same Guid is replaced;
// install_tpm_event_log frees its table only when this fails.
typedef EFI_STATUS (*EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// MapKey must match the current memory map; when the map changed after GetMemoryMap the call fails
// with EFI_INVALID_PARAMETER and the map must be read again.
typedef EFI_STATUS (*EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
// Busy-waits for at least the given number of microseconds.
typedef EFI_STATUS (*EFI_STALL)(UINTN Microseconds);
// Null DriverImageHandle and ChildHandle disconnect every driver and every child from the
// controller.
typedef EFI_STATUS (*EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                EFI_HANDLE DriverImageHandle,
                                                EFI_HANDLE ChildHandle);
// Returns the first matching instance of the protocol; locate_tcg2 passes a null Registration.
typedef EFI_STATUS (*EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

// A 24-byte header and 44 pointer slots, 200 bytes; typed and opaque slots alike count towards
// every offset checked at the end.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *RaiseTPL;
  VOID *RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  VOID *SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  VOID *CheckEvent;
  VOID *InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  VOID *GetNextMonotonicCount;
  EFI_STALL Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
};

// Runtime services the stub calls.
typedef EFI_STATUS (*EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data);
// A DataSize of 0 deletes the variable.
typedef EFI_STATUS (*EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                       UINTN DataSize, VOID *Data);
// Callable once, after ExitBootServices, with descriptors that carry the new VirtualStart of each
// runtime region.
typedef EFI_STATUS (*EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                  UINT32 DescriptorVersion,
                                                  EFI_MEMORY_DESCRIPTOR *VirtualMap);

// Attribute bits returned by GetVariable and passed to SetVariable; determine_secure_boot_state
// tests NON_VOLATILE.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// A header and 14 pointer slots: 24 + 56 = 80 bytes, 0x50 as asserted.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  VOID *ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  VOID *GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  VOID *GetNextHighMonotonicCount;
  VOID *ResetSystem;
  VOID *UpdateCapsule;
  VOID *QueryCapsuleCapabilities;
  VOID *QueryVariableInfo;
};

// The 24-byte header, then twelve 4-byte fields on 32-bit ARM, ending at 0x48.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // The count of ConfigurationTable entries that find_config_table scans in order.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// The image's own loaded-image protocol.
typedef EFI_STATUS (*EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

// LoadOptions holds LoadOptionsSize bytes handed over by whoever started the image;
// measured_event_load_options names the event for measuring them.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  // alignas keeps ImageSize at 0x28, after 4 bytes of padding behind ImageBase at 0x20, as on ARM.
  alignas(8) UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};

// Files on a firmware volume.
struct EFI_FILE_PROTOCOL;
// Opens FileName relative to This; EFI_FILE_MODE_READ opens for reading only, and Attributes
// matter only when a file is created.
typedef EFI_STATUS (*EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                    CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS (*EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// *BufferSize gives the room and receives the bytes read; 0 bytes read means end of file.
typedef EFI_STATUS (*EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
// With InformationType EFI_FILE_INFO_ID it fills an EFI_FILE_INFO; a too small buffer fails with
// EFI_BUFFER_TOO_SMALL and the needed size.
typedef EFI_STATUS (*EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                        UINTN *BufferSize, VOID *Buffer);

inline constexpr UINT64 EFI_FILE_MODE_READ = 0x1;

// Revision first, then function slots; Open sits at 0x08 because Revision is 64-bit.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  VOID *Delete;
  EFI_FILE_READ Read;
  VOID *Write;
  VOID *GetPosition;
  VOID *SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  VOID *SetInfo;
  VOID *Flush;
  VOID *OpenEx;
  VOID *ReadEx;
  VOID *WriteEx;
  VOID *FlushEx;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// Opens the volume's root directory, the starting point for EFI_FILE_PROTOCOL's Open.
typedef EFI_STATUS (*EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                  EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

// 16 bytes: Pad1 and Pad2 keep Nanosecond and the end of the record aligned.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Followed by the file's NUL-terminated name.
struct EFI_FILE_INFO {
  // The size of the whole record, file name included; FileSize is the file's length in bytes.
  UINT64 Size;
  alignas(8) UINT64 FileSize;
  alignas(8) UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  alignas(8) UINT64 Attribute;
  // The name runs past the single declared element, up to Size.
  CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
// Three 8-byte sizes and three 16-byte times: 24 + 48 = 72.
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

// Device paths from their text form.
typedef EFI_DEVICE_PATH_PROTOCOL *(*EFI_DEVICE_PATH_FROM_TEXT_PATH)(const CHAR16 *TextDevicePath);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  // The node form converts one node, the path form a whole path closed by an end node.
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};

// Graphics output.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  // PixelBitMask describes pixels through PixelInformation; PixelBltOnly means there is no linear
  // framebuffer to draw into.
  PixelBitMask = 2,
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // Row stride in pixels; it may exceed HorizontalResolution, so a row takes PixelsPerScanLine ×
  // bytes-per-pixel bytes.
  UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

// FrameBufferBase is 8-byte aligned as on ARM (x86-32 would align it to 4).
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  // Valid mode numbers run from 0 to MaxMode − 1; Mode is the current one.
  UINT32 MaxMode;
  UINT32 Mode;
  // Describes the current mode in SizeOfInfo bytes.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  // With 4-byte pointers MaxMode, Mode, Info and SizeOfInfo fill 0x00–0x0f, so FrameBufferBase
  // starts at 0x10 without a gap; FrameBufferSize follows at 0x18 and padding rounds the size to
  // 0x20.
  alignas(8) EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
// Info is a pool copy that the caller frees.
typedef EFI_STATUS (*EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                              UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
// Switches to ModeNumber and clears the screen; Mode's fields then describe the new mode.
typedef EFI_STATUS (*EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                            UINT32 ModeNumber);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // QueryMode accepts mode numbers from 0 to Mode->MaxMode − 1.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  VOID *Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

// The runtime-properties table: which runtime services remain usable after
// ExitBootServices.
struct EFI_RT_PROPERTIES_TABLE {
  // RuntimeServicesSupported is a bit mask, one bit per runtime service, such as the
  // SetVirtualAddressMap bit below.
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);

inline constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
// All fourteen service bits: 0x3fff.
inline constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3fff;

// A file the firmware loads on request: the initial RAM disk is offered this
// way on a vendor media device path. BootPolicy must be FALSE.
struct EFI_LOAD_FILE2_PROTOCOL;
// Called with a null Buffer or too small *BufferSize, it fails with EFI_BUFFER_TOO_SMALL and
// writes the file's size; a second call with that much room loads the file.
typedef EFI_STATUS (*EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                     BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_LOAD_FILE2 LoadFile;
};

// A vendor-defined device-path node.
struct VENDOR_DEVICE_PATH {
  // A vendor node without extra data: Length 20, and for the media form Type MEDIA_DEVICE_PATH
  // with SubType MEDIA_VENDOR_DP.
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);

// TPM 2.0 through the TCG EFI protocol: the event log and measurements.
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
// install_tpm_event_log asks for TCG_2 first and stores the format it obtained as the table's
// version.
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

// TCG event types the stub writes or tests.
inline constexpr UINT32 EV_NO_ACTION = 0x3;
// Type of every measurement that measure_region_to_pcr makes.
inline constexpr UINT32 EV_EVENT_TAG = 0x6;

// The event that HashLogExtendEvent logs: byte-packed, little-endian.
struct [[gnu::packed]] EFI_TCG2_EVENT_HEADER {
  // This header's own size, 14, which measure_region_to_pcr stores.
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);

inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;

// Followed by the event data.
struct [[gnu::packed]] EFI_TCG2_EVENT {
  UINT32 Size;  // of the whole event, data included
  EFI_TCG2_EVENT_HEADER Header;
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);

// Event data of an EV_EVENT_TAG event, followed by taggedEventDataSize bytes.
struct [[gnu::packed]] TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  // Bytes of data after this record; measure_region_to_pcr sets it to the description length with
  // its NUL.
  UINT32 taggedEventDataSize;
};
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8);

struct EFI_TCG2_PROTOCOL;
typedef EFI_STATUS (*EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                             EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                             EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                             BOOLEAN *EventLogTruncated);
// DataToHashLen bytes at DataToHash are hashed into the PCR named in EfiTcgEvent's header and the
// event is logged; Flags 0 asks for exactly that.
typedef EFI_STATUS (*EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                     EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                     EFI_TCG2_EVENT *EfiTcgEvent);

// Seven 4-byte function slots, 0x1c in all; only GetEventLog and HashLogExtendEvent are typed.
struct EFI_TCG2_PROTOCOL {
  VOID *GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  VOID *SubmitCommand;
  VOID *GetActivePcrBanks;
  VOID *SetActivePcrBanks;
  VOID *GetResultOfSetActivePcrBanks;
};

// Entries of the firmware's event log. These are read from byte strings at
// any alignment; the structures give the offsets.
//
// A TCG 1.2 entry, also the first entry (the Spec ID event) of a
// crypto-agile log. Followed by EventSize bytes of event data.
struct TCG_PCR_EVENT {
  UINT32 PCRIndex;
  UINT32 EventType;
  // Twenty bytes; the Spec ID event must have all of them zero.
  UINT8 Digest[20];
  // At 0x1c: the number of event-data bytes after these 32.
  UINT32 EventSize;
};
static_assert(sizeof(TCG_PCR_EVENT) == 32);
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 0x1c);

// The Spec ID event's data: the log's digest algorithms. Followed by
// numberOfAlgorithms TCG_EfiSpecIdEventAlgorithmSize entries, then vendor
// information.
struct TCG_EfiSpecIDEventStruct {
  // Compared with TCG_EfiSpecIDEventStruct_SIGNATURE_03 to recognise the Spec ID event.
  UINT8 signature[16];
  UINT32 platformClass;
  UINT8 specVersionMinor;
  UINT8 specVersionMajor;
  UINT8 specErrata;
  UINT8 uintnSize;
  // tpm_log rejects counts above spec_id_algorithm_limit and lists that do not fit the event data.
  UINT32 numberOfAlgorithms;
};
static_assert(sizeof(TCG_EfiSpecIDEventStruct) == 28);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 0x18);

struct TCG_EfiSpecIdEventAlgorithmSize {
  // Matched against each digest's hashAlg; digestSize tells how many bytes that digest takes.
  UINT16 algorithmId;
  UINT16 digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);

// "Spec ID Event03" with its NUL. Static, like the GUIDs: the stub cannot
// reach a shared object.
static constexpr UINT8 TCG_EfiSpecIDEventStruct_SIGNATURE_03[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                                                  'E', 'v', 'e', 'n', 't', '0', '3', 0};

// A crypto-agile entry starts with these; then count digests (each a u16
// hashAlg and the digest), a u32 EventSize and the event data.
struct TCG_PCR_EVENT2_HEADER {
  // PCRIndex and EventType keep their TCG_PCR_EVENT offsets; DigestCount sits at 8.
  UINT32 PCRIndex;
  UINT32 EventType;
  // Must equal the Spec ID event's numberOfAlgorithms, or tpm_log sizes the entry as 0.
  UINT32 DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEADER) == 12);

// The events logged after the log was handed out (after GetEventLog),
// TCG_PCR_EVENT2 entries from offset 16.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  // NumberOfEvents counts the entries that follow from offset 16.
  UINT64 Version;
  alignas(8) UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
// Random numbers from the firmware. A null algorithm asks for the
// firmware's default one.
struct EFI_RNG_PROTOCOL;
typedef EFI_GUID EFI_RNG_ALGORITHM;
// Fills RNGValueLength bytes at RNGValue or fails, for instance with EFI_UNSUPPORTED for an
// algorithm the firmware lacks.
typedef EFI_STATUS (*EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                      UINTN RNGValueLength, UINT8 *RNGValue);

struct EFI_RNG_PROTOCOL {
  // GetInfo stays opaque; only GetRNG is typed.
  VOID *GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};

// A PCI function's configuration space and location. Only the members the
// stub calls are typed.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // Width of each of the Count items that Pci.Read and Pci.Write transfer.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;
// Reads or writes Count items of Width at Offset in configuration space; Buffer holds Count ×
// width bytes.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                 UINT32 Offset, UINTN Count, VOID *Buffer);
// Gives the function's segment, bus, device and function numbers.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                                       UINTN *BusNumber, UINTN *DeviceNumber,
                                                       UINTN *FunctionNumber);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  VOID *PollMem;
  VOID *PollIo;
  VOID *MemRead;
  VOID *MemWrite;
  VOID *IoRead;
  VOID *IoWrite;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  VOID *Attributes;
  VOID *GetBarAttributes;
  VOID *SetBarAttributes;
  // alignas puts RomSize at 0x48, after the slot at 0x44; RomImage follows at 0x50 and padding
  // rounds the size to 0x58.
  alignas(8) UINT64 RomSize;
  VOID *RomImage;
};

// Access rights of memory ranges. Addresses, lengths and attributes are
// 64-bit even on 32-bit ARM, where each goes in an even/odd register pair
// or an 8-byte-aligned stack slot.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;
// Attributes here are only the EFI_MEMORY_RP, EFI_MEMORY_XP and EFI_MEMORY_RO bits, and
// BaseAddress and Length must be page-aligned.
typedef EFI_STATUS (*EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                UINT64 *Attributes);
// Sets the given attribute bits over the range; bits not given stay as they are.
typedef EFI_STATUS (*EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                UINT64 Attributes);
// Clears the given attribute bits over the range, leaving the others as they are.
typedef EFI_STATUS (*EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                  EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                  UINT64 Attributes);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
  EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};

// The firmware's layouts with 4-byte pointers and UINTN.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x04);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 0x24);
// Ten 4-byte slots: 0x28.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x28);

// After the 24-byte header FirmwareVendor sits at 0x18 and each later 4-byte field 4 bytes
// further.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2c);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 0x34);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3c);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x48);

// RaiseTPL is the first slot after the header and each later slot is 4 bytes further, so
// LocateProtocol, slot 38, lands at 0x18 + 37 × 4 = 0xac.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 0x24);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x2c);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x34);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x38);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x3c);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x44);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0x64);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 0x68);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0x6c);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0x88);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x94);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0xac);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0xc4);
// 44 slots: 0x18 + 44 × 4 = 0xc8.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0xc8);

// The same scheme: GetVariable is the seventh slot, 0x18 + 6 × 4 = 0x30.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x38);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x4c);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x50);

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x0c);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x10);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x1c);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x38);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x14);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x24);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 0x08);
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 0x04);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 0x08);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 0x1c);

static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 0x04);
static_assert(sizeof(EFI_RNG_PROTOCOL) == 0x08);
// Six 4-byte slots before it put Pci at 0x18.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x18);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 0x1c);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x38);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x50);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 0x58);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 0x04);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 0x08);
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 0x0c);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 0x08);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 0x0c);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 0x10);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 0x18);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 0x20);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 0x04);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 0x0c);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 0x10);
#endif

#endif

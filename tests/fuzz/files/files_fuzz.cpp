// Fuzzes the loading of files named on the command line: arbitrary load
// options, and four files "a".."d" on the image's volume whose sizes, as the
// fake firmware reports them, and whose reads the input chooses.
//
// Input:
//   byte 0      bits 0-1 option ("initrd=", "dtb=", "d=", "="); bit 2 the
//               text-to-device-path protocol is there; bit 3 it converts
//               every text to NULL; bits 4-5 soft limit; bits 6-7 hard limit
//   byte 1      an injected failure: bits 0-2 what fails (0-4 the file
//               system's OpenVolume, Open, GetInfo, Read, Close; 5 the page
//               allocation; 6-7 nothing), bits 3-7 which call (1-32)
//   bytes 2-21  per file 5 bytes: data size (2 bytes, up to 32 KiB), the
//               reported size (1 byte: same, longer, shorter, near 4 GiB,
//               beyond 4 GiB), the first two Read limits (1 byte each; 0 is
//               no limit, n > 0 is n - 1 times 37 bytes)
//   the rest    the load options, UTF-16LE, an odd last byte included
//
// Pages come from this harness, below 4 GiB (MAP_32BIT) with a guard page
// after every run, so that a write past the run faults. Besides the
// sanitizers' findings it stops when the names opened differ from a plain
// model of the search, when the pages or the outputs do not match the
// status, when anything is left open or allocated after a failure, and,
// without injected failures, when the status is not the one the model
// predicts.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi-stub/files.h"
#include "efi-stub/memory.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/fake_firmware.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// --- pages below 4 GiB ---------------------------------------------------------

// Larger runs are refused as if memory had run out.
constexpr uint32_t largest_run = 16u << 20;

struct Run {
  uint32_t size;
  size_t bytes;
};
std::map<uint32_t, Run> runs;
std::vector<uint32_t> limits_asked;
unsigned allocations;
unsigned fail_allocation;  // the nth allocation fails (0: none)
EFI_STATUS fail_allocation_status;

}  // namespace

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max) {
  check(size > 0);
  limits_asked.push_back(max);
  if (++allocations == fail_allocation) return fail_allocation_status;
  if (size > largest_run) return EFI_OUT_OF_RESOURCES;
  size_t bytes = size_t{pages_for(size)} * efi_page_size;
  void *base = mmap(nullptr, bytes + efi_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                    -1, 0);
  check(base != MAP_FAILED);
  check(mprotect(static_cast<uint8_t *>(base) + bytes, efi_page_size, PROT_NONE) == 0);
  uintptr_t start = reinterpret_cast<uintptr_t>(base);
  check(start + bytes <= 0x80000000u);
  if (start + bytes - 1 > max) {
    munmap(base, bytes + efi_page_size);
    return EFI_OUT_OF_RESOURCES;
  }
  *address = static_cast<uint32_t>(start);
  runs[*address] = {size, bytes};
  return EFI_SUCCESS;
}

void free_pages_sized(uint32_t size, uint32_t address) {
  if (size == 0) return;
  auto it = runs.find(address);
  check(it != runs.end());
  check(pages_for(size) == pages_for(it->second.size));
  munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), it->second.bytes + efi_page_size);
  runs.erase(it);
}

namespace {

// --- a plain model of the search ------------------------------------------------

std::vector<std::u16string> names_in(const std::u16string &text, const std::u16string &option) {
  std::vector<std::u16string> names;
  size_t position = 0;
  for (;;) {
    size_t found = std::u16string::npos;
    for (size_t at = position; at + option.size() < text.size(); ++at) {
      if (text.compare(at, option.size(), option) == 0) {
        found = at;
        break;
      }
    }
    if (found == std::u16string::npos) return names;
    position = found + option.size();
    while (position < text.size() && (text[position] == u'\\' || text[position] == u'/')) ++position;
    std::u16string name;
    while (position < text.size() && name.size() < 255) {
      char16_t unit = text[position++];
      if (unit == 0 || unit == u'\n' || unit == u' ') break;
      name += unit == u'/' ? u'\\' : unit;
    }
    names.push_back(name);
  }
}

struct FileSpec {
  std::vector<uint8_t> data;
  uint64_t reported;
  std::vector<uint64_t> read_limits;
};

// Whether reading the file as the fake serves it ends in success.
bool reads_whole(const FileSpec &file) {
  uint64_t position = 0, remaining = file.reported;
  for (size_t k = 0; remaining > 0; ++k) {
    uint64_t count = std::min<uint64_t>(remaining, file.data.size() - position);
    if (k < file.read_limits.size() && file.read_limits[k] < count) count = file.read_limits[k];
    if (count == 0) return false;
    position += count;
    remaining -= count;
  }
  return true;
}

bool room_below(uint32_t limit, uint32_t size) { return limit >= 0x7FFFFFFF && size <= largest_run; }

bool model_allocates(uint32_t size, uint32_t soft_limit, uint32_t hard_limit) {
  if (soft_limit < hard_limit && room_below(soft_limit, size)) return true;
  return room_below(hard_limit, size);
}

// The status the call should give when nothing is injected.
EFI_STATUS model_status(const std::vector<std::u16string> &names, const std::map<std::u16string, FileSpec> &files,
                        uint32_t soft_limit, uint32_t hard_limit) {
  uint32_t total = 0;
  for (const auto &name : names) {
    auto it = files.find(name);
    if (it == files.end()) return EFI_NOT_FOUND;
    const FileSpec &file = it->second;
    if (file.reported > 0xFFFFFFFFu - total) return EFI_BAD_BUFFER_SIZE;
    uint32_t new_total = total + static_cast<uint32_t>(file.reported);
    if (pages_for(new_total) > pages_for(total) && !model_allocates(new_total, soft_limit, hard_limit))
      return EFI_OUT_OF_RESOURCES;
    if (!reads_whole(file)) return EFI_END_OF_FILE;
    total = new_total;
  }
  return total ? EFI_SUCCESS : EFI_NOT_READY;
}

const char16_t *const options[] = {u"initrd=", u"dtb=", u"d=", u"="};
constexpr uint32_t limit_choices[] = {0xFFFFFFFF, 0x7FFFFFFF, 0x1000, 0};
constexpr size_t header_size = 2 + 4 * 5;

void run(const uint8_t *data, size_t size) {
  if (size < header_size) return;
  const std::u16string option = options[data[0] & 3];
  const bool install_paths = data[0] & 4;
  const bool paths_give_null = data[0] & 8;
  const uint32_t soft_limit = limit_choices[(data[0] >> 4) & 3];
  const uint32_t hard_limit = limit_choices[(data[0] >> 6) & 3];
  const unsigned failing = data[1] & 7;
  const unsigned failing_call = (data[1] >> 3) + 1;

  device_path_from_text = nullptr;
  runs.clear();
  limits_asked.clear();
  allocations = 0;
  fail_allocation = failing == 5 ? failing_call : 0;
  fail_allocation_status = failing_call & 1 ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;

  FakeFirmware fw;
  FakeFileSystem fs(fw);
  std::optional<FakeDevicePaths> paths;
  if (install_paths) {
    paths.emplace(fw);
    paths->unknown_gives_null = paths_give_null;
  }
  if (failing < 5) fs.fail(static_cast<FakeFileSystem::Op>(failing), EFI_DEVICE_ERROR, failing_call);

  std::map<std::u16string, FileSpec> files;
  for (int k = 0; k < 4; ++k) {
    const uint8_t *spec = data + 2 + 5 * k;
    FileSpec file;
    file.data.resize((spec[0] | spec[1] << 8) & 0x7FFF);
    for (size_t i = 0; i < file.data.size(); ++i) file.data[i] = static_cast<uint8_t>(k * 64 + i * 13 + (i >> 9));
    uint64_t n = file.data.size();
    uint8_t how = spec[2];
    if (how < 128) file.reported = n;
    else if (how < 192) file.reported = n + (how & 63);
    else if (how < 224) file.reported = n - std::min<uint64_t>(n, how & 31);
    else if (how < 240) file.reported = 0xFFFFFFFFull - (how & 15);
    else file.reported = 0x100000000ull + (static_cast<uint64_t>(how & 15) << 28);
    for (int r = 0; r < 2; ++r)
      if (spec[3 + r]) file.read_limits.push_back(static_cast<uint64_t>(spec[3 + r] - 1u) * 37);
    FakeFileSystem::File &fake = fs.add_file(std::u16string(1, static_cast<char16_t>(u'a' + k)), file.data);
    fake.reported_size = file.reported;
    fake.read_limits = file.read_limits;
    files[std::u16string(1, static_cast<char16_t>(u'a' + k))] = std::move(file);
  }

  std::vector<uint8_t> text_bytes(data + header_size, data + size);
  fw.set_load_options_bytes(text_bytes);
  std::u16string text;
  for (size_t i = 0; i + 1 < text_bytes.size(); i += 2)
    text += static_cast<char16_t>(text_bytes[i] | text_bytes[i + 1] << 8);
  const std::vector<std::u16string> names = names_in(text, option);

  const FirmwareLedger before = fw.ledger();
  constexpr uint32_t untouched = 0xA5A5A5A5;
  uint32_t address = untouched, total = untouched;
  EFI_STATUS status = load_option_files(&fw.loaded_image(), option.data(), static_cast<uint32_t>(option.size() * 2),
                                        soft_limit, hard_limit, &address, &total);

  // The names opened follow the model, as far as the call got.
  const auto &opened = fs.opened();
  check(opened.size() <= names.size());
  check(std::equal(opened.begin(), opened.end(), names.begin()));

  // Limits: below the soft one first only when it is the lower.
  for (size_t i = 0; i < limits_asked.size(); ++i) {
    check(limits_asked[i] == hard_limit || limits_asked[i] == soft_limit);
    if (soft_limit >= hard_limit) check(limits_asked[i] == hard_limit);
  }

  if (status == EFI_SUCCESS) {
    check(opened.size() == names.size());
    check(total > 0 && runs.size() == 1 && runs.begin()->first == address);
    check(pages_for(runs.begin()->second.size) == pages_for(total));
    std::vector<uint8_t> expected;
    for (const auto &name : names) {
      const FileSpec &file = files.at(name);
      expected.insert(expected.end(), file.data.begin(), file.data.begin() + file.reported);
    }
    check(expected.size() == total);
    check(std::memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), expected.data(), total) == 0);
    free_pages_sized(total, address);
  } else if (status == EFI_NOT_READY) {
    check(opened.size() == names.size());
    check(address == 0 && total == 0 && runs.empty());
  } else {
    check(address == untouched && total == untouched && runs.empty());
    check(!fw.console().empty());
  }

  if (failing >= 6) check(status == model_status(names, files, soft_limit, hard_limit));

  check(fs.open_handles() == 0);
  check(fs.errors().empty());
  check(fw.errors().empty());
  check(fw.ledger() == before);
  check(runs.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

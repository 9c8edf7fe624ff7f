// Bytes placed so that they end right before an inaccessible page: any read
// past their end faults, in the plain 32-bit build as well as under the
// sanitizers.
#ifndef TESTS_SUPPORT_GUARDED_BYTES_H
#define TESTS_SUPPORT_GUARDED_BYTES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

class GuardedBytes {
 public:
  // The start is aligned down to alignment (alignof(CHAR16) keeps UTF-16
  // units aligned); a size that is not a multiple of it thus leaves spare
  // bytes before the guard page.
  explicit GuardedBytes(const std::vector<uint8_t> &bytes, size_t alignment = 1)
      : size_(static_cast<uint32_t>(bytes.size())) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pages = (bytes.size() + alignment - 1 + page - 1) / page;
    length_ = (pages + 1) * page;
    void *map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(map);
    uint8_t *guard = base_ + pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) std::abort();
    data_ = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(guard - bytes.size()) & ~uintptr_t{alignment - 1});
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { munmap(base_, length_); }
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;

  uint8_t *data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t *base_;
  uint8_t *data_;
  size_t length_;
  uint32_t size_;
};

#endif

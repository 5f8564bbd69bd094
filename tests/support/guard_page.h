// Test helper: a readable page followed by an inaccessible one, so that
// data copied to its end shows any read past that end as a fault (the
// kernels' asm loops and exact tail loads are checked this way).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kivo_test {

class GuardedPage {
 public:
  GuardedPage() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* map =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char*>(map);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (base_) munmap(base_, 2 * page_);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool ok() const { return base_ != nullptr; }
  size_t size() const { return page_; }

  // Copies n elements (n * sizeof(T) <= size()) so that they end at the
  // inaccessible page; returns where they start.
  template <typename T>
  T* CopyToEnd(const T* src, size_t n) {
    T* dst = reinterpret_cast<T*>(base_ + page_ - n * sizeof(T));
    std::memcpy(dst, src, n * sizeof(T));
    return dst;
  }

 private:
  size_t page_;
  char* base_ = nullptr;
};

}  // namespace kivo_test

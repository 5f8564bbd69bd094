// Counts the calls of the global operator new while a test asks for it.
// Include it in the one source of a test executable: it replaces operator
// new and delete there (over malloc, so GCC's pairing check has nothing to
// say about free).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kivo_test {
namespace new_counter_detail {
inline std::atomic<bool> counting{false};
inline std::atomic<uint64_t> calls{0};
}  // namespace new_counter_detail

// Counts from construction to destruction (one at a time).
class NewCounter {
 public:
  NewCounter() {
    new_counter_detail::calls = 0;
    new_counter_detail::counting = true;
  }
  ~NewCounter() { new_counter_detail::counting = false; }
  NewCounter(const NewCounter&) = delete;
  NewCounter& operator=(const NewCounter&) = delete;
  uint64_t count() const { return new_counter_detail::calls.load(); }
};

}  // namespace kivo_test

void* operator new(std::size_t n) {
  if (kivo_test::new_counter_detail::counting) ++kivo_test::new_counter_detail::calls;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

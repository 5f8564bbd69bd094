// Test helper: runs a block under a chosen MXCSR, with flush-to-zero and
// denormals-are-zero as the library sets them in the loading thread, or
// both clear as in any other thread.
#pragma once

#include <xmmintrin.h>

namespace kivo_test {

enum class Mxcsr { kFtzDaz, kIeee };

inline const char* MxcsrName(Mxcsr mode) {
  return mode == Mxcsr::kIeee ? "ieee" : "ftz/daz";
}

class ScopedMxcsr {
 public:
  explicit ScopedMxcsr(Mxcsr mode) : saved_(_mm_getcsr()) {
    const unsigned bits = mode == Mxcsr::kFtzDaz ? 0x8040u : 0u;
    _mm_setcsr((saved_ & ~0x8040u) | bits);
  }
  ~ScopedMxcsr() { _mm_setcsr(saved_); }
  ScopedMxcsr(const ScopedMxcsr&) = delete;
  ScopedMxcsr& operator=(const ScopedMxcsr&) = delete;

 private:
  unsigned saved_;
};

}  // namespace kivo_test

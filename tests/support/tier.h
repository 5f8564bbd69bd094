// Test helper: runs a block under a forced processor record, so that the
// avx2 tier, the sse tier and the no-tier path can all be exercised here.
#pragma once

#include "kernels/cpu_isa.h"

namespace kivo_test {

enum class Tier { kAvx2, kSse, kNone };

inline const char* TierName(Tier t) {
  return t == Tier::kAvx2 ? "avx2" : t == Tier::kSse ? "sse" : "none";
}

// Forces the record for its lifetime; the real one comes back afterwards.
// avx512f is set only on request (the matrix-vector packers test it).
class ScopedTier {
 public:
  explicit ScopedTier(Tier t, bool avx512f = false) : isa_{} {
    isa_.sse = t != Tier::kNone;
    isa_.avx = isa_.fma3 = t != Tier::kNone;
    isa_.avx2 = t == Tier::kAvx2;
    isa_.avx512f = avx512f;
    kivo::internal::ForceCpuIsa(&isa_);
  }
  ~ScopedTier() { kivo::internal::ForceCpuIsa(nullptr); }
  ScopedTier(const ScopedTier&) = delete;
  ScopedTier& operator=(const ScopedTier&) = delete;

 private:
  kivo::CPU_ISA isa_;
};

}  // namespace kivo_test

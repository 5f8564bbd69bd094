// Portable tier of the bfloat16-weight matrix-vector product: one fma chain
// per row (baseline instructions; std::fma).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/bgemv.h"

namespace kivo {
namespace {
#include "kernels/bgemv_row.inc"
}  // namespace

void prepack_bgemv_naive(int K, int N, float* x, unsigned short* W, float* y, int) {
  if (N <= 0) return;
  const int64_t k = K > 0 ? K : 0, groups = N / 8;
  // A group's eight chains advance together, reading its block in order.
  for (int64_t g = 0; g < groups; ++g) {
    const unsigned short* w = W + g * 8 * k;
    float acc[8] = {};
    for (int64_t i = 0; i < k; ++i)
      for (int r = 0; r < 8; ++r) acc[r] = std::fma(x[i], Widen(w[i * 8 + r]), acc[r]);
    std::memcpy(y + g * 8, acc, sizeof acc);
  }
  RemainingRows(k, N, x, W, y);
}

}  // namespace kivo

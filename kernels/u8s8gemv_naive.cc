// Portable tier of the uint8-by-int8 matrix-vector product on 32-row groups.
#include <cstdint>

#include "kernels/u8s8gemv.h"

namespace kivo {

void prepack_u8s8gemv_naive(int K, int N, unsigned char* x, signed char* W, int* y, int) {
  if (N <= 0) return;
  const int64_t k = K > 0 ? K : 0, groups = N / 32;
  for (int64_t g = 0; g < groups; ++g) {
    const signed char* w = W + g * 32 * k;
    uint32_t acc[32] = {};  // exact products, wrapping sums
    for (int64_t i = 0; i < k; ++i)
      for (int r = 0; r < 32; ++r) acc[r] += static_cast<uint32_t>(x[i] * w[i * 32 + r]);
    for (int r = 0; r < 32; ++r) y[g * 32 + r] = static_cast<int>(acc[r]);
  }
  for (int64_t n = groups * 32; n < N; ++n) {
    const signed char* w = W + n * k;
    float sum = 0.0f;
    for (int64_t i = 0; i < k; ++i) sum += static_cast<float>(x[i] * w[i]);
    y[n] = static_cast<int>(sum);
  }
}

}  // namespace kivo

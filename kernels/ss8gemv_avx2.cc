// avx2 int8-weight matrix-vector kernel on 8-row groups.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kernels/ss8gemv.h"

namespace kivo {
namespace {

// One k of a group is 8 bytes, so each Touch (once per 8 k) covers one
// 64-byte line of the group's stream.
struct Int8Weights {
  using T = signed char;
  static constexpr int kGroups = 2;
  int64_t distance;  // prefetch distance in bytes, 0 for none

  __m256 Load(const signed char* p) const {
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(raw));
  }
  void Touch(const signed char* p) const {
    if (distance) _mm_prefetch(reinterpret_cast<const char*>(p) + distance, _MM_HINT_NTA);
  }
};

#include "kernels/gemv_body.inc"

}  // namespace

namespace internal {

int64_t Ss8gemvPrefetchDistance(int K, int N) {
  const int64_t kn = int64_t{K} * N;
  if (kn >= 4096) return 4096;
  if (kn < 2) return 0;
  const uint32_t top = 1u << (31 - __builtin_clz(static_cast<uint32_t>(kn)));
  return top / 2;
}

}  // namespace internal

void prepack_ss8gemv_avx2(int K, int N, float* x, signed char* W, float scale, float /*offset*/,
                          float* y, int) {
  if (N <= 0) return;
  if (scale == 0.0f || std::isnan(scale) || K <= 0) {
    std::fill(y, y + N, 0.0f);
    return;
  }
  const __m256 vs = _mm256_set1_ps(scale);
  PackedRows(
      Int8Weights{internal::Ss8gemvPrefetchDistance(K, N)}, K, N, x, W,
      [y, vs](int64_t i, __m256 v) { _mm256_storeu_ps(y + i, _mm256_mul_ps(v, vs)); },
      [y, scale](int64_t i, float v) { y[i] = v * scale; });
}

}  // namespace kivo

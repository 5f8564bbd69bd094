// avx2 float32 matrix-vector kernels: W packed in 8-row groups, and W plain.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kernels/sgemv.h"

namespace kivo {
namespace {

struct FloatWeights {
  using T = float;
  __m256 Load(const float* p) const { return _mm256_loadu_ps(p); }
  void Touch(const float*) const {}
};

#include "kernels/gemv_body.inc"

// Plain W: rows 8q .. 8q+7 of G groups, from the rows at w (stride K).
// acc[q][i] holds the four partial sums of row 2i in its low half and of
// row 2i+1 in its high half: per 8 k, the low 128 bits of both rows
// (k .. k+3) against x[k .. k+3], then the high 128 bits against
// x[k+4 .. k+7], so lane m of a half takes k+m, then k+4+m: the chain s_m
// of the packed kernel. Two horizontal adds give (s0 + s1) + (s2 + s3).
template <int G>
__attribute__((always_inline)) inline void PlainGroupSums(int K, const float* x, const float* w,
                                                          __m256 (&t)[G]) {
  const int64_t ld = K;
  __m256 acc[G][4];
#pragma GCC unroll 4
  for (int q = 0; q < G; ++q)
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) acc[q][i] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    const __m256 x0 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + k));
    const __m256 x1 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + k + 4));
#pragma GCC unroll 4
    for (int q = 0; q < G; ++q)
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        const float* r = w + (8 * q + 2 * i) * ld + k;
        const __m256 a = _mm256_loadu_ps(r), b = _mm256_loadu_ps(r + ld);
        acc[q][i] = _mm256_fmadd_ps(x0, _mm256_permute2f128_ps(a, b, 0x20), acc[q][i]);
        acc[q][i] = _mm256_fmadd_ps(x1, _mm256_permute2f128_ps(a, b, 0x31), acc[q][i]);
      }
  }
  // hadd of hadds: lanes r0 r2 r4 r6 | r1 r3 r5 r7, then in row order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
#pragma GCC unroll 4
  for (int q = 0; q < G; ++q) {
    const __m256 h01 = _mm256_hadd_ps(acc[q][0], acc[q][1]);
    const __m256 h23 = _mm256_hadd_ps(acc[q][2], acc[q][3]);
    t[q] = _mm256_permutevar8x32_ps(_mm256_hadd_ps(h01, h23), order);
  }
  for (; k < K; ++k) {
    const __m256 xb = _mm256_broadcast_ss(x + k);
#pragma GCC unroll 4
    for (int q = 0; q < G; ++q) {
      const float* c = w + 8 * q * ld + k;
      const __m256 col = _mm256_setr_ps(c[0], c[ld], c[2 * ld], c[3 * ld], c[4 * ld], c[5 * ld],
                                        c[6 * ld], c[7 * ld]);
      t[q] = _mm256_fmadd_ps(xb, col, t[q]);
    }
  }
}

// Stores of whole groups and of single rows into y.
auto VectorStore(float* y) {
  return [y](int64_t i, __m256 v) { _mm256_storeu_ps(y + i, v); };
}
auto RowStore(float* y) {
  return [y](int64_t i, float v) { y[i] = v; };
}

}  // namespace

void prepack_sgemv_avx2(int K, int N, float* x, float* W, float* y, int) {
  if (N <= 0) return;
  if (K <= 0) {
    std::fill(y, y + N, 0.0f);
    return;
  }
  PackedRows(FloatWeights{}, K, N, x, W, VectorStore(y), RowStore(y));
}

void sgemv_avx2(int K, int N, float* x, float* W, float* y, int) {
  if (N <= 0) return;
  if (K <= 0) {
    std::fill(y, y + N, 0.0f);
    return;
  }
  // Groups and remaining rows are plain rows of stride K here.
  WalkRows(
      K, N, x, W,
      [&](int64_t g, auto& t) {
        constexpr int G = std::extent_v<std::remove_reference_t<decltype(t)>>;
        PlainGroupSums<G>(K, x, W + g * kRows * int64_t{K}, t);
      },
      VectorStore(y), RowStore(y));
}

}  // namespace kivo

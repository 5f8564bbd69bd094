// avx2 float32 matrix-vector kernels: W packed in 8-row groups, and W plain.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kernels/sgemv.h"

namespace kivo {
namespace {

// Four groups side by side: from memory, four streams of weights measured
// faster than two (or two with software prefetch), though sixteen
// accumulators and the broadcast make GCC keep a few on the stack.
struct FloatWeights {
  using T = float;
  static constexpr int kGroups = 4;
  __m256 Load(const float* p) const { return _mm256_loadu_ps(p); }
  void Touch(const float*) const {}
};

#include "kernels/gemv_body.inc"

// Plain W: the group of rows 0 .. 7 at w (stride K). acc[r] holds the
// four partial sums of row r: per 8 k, its values at k .. k+3 against
// x[k .. k+3], then those at k+4 .. k+7 against x[k+4 .. k+7], so lane m
// takes k+m, then k+4+m: the chain s_m of the packed kernel, on 128-bit
// halves read straight from the rows (no shuffles; eight independent
// chains). Two rounds of horizontal adds give
// (s0 + s1) + (s2 + s3) in row order.
//
// One group at a time: rows of 4 KB or more are 4 KB apart, and more than
// eight of them evict one another from the L1 sets they share. Rows of up
// to 2 KB are too short for the hardware prefetcher to follow, so the next
// group (contiguous) is fetched into L2 while this one is summed.
constexpr int kPrefetchNextBelow = 512;  // K up to which the next group is fetched

__attribute__((always_inline)) inline __m256 PlainGroupSums(int K, const float* x, const float* w) {
  const int64_t ld = K;
  const bool next = K <= kPrefetchNextBelow;
  const char* next_group = reinterpret_cast<const char*>(w + 8 * ld);
  __m128 acc[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) acc[i] = _mm_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    if (next)
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) _mm_prefetch(next_group + 32 * k + 64 * l, _MM_HINT_T1);
    const __m128 x0 = _mm_loadu_ps(x + k), x1 = _mm_loadu_ps(x + k + 4);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) acc[i] = _mm_fmadd_ps(x0, _mm_loadu_ps(w + i * ld + k), acc[i]);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) acc[i] = _mm_fmadd_ps(x1, _mm_loadu_ps(w + i * ld + k + 4), acc[i]);
  }
  const __m128 lo = _mm_hadd_ps(_mm_hadd_ps(acc[0], acc[1]), _mm_hadd_ps(acc[2], acc[3]));
  const __m128 hi = _mm_hadd_ps(_mm_hadd_ps(acc[4], acc[5]), _mm_hadd_ps(acc[6], acc[7]));
  __m256 t = _mm256_set_m128(hi, lo);
  for (; k < K; ++k) {
    const float* c = w + k;
    const __m256 col = _mm256_setr_ps(c[0], c[ld], c[2 * ld], c[3 * ld], c[4 * ld], c[5 * ld],
                                      c[6 * ld], c[7 * ld]);
    t = _mm256_fmadd_ps(_mm256_broadcast_ss(x + k), col, t);
  }
  return t;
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
  WalkRows<1>(
      K, N, x, W,
      [&](int64_t g, auto& t) { t[0] = PlainGroupSums(K, x, W + g * kRows * int64_t{K}); },
      VectorStore(y), RowStore(y));
}

}  // namespace kivo

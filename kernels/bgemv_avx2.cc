// avx2 tier of the bfloat16-weight matrix-vector product: three 8-row
// groups at a time on 8-float vectors.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/bgemv.h"

namespace kivo {
namespace {
#include "kernels/bgemv_row.inc"

// 32 bytes of a group hold two values of k: viewed as eight 32-bit lanes,
// lane i < 4 holds rows 2i (low half) and 2i+1 (high half) at k, lanes 4-7
// the same at k+1. A shift by 16 widens the even rows, a mask of the high
// halves the odd rows, without shuffles; x[k] x4 | x[k+1] x4 multiplies
// both. So acc[S][0] (even rows) and acc[S][1] (odd rows) of set S = A
// (k mod 4 in {0, 1}) or B ({2, 3}) hold p_{2S} in their low half and
// p_{2S+1} in their high half. A last odd k updates the low halves only.
struct Group {
  __m256 acc[2][2];
};

template <int G>
struct Sums {
  const float* x;
  const unsigned short* w[G];
  Group grp[G];
  __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m256i pair_index = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);

  __attribute__((always_inline)) void Clear() {
    for (int q = 0; q < G; ++q)
      for (int s = 0; s < 2; ++s) grp[q].acc[s][0] = grp[q].acc[s][1] = _mm256_setzero_ps();
  }

  template <int S>
  __attribute__((always_inline)) void Pair(int64_t k) {
    const __m256 xb = _mm256_permutevar8x32_ps(
        _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(x + k))), pair_index);
#pragma GCC unroll 4
    for (int q = 0; q < G; ++q) {
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[q] + k * 8));
      __m256* a = grp[q].acc[S];
      a[0] = _mm256_fmadd_ps(xb, _mm256_castsi256_ps(_mm256_slli_epi32(raw, 16)), a[0]);
      a[1] = _mm256_fmadd_ps(xb, _mm256_castsi256_ps(_mm256_and_si256(raw, high)), a[1]);
    }
  }

  // The last value of k when K is odd: 16 bytes, low halves only.
  template <int S>
  __attribute__((always_inline)) void Single(int64_t k) {
    const __m256 xb = _mm256_broadcast_ss(x + k);
#pragma GCC unroll 4
    for (int q = 0; q < G; ++q) {
      const __m256i raw =
          _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[q] + k * 8)));
      __m256* a = grp[q].acc[S];
      const __m256 e = _mm256_fmadd_ps(xb, _mm256_castsi256_ps(_mm256_slli_epi32(raw, 16)), a[0]);
      const __m256 o = _mm256_fmadd_ps(xb, _mm256_castsi256_ps(_mm256_and_si256(raw, high)), a[1]);
      a[0] = _mm256_blend_ps(a[0], e, 0x0F);
      a[1] = _mm256_blend_ps(a[1], o, 0x0F);
    }
  }

  __attribute__((always_inline)) void Run(int64_t K) {
    Clear();
    int64_t k = 0;
    for (; k + 8 <= K; k += 8) {
      Pair<0>(k);
      Pair<1>(k + 2);
      Pair<0>(k + 4);
      Pair<1>(k + 6);
    }
    const int64_t r = K - k;  // 0 .. 7
    if (r >= 2) Pair<0>(k);
    if (r >= 4) Pair<1>(k + 2);
    if (r >= 6) Pair<0>(k + 4);
    if (r & 1) {
      if ((r - 1) % 4 == 0)
        Single<0>(K - 1);
      else
        Single<1>(K - 1);
    }
  }

  // (p0 + p1) + (p2 + p3), rows back in order.
  __attribute__((always_inline)) void Store(int q, float* y) const {
    const Group& g = grp[q];
    __m128 half[2];
    for (int h = 0; h < 2; ++h) {
      const __m256 a = g.acc[0][h], b = g.acc[1][h];
      const __m256 s =
          _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
      half[h] = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    }
    _mm_storeu_ps(y, _mm_unpacklo_ps(half[0], half[1]));
    _mm_storeu_ps(y + 4, _mm_unpackhi_ps(half[0], half[1]));
  }
};

template <int G>
void GroupSums(int64_t K, const float* x, const unsigned short* w, float* y) {
  Sums<G> s;
  s.x = x;
  for (int q = 0; q < G; ++q) s.w[q] = w + q * 8 * K;
  s.Run(K);
  for (int q = 0; q < G; ++q) s.Store(q, y + 8 * q);
}

}  // namespace

void prepack_bgemv_avx2(int K, int N, float* x, unsigned short* W, float* y, int) {
  if (N <= 0) return;
  const int64_t k = K > 0 ? K : 0, groups = N / 8;
  int64_t g = 0;
  // Three groups side by side: from memory, three streams of weights
  // measured faster than two (four spill accumulators).
  for (; g + 3 <= groups; g += 3) GroupSums<3>(k, x, W + g * 8 * k, y + g * 8);
  for (; g < groups; ++g) GroupSums<1>(k, x, W + g * 8 * k, y + g * 8);
  RemainingRows(k, N, x, W, y);
}

}  // namespace kivo

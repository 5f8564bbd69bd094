// sse tier of the bfloat16-weight matrix-vector product: 4-float vectors
// with FMA (AVX encoding, no AVX2), one 8-row group at a time.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/bgemv.h"

namespace kivo {
namespace {
#include "kernels/bgemv_row.inc"

// One group: the 16 bytes of a k widen into rows 0-3 (patterns unpacked
// above zero halves) and rows 4-7; p[m][h] is the chain of k mod 4 = m for
// half h, eight chains in flight.
void GroupSums(int64_t K, const float* x, const unsigned short* w, float* y) {
  const __m128i zero = _mm_setzero_si128();
  __m128 p[4][2];
  for (int m = 0; m < 4; ++m) p[m][0] = p[m][1] = _mm_setzero_ps();
  auto step = [&](int m, int64_t k) __attribute__((always_inline)) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k * 8));
    const __m128 xb = _mm_broadcast_ss(x + k);
    p[m][0] = _mm_fmadd_ps(xb, _mm_castsi128_ps(_mm_unpacklo_epi16(zero, raw)), p[m][0]);
    p[m][1] = _mm_fmadd_ps(xb, _mm_castsi128_ps(_mm_unpackhi_epi16(zero, raw)), p[m][1]);
  };
  int64_t k = 0;
  for (; k + 4 <= K; k += 4) {
    step(0, k);
    step(1, k + 1);
    step(2, k + 2);
    step(3, k + 3);
  }
  // k is a multiple of 4 here.
  if (k < K) step(0, k);
  if (k + 1 < K) step(1, k + 1);
  if (k + 2 < K) step(2, k + 2);
  for (int h = 0; h < 2; ++h)
    _mm_storeu_ps(y + 4 * h,
                  _mm_add_ps(_mm_add_ps(p[0][h], p[1][h]), _mm_add_ps(p[2][h], p[3][h])));
}

}  // namespace

void prepack_bgemv_sse(int K, int N, float* x, unsigned short* W, float* y, int) {
  if (N <= 0) return;
  const int64_t k = K > 0 ? K : 0, groups = N / 8;
  for (int64_t g = 0; g < groups; ++g) GroupSums(k, x, W + g * 8 * k, y + g * 8);
  RemainingRows(k, N, x, W, y);
}

}  // namespace kivo

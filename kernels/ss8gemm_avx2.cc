// avx2 tier of the float32-by-int8 multiply: driver and R x 16 micro-kernels.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/pack_a.h"
#include "kernels/ss8gemm.h"

namespace kivo {
namespace {

// Micro-kernel contract (R = 1..6 rows, one 16-column panel at a time):
//
//   A group (packed, K x R):  a[k*R + r]          B panel (K x 16 int8):
//     k=0: a00 a10 .. aR-1,0                        k=0: w0,0 .. w0,15
//     k=1: a01 a11 ..                               k=1: w1,0 .. w1,15
//
// acc(r, j) starts at +0 and takes one fma(a(r,k), w(k,j), acc) per k in
// ascending order (w sign-extended to float, exact); the result is
// scale * acc. Full panels store it; the zero-padded last panel ADDs its
// first N mod 16 columns into C (the driver cleared C). Row remainders
// (M mod R) are the caller's. Exact: the per-element chain never depends on
// the tiling.
template <int R>
__attribute__((always_inline)) inline void Step(const float* a, const signed char* b,
                                                __m256 (&lo)[R], __m256 (&hi)[R]) {
  const __m256 w0 = _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
  const __m256 w1 = _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 8))));
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    const __m256 av = _mm256_broadcast_ss(a + r);
    lo[r] = _mm256_fmadd_ps(av, w0, lo[r]);
    hi[r] = _mm256_fmadd_ps(av, w1, hi[r]);
  }
}

template <int R>
__attribute__((always_inline)) inline void PanelSums(int K, const float* a, const signed char* b,
                                                     __m256 (&lo)[R], __m256 (&hi)[R]) {
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  int k = 0;
  for (; k + 4 <= K; k += 4) {
    // One 64-byte line of the panel per four k; the panel is streamed once
    // per row group.
    _mm_prefetch(reinterpret_cast<const char*>(b) + 4096, _MM_HINT_NTA);
    Step<R>(a, b, lo, hi);
    Step<R>(a + R, b + 16, lo, hi);
    Step<R>(a + 2 * R, b + 32, lo, hi);
    Step<R>(a + 3 * R, b + 48, lo, hi);
    a += 4 * R;
    b += 64;
  }
  for (; k < K; ++k, a += R, b += 16) Step<R>(a, b, lo, hi);
}

template <int R>
void Ss8Kernel(int M, int N, int K, const float* A, const signed char* B, float scale, float* C,
               int ldc) {
  if (M < R || N <= 0 || K < 0) return;
  const int64_t groups = M / R;
  const int full = N / 16, tail = N % 16;
  const int64_t panel = int64_t{K} * 16;
  const __m256 vs = _mm256_set1_ps(scale);
  for (int64_t g = 0; g < groups; ++g) {
    const float* a = A + g * R * int64_t{K};
    float* c = C + g * R * int64_t{ldc};
    __m256 lo[R], hi[R];
    for (int p = 0; p < full; ++p) {
      PanelSums<R>(K, a, B + p * panel, lo, hi);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(c + r * int64_t{ldc} + p * 16, _mm256_mul_ps(vs, lo[r]));
        _mm256_storeu_ps(c + r * int64_t{ldc} + p * 16 + 8, _mm256_mul_ps(vs, hi[r]));
      }
    }
    if (tail) {
      PanelSums<R>(K, a, B + full * panel, lo, hi);
      alignas(32) float t[16];
      for (int r = 0; r < R; ++r) {
        _mm256_store_ps(t, _mm256_mul_ps(vs, lo[r]));
        _mm256_store_ps(t + 8, _mm256_mul_ps(vs, hi[r]));
        float* row = c + r * int64_t{ldc} + full * 16;
        for (int j = 0; j < tail; ++j) row[j] += t[j];
      }
    }
  }
}

}  // namespace

#define KIVO_SS8_KERNEL(R)                                                                \
  void ss8kernel_##R##x16_avx2(int M, int N, int K, const float* A, const signed char* B, \
                               float scale, float /*offset*/, float* C, int ldc) {        \
    Ss8Kernel<R>(M, N, K, A, B, scale, C, ldc);                                           \
  }
KIVO_SS8_KERNEL(1)
KIVO_SS8_KERNEL(2)
KIVO_SS8_KERNEL(3)
KIVO_SS8_KERNEL(4)
KIVO_SS8_KERNEL(5)
KIVO_SS8_KERNEL(6)
#undef KIVO_SS8_KERNEL

void prepack_ss8gemm_avx2(int M, int N, int K, float /*alpha*/, const float* A, float* packA,
                          int /*lda*/, const signed char* /*B*/, signed char* packB, float scale,
                          float offset, int /*ldb*/, float /*beta*/, float* C, int /*ldc*/) {
  // Sizes the callers never pass: nothing to write (and no negative memset).
  if (M <= 0 || N <= 0 || K < 0) return;
  std::memset(C, 0, sizeof(float) * static_cast<size_t>(int64_t{M} * N));
  PackA_6(M, K, A, K, packA);
  ss8kernel_6x16_avx2(M, N, K, packA, packB, scale, offset, C, N);
  const int rem = M % 6, base = M - rem;
  const float* a = A + int64_t{base} * K;
  float* c = C + int64_t{base} * N;
  switch (rem) {
    case 1:
      ss8kernel_1x16_avx2(1, N, K, a, packB, scale, offset, c, N);
      break;
    case 2:
      PackA_2(2, K, a, K, packA);
      ss8kernel_2x16_avx2(2, N, K, packA, packB, scale, offset, c, N);
      break;
    case 3:
      PackA_3(3, K, a, K, packA);
      ss8kernel_3x16_avx2(3, N, K, packA, packB, scale, offset, c, N);
      break;
    case 4:
      PackA_4(4, K, a, K, packA);
      ss8kernel_4x16_avx2(4, N, K, packA, packB, scale, offset, c, N);
      break;
    case 5:
      PackA_5(5, K, a, K, packA);
      ss8kernel_5x16_avx2(5, N, K, packA, packB, scale, offset, c, N);
      break;
    default:
      break;
  }
}

}  // namespace kivo

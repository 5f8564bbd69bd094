// avx2 tier of the uint8-by-int8 multiply: driver and R x 16 micro-kernels.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "kernels/u8s8gemm.h"

namespace kivo {
namespace {

// Micro-kernel contract (R = 1..6 rows of A in place, one 16-column panel):
//
//   B panel, group g of four k (64 bytes):
//     col 0: w[4g..4g+3][0] | col 1: w[4g..4g+3][1] | ... | col 15
//   A row r, group g: the four bytes a[4g..4g+3], broadcast to every column.
//
// maddubs gives sat16(a0*w0 + a1*w1) and sat16(a2*w2 + a3*w3) per column,
// madd by ones widens and adds the two into int32, and the accumulator
// wraps; integer sums are exact, so tiling and grouping never change a
// result. The last partial group of a row (K mod 4 bytes) is loaded byte by
// byte and zero-filled: A is never read past K. Full panels store; the
// zero-padded last panel stores its N mod 16 columns through a mask. Row
// remainders (M mod R) are the caller's.

// The 1..3 bytes that exist, zero-filled above.
inline int32_t LoadPartialGroup(const unsigned char* p, int bytes) {
  uint32_t v = p[0];
  if (bytes > 1) v |= uint32_t{p[1]} << 8;
  if (bytes > 2) v |= uint32_t{p[2]} << 16;
  return static_cast<int32_t>(v);
}

// One group of four k for R rows, the four A bytes of row r in av[r]. Half:
// the low eight columns only (a last panel with at most 8 columns in use).
template <int R, bool Half>
__attribute__((always_inline)) inline void Step(const int32_t (&av)[R], const signed char* b,
                                                __m256i ones, __m256i (&lo)[R], __m256i (&hi)[R]) {
  const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    const __m256i a = _mm256_set1_epi32(av[r]);
    lo[r] = _mm256_add_epi32(lo[r], _mm256_madd_epi16(_mm256_maddubs_epi16(a, b0), ones));
    if constexpr (!Half)
      hi[r] = _mm256_add_epi32(hi[r], _mm256_madd_epi16(_mm256_maddubs_epi16(a, b1), ones));
  }
}

// The same for a complete group read straight from the rows (a + r*lda),
// one asm block per row: GCC otherwise hoists all 2R byte products ahead of
// the additions and spills the accumulators. Twelve accumulators, the ones,
// the broadcast and one product fit the 16 registers; the weights are memory
// operands (L1 hits), which measured faster than holding them in registers.
template <int R, bool Half>
__attribute__((always_inline)) inline void StepRows(const unsigned char* a, int64_t lda,
                                                    const signed char* b, __m256i ones,
                                                    __m256i (&lo)[R], __m256i (&hi)[R]) {
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    __m256i ta, tp;
    if constexpr (Half) {
      __asm__(
          "vpbroadcastd %[a], %[ta]\n\t"
          "vpmaddubsw %[b0], %[ta], %[tp]\n\t"
          "vpmaddwd %[ones], %[tp], %[tp]\n\t"
          "vpaddd %[tp], %[lo], %[lo]"
          : [lo] "+x"(lo[r]), [ta] "=&x"(ta), [tp] "=&x"(tp)
          : [a] "m"(*reinterpret_cast<const int32_t*>(a + r * lda)),
            [b0] "m"(*reinterpret_cast<const __m256i*>(b)), [ones] "x"(ones));
      continue;
    }
    __asm__(
        "vpbroadcastd %[a], %[ta]\n\t"
        "vpmaddubsw %[b0], %[ta], %[tp]\n\t"
        "vpmaddwd %[ones], %[tp], %[tp]\n\t"
        "vpaddd %[tp], %[lo], %[lo]\n\t"
        "vpmaddubsw %[b1], %[ta], %[ta]\n\t"
        "vpmaddwd %[ones], %[ta], %[ta]\n\t"
        "vpaddd %[ta], %[hi], %[hi]"
        : [lo] "+x"(lo[r]), [hi] "+x"(hi[r]), [ta] "=&x"(ta), [tp] "=&x"(tp)
        : [a] "m"(*reinterpret_cast<const int32_t*>(a + r * lda)),
          [b0] "m"(*reinterpret_cast<const __m256i*>(b)),
          [b1] "m"(*reinterpret_cast<const __m256i*>(b + 32)), [ones] "x"(ones));
  }
}

template <int R, bool Half = false>
__attribute__((always_inline)) inline void PanelSums(int K, const unsigned char* a, int64_t lda,
                                                     const signed char* b, __m256i (&lo)[R],
                                                     __m256i (&hi)[R]) {
  const __m256i ones = _mm256_set1_epi16(1);
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) lo[r] = hi[r] = _mm256_setzero_si256();
  const int kfull = K / 4;  // groups with all four bytes present
  int g = 0;
  for (; g + 8 <= kfull; g += 8) {
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l)
      _mm_prefetch(reinterpret_cast<const char*>(b) + 512 + 64 * l, _MM_HINT_T0);
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s) StepRows<R, Half>(a + 4 * (g + s), lda, b + 64 * s, ones, lo, hi);
    b += 512;
  }
  for (; g < kfull; ++g, b += 64) StepRows<R, Half>(a + 4 * g, lda, b, ones, lo, hi);
  if (const int part = K % 4) {
    int32_t av[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) av[r] = LoadPartialGroup(a + r * lda + 4 * kfull, part);
    Step<R, Half>(av, b, ones, lo, hi);
  }
}

template <int R>
void U8s8Kernel(int M, int N, int K, const unsigned char* A, const signed char* B, int* C, int lda,
                int ldc) {
  if (M < R || N <= 0 || K < 0) return;
  const int64_t groups = M / R;
  const int full = N / 16, tail = N % 16;
  const int64_t panel = int64_t{(K + 3) / 4} * 64;
  __m256i mlo = _mm256_setzero_si256(), mhi = mlo;
  if (tail) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    mlo = _mm256_cmpgt_epi32(_mm256_set1_epi32(tail), idx);
    mhi = _mm256_cmpgt_epi32(_mm256_set1_epi32(tail - 8), idx);
  }
  for (int64_t g = 0; g < groups; ++g) {
    const unsigned char* a = A + g * R * int64_t{lda};
    int* c = C + g * R * int64_t{ldc};
    __m256i lo[R], hi[R];
    for (int p = 0; p < full; ++p) {
      PanelSums<R>(K, a, lda, B + p * panel, lo, hi);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        int* row = c + r * int64_t{ldc} + p * 16;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), lo[r]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 8), hi[r]);
      }
    }
    if (tail > 8) {
      PanelSums<R>(K, a, lda, B + full * panel, lo, hi);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        int* row = c + r * int64_t{ldc} + full * 16;
        _mm256_maskstore_epi32(row, mlo, lo[r]);
        _mm256_maskstore_epi32(row + 8, mhi, hi[r]);
      }
    } else if (tail) {
      // Only the low eight columns of the last panel are in use.
      PanelSums<R, true>(K, a, lda, B + full * panel, lo, hi);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r)
        _mm256_maskstore_epi32(c + r * int64_t{ldc} + full * 16, mlo, lo[r]);
    }
  }
}

}  // namespace

#define KIVO_U8S8_KERNEL(R)                                                                        \
  void u8s8kernel_##R##x16_avx2(int M, int N, int K, const unsigned char* A, const signed char* B, \
                                int* C, int lda, int ldc) {                                        \
    U8s8Kernel<R>(M, N, K, A, B, C, lda, ldc);                                                     \
  }
KIVO_U8S8_KERNEL(1)
KIVO_U8S8_KERNEL(2)
KIVO_U8S8_KERNEL(3)
KIVO_U8S8_KERNEL(4)
KIVO_U8S8_KERNEL(5)
KIVO_U8S8_KERNEL(6)
#undef KIVO_U8S8_KERNEL

void prepack_u8s8gemm_avx2(int M, int N, int K, const unsigned char* A, unsigned char* /*packA*/,
                           int lda, const signed char* /*B*/, signed char* packB, int /*ldb*/,
                           int* C, int ldc) {
  // Sizes the callers never pass: nothing to write.
  if (M <= 0 || N <= 0 || K < 0) return;
  // Columns are taken in blocks of panels that fit the L2 cache (about
  // 256 KB), and every row group runs over one block before the next, so the
  // weights are read from memory once rather than once per group. Integer
  // sums make the order irrelevant to the result.
  const int64_t panel_bytes = int64_t{(K + 3) / 4} * 64;
  const int64_t block_panels =
      panel_bytes > 0 ? std::max<int64_t>(1, (256 << 10) / panel_bytes) : int64_t{(N + 15) / 16};
  const int rem = M % 6, base = M - rem;
  const unsigned char* a_rem = A + int64_t{base} * lda;
  int* c_rem = C + int64_t{base} * ldc;
  for (int64_t j0 = 0; j0 < N; j0 += 16 * block_panels) {
    const int nb = static_cast<int>(std::min<int64_t>(16 * block_panels, N - j0));
    const signed char* b = packB + (j0 / 16) * panel_bytes;
    u8s8kernel_6x16_avx2(M, nb, K, A, b, C + j0, lda, ldc);
    switch (rem) {
      case 1:
        u8s8kernel_1x16_avx2(1, nb, K, a_rem, b, c_rem + j0, lda, ldc);
        break;
      case 2:
        u8s8kernel_2x16_avx2(2, nb, K, a_rem, b, c_rem + j0, lda, ldc);
        break;
      case 3:
        u8s8kernel_3x16_avx2(3, nb, K, a_rem, b, c_rem + j0, lda, ldc);
        break;
      case 4:
        u8s8kernel_4x16_avx2(4, nb, K, a_rem, b, c_rem + j0, lda, ldc);
        break;
      case 5:
        u8s8kernel_5x16_avx2(5, nb, K, a_rem, b, c_rem + j0, lda, ldc);
        break;
      default:
        break;
    }
  }
}

}  // namespace kivo

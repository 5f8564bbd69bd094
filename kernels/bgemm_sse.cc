// sse tier of the bfloat16-weight multiply: driver and R x 8 micro-kernels
// on 128-bit vectors (AVX encoding with FMA, no AVX2).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/bgemm.h"
#include "kernels/pack_a.h"

namespace kivo {
namespace {

// Micro-kernel contract (R = 1..4 rows, 8-column bfloat16 panels):
//
//   A group (packed, K x R):   a[k*R + r]     B panel p (K x 8, 16-bit):
//     k=0: a00 a10 .. aR-1,0                    k=0: w0,0 .. w0,7
//     k=1: a01 a11 ..                           k=1: w1,0 .. w1,7
//
// For R = 1 the "group" is a plain row of A with stride K. A 16-byte k row
// is widened by shift (even columns 0 2 4 6) and mask (odd columns 1 3 5 7);
// C is split into the same even/odd order when loaded and put back when
// stored, so each element is exactly:
//   full panels: acc = C(i, j); for k ascending: acc = fma(a, w, acc);
//                C(i, j) = acc;
//   last panel (N % 8 columns): s = +0; the same chain over the zero-padded
//                panel; C(i, j) = C(i, j) + s, one element at a time.
// One chain per element in every kernel. Row remainders (M mod R) are the
// caller's.

constexpr int kPanel = 8;

struct Wide {
  __m128 even, odd;
};

__attribute__((always_inline)) inline Wide Widen(const unsigned short* b, __m128i high) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  return {_mm_castsi128_ps(_mm_slli_epi32(raw, 16)), _mm_castsi128_ps(_mm_and_si128(raw, high))};
}

template <int R, int P>
__attribute__((always_inline)) inline void Tile(int K, const float* a, const unsigned short* b,
                                                int64_t panel_stride, float* c, int64_t ldc,
                                                const int (&cols)[P]) {
  const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m128 ev[R][P], od[R][P];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      if (cols[p] == kPanel) {
        const float* row = c + r * ldc + p * kPanel;
        const __m128 c0 = _mm_loadu_ps(row), c1 = _mm_loadu_ps(row + 4);
        ev[r][p] = _mm_shuffle_ps(c0, c1, _MM_SHUFFLE(2, 0, 2, 0));
        od[r][p] = _mm_shuffle_ps(c0, c1, _MM_SHUFFLE(3, 1, 3, 1));
      } else {
        ev[r][p] = od[r][p] = _mm_setzero_ps();
      }
    }

#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    Wide w[P];
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) w[p] = Widen(b + p * panel_stride + k * kPanel, high);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m128 av = _mm_broadcast_ss(a + k * R + r);
#pragma GCC unroll 16
      for (int p = 0; p < P; ++p) {
        ev[r][p] = _mm_fmadd_ps(av, w[p].even, ev[r][p]);
        od[r][p] = _mm_fmadd_ps(av, w[p].odd, od[r][p]);
      }
    }
  }

#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      float* row = c + r * ldc + p * kPanel;
      const __m128 v0 = _mm_unpacklo_ps(ev[r][p], od[r][p]);  // 0 1 2 3
      const __m128 v1 = _mm_unpackhi_ps(ev[r][p], od[r][p]);  // 4 5 6 7
      if (cols[p] == kPanel) {
        _mm_storeu_ps(row, v0);
        _mm_storeu_ps(row + 4, v1);
      } else {
        alignas(16) float t[kPanel];
        _mm_store_ps(t, v0);
        _mm_store_ps(t + 4, v1);
        for (int j = 0; j < cols[p]; ++j) row[j] += t[j];
      }
    }
}

template <int R, int P>
void Kernel(int M, int N, int K, const float* A, const unsigned short* B, float* C, int ldc) {
  if (M < R || N <= 0) return;
  K = std::max(K, 0);
  const int64_t panel_stride = int64_t{K} * kPanel;
  const int full = N / kPanel, tail = N % kPanel, panels = (N + kPanel - 1) / kPanel;
  const int64_t groups = M / R;
  for (int64_t g = 0; g < groups; ++g) {
    const float* a = A + g * R * int64_t{K};
    float* c = C + g * R * int64_t{ldc};
    int p = 0;
    for (; p + P <= panels; p += P) {
      int cols[P];
      for (int q = 0; q < P; ++q) cols[q] = p + q < full ? kPanel : tail;
      Tile<R, P>(K, a, B + p * panel_stride, panel_stride, c + p * kPanel, ldc, cols);
    }
    for (; p < panels; ++p) {
      const int cols[1] = {p < full ? kPanel : tail};
      Tile<R, 1>(K, a, B + p * panel_stride, panel_stride, c + p * kPanel, ldc, cols);
    }
  }
}

}  // namespace

void bkernel_4x8_sse(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                     int ldc) {
  Kernel<4, 1>(M, N, K, A, B, C, ldc);
}
void bkernel_3x8_sse(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                     int ldc) {
  Kernel<3, 2>(M, N, K, A, B, C, ldc);
}
void bkernel_2x8_sse(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                     int ldc) {
  Kernel<2, 2>(M, N, K, A, B, C, ldc);
}
void bkernel_1x8_sse(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                     int ldc) {
  Kernel<1, 4>(M, N, K, A, B, C, ldc);
}

void prepack_bgemm_sse(int M, int N, int K, float /*alpha*/, const float* A, float* packA,
                       int /*lda*/, const unsigned short* /*B*/, unsigned short* packB, int /*ldb*/,
                       float /*beta*/, float* C, int /*ldc*/) {
  if (M <= 0 || N <= 0) return;
  std::memset(C, 0, sizeof(float) * static_cast<size_t>(int64_t{M} * N));
  if (K < 0) K = 0;  // same zeros, and no offsets of negative length into A
  if (M >= 4) {
    PackA_4(M, K, A, K, packA);
    bkernel_4x8_sse(M, N, K, packA, packB, C, N);
  }
  const int rem = M % 4, base = M - rem;
  const float* a = A + int64_t{base} * K;
  float* c = C + int64_t{base} * N;
  switch (rem) {
    case 1:
      bkernel_1x8_sse(1, N, K, a, packB, c, N);
      break;
    case 2:
      PackA_2(2, K, a, K, packA);
      bkernel_2x8_sse(2, N, K, packA, packB, c, N);
      break;
    case 3:
      PackA_3(3, K, a, K, packA);
      bkernel_3x8_sse(3, N, K, packA, packB, c, N);
      break;
    default:
      break;
  }
}

}  // namespace kivo

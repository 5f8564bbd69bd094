// avx2 tier of the bfloat16-weight multiply: driver and R x 16 micro-kernels.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/bgemm.h"
#include "kernels/pack_a.h"

namespace kivo {
namespace {

// Micro-kernel contract (R = 1..4 rows, 16-column bfloat16 panels):
//
//   A group (packed, K x R):   a[k*R + r]     B panel p (K x 16, 16-bit):
//     k=0: a00 a10 .. aR-1,0                    k=0: w0,0 .. w0,15
//     k=1: a01 a11 ..                           k=1: w1,0 .. w1,15
//
// For R = 1 the "group" is a plain row of A with stride K. Each 32-byte k row
// is widened without shuffles: viewed as eight 32-bit lanes, lane i holds
// columns 2i (low half) and 2i+1 (high half), so a shift left by 16 gives the
// even columns and a mask of the high half the odd columns, both exact
// float32 values. The even/odd accumulators are put back in column order
// once, at the store (unpack + lane permute).
//
// Order of the sums per element (all chains ascending in k, from +0):
//   4x16, 3x16: one chain;
//   2x16: k even -> first, k odd -> second;
//   1x16: over the first K - K%4 values, k%4 in {0,2} -> first, {1,3} ->
//         second; the last K%4 values -> first;
//   element = first + second (one rounded addition).
// Full panels are stored over C; the zero-padded last panel's first N%16
// columns are added into C one at a time (the driver cleared C). Row
// remainders (M mod R) are the caller's. The driver may tile the one-chain
// rows differently (5-row tiles over the 4-row packed groups): the bits stay
// those of the 4x16 kernel.

constexpr int kPanel = 16;
constexpr int kPrefetch = 2048;
// Bytes of B panels that one sweep over all row groups keeps in L2.
constexpr int64_t kChunkBytes = 192 * 1024;

struct Wide {
  __m256 even, odd;
};

__attribute__((always_inline)) inline Wide Widen(const unsigned short* b, __m256i high) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  return {_mm256_castsi256_ps(_mm256_slli_epi32(raw, 16)),
          _mm256_castsi256_ps(_mm256_and_si256(raw, high))};
}

// Even/odd column vectors back to columns 0..7 and 8..15.
__attribute__((always_inline)) inline void Store16(__m256 even, __m256 odd, float* c, int cols) {
  const __m256 lo = _mm256_unpacklo_ps(even, odd);  // 0 1 2 3 | 8 9 10 11
  const __m256 hi = _mm256_unpackhi_ps(even, odd);  // 4 5 6 7 | 12 13 14 15
  const __m256 v0 = _mm256_permute2f128_ps(lo, hi, 0x20);
  const __m256 v1 = _mm256_permute2f128_ps(lo, hi, 0x31);
  if (cols == kPanel) {
    _mm256_storeu_ps(c, v0);
    _mm256_storeu_ps(c + 8, v1);
  } else {
    alignas(32) float t[kPanel];
    _mm256_store_ps(t, v0);
    _mm256_store_ps(t + 8, v1);
    for (int j = 0; j < cols; ++j) c[j] += t[j];
  }
}

// R rows against P panels at once. S = 1: one chain; S = 2 or 4: k taken S
// at a time, alternating between two partial sums, the remainder of K going
// to the first. Row r's A value for step k is a[k*AS + O0 + r] for r < R0
// and a2[k*AS + r - R0] after: a packed group of R rows (AS = R0 = R), or
// rows straddling two packed groups of four (AS = 4).
template <int R, int P, int S, int AS = R, int R0 = R, int O0 = 0>
__attribute__((always_inline)) inline void Tile(int K, const float* a, const unsigned short* b,
                                                int64_t panel_stride, float* c, int64_t ldc,
                                                const int (&cols)[P], const float* a2 = nullptr) {
  constexpr int kSets = S == 1 ? 1 : 2;
  const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m256 ev[kSets][R][P], od[kSets][R][P];
#pragma GCC unroll 16
  for (int s = 0; s < kSets; ++s)
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int p = 0; p < P; ++p) ev[s][r][p] = od[s][r][p] = _mm256_setzero_ps();

  auto step = [&](int set, int k, const unsigned short* bk) __attribute__((always_inline)) {
    Wide w[P];
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) w[p] = Widen(bk + p * panel_stride, high);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(r < R0 ? a + k * AS + O0 + r : a2 + k * AS + (r - R0));
#pragma GCC unroll 16
      for (int p = 0; p < P; ++p) {
        ev[set][r][p] = _mm256_fmadd_ps(av, w[p].even, ev[set][r][p]);
        od[set][r][p] = _mm256_fmadd_ps(av, w[p].odd, od[set][r][p]);
      }
    }
  };

  // One prefetch per 64-byte line of each panel, kPrefetch bytes ahead: the
  // hardware prefetcher alone leaves a single row streaming from memory at
  // about two thirds of the bandwidth.
  auto prefetch = [&](int k) __attribute__((always_inline)) {
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p)
      _mm_prefetch(reinterpret_cast<const char*>(b + p * panel_stride + k * kPanel) + kPrefetch,
                   _MM_HINT_T0);
  };
  constexpr int kStep = S == 1 ? 2 : S;
  int k = 0;
  for (; k + kStep <= K; k += kStep) {
    prefetch(k);
    if (kStep == 4) prefetch(k + 2);
#pragma GCC unroll 4
    for (int u = 0; u < kStep; ++u) step(S == 1 ? 0 : u & 1, k + u, b + (k + u) * kPanel);
  }
  for (; k < K; ++k) step(0, k, b + k * kPanel);

#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      __m256 e = ev[0][r][p], o = od[0][r][p];
      if (S != 1) {
        e = _mm256_add_ps(e, ev[kSets - 1][r][p]);
        o = _mm256_add_ps(o, od[kSets - 1][r][p]);
      }
      Store16(e, o, c + r * ldc + p * kPanel, cols[p]);
    }
}

// Per kernel: k order (S, see the contract) and panels per tile (P), enough
// independent accumulators to cover the FMA latency in 16 registers.
template <int R>
constexpr int kSplit = R == 1 ? 4 : (R == 2 ? 2 : 1);
template <int R>
constexpr int kTilePanels = R == 1 || R == 3 ? 2 : 1;

// Row groups [g0, g1) against panels [p0, p1).
template <int R>
void Sweep(int N, int K, const float* A, const unsigned short* B, float* C, int64_t ldc, int64_t g0,
           int64_t g1, int p0, int p1) {
  const int64_t panel_stride = int64_t{K} * kPanel;
  const int full = N / kPanel;
  const int tail = N % kPanel;
  constexpr int P = kTilePanels<R>, S = kSplit<R>;
  for (int64_t g = g0; g < g1; ++g) {
    const float* a = A + g * R * int64_t{K};
    float* c = C + g * R * ldc;
    int p = p0;
    for (; p + P <= p1; p += P) {
      int cols[P];
      for (int q = 0; q < P; ++q) cols[q] = p + q < full ? kPanel : tail;
      Tile<R, P, S>(K, a, B + p * panel_stride, panel_stride, c + p * kPanel, ldc, cols);
    }
    for (; p < p1; ++p) {
      const int cols[1] = {p < full ? kPanel : tail};
      Tile<R, 1, S>(K, a, B + p * panel_stride, panel_stride, c + p * kPanel, ldc, cols);
    }
  }
}

// Groups of four rows [0, groups) walked as 5-row tiles where five groups
// make four of them (tile t: rows 5t .. 5t+4, from group floor(5t/4) and the
// next one): ten accumulators cover the FMA latency with room to spare, eight
// only just. Each element is still its one chain.
void SweepGroups4(int N, int K, const float* A, const unsigned short* B, float* C, int64_t ldc,
                  int64_t groups, int p0, int p1) {
  const int64_t panel_stride = int64_t{K} * kPanel;
  const int full = N / kPanel, tail = N % kPanel;
  const int64_t gk = 4 * int64_t{K};
  int64_t g = 0;
  for (; g + 5 <= groups; g += 5) {
    const float* a = A + g * gk;
    float* c = C + g * 4 * ldc;
    for (int p = p0; p < p1; ++p) {
      const int cols[1] = {p < full ? kPanel : tail};
      const unsigned short* b = B + p * panel_stride;
      float* cp = c + p * kPanel;
      Tile<5, 1, 1, 4, 4, 0>(K, a, b, panel_stride, cp, ldc, cols, a + gk);
      Tile<5, 1, 1, 4, 3, 1>(K, a + gk, b, panel_stride, cp + 5 * ldc, ldc, cols, a + 2 * gk);
      Tile<5, 1, 1, 4, 2, 2>(K, a + 2 * gk, b, panel_stride, cp + 10 * ldc, ldc, cols, a + 3 * gk);
      Tile<5, 1, 1, 4, 1, 3>(K, a + 3 * gk, b, panel_stride, cp + 15 * ldc, ldc, cols, a + 4 * gk);
    }
  }
  if (g < groups) Sweep<4>(N, K, A, B, C, ldc, g, groups, p0, p1);
}

template <int R>
void Kernel(int M, int N, int K, const float* A, const unsigned short* B, float* C, int ldc) {
  if (M < R || N <= 0) return;
  K = std::max(K, 0);
  Sweep<R>(N, K, A, B, C, ldc, 0, M / R, 0, (N + kPanel - 1) / kPanel);
}

}  // namespace

// The exported kernels walk all panels for each group; the driver below
// uses the same tiles in a cache-friendlier order.
void bkernel_4x16_avx2(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                       int ldc) {
  Kernel<4>(M, N, K, A, B, C, ldc);
}
void bkernel_3x16_avx2(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                       int ldc) {
  Kernel<3>(M, N, K, A, B, C, ldc);
}
void bkernel_2x16_avx2(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                       int ldc) {
  Kernel<2>(M, N, K, A, B, C, ldc);
}
void bkernel_1x16_avx2(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                       int ldc) {
  Kernel<1>(M, N, K, A, B, C, ldc);
}

void prepack_bgemm_avx2(int M, int N, int K, float /*alpha*/, const float* A, float* packA,
                        int /*lda*/, const unsigned short* /*B*/, unsigned short* packB,
                        int /*ldb*/, float /*beta*/, float* C, int /*ldc*/) {
  // Sizes no caller passes: nothing to write (and no memset of a negative
  // product).
  if (M <= 0 || N <= 0) return;
  std::memset(C, 0, sizeof(float) * static_cast<size_t>(int64_t{M} * N));
  if (K < 0) K = 0;  // same zeros, and no offsets of negative length into A
  const int64_t groups = M / 4, base = groups * 4;
  const int rem = static_cast<int>(M - base);
  if (groups) PackA_4(M, K, A, K, packA);
  // Leftover rows: one stays a plain row; two or three are packed right
  // after the groups.
  const float* arem = A + base * K;
  if (rem == 2) PackA_2(2, K, arem, K, packA + base * K);
  if (rem == 3) PackA_3(3, K, arem, K, packA + base * K);
  if (rem > 1) arem = packA + base * K;
  float* crem = C + base * N;

  // Chunks of panels that stay in L2 while every row group, then the
  // leftover rows, walk them: B comes from memory once. The per-element sums
  // are those of the 4-, 3-, 2- and 1-row kernels.
  const int panels = (N + kPanel - 1) / kPanel;
  const int64_t panel_bytes = std::max<int64_t>(int64_t{K} * kPanel * 2, 1);
  // An even count keeps the two-panel tiles of the 1- and 3-row kernels
  // whole; without row groups B is walked once anyway.
  int chunk = static_cast<int>(std::min<int64_t>(panels, kChunkBytes / panel_bytes));
  chunk = groups ? std::max(2, chunk & ~1) : panels;
  for (int p0 = 0; p0 < panels; p0 += chunk) {
    const int p1 = std::min(panels, p0 + chunk);
    SweepGroups4(N, K, packA, packB, C, N, groups, p0, p1);
    switch (rem) {
      case 1:
        Sweep<1>(N, K, arem, packB, crem, N, 0, 1, p0, p1);
        break;
      case 2:
        Sweep<2>(N, K, arem, packB, crem, N, 0, 1, p0, p1);
        break;
      case 3:
        Sweep<3>(N, K, arem, packB, crem, N, 0, 1, p0, p1);
        break;
      default:
        break;
    }
  }
}

}  // namespace kivo

// sse tier of the prepacked float32 multiply: 8-column panels, 128-bit
// vectors with FMA (AVX encoding), row groups of four. The tier assumes AVX
// and FMA, not AVX2: GCC vectorises the plain loop that adds the last
// panel into C with two 256-bit AVX instructions, which is fine here; an
// AVX2 instruction is not (scripts/check-tiers.sh fails on one).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "kernels/pack_a.h"
#include "kernels/sgemm.h"

namespace kivo {
namespace {

using Vec = __m128;
using Mask = __m128i;
constexpr int kLanes = 4;
constexpr int kGroupRows = 4;
constexpr int kKc = 256;
constexpr int kGroupsPerBlock = 24;
constexpr bool kPrefetchNext = false;

inline Vec VLoad(const float* p) {
  return _mm_loadu_ps(p);
}
inline void VStore(float* p, Vec v) {
  _mm_storeu_ps(p, v);
}
inline Vec VZero() {
  return _mm_setzero_ps();
}
inline Vec VBroadcast(const float* p) {
  return _mm_broadcast_ss(p);
}
inline Vec VFma(Vec a, Vec b, Vec c) {
  return _mm_fmadd_ps(a, b, c);
}
// Lanes j < t active.
inline Mask VMask(int t) {
  return _mm_cmpgt_epi32(_mm_set1_epi32(t), _mm_setr_epi32(0, 1, 2, 3));
}
inline Vec VMaskLoad(const float* p, Mask m) {
  return _mm_maskload_ps(p, m);
}
inline void VMaskStore(float* p, Mask m, Vec v) {
  _mm_maskstore_ps(p, m, v);
}

}  // namespace
}  // namespace kivo

namespace kivo {
#include "kernels/sgemm_body.inc"

// This tier sums its last panel from 0 and adds it into the cleared C, so
// those columns end as +0 + chain: a -0 chain (products that underflow)
// becomes +0 there. The driver continues the chain from C instead; the add
// restores the same bits. (A chain continued from +0 rather than -0 differs
// only in the sign of a zero result, which the add also settles, so the add
// after each part of a split chain gives the same bits as after the whole.)
static void PlusZeroTail(int M, int N, float* C) {
  const int tail = N % 8;
  if (M <= 0 || N <= 0 || tail == 0) return;
  for (int64_t i = 0; i < M; ++i)
    for (int j = N - tail; j < N; ++j) C[i * N + j] = 0.0f + C[i * N + j];
}

void prepack_sgemm_sse(int M, int N, int K, float /*alpha*/, const float* A, float* packA,
                       int /*lda*/, const float* /*B*/, float* packB, int /*ldb*/, float /*beta*/,
                       float* C, int /*ldc*/) {
  Driver(M, N, K, 0, K, false, A, packA, packB, C);
  PlusZeroTail(M, N, C);
}

void prepack_sgemm_rows_sse(int M, int N, int K, int k0, int k1, bool from_c, const float* A,
                            float* packA, const float* packB, float* C) {
  Driver(M, N, K, k0, k1, from_c, A, packA, packB, C);
  PlusZeroTail(M, N, C);
}

#define KIVO_SKERNEL_SSE(R)                                                               \
  void skernel_##R##x8_sse(int M, int N, int K, const float* A, const float* B, float* C, \
                           int ldc) {                                                     \
    KernelGroups<R>(M, N, K, A, B, C, ldc, /*from_c=*/true, /*add_tail=*/true);           \
  }
KIVO_SKERNEL_SSE(4)
KIVO_SKERNEL_SSE(3)
KIVO_SKERNEL_SSE(2)
KIVO_SKERNEL_SSE(1)
#undef KIVO_SKERNEL_SSE

}  // namespace kivo

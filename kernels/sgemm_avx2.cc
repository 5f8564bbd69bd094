// avx2 tier of the prepacked float32 multiply: 16-column panels, 256-bit
// vectors, row groups of six.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "kernels/pack_a.h"
#include "kernels/sgemm.h"

namespace kivo {
namespace {

using Vec = __m256;
using Mask = __m256i;
constexpr int kLanes = 8;
constexpr int kGroupRows = 6;
// k block of 256: a 16-column panel slice is 16 KiB, half of L1, leaving
// room for the next panel's rows that the block's first group fetches; 16
// groups of six rows of A are 96 KiB (L2).
constexpr int kKc = 256;
constexpr int kGroupsPerBlock = 16;
constexpr bool kPrefetchNext = true;

inline Vec VLoad(const float* p) {
  return _mm256_loadu_ps(p);
}
inline void VStore(float* p, Vec v) {
  _mm256_storeu_ps(p, v);
}
inline Vec VZero() {
  return _mm256_setzero_ps();
}
inline Vec VBroadcast(const float* p) {
  return _mm256_broadcast_ss(p);
}
inline Vec VFma(Vec a, Vec b, Vec c) {
  return _mm256_fmadd_ps(a, b, c);
}
// Lanes j < t active.
inline Mask VMask(int t) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(t), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline Vec VMaskLoad(const float* p, Mask m) {
  return _mm256_maskload_ps(p, m);
}
inline void VMaskStore(float* p, Mask m, Vec v) {
  _mm256_maskstore_ps(p, m, v);
}

}  // namespace
}  // namespace kivo

namespace kivo {
#include "kernels/sgemm_body.inc"

void prepack_sgemm_avx2(int M, int N, int K, float /*alpha*/, const float* A, float* packA,
                        int /*lda*/, const float* /*B*/, float* packB, int /*ldb*/, float /*beta*/,
                        float* C, int /*ldc*/) {
  Driver(M, N, K, 0, K, false, A, packA, packB, C);
}

void prepack_sgemm_rows_avx2(int M, int N, int K, int k0, int k1, bool from_c, const float* A,
                             float* packA, const float* packB, float* C) {
  Driver(M, N, K, k0, k1, from_c, A, packA, packB, C);
}

#define KIVO_SKERNEL_AVX2(R)                                                                \
  void skernel_##R##x16_avx2(int M, int N, int K, const float* A, const float* B, float* C, \
                             int ldc) {                                                     \
    KernelGroups<R>(M, N, K, A, B, C, ldc, /*from_c=*/false, /*add_tail=*/false);           \
  }
KIVO_SKERNEL_AVX2(6)
KIVO_SKERNEL_AVX2(5)
KIVO_SKERNEL_AVX2(4)
KIVO_SKERNEL_AVX2(3)
KIVO_SKERNEL_AVX2(2)
KIVO_SKERNEL_AVX2(1)
#undef KIVO_SKERNEL_AVX2

}  // namespace kivo

// avx2 tier of the uint8-by-int8 matrix-vector product on (4, 8) blocks.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/u8s8gemv.h"

namespace kivo {
namespace {

// A block is one vector: lane r (32 bits) holds row r's four weights. The
// four bytes of x, broadcast, meet them in maddubs (clamped pair sums per
// row), madd by ones adds each row's two pairs in 32 bits. Integer sums are
// exact, so taking G groups at a time (one broadcast for all) changes
// nothing.
constexpr int kBlock = 32;      // bytes of one block of a group
constexpr int kPrefetch = 512;  // bytes ahead, into all cache levels

// x[4b .. 4b+3] as one word; `bytes` < 4 loads only those and zero-fills.
inline int32_t XWord(const unsigned char* p, int bytes = 4) {
  uint32_t v = 0;
  std::memcpy(&v, p, bytes);
  return static_cast<int32_t>(v);
}

template <int G>
__attribute__((always_inline)) inline void Blocks(const __m256i xb,
                                                  const signed char* const (&w)[G], int64_t b,
                                                  __m256i ones, __m256i (&acc)[G]) {
#pragma GCC unroll 4
  for (int q = 0; q < G; ++q) {
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[q] + b * kBlock));
    acc[q] = _mm256_add_epi32(acc[q], _mm256_madd_epi16(_mm256_maddubs_epi16(xb, wv), ones));
  }
}

// G consecutive groups from w0 (KB bytes per row).
template <int G>
void GroupSums(int K, const unsigned char* x, const signed char* w0, int64_t gbytes, int* y) {
  const __m256i ones = _mm256_set1_epi16(1);
  const signed char* w[G];
  __m256i acc[G];
  for (int q = 0; q < G; ++q) {
    w[q] = w0 + q * gbytes;
    acc[q] = _mm256_setzero_si256();
  }
  const int64_t full = K / 4;  // blocks whose four bytes of x exist
  int64_t b = 0;
  for (; b + 8 <= full; b += 8) {
#pragma GCC unroll 4
    for (int q = 0; q < G; ++q)
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l)
        _mm_prefetch(reinterpret_cast<const char*>(w[q] + b * kBlock) + kPrefetch + 64 * l,
                     _MM_HINT_T0);
#pragma GCC unroll 8
    for (int s = 0; s < 8; ++s)
      Blocks<G>(_mm256_set1_epi32(XWord(x + 4 * (b + s))), w, b + s, ones, acc);
  }
  for (; b < full; ++b) Blocks<G>(_mm256_set1_epi32(XWord(x + 4 * b)), w, b, ones, acc);
  if (const int part = K % 4) Blocks<G>(_mm256_set1_epi32(XWord(x + 4 * b, part)), w, b, ones, acc);
  for (int q = 0; q < G; ++q) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 8 * q), acc[q]);
}

}  // namespace

void prepack_u8s8gemv_avx2(int K, int N, unsigned char* x, signed char* W, int* y, int) {
  if (N <= 0) return;
  const int64_t k = K > 0 ? K : 0, kb = (k + 3) / 4 * 4, gbytes = 8 * kb, groups = N / 8;
  int64_t g = 0;
  for (; g + 4 <= groups; g += 4) GroupSums<4>(k, x, W + g * gbytes, gbytes, y + 8 * g);
  for (; g < groups; ++g) GroupSums<1>(k, x, W + g * gbytes, gbytes, y + 8 * g);
  // Remaining rows: plain, KB bytes each; the weights at k >= K are 0, so
  // the sum stops at K (x is not read past it).
  for (int64_t n = groups * 8; n < N; ++n) {
    const signed char* w = W + n * kb;
    uint32_t acc = 0;
    for (int64_t i = 0; i < k; ++i) acc += static_cast<uint32_t>(x[i] * w[i]);
    y[n] = static_cast<int>(acc);
  }
}

}  // namespace kivo

// Element-wise maps with per-channel parameters over [items][channels][per]
// float32 blocks, shared by the PReLU and scale layers. An Op gives
//   static __m256 Vec(__m256 x, __m256 a, __m256 b);
//   static float Scalar(float x, float a, float b);
// computing the same bits, so an element's result does not depend on
// whether it falls in the vector body or in the tail of its run.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace kivo {

// y[i] = Op(x[i], a, b) for i < n.
template <typename Op>
inline void MapUniform(float* y, const float* x, int64_t n, float a, float b) {
  const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
  int64_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int k = 0; k < 32; k += 8)
      _mm256_storeu_ps(y + i + k, Op::Vec(_mm256_loadu_ps(x + i + k), va, vb));
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, Op::Vec(_mm256_loadu_ps(x + i), va, vb));
  for (; i < n; ++i) y[i] = Op::Scalar(x[i], a, b);
}

// y[i] = Op(x[i], a[i], b[i]) for i < n.
template <typename Op>
inline void MapEach(float* y, const float* x, int64_t n, const float* a, const float* b) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(
        y + i, Op::Vec(_mm256_loadu_ps(x + i), _mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  for (; i < n; ++i) y[i] = Op::Scalar(x[i], a[i], b[i]);
}

// Element j of channel c in item t (at ((t * channels + c) * per + j)) maps
// with a[c] and b[c]. One element per channel runs across the channels,
// eight parameters per vector, instead of one block of one at a time.
template <typename Op>
inline void MapChannels(float* y, const float* x, int64_t items, int64_t channels, int64_t per,
                        const float* a, const float* b) {
  const int64_t item = channels * per;
  for (int64_t t = 0; t < items; ++t) {
    float* yt = y + t * item;
    const float* xt = x + t * item;
    if (per == 1) {
      MapEach<Op>(yt, xt, channels, a, b);
      continue;
    }
    for (int64_t c = 0; c < channels; ++c)
      MapUniform<Op>(yt + c * per, xt + c * per, per, a[c], b[c]);
  }
}

}  // namespace kivo

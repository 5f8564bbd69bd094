// Quantisation kernels, built with AVX2: sixteen (quant) or eight (dequant)
// elements per step, the remainder one at a time.
#include "kernels/quant_cast.h"

#include <immintrin.h>

#include <cmath>

namespace kivo {

void quant_uint8(const float* x, unsigned char* q, int n, float scale, float min) {
  const float inv = 1.0f / scale;
  const float off = (-min) / scale;
  const int nh = n - n % 16;
  int i = 0;
  if (nh > 0) {
    const __m256 vinv = _mm256_set1_ps(inv);
    const __m256 voff = _mm256_set1_ps(off);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 top = _mm256_set1_ps(255.0f);
    for (; i < nh; i += 16) {
      __m256 v0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vinv, voff);
      __m256 v1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), vinv, voff);
      // max_ps returns its second operand for a NaN, so NaN becomes 0.
      v0 = _mm256_min_ps(_mm256_max_ps(v0, zero), top);
      v1 = _mm256_min_ps(_mm256_max_ps(v1, zero), top);
      v0 = _mm256_round_ps(v0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      v1 = _mm256_round_ps(v1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      // packs works per 128-bit lane: [a0-3 b0-3 | a4-7 b4-7]; reorder the
      // 64-bit quarters to a0-7 b0-7 before the byte narrowing.
      __m256i w = _mm256_packs_epi32(_mm256_cvtps_epi32(v0), _mm256_cvtps_epi32(v1));
      w = _mm256_permute4x64_epi64(w, _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), b);
    }
  }
  for (; i < n; ++i) {
    float y = (x[i] - min) * inv;
    if (!(y > 0.0f)) y = 0.0f;  // also NaN
    if (y > 255.0f) y = 255.0f;
    // 0x3EFFFFFF: just below one half, so 0.49999997 itself stays 0.
    y = y + std::copysign(0.49999997f, y);
    q[i] = static_cast<unsigned char>(static_cast<int>(y));
  }
}

void dequant_int32(const int* in, float* out, int n, float scale) {
  const int n8 = n - n % 8;
  int i = 0;
  if (n8 > 0) {
    const __m256 vs = _mm256_set1_ps(scale);
    for (; i < n8; i += 8) {
      const __m256 v =
          _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
      // Unaligned store: a host's output buffer may be at any address.
      _mm256_storeu_ps(out + i, _mm256_mul_ps(v, vs));
    }
  }
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * scale;
}

}  // namespace kivo

// Layer normalisation: three passes over the row (sum, squared deviations,
// output), the body eight lanes wide. Built with -mavx2 -mfma and
// -ffp-contract=off, so the only FMAs are the ones written here.
#include "kernels/norm.h"

#include <immintrin.h>

#include <cmath>

namespace {

using Index = unsigned long long;

// 0.0f + lane 0 + lane 1 + ... + lane 7, one rounding per add.
inline float FoldInLaneOrder(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  float s = 0.0f;
  s += _mm_cvtss_f32(lo);
  s += _mm_cvtss_f32(_mm_movehdup_ps(lo));
  s += _mm_cvtss_f32(_mm_unpackhi_ps(lo, lo));
  s += _mm_cvtss_f32(_mm_shuffle_ps(lo, lo, 3));
  s += _mm_cvtss_f32(hi);
  s += _mm_cvtss_f32(_mm_movehdup_ps(hi));
  s += _mm_cvtss_f32(_mm_unpackhi_ps(hi, hi));
  s += _mm_cvtss_f32(_mm_shuffle_ps(hi, hi, 3));
  return s;
}

}  // namespace

void _AVX_LayerNorm(float* out, const float* in, const float* gamma, const float* beta, float eps,
                    unsigned long long n) {
  if (n == 0) return;
  const Index nb = n - n % 8;
  const float nf = static_cast<float>(n);

  // Each lane is one dependent chain of adds: the order fixes the bits.
  __m256 acc = _mm256_setzero_ps();
  for (Index i = 0; i < nb; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(in + i));
  float sum = FoldInLaneOrder(acc);
  for (Index i = nb; i < n; ++i) sum += in[i];
  const float mean = sum / nf;

  const __m256 vmean = _mm256_set1_ps(mean);
  acc = _mm256_setzero_ps();
  for (Index i = 0; i < nb; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(in + i), vmean);
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  float sq = FoldInLaneOrder(acc);
  for (Index i = nb; i < n; ++i) {
    const float d = in[i] - mean;
    sq = std::fma(d, d, sq);
  }
  const float var = sq / nf;

  // One Newton-Raphson step on the ~12-bit estimate: r0 (3 - t r0^2) / 2.
  const float t = var + eps;
  const float r0 = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(t)));
  const float s = ((r0 * t) * r0 + -3.0f) * (r0 * -0.5f);
  const __m256 vs = _mm256_set1_ps(s);

  if (gamma != nullptr && beta != nullptr) {
    for (Index i = 0; i < nb; i += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(in + i), vmean);
      const __m256 g = _mm256_mul_ps(vs, _mm256_loadu_ps(gamma + i));
      _mm256_storeu_ps(out + i, _mm256_fmadd_ps(d, g, _mm256_loadu_ps(beta + i)));
    }
    for (Index i = nb; i < n; ++i) out[i] = std::fma(in[i] - mean, s * gamma[i], beta[i]);
  } else {
    for (Index i = 0; i < nb; i += 8)
      _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), vmean), vs));
    for (Index i = nb; i < n; ++i) out[i] = (in[i] - mean) * s;
  }
}

void layerNorm(float* out, const float* in, const float* gamma, const float* beta, float eps,
               unsigned long long n) {
  _AVX_LayerNorm(out, in, gamma, beta, eps, n);
}

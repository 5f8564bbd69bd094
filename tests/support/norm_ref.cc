/*
 * Normalises one row to zero mean and unit variance, then applies gamma and beta if both are
 * given. Sums go through eight lanes because float addition depends on its order.
 */
#include "tests/support/norm_ref.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "tests/support/approx_ref.h"

namespace kivo_test {

std::vector<float> RefLayerNorm(const std::vector<float>& x, const float* gamma, const float* beta,
                                float eps) {
  // For n = 19, nb is 16: elements 0 to 15 go to lane i % 8, and the last 3 are added after the
  // fold.
  const size_t n = x.size(), nb = n - n % 8;
  const float nf = static_cast<float>(n);
  float lane[8] = {};
  for (size_t i = 0; i < nb; ++i) lane[i % 8] += x[i];
  float sum = 0.0f;
  for (float l : lane) sum += l;
  for (size_t i = nb; i < n; ++i) sum += x[i];
  const float mean = sum / nf;

  std::fill(lane, lane + 8, 0.0f);
  for (size_t i = 0; i < nb; ++i) {
    const float d = x[i] - mean;
    lane[i % 8] = std::fma(d, d, lane[i % 8]);
  }
  float sq = 0.0f;
  for (float l : lane) sq += l;
  for (size_t i = nb; i < n; ++i) {
    const float d = x[i] - mean;
    sq = std::fma(d, d, sq);
  }
  const float t = sq / nf + eps;
  const float r0 = RefRsqrt(t);
  // One Newton step for 1/sqrt(t): t = 4 with r0 = 0.5 gives (1 - 3) * -0.25 = 0.5.
  const float s = ((r0 * t) * r0 + -3.0f) * (r0 * -0.5f);

  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = gamma && beta ? std::fma(x[i] - mean, s * gamma[i], beta[i]) : (x[i] - mean) * s;
  return out;
}

}  // namespace kivo_test

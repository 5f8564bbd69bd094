// Test support for the matrix-vector kernels: the row-group layout built
// from its index formula, the row-sum orders of the float kernels, and an
// output buffer with a sentinel tail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo_test {

// W (N rows x K, row-major) in the (bk, br) row-group layout, element by
// element from the formula: with KB = bk*ceil(K/bk), (n, k) of a full group
// at g*br*KB + (k/bk)*br*bk + (n%br)*bk + k%bk, of a remaining row at
// n*KB + k; every other element 0. N*KB elements.
template <typename T>
std::vector<T> RowGroupLayout(const std::vector<T>& w, int K, int N, int bk, int br) {
  if (K <= 0 || N <= 0) return {};
  const int64_t kb = int64_t{bk} * ((K + bk - 1) / bk), full = N / br * br;
  std::vector<T> out(static_cast<size_t>(N * kb), T(0));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t k = 0; k < K; ++k) {
      const int64_t at =
          n < full ? n / br * br * kb + k / bk * br * bk + n % br * bk + k % bk : n * kb + k;
      out[static_cast<size_t>(at)] = w[static_cast<size_t>(n * K + k)];
    }
  return out;
}

// Row sums of x . w (K values each, as floats), fused multiply-adds from +0:
// the order of the float32 and int8-weight 8-row groups: four chains by
// k mod 4 over the first 8*floor(K/8) values, (s0 + s1) + (s2 + s3), then
// the remaining k in order.
float EightStepSum(const float* x, const float* w, int K);
// Four chains by k mod 4 over every k, (p0 + p1) + (p2 + p3): the
// bfloat16 sse and avx2 groups.
float ModFourSum(const float* x, const float* w, int K);

// y as n + slack sentinels (float_util.h); SameAsWanted reports the first
// element that differs bit for bit from `want` (n values, then sentinels).
std::vector<float> SentinelBuffer(int n, int slack = 9);
bool SameAsWanted(const std::vector<float>& got, const std::vector<float>& want,
                  const std::string& what);

}  // namespace kivo_test

/*
 * Computes row sums in a fixed order of additions and checks output buffers bit for bit. The order
 * matters because float addition is not associative, so another grouping could change the last
 * bits.
 */
#include "tests/support/gemv_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/support/float_util.h"

namespace kivo_test {

float EightStepSum(const float* x, const float* w, int K) {
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // With K = 13, k8 is 8: values 0 to 7 go two to each chain, and 8 to 12 are added to the total
  // one by one.
  const int k8 = K / 8 * 8;
  for (int k = 0; k < k8; ++k) s[k % 4] = std::fma(x[k], w[k], s[k % 4]);
  const float t = (s[0] + s[1]) + (s[2] + s[3]);
  return FmaChain(x + k8, 1, w + k8, 1, K - k8, t);
}

float ModFourSum(const float* x, const float* w, int K) {
  float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < K; ++k) p[k % 4] = std::fma(x[k], w[k], p[k % 4]);
  return (p[0] + p[1]) + (p[2] + p[3]);
}

std::vector<float> SentinelBuffer(int n, int slack) {
  return std::vector<float>(static_cast<size_t>(std::max(n, 0) + slack), Sentinel());
}

bool SameAsWanted(const std::vector<float>& got, const std::vector<float>& want,
                  const std::string& what) {
  for (size_t i = 0; i < got.size(); ++i) {
    // Beyond want the sentinel must still be there, which shows writes past the end.
    const float w = i < want.size() ? want[i] : Sentinel();
    if (!SameBits(w, got[i])) {
      ADD_FAILURE() << what << ": y[" << i << "] expected " << w << " (0x" << std::hex
                    << FloatBits(w) << "), actual " << got[i] << " (0x" << FloatBits(got[i]) << ")"
                    << std::dec << (i >= want.size() ? " (past N)" : "");
      return false;
    }
  }
  return true;
}

}  // namespace kivo_test

// The float32 matrix-vector kernels bit for bit against scalar references
// of their fixed order: prepack_sgemv_avx2 on the 8-row layout and
// sgemv_avx2 on the plain matrix.
#include "kernels/sgemv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/float_util.h"
#include "tests/support/gemv_util.h"

namespace {

using kivo_test::EightStepSum;
using kivo_test::FmaChain;
using kivo_test::RowGroupLayout;
using kivo_test::SameAsWanted;
using kivo_test::SentinelBuffer;

class SgemvTester {
 public:
  SgemvTester& k(int v) {
    k_ = v;
    return *this;
  }
  SgemvTester& n(int v) {
    n_ = v;
    return *this;
  }

  std::string Case() const { return "K=" + std::to_string(k_) + " N=" + std::to_string(n_); }

  // Both kernels on the same data; x and W have exactly their sizes, so an
  // over-read shows under AddressSanitizer.
  bool Test() const {
    const int K = std::max(k_, 0), N = std::max(n_, 0);
    std::mt19937 rng(K * 7919u + N * 131u);
    std::vector<float> x = kivo_test::Random(K, rng), w = kivo_test::Random(size_t(N) * K, rng);
    std::vector<float> packed = RowGroupLayout(w, K, N, 1, 8);
    std::vector<float> want(N);
    for (int n = 0; n < N; ++n) {
      const float* row = w.data() + size_t(n) * K;
      want[n] = n < N / 8 * 8 ? EightStepSum(x.data(), row, K) : FmaChain(x.data(), 1, row, 1, K);
    }
    auto packed_y = SentinelBuffer(n_), plain_y = SentinelBuffer(n_);
    // The trailing int is not read.
    kivo::prepack_sgemv_avx2(k_, n_, x.data(), packed.data(), packed_y.data(), -77);
    kivo::sgemv_avx2(k_, n_, x.data(), w.data(), plain_y.data(), 12345);
    return SameAsWanted(packed_y, want, "prepack_sgemv_avx2 " + Case()) &&
           SameAsWanted(plain_y, want, "sgemv_avx2 " + Case());
  }

 private:
  int k_ = 1, n_ = 8;
};

// N mod 8 (and counts of groups below, at and above the four taken side by
// side), K mod 8 below, at and above the 8-step loop.
TEST(Sgemv, RowAndKRemainders) {
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 47, 65})
    for (int k :
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 24, 31, 32, 33, 100})
      ASSERT_TRUE(SgemvTester().n(n).k(k).Test());
}

TEST(Sgemv, LongRows) {
  for (int n : {8, 19, 48})
    for (int k : {1000, 1027, 4099}) ASSERT_TRUE(SgemvTester().n(n).k(k).Test());
}

// N <= 0 writes nothing; K <= 0 gives exactly N zeros.
TEST(Sgemv, ZeroAndNegativeSizes) {
  for (int n : {0, -3, 1, 8, 13})
    for (int k : {0, -5, 3}) ASSERT_TRUE(SgemvTester().n(n).k(k).Test());
}

// The pairing of the partial sums is visible: x = 1 and every row
// 0, 0, 2^24, 1, 1, 2, 3, 2 give s0 = 1, s1 = 2, s2 = 2^24 + 4 (rounded),
// s3 = 3, and (s0 + s1) + (s2 + s3) = 2^24 + 12; (s0 + s2) + (s1 + s3)
// would give 2^24 + 8, (s0 + s3) + (s1 + s2) 2^24 + 10, one chain 2^24 + 6.
TEST(Sgemv, PairwiseCombinationOfThePartialSums) {
  const int K = 8, N = 8;
  const float row[K] = {0, 0, 16777216.0f, 1, 1, 2, 3, 2};
  std::vector<float> x(K, 1.0f), w;
  for (int n = 0; n < N; ++n) w.insert(w.end(), row, row + K);
  std::vector<float> packed = RowGroupLayout(w, K, N, 1, 8), y(N), y2(N);
  kivo::prepack_sgemv_avx2(K, N, x.data(), packed.data(), y.data(), 0);
  kivo::sgemv_avx2(K, N, x.data(), w.data(), y2.data(), 0);
  for (int n = 0; n < N; ++n) {
    EXPECT_EQ(16777228.0f, y[n]) << "row " << n;
    EXPECT_EQ(16777228.0f, y2[n]) << "row " << n;
  }
}

}  // namespace

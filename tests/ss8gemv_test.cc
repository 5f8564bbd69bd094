// The int8-weight matrix-vector kernel bit for bit against the float32
// order on exactly converted weights times scale, its zero and NaN scales,
// its prefetch distance and the dispatcher without AVX2.
#include "kernels/ss8gemv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/common.h"
#include "tests/support/float_util.h"
#include "tests/support/gemv_util.h"
#include "tests/support/tier.h"

namespace {

using kivo_test::RowGroupLayout;
using kivo_test::SameAsWanted;
using kivo_test::ScopedTier;
using kivo_test::SentinelBuffer;
using kivo_test::Tier;

struct Data {
  std::vector<float> x;
  std::vector<signed char> w;  // N x K, every code including -128 and 127
};

Data Random(int K, int N) {
  std::mt19937 rng(K * 31u + N);
  std::uniform_int_distribution<int> code(-128, 127);
  Data d{kivo_test::Random(std::max(K, 0), rng), {}};
  d.w.resize(size_t(std::max(N, 0)) * std::max(K, 0));
  for (auto& v : d.w) v = static_cast<signed char>(code(rng));
  if (!d.w.empty()) d.w.front() = -128, d.w.back() = 127;
  return d;
}

// The sums of the float32 kernels on the converted weights, times scale.
std::vector<float> Reference(const Data& d, int K, int N, float scale) {
  std::vector<float> want(std::max(N, 0));
  std::vector<float> row(std::max(K, 0));
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < K; ++k) row[k] = d.w[size_t(n) * K + k];
    const float s = n < N / 8 * 8 ? kivo_test::EightStepSum(d.x.data(), row.data(), K)
                                  : kivo_test::FmaChain(d.x.data(), 1, row.data(), 1, K);
    want[n] = s * scale;
  }
  return want;
}

// Through the dispatcher on the avx2 record; offset and the trailing int
// are not read.
bool RunKernel(int K, int N, float scale) {
  ScopedTier forced(Tier::kAvx2);
  Data d = Random(K, N);
  std::vector<signed char> packed = RowGroupLayout(d.w, K, N, 1, 8);
  auto y = SentinelBuffer(N);
  kivo::prepack_ss8gemv(K, N, d.x.data(), packed.data(), scale, 99.0f, y.data(), -1);
  return SameAsWanted(
      y, Reference(d, K, N, scale),
      "K=" + std::to_string(K) + " N=" + std::to_string(N) + " scale=" + std::to_string(scale));
}

TEST(Ss8gemv, RowAndKRemainders) {
  for (int n : {1, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 41})
    for (int k : {1, 2, 5, 7, 8, 9, 12, 15, 16, 17, 31, 33, 64, 517})
      ASSERT_TRUE(RunKernel(k, n, 0.0123f));
}

// Scales that stay finite, a negative one, one that overflows some rows to
// infinity, and infinity itself.
TEST(Ss8gemv, ScaleAppliedOnceAfterTheSum) {
  for (float scale : {1.0f, -3.5f, 1e36f, std::numeric_limits<float>::infinity()})
    for (int n : {8, 13}) ASSERT_TRUE(RunKernel(40, n, scale));
}

// A zero or NaN scale sets exactly the N values of y to +0; K <= 0 gives
// +0 whatever the scale; N <= 0 writes nothing.
TEST(Ss8gemv, ZeroNanScaleAndSizes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    int K, N;
    float scale;
  } cases[] = {{9, 12, 0.0f}, {9, 12, -0.0f}, {9, 12, nan}, {0, 5, 2.0f},
               {-4, 5, 2.0f}, {0, 5, nan},    {3, 0, 1.0f}, {3, -2, 0.0f}};
  for (const auto& c : cases) {
    Data d = Random(c.K, c.N);
    std::vector<signed char> packed = RowGroupLayout(d.w, c.K, c.N, 1, 8);
    auto y = SentinelBuffer(c.N);
    kivo::prepack_ss8gemv_avx2(c.K, c.N, d.x.data(), packed.data(), c.scale, 0.0f, y.data(), 0);
    const std::vector<float> zeros(std::max(c.N, 0), 0.0f);
    ASSERT_TRUE(SameAsWanted(y, zeros, "K=" + std::to_string(c.K) + " N=" + std::to_string(c.N)));
  }
}

// 4096 bytes from K*N = 4096 on, else half the largest power of two not
// above K*N, none below 2 (where the power is 1 or the product 0); the
// product is taken in 64 bits (65536 * 65536 is 0 in 32).
TEST(Ss8gemv, PrefetchDistance) {
  const struct {
    int K, N;
    int64_t want;
  } cases[] = {{0, 0, 0},      {0, 7, 0},      {7, 0, 0},       {1, 1, 0},
               {1, 2, 1},      {3, 1, 1},      {2, 2, 2},       {5, 13, 32},
               {63, 65, 1024}, {64, 64, 4096}, {4096, 1, 4096}, {65536, 65536, 4096},
               {-3, 5, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(c.want, kivo::internal::Ss8gemvPrefetchDistance(c.K, c.N))
        << "K=" << c.K << " N=" << c.N;
}

// Without AVX2 the dispatcher reports on standard error, without a line
// end, and leaves y alone.
TEST(Ss8gemv, WithoutAvx2ReportsAndLeavesY) {
  for (Tier t : {Tier::kSse, Tier::kNone}) {
    ScopedTier forced(t);
    Data d = Random(16, 8);
    std::vector<signed char> packed = RowGroupLayout(d.w, 16, 8, 1, 8);
    std::vector<float> y(8, 42.0f);
    testing::internal::CaptureStderr();
    kivo::prepack_ss8gemv(16, 8, d.x.data(), packed.data(), 1.0f, 0.0f, y.data(), 0);
    EXPECT_EQ("Error: prepack_ss8gemv has no available kernel",
              testing::internal::GetCapturedStderr());
    for (float v : y) ASSERT_EQ(42.0f, v) << kivo_test::TierName(t);
  }
}

}  // namespace

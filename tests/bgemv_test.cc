// The bfloat16-weight matrix-vector tiers bit for bit against references of
// their orders (naive: one chain; sse and avx2: four chains by k mod 4),
// within the reduction bound of each other, and through the dispatcher.
#include "kernels/bgemv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/float_util.h"
#include "tests/support/gemv_util.h"
#include "tests/support/tier.h"

namespace {

using kivo_test::FloatBits;
using kivo_test::RowGroupLayout;
using kivo_test::SameAsWanted;
using kivo_test::ScopedTier;
using kivo_test::SentinelBuffer;
using kivo_test::Tier;

using Kernel = void (*)(int, int, float*, unsigned short*, float*, int);

float Widen(unsigned short w) {
  return kivo_test::BitsFloat(uint32_t{w} << 16);
}

struct TierCase {
  const char* name;
  Kernel fn;
  Tier dispatch;  // the record under which prepack_bgemv picks this tier
  bool split;     // four chains by k mod 4 in the groups
};

void PrintTo(const TierCase& t, std::ostream* os) {
  *os << t.name;
}

const TierCase kTiers[] = {{"naive", kivo::prepack_bgemv_naive, Tier::kNone, false},
                           {"sse", kivo::prepack_bgemv_sse, Tier::kSse, true},
                           {"avx2", kivo::prepack_bgemv_avx2, Tier::kAvx2, true}};

struct Data {
  std::vector<float> x, wf;       // wf: the widened weights, N x K
  std::vector<unsigned short> w;  // patterns, N x K
  std::vector<unsigned short> packed;
};

Data Random(int K, int N) {
  const int k = std::max(K, 0), n = std::max(N, 0);
  std::mt19937 rng(k * 1009u + n);
  Data d{kivo_test::Random(k, rng, -2.0f, 2.0f), {}, {}, {}};
  for (float v : kivo_test::Random(size_t(n) * k, rng, -2.0f, 2.0f)) {
    d.w.push_back(static_cast<unsigned short>(FloatBits(v) >> 16));
    d.wf.push_back(Widen(d.w.back()));
  }
  d.packed = RowGroupLayout(d.w, K, N, 1, 8);
  return d;
}

std::vector<float> Reference(const Data& d, int K, int N, bool split) {
  std::vector<float> want(std::max(N, 0));
  for (int n = 0; n < N; ++n) {
    const float* row = d.wf.data() + size_t(n) * K;
    want[n] = split && n < N / 8 * 8 ? kivo_test::ModFourSum(d.x.data(), row, K)
                                     : kivo_test::FmaChain(d.x.data(), 1, row, 1, K);
  }
  return want;
}

std::string Case(const TierCase& t, int K, int N) {
  return std::string(t.name) + " K=" + std::to_string(K) + " N=" + std::to_string(N);
}

class Bgemv : public ::testing::TestWithParam<TierCase> {};

// Each tier directly and through the dispatcher under its record; N mod 8
// and the pairs of groups of the avx2 tier, K around the 4- and 8-step
// loops (pairs and a last odd value).
TEST_P(Bgemv, OrderOfEveryRow) {
  const TierCase& t = GetParam();
  for (int n : {1, 5, 7, 8, 9, 15, 16, 17, 24, 25, 31, 32, 33, 40})
    for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 33, 250, 1001}) {
      Data d = Random(k, n);
      const std::vector<float> want = Reference(d, k, n, t.split);
      auto y = SentinelBuffer(n), yd = SentinelBuffer(n);
      t.fn(k, n, d.x.data(), d.packed.data(), y.data(), 5);
      {
        ScopedTier forced(t.dispatch);
        kivo::prepack_bgemv(k, n, d.x.data(), d.packed.data(), yd.data(), -5);
      }
      ASSERT_TRUE(SameAsWanted(y, want, Case(t, k, n)));
      ASSERT_TRUE(SameAsWanted(yd, want, "prepack_bgemv " + Case(t, k, n)));
    }
}

// N <= 0 writes nothing; K <= 0 gives exactly N zeros.
TEST_P(Bgemv, ZeroAndNegativeSizes) {
  const TierCase& t = GetParam();
  for (int n : {0, -8, 3, 8, 11})
    for (int k : {0, -1}) {
      Data d = Random(k, n);
      auto y = SentinelBuffer(n);
      t.fn(k, n, d.x.data(), d.packed.data(), y.data(), 0);
      ASSERT_TRUE(SameAsWanted(y, std::vector<float>(std::max(n, 0), 0.0f), Case(t, k, n)));
    }
}

// Each pattern becomes the float with those upper 16 bits: x = 1 and K = 1
// give the weights themselves in every row, grouped and remaining.
TEST_P(Bgemv, WideningOfKnownPatterns) {
  const TierCase& t = GetParam();
  const unsigned short patterns[] = {0x3F80, 0xC000, 0x3F81, 0x4049, 0x0080,
                                     0x8000, 0x7F80, 0xFF80, 0x7F7F, 0xBF80};
  const float values[] = {1.0f,
                          -2.0f,
                          1.0078125f,
                          3.140625f,
                          std::ldexp(1.0f, -126),
                          -0.0f,
                          INFINITY,
                          -INFINITY,
                          std::ldexp(255.0f, 120),
                          -1.0f};
  constexpr int N = 10;
  std::vector<unsigned short> w(patterns, patterns + N);
  std::vector<unsigned short> packed = RowGroupLayout(w, 1, N, 1, 8);
  float x = 1.0f;
  std::vector<float> y(N);
  t.fn(1, N, &x, packed.data(), y.data(), 0);
  // +0 + w: a -0 weight gives +0.
  for (int n = 0; n < N; ++n)
    EXPECT_EQ(FloatBits(values[n] + 0.0f), FloatBits(y[n]))
        << t.name << " pattern 0x" << std::hex << patterns[n];
}

INSTANTIATE_TEST_SUITE_P(Tiers, Bgemv, ::testing::ValuesIn(kTiers),
                         [](const auto& info) { return std::string(info.param.name); });

// The split tiers stay within K * 2^-24 * sum |w x| of the one-chain tier.
TEST(BgemvTiers, SplitSumsCloseToTheChain) {
  for (int k : {31, 256, 4096}) {
    const int n = 24;
    Data d = Random(k, n);
    std::vector<float> naive(n), sse(n), avx2(n);
    kivo::prepack_bgemv_naive(k, n, d.x.data(), d.packed.data(), naive.data(), 0);
    kivo::prepack_bgemv_sse(k, n, d.x.data(), d.packed.data(), sse.data(), 0);
    kivo::prepack_bgemv_avx2(k, n, d.x.data(), d.packed.data(), avx2.data(), 0);
    int differ = 0;
    for (int r = 0; r < n; ++r) {
      double mag = 0;
      for (int i = 0; i < k; ++i) mag += std::fabs(double(d.x[i]) * d.wf[size_t(r) * k + i]);
      const double bound = k * std::ldexp(1.0, -24) * mag;
      EXPECT_LE(std::fabs(double(sse[r]) - naive[r]), bound) << "sse K=" << k << " row " << r;
      EXPECT_LE(std::fabs(double(avx2[r]) - naive[r]), bound) << "avx2 K=" << k << " row " << r;
      differ += sse[r] != naive[r];
    }
    if (k >= 256) {
      EXPECT_GT(differ, 0) << "the orders never differed at K=" << k;
    }
  }
}

}  // namespace

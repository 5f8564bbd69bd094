// prepack_bgemm and its micro-kernels on both tiers against a scalar
// std::fma reference that performs each element's sums in the same order,
// compared bit for bit.
#include "kernels/bgemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "tests/support/float_util.h"
#include "tests/support/tier.h"

namespace {

using kivo_test::FloatBits;
using kivo_test::ScopedTier;
using kivo_test::Tier;

float Widen(unsigned short w) {
  const uint32_t u = uint32_t{w} << 16;
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// Truncates a float to its upper 16 bits.
unsigned short ToBf16(float f) {
  return static_cast<unsigned short>(FloatBits(f) >> 16);
}

int PanelWidth(Tier t) {
  return t == Tier::kAvx2 ? 16 : 8;
}

// How an element's products are summed (see the kernel contracts).
enum class Order { kChain, kPairs, kFours };

// The order for row i of an M-row call through the driver: groups of four
// and a remainder of three are one chain; on avx2 a remainder of two or one
// goes through the split 2- and 1-row kernels.
Order RowOrder(Tier t, int M, int i) {
  if (t != Tier::kAvx2 || i < M - M % 4) return Order::kChain;
  switch (M % 4) {
    case 1:
      return Order::kFours;
    case 2:
      return Order::kPairs;
    default:
      return Order::kChain;
  }
}

// Sum over k of a[k] * widened w(k, j), w row-major K x N, in `order`, with
// the chains starting at `start`.
float RefSum(Order order, const float* a, const unsigned short* w, int j, int N, int K,
             float start = 0.0f) {
  float first = start, second = 0.0f;
  const int step = order == Order::kPairs ? 2 : 4;
  const int split_end = order == Order::kChain ? 0 : K - K % step;
  for (int k = 0; k < K; ++k) {
    const float b = Widen(w[static_cast<size_t>(k) * N + j]);
    if (k < split_end && k % 2 == 1)
      second = std::fma(a[k], b, second);
    else
      first = std::fma(a[k], b, first);
  }
  return order == Order::kChain ? first : first + second;
}

std::string Describe(Tier t, int M, int N, int K) {
  return std::string(kivo_test::TierName(t)) + " M=" + std::to_string(M) +
         " N=" + std::to_string(N) + " K=" + std::to_string(K);
}

class BgemmTester {
 public:
  BgemmTester& m(int v) {
    m_ = v;
    return *this;
  }
  BgemmTester& n(int v) {
    n_ = v;
    return *this;
  }
  BgemmTester& k(int v) {
    k_ = v;
    return *this;
  }
  BgemmTester& tier(Tier v) {
    tier_ = v;
    return *this;
  }
  // Small integers keep every sum exact, so a mismatch is an indexing fault.
  BgemmTester& integers(bool v) {
    integers_ = v;
    return *this;
  }

  // Runs prepack_bgemm through the dispatcher under the forced tier.
  void Test() const {
    std::vector<float> a;
    std::vector<unsigned short> w;
    Fill(&a, &w);
    ScopedTier forced(tier_);
    std::vector<unsigned short> packed(kivo::GetPackBSize(m_, n_, k_), 0);
    kivo::PrepackB<unsigned short>(m_, k_, n_, w.data(), n_, packed.data());
    std::vector<float> pack_a(kivo::GetPackASize(m_, n_, k_));
    const size_t mn = static_cast<size_t>(m_) * n_;
    std::vector<float> c(mn + 16, std::numeric_limits<float>::quiet_NaN());
    // alpha, beta, lda, ldb, ldc and B are not read: pass odd values.
    kivo::prepack_bgemm(m_, n_, k_, 3.0f, a.data(), pack_a.data(), 7, nullptr, packed.data(), 11,
                        5.0f, c.data(), 13);
    const int tail_start = n_ - n_ % PanelWidth(tier_);
    for (int i = 0; i < m_; ++i)
      for (int j = 0; j < n_; ++j) {
        float want =
            RefSum(RowOrder(tier_, m_, i), a.data() + static_cast<size_t>(i) * std::max(k_, 0),
                   w.data(), j, n_, k_);
        if (j >= tail_start) want = 0.0f + want;  // added into the cleared C
        const float got = c[static_cast<size_t>(i) * n_ + j];
        ASSERT_EQ(FloatBits(want), FloatBits(got))
            << Describe(tier_, m_, n_, k_) << " i=" << i << " j=" << j << " want=" << want
            << " got=" << got;
      }
    for (size_t t = mn; t < c.size(); ++t)
      ASSERT_TRUE(std::isnan(c[t])) << Describe(tier_, m_, n_, k_) << ": write past M*N at " << t;
  }

  void Fill(std::vector<float>* a, std::vector<unsigned short>* w) const {
    std::mt19937 rng(m_ * 1000003u + n_ * 1009u + k_ * 7u + static_cast<unsigned>(tier_));
    std::uniform_real_distribution<float> real(-2.0f, 2.0f);
    std::uniform_int_distribution<int> small(-8, 8);
    a->resize(static_cast<size_t>(m_) * std::max(k_, 0));
    for (float& v : *a) v = integers_ ? static_cast<float>(small(rng)) : real(rng);
    w->resize(static_cast<size_t>(std::max(k_, 0)) * n_);
    for (unsigned short& v : *w) v = ToBf16(integers_ ? static_cast<float>(small(rng)) : real(rng));
  }

 private:
  int m_ = 1, n_ = 16, k_ = 1;
  Tier tier_ = Tier::kAvx2;
  bool integers_ = false;
};

struct TierRows {
  Tier tier;
  int m;
};

class BgemmRows : public ::testing::TestWithParam<TierRows> {};

// Every row remainder of the 4-row groups, N around the 8- and 16-column
// panels, K around the 2- and 4-step loops (K <= 0: C all zeros).
TEST_P(BgemmRows, PanelAndKRemainders) {
  for (int n : {1, 5, 7, 8, 9, 13, 14, 15, 16, 17, 20, 24, 31, 32, 33, 47})
    for (int k : {-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 31})
      BgemmTester().tier(GetParam().tier).m(GetParam().m).n(n).k(k).Test();
}

TEST_P(BgemmRows, IntegerInputsLongK) {
  for (int n : {16, 20, 40})
    BgemmTester().tier(GetParam().tier).m(GetParam().m).n(n).k(517).integers(true).Test();
}

std::vector<TierRows> AllTierRows() {
  std::vector<TierRows> v;
  for (Tier t : {Tier::kAvx2, Tier::kSse})
    for (int m = 1; m <= 13; ++m) v.push_back({t, m});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Tiers, BgemmRows, ::testing::ValuesIn(AllTierRows()),
                         [](const ::testing::TestParamInfo<TierRows>& info) {
                           return std::string(kivo_test::TierName(info.param.tier)) + "_m" +
                                  std::to_string(info.param.m);
                         });

TEST(Bgemm, LargerShapes) {
  for (Tier t : {Tier::kAvx2, Tier::kSse}) {
    BgemmTester().tier(t).m(37).n(100).k(257).Test();
    BgemmTester().tier(t).m(64).n(200).k(1024).Test();
    BgemmTester().tier(t).m(9).n(1030).k(96).Test();
    // Long K: the avx2 driver walks B in chunks of two panels, the leftover
    // rows after the groups in each chunk, the last chunk a lone tail panel.
    for (int m : {5, 6, 7, 8}) BgemmTester().tier(t).m(m).n(70).k(2500).Test();
    // Five or more groups of four: the avx2 driver's 5-row tiles across
    // group boundaries, then the groups left over.
    for (int m : {20, 23, 45}) BgemmTester().tier(t).m(m).n(40).k(300).Test();
  }
}

// Weight patterns with known values: the widening puts the 16 bits on top
// of a zero low half.
TEST(Bgemm, WideningOfKnownPatterns) {
  const unsigned short patterns[] = {0x3F80, 0xC000, 0x3F81, 0x4049, 0x0080, 0x7F80};
  const float values[] = {1.0f,
                          -2.0f,
                          1.0078125f,
                          3.140625f,
                          std::ldexp(1.0f, -126),
                          std::numeric_limits<float>::infinity()};
  constexpr int kN = 6;
  for (Tier t : {Tier::kAvx2, Tier::kSse})
    for (int m : {1, 2, 3, 4, 5}) {
      ScopedTier forced(t);
      std::vector<float> a(m, 1.0f), pack_a(kivo::GetPackASize(m, kN, 1)), c(m * kN, -7.0f);
      std::vector<unsigned short> packed(kivo::GetPackBSize(m, kN, 1));
      kivo::PrepackB<unsigned short>(m, 1, kN, patterns, kN, packed.data());
      kivo::prepack_bgemm(m, kN, 1, 1.0f, a.data(), pack_a.data(), 1, patterns, packed.data(), kN,
                          0.0f, c.data(), kN);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < kN; ++j)
          EXPECT_EQ(c[i * kN + j], values[j]) << kivo_test::TierName(t) << " m=" << m << " i=" << i
                                              << " pattern " << std::hex << patterns[j];
    }
}

// Weights 2^24, 1, -2^24, 1, 2^24, 1 down every column, A all ones: one
// chain gives 2^24, the pairs split 2^24 + 3 -> 2^24 + 4, the fours split
// (k = 4, 5 to the first sum) 2^24 + 2. The 1- and 2-row kernels of the avx2
// tier split; every other kernel chains.
TEST(Bgemm, SplitPartialSums) {
  constexpr int kK = 6, kN = 17;
  const unsigned short column[kK] = {0x4B80, 0x3F80, 0xCB80, 0x3F80, 0x4B80, 0x3F80};
  std::vector<unsigned short> w(kK * kN);
  for (int k = 0; k < kK; ++k)
    for (int j = 0; j < kN; ++j) w[k * kN + j] = column[k];
  const float chain = 16777216.0f, pairs = 16777220.0f, fours = 16777218.0f;
  for (Tier t : {Tier::kAvx2, Tier::kSse})
    for (int m = 1; m <= 7; ++m) {
      ScopedTier forced(t);
      std::vector<float> a(m * kK, 1.0f), pack_a(kivo::GetPackASize(m, kN, kK)), c(m * kN);
      std::vector<unsigned short> packed(kivo::GetPackBSize(m, kN, kK));
      kivo::PrepackB<unsigned short>(m, kK, kN, w.data(), kN, packed.data());
      kivo::prepack_bgemm(m, kN, kK, 1.0f, a.data(), pack_a.data(), kK, w.data(), packed.data(), kN,
                          0.0f, c.data(), kN);
      for (int i = 0; i < m; ++i) {
        const Order order = RowOrder(t, m, i);
        const float want = order == Order::kChain ? chain : order == Order::kPairs ? pairs : fours;
        for (int j = 0; j < kN; ++j)
          ASSERT_EQ(c[i * kN + j], want)
              << kivo_test::TierName(t) << " m=" << m << " i=" << i << " j=" << j;
      }
    }
}

// Without a tier nothing is computed and C keeps its content; sizes of zero
// or below write nothing on either tier.
TEST(Bgemm, NoTierAndEmptySizesLeaveCAlone) {
  std::vector<float> a(64, 1.0f), pack_a(64);
  std::vector<unsigned short> packed(1024, 0x3F80);
  struct Case {
    Tier tier;
    int m, n, k;
  };
  const Case cases[] = {{Tier::kNone, 4, 16, 4}, {Tier::kNone, 1, 8, 1},   {Tier::kAvx2, 0, 16, 4},
                        {Tier::kAvx2, 4, 0, 4},  {Tier::kAvx2, -3, 16, 4}, {Tier::kAvx2, 4, -5, 4},
                        {Tier::kSse, 0, 8, 4},   {Tier::kSse, 4, -1, 4}};
  for (const Case& cs : cases) {
    ScopedTier forced(cs.tier);
    std::vector<float> c(64, 42.0f);
    kivo::prepack_bgemm(cs.m, cs.n, cs.k, 1.0f, a.data(), pack_a.data(), cs.k, nullptr,
                        packed.data(), cs.n, 0.0f, c.data(), cs.n);
    for (size_t i = 0; i < c.size(); ++i)
      ASSERT_EQ(c[i], 42.0f) << Describe(cs.tier, cs.m, cs.n, cs.k) << " index " << i;
  }
}

// The micro-kernels on their own, over a C that already holds values and has
// a row stride above N: avx2 full panels overwrite C, sse full panels
// continue each chain from C, and both tiers add the last panel's sums into
// C. Rows past the last complete group and columns past N stay untouched.
struct KernelCase {
  const char* name;
  void (*fn)(int, int, int, const float*, const unsigned short*, float*, int);
  Tier tier;
  int rows;
  Order order;
};

const KernelCase kKernels[] = {
    {"bkernel_4x16_avx2", kivo::bkernel_4x16_avx2, Tier::kAvx2, 4, Order::kChain},
    {"bkernel_3x16_avx2", kivo::bkernel_3x16_avx2, Tier::kAvx2, 3, Order::kChain},
    {"bkernel_2x16_avx2", kivo::bkernel_2x16_avx2, Tier::kAvx2, 2, Order::kPairs},
    {"bkernel_1x16_avx2", kivo::bkernel_1x16_avx2, Tier::kAvx2, 1, Order::kFours},
    {"bkernel_4x8_sse", kivo::bkernel_4x8_sse, Tier::kSse, 4, Order::kChain},
    {"bkernel_3x8_sse", kivo::bkernel_3x8_sse, Tier::kSse, 3, Order::kChain},
    {"bkernel_2x8_sse", kivo::bkernel_2x8_sse, Tier::kSse, 2, Order::kChain},
    {"bkernel_1x8_sse", kivo::bkernel_1x8_sse, Tier::kSse, 1, Order::kChain},
};

class BgemmKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(BgemmKernel, StoresAndAddsIntoC) {
  const KernelCase& kc = GetParam();
  using PackFn = void (*)(int, int, const float*, int, float*);
  const PackFn pack[5] = {nullptr, kivo::PackA_1, kivo::PackA_2, kivo::PackA_3, kivo::PackA_4};
  for (int m : {kc.rows, 2 * kc.rows + 1, 7})
    for (int n : {3, 8, 16, 21, 40, 50})
      for (int k : {1, 5, 30}) {
        BgemmTester shape;
        shape.m(m).n(n).k(k).tier(kc.tier);
        std::vector<float> a;
        std::vector<unsigned short> w;
        shape.Fill(&a, &w);
        ScopedTier forced(kc.tier);
        std::vector<unsigned short> packed(kivo::GetPackBSize(m, n, k));
        kivo::PrepackB<unsigned short>(m, k, n, w.data(), n, packed.data());
        std::vector<float> pack_a(kivo::GetPackASize(m, n, k));
        pack[kc.rows](m, k, a.data(), k, pack_a.data());
        const int ldc = n + 3;
        std::vector<float> c(static_cast<size_t>(m) * ldc), before(c.size());
        for (size_t t = 0; t < c.size(); ++t) before[t] = c[t] = 0.25f * static_cast<float>(t % 13);
        kc.fn(m, n, k, pack_a.data(), packed.data(), c.data(), ldc);
        const int covered = m - m % kc.rows, tail_start = n - n % PanelWidth(kc.tier);
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < ldc; ++j) {
            const size_t at = static_cast<size_t>(i) * ldc + j;
            float want = before[at];
            if (i < covered && j < n) {
              const float* row = a.data() + static_cast<size_t>(i) * k;
              if (j >= tail_start)
                want = before[at] + RefSum(kc.order, row, w.data(), j, n, k);
              else if (kc.tier == Tier::kSse)
                want = RefSum(kc.order, row, w.data(), j, n, k, before[at]);
              else
                want = RefSum(kc.order, row, w.data(), j, n, k);
            }
            ASSERT_EQ(FloatBits(want), FloatBits(c[at]))
                << kc.name << " M=" << m << " N=" << n << " K=" << k << " i=" << i << " j=" << j
                << " want=" << want << " got=" << c[at];
          }
      }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BgemmKernel, ::testing::ValuesIn(kKernels),
                         [](const ::testing::TestParamInfo<KernelCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

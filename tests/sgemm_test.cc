// prepack_sgemm and its micro-kernels on both tiers, bit for bit against a
// scalar ascending-k std::fma chain.
#include "kernels/sgemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "tests/support/float_util.h"
#include "tests/support/tier.h"

namespace {

using kivo_test::FloatBits;
using kivo_test::FmaChain;
using kivo_test::kSentinelBits;
using kivo_test::Sentinel;
using kivo_test::ScopedTier;
using kivo_test::Tier;

constexpr int kSlack = 37;

std::vector<float> RandomMatrix(int64_t n, bool ints, std::mt19937& rng) {
  std::vector<float> v(static_cast<size_t>(std::max<int64_t>(n, 1)));
  std::uniform_real_distribution<float> real(-1.0f, 1.0f);
  std::uniform_int_distribution<int> small(-8, 8);
  for (float& x : v) x = ints ? static_cast<float>(small(rng)) : real(rng);
  return v;
}

class GemmTester {
 public:
  GemmTester& m(int v) {
    m_ = v;
    return *this;
  }
  GemmTester& n(int v) {
    n_ = v;
    return *this;
  }
  GemmTester& k(int v) {
    k_ = v;
    return *this;
  }
  GemmTester& tier(Tier v) {
    tier_ = v;
    return *this;
  }
  GemmTester& ints(bool v) {
    ints_ = v;
    return *this;
  }

  std::string Case() const {
    return std::string(kivo_test::TierName(tier_)) + " m=" + std::to_string(m_) +
           " n=" + std::to_string(n_) + " k=" + std::to_string(k_) + (ints_ ? " ints" : "");
  }

  // Returns false after the first reported mismatch.
  bool Test() const {
    std::mt19937 rng(m_ * 7919 + n_ * 104729 + k_ * 13);
    const int64_t mm = std::max(m_, 0), nn = std::max(n_, 0), kk = std::max(k_, 0);
    const auto a = RandomMatrix(mm * kk, ints_, rng);
    const auto b = RandomMatrix(kk * nn, ints_, rng);
    ScopedTier forced(tier_);
    std::vector<float> packb(
        static_cast<size_t>(std::max<int64_t>(kivo::GetPackBSize(m_, n_, k_), 1)), Sentinel());
    kivo::PrepackB<float>(m_, k_, n_, b.data(), n_, packb.data());
    std::vector<float> packa(static_cast<size_t>(kivo::GetPackASize(m_, n_, k_)), Sentinel());
    std::vector<float> c(static_cast<size_t>(mm * nn + kSlack), Sentinel());
    // alpha, beta, lda, ldb and ldc are not read.
    kivo::prepack_sgemm(m_, n_, k_, 2.0f, a.data(), packa.data(), 3, b.data(), packb.data(), 5,
                        0.5f, c.data(), 7);

    const bool writes = tier_ != Tier::kNone && m_ > 0 && n_ > 0;
    for (int64_t i = 0; i < static_cast<int64_t>(c.size()); ++i) {
      float expected = Sentinel();
      if (writes && i < mm * nn)
        expected = FmaChain(a.data() + i / nn * kk, 1, b.data() + i % nn, n_, k_);  // from +0
      if (FloatBits(expected) != FloatBits(c[i])) {
        ADD_FAILURE() << Case() << ": C[" << i / std::max<int64_t>(nn, 1) << "]["
                      << i % std::max<int64_t>(nn, 1) << "] (flat " << i << ") expected "
                      << expected << " (0x" << std::hex << FloatBits(expected) << "), actual "
                      << c[i] << " (0x" << FloatBits(c[i]) << ")" << std::dec;
        return false;
      }
    }
    return true;
  }

 private:
  int m_ = 1, n_ = 1, k_ = 1;
  Tier tier_ = Tier::kAvx2;
  bool ints_ = false;
};

class SgemmTest : public ::testing::TestWithParam<Tier> {};

// Every row-group remainder, every N mod 16 and N mod 8, K mod 4.
TEST_P(SgemmTest, AllRemainders) {
  for (int m = 1; m <= 13; ++m)
    for (int n : {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                  15, 16, 17, 20, 24, 31, 32, 33, 47, 48, 63, 64, 65, 71})
      for (int k : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17})
        ASSERT_TRUE(GemmTester().m(m).n(n).k(k).tier(GetParam()).Test());
}

// Small integers keep every sum exact: a mismatch is an indexing fault.
TEST_P(SgemmTest, ExactIntegerSums) {
  for (int m : {1, 4, 6, 7, 11, 13})
    for (int n : {5, 16, 20, 37})
      ASSERT_TRUE(GemmTester().m(m).n(n).k(23).ints(true).tier(GetParam()).Test());
}

// Shapes that cross the driver's k blocks and row-group blocks.
TEST_P(SgemmTest, BlockedShapes) {
  struct Shape {
    int m, n, k;
  };
  for (Shape s : {Shape{31, 275, 600}, Shape{100, 40, 530}, Shape{97, 33, 300}, Shape{2, 100, 1000},
                  Shape{1, 333, 1027}, Shape{17, 16, 1537}, Shape{6, 48, 256}})
    ASSERT_TRUE(GemmTester().m(s.m).n(s.n).k(s.k).tier(GetParam()).Test());
}

// M or N of 0 or less write nothing; K of 0 or less gives C = +0.
TEST_P(SgemmTest, ZeroAndNegativeSizes) {
  for (int m : {0, -1, 3})
    for (int n : {0, -5, 9})
      for (int k : {0, -2, 4}) ASSERT_TRUE(GemmTester().m(m).n(n).k(k).tier(GetParam()).Test());
}

INSTANTIATE_TEST_SUITE_P(Tiers, SgemmTest, ::testing::Values(Tier::kAvx2, Tier::kSse),
                         [](const auto& info) { return kivo_test::TierName(info.param); });

// Products that underflow make a -0 chain. The avx2 tier stores the chain
// in every column; the sse tier adds its last panel into the cleared C, so
// those columns hold +0 while its full panels keep -0.
TEST(SgemmSignedZero, LastPanelOfTheSseTierAddsIntoClearedC) {
  for (Tier tier : {Tier::kAvx2, Tier::kSse}) {
    ScopedTier forced(tier);
    const int m = 5, n = 13, k = 2;
    const std::vector<float> a(m * k, -1e-30f), b(k * n, 1e-30f);
    std::vector<float> packb(static_cast<size_t>(kivo::GetPackBSize(m, n, k)));
    kivo::PrepackB<float>(m, k, n, b.data(), n, packb.data());
    std::vector<float> packa(static_cast<size_t>(kivo::GetPackASize(m, n, k)));
    std::vector<float> c(m * n, 1.0f);
    kivo::prepack_sgemm(m, n, k, 1.0f, a.data(), packa.data(), k, b.data(), packb.data(), n, 0.0f,
                        c.data(), n);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        const bool plus = tier == Tier::kSse && j >= 8;
        EXPECT_EQ(FloatBits(c[i * n + j]), plus ? 0u : 0x80000000u)
            << kivo_test::TierName(tier) << " i=" << i << " j=" << j;
      }
  }
}

// Without a tier C keeps its content.
TEST(SgemmNoTier, CUntouched) {
  for (int m : {1, 6, 7}) ASSERT_TRUE(GemmTester().m(m).n(20).k(5).tier(Tier::kNone).Test());
}

// ---------------------------------------------------------------- micro-kernels

using KernelFn = void (*)(int, int, int, const float*, const float*, float*, int);
using PackAFn = void (*)(int, int, const float*, int, float*);

struct KernelCase {
  const char* name;
  KernelFn fn;
  int rows;
  Tier tier;
};

const PackAFn kPackA[7] = {kivo::PackA_1, kivo::PackA_1, kivo::PackA_2, kivo::PackA_3,
                           kivo::PackA_4, kivo::PackA_5, kivo::PackA_6};

class SkernelTest : public ::testing::TestWithParam<KernelCase> {};

// Two complete groups and one row to ignore (a row of its own for the
// 1-row kernels); C has a wider row stride.
// avx2: every element is the chain from 0 stored over C. sse: full panels
// continue the chain from the old C, the last panel adds its chain to C.
TEST_P(SkernelTest, GroupsPanelsAndTail) {
  const KernelCase& kc = GetParam();
  ScopedTier forced(kc.tier);
  const int nb = kc.tier == Tier::kAvx2 ? 16 : 8;
  for (int n : {5, nb, 2 * nb + 5}) {
    const int r = kc.rows, m = 2 * r + 1, k = 9, ldc = n + 3;
    std::mt19937 rng(r * 31 + n);
    const auto a = RandomMatrix(int64_t{m} * k, false, rng);
    const auto b = RandomMatrix(int64_t{k} * n, false, rng);
    const auto c0 = RandomMatrix(int64_t{m} * ldc, false, rng);
    std::vector<float> packb(static_cast<size_t>(kivo::GetPackBSize(m, n, k)));
    kivo::PrepackB<float>(m, k, n, b.data(), n, packb.data());
    std::vector<float> packa(static_cast<size_t>(m) * k);
    kPackA[r](m, k, a.data(), k, packa.data());
    auto c = c0;
    kc.fn(m, n, k, packa.data(), packb.data(), c.data(), ldc);
    const int full = n / nb * nb;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < ldc; ++j) {
        const float old = c0[i * ldc + j];
        float expected = old;
        if (i < m / r * r && j < n) {
          const float* arow = a.data() + i * k;
          if (kc.tier == Tier::kAvx2) {
            expected = FmaChain(arow, 1, b.data() + j, n, k);
          } else if (j < full) {
            expected = FmaChain(arow, 1, b.data() + j, n, k, old);
          } else {
            expected = old + FmaChain(arow, 1, b.data() + j, n, k);
          }
        }
        ASSERT_EQ(FloatBits(expected), FloatBits(c[i * ldc + j]))
            << kc.name << " n=" << n << " C[" << i << "][" << j << "] expected " << expected
            << ", actual " << c[i * ldc + j];
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, SkernelTest,
    ::testing::Values(KernelCase{"skernel_6x16_avx2", kivo::skernel_6x16_avx2, 6, Tier::kAvx2},
                      KernelCase{"skernel_5x16_avx2", kivo::skernel_5x16_avx2, 5, Tier::kAvx2},
                      KernelCase{"skernel_4x16_avx2", kivo::skernel_4x16_avx2, 4, Tier::kAvx2},
                      KernelCase{"skernel_3x16_avx2", kivo::skernel_3x16_avx2, 3, Tier::kAvx2},
                      KernelCase{"skernel_2x16_avx2", kivo::skernel_2x16_avx2, 2, Tier::kAvx2},
                      KernelCase{"skernel_1x16_avx2", kivo::skernel_1x16_avx2, 1, Tier::kAvx2},
                      KernelCase{"skernel_4x8_sse", kivo::skernel_4x8_sse, 4, Tier::kSse},
                      KernelCase{"skernel_3x8_sse", kivo::skernel_3x8_sse, 3, Tier::kSse},
                      KernelCase{"skernel_2x8_sse", kivo::skernel_2x8_sse, 2, Tier::kSse},
                      KernelCase{"skernel_1x8_sse", kivo::skernel_1x8_sse, 1, Tier::kSse}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

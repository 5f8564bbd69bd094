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

// A packed B beyond L2 (over 1 MiB) with a group of 4 to 6 rows streams
// four panels at a time in k blocks: partial groups of streams, a last
// partial panel and a K that ends inside a block (over 16 MiB the tiles
// fetch further ahead). Several groups (up to one block of them) with K
// of two k blocks or more (256 to 1024 rows by M) walk it panel by panel:
// merged tail groups, a last panel of one column, K just past two blocks.
TEST_P(SgemmTest, StreamedWeights) {
  for (int m : {2, 4, 5, 6})
    ASSERT_TRUE(GemmTester().m(m).n(1045).k(263).tier(GetParam()).Test());
  ASSERT_TRUE(GemmTester().m(4).n(4096).k(70).tier(GetParam()).Test());
  ASSERT_TRUE(GemmTester().m(4).n(4095).k(1030).tier(GetParam()).Test());  // over 16 MiB
  for (int m : {7, 13, 16})
    ASSERT_TRUE(GemmTester().m(m).n(129).k(2060).tier(GetParam()).Test());
  ASSERT_TRUE(GemmTester().m(70).n(333).k(1100).tier(GetParam()).Test());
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

// ------------------------------------------------------- split chains

// prepack_sgemm_rows over the packed rows [k0, k1) of B, against the chain
// over those k: from 0 (a C of NaN sentinels is not read), or continued
// from the values in C. On the sse tier the last panel's columns end as
// +0 + chain, as in prepack_sgemm.
class SgemmRowsTest : public ::testing::TestWithParam<Tier> {};

bool RowsCase(Tier tier, int m, int n, int k, int k0, int k1, bool from_c) {
  const std::string what = std::string(kivo_test::TierName(tier)) + " m=" + std::to_string(m) +
                           " n=" + std::to_string(n) + " k=" + std::to_string(k) + " rows " +
                           std::to_string(k0) + ".." + std::to_string(k1) +
                           (from_c ? " from C" : " from 0");
  std::mt19937 rng(m * 31 + n * 7 + k0 * 3 + k1);
  const int kk = k1 - k0;
  const auto a = RandomMatrix(int64_t{m} * kk, false, rng);
  const auto b = RandomMatrix(int64_t{k} * n, false, rng);
  auto c0 = RandomMatrix(int64_t{m} * n, false, rng);
  if (!from_c) c0.assign(c0.size(), Sentinel());
  ScopedTier forced(tier);
  std::vector<float> packb(static_cast<size_t>(kivo::GetPackBSize(m, n, k)));
  kivo::PrepackB<float>(m, k, n, b.data(), n, packb.data());
  std::vector<float> packa(static_cast<size_t>(kivo::GetPackASize(m, n, kk)), Sentinel());
  std::vector<float> c = c0;
  c.resize(c0.size() + kSlack, Sentinel());
  kivo::prepack_sgemm_rows(m, n, k, k0, k1, from_c, a.data(), packa.data(), packb.data(),
                           c.data());
  const int tail_from = tier == Tier::kSse ? n - n % 8 : n;
  for (int64_t i = 0; i < static_cast<int64_t>(c.size()); ++i) {
    float expected = Sentinel();
    if (i < int64_t{m} * n) {
      const int64_t r = i / n, j = i % n;
      expected = FmaChain(a.data() + r * kk, 1, b.data() + int64_t{k0} * n + j, n, kk,
                          from_c ? c0[i] : 0.0f);
      if (j >= tail_from) expected = 0.0f + expected;
    }
    if (FloatBits(expected) != FloatBits(c[i])) {
      ADD_FAILURE() << what << ": flat " << i << " expected " << expected << ", actual " << c[i];
      return false;
    }
  }
  return true;
}

TEST_P(SgemmRowsTest, FromZeroAndFromC) {
  struct Shape {
    int m, n, k, k0, k1;
  };
  for (Shape s : {Shape{1, 20, 40, 0, 17}, Shape{1, 20, 40, 17, 40}, Shape{4, 5, 9, 3, 9},
                  Shape{7, 33, 64, 0, 64}, Shape{13, 37, 30, 29, 30}, Shape{6, 16, 600, 11, 590},
                  Shape{31, 47, 700, 100, 700}, Shape{5, 1045, 300, 37, 300}})
    for (bool from_c : {false, true})
      ASSERT_TRUE(RowsCase(GetParam(), s.m, s.n, s.k, s.k0, s.k1, from_c));
}

// An empty row range writes zeros from 0 and leaves C alone from C.
TEST_P(SgemmRowsTest, EmptyRange) {
  ScopedTier forced(GetParam());
  const int m = 3, n = 20, k = 8;
  std::vector<float> b(k * n, 1.0f), packb(static_cast<size_t>(kivo::GetPackBSize(m, n, k)));
  kivo::PrepackB<float>(m, k, n, b.data(), n, packb.data());
  std::vector<float> packa(64), a(1, 1.0f), c(m * n, 2.5f);
  kivo::prepack_sgemm_rows(m, n, k, 5, 5, true, a.data(), packa.data(), packb.data(), c.data());
  for (float v : c) ASSERT_EQ(v, 2.5f);
  kivo::prepack_sgemm_rows(m, n, k, 5, 5, false, a.data(), packa.data(), packb.data(), c.data());
  for (float v : c) ASSERT_EQ(FloatBits(v), 0u);
}

// The recurrent layers' split: [0, I) from 0, then [I, K) from C, gives
// the bits of one prepack_sgemm over all K, signed zeros included.
TEST_P(SgemmRowsTest, SplitChainsMatchTheWholeMultiply) {
  struct Shape {
    int m, n, k;
  };
  for (Shape s : {Shape{1, 2048, 768}, Shape{4, 52, 19}, Shape{7, 13, 9}, Shape{12, 100, 300}})
    for (int split : {1, s.k / 3, s.k - 1}) {
      std::mt19937 rng(s.m + s.n + split);
      auto a = RandomMatrix(int64_t{s.m} * s.k, false, rng);
      auto b = RandomMatrix(int64_t{s.k} * s.n, false, rng);
      // Row 0 by the last column underflows at every k: a -0 chain.
      for (int kk = 0; kk < s.k; ++kk) b[int64_t{kk} * s.n + s.n - 1] = 1e-30f;
      for (int kk = 0; kk < s.k; ++kk) a[kk] = -1e-30f;
      ScopedTier forced(GetParam());
      std::vector<float> packb(static_cast<size_t>(kivo::GetPackBSize(s.m, s.n, s.k)));
      kivo::PrepackB<float>(s.m, s.k, s.n, b.data(), s.n, packb.data());
      std::vector<float> packa(static_cast<size_t>(kivo::GetPackASize(s.m, s.n, s.k)));
      std::vector<float> whole(int64_t{s.m} * s.n), split_c(whole.size(), Sentinel());
      kivo::prepack_sgemm(s.m, s.n, s.k, 1.0f, a.data(), packa.data(), s.k, b.data(),
                          packb.data(), s.n, 0.0f, whole.data(), s.n);
      std::vector<float> a0, a1;
      for (int i = 0; i < s.m; ++i) {
        const float* row = a.data() + int64_t{i} * s.k;
        a0.insert(a0.end(), row, row + split);
        a1.insert(a1.end(), row + split, row + s.k);
      }
      kivo::prepack_sgemm_rows(s.m, s.n, s.k, 0, split, false, a0.data(), packa.data(),
                               packb.data(), split_c.data());
      kivo::prepack_sgemm_rows(s.m, s.n, s.k, split, s.k, true, a1.data(), packa.data(),
                               packb.data(), split_c.data());
      for (size_t i = 0; i < whole.size(); ++i)
        ASSERT_EQ(FloatBits(whole[i]), FloatBits(split_c[i]))
            << kivo_test::TierName(GetParam()) << " m=" << s.m << " n=" << s.n << " k=" << s.k
            << " split " << split << " flat " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, SgemmRowsTest, ::testing::Values(Tier::kAvx2, Tier::kSse),
                         [](const auto& info) { return kivo_test::TierName(info.param); });

// Without a tier nothing is written.
TEST(SgemmRowsNoTier, CUntouched) {
  ScopedTier forced(Tier::kNone);
  std::vector<float> a(8, 1.0f), packa(64), packb(64, 1.0f), c(8, 3.0f);
  kivo::prepack_sgemm_rows(2, 4, 4, 0, 4, false, a.data(), packa.data(), packb.data(), c.data());
  for (float v : c) ASSERT_EQ(v, 3.0f);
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

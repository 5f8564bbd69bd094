// prepack_u8s8gemm and its micro-kernels against a scalar reference of the
// saturating pair sums, bit for bit, with B packed from the index formula.
#include "kernels/u8s8gemm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/cpu_isa.h"
#include "tests/support/guard_page.h"

namespace {

// PackB<signed char, 16, 4> by its formula: element (k, j) at
// (j/16)*K4*64 + (k/4)*64 + (j%16)*4 + k%4, zeros at k >= K or j >= N.
std::vector<signed char> PackGrouped(const std::vector<signed char>& w, int K, int N) {
  const int k4 = (K + 3) / 4, panels = (N + 15) / 16;
  std::vector<signed char> out(static_cast<size_t>(k4) * 64 * panels + 16, 0);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < N; ++j)
      out[(j / 16) * k4 * 64 + (k / 4) * 64 + (j % 16) * 4 + k % 4] = w[k * N + j];
  return out;
}

int Sat16(int x) {
  return std::min(std::max(x, -32768), 32767);
}

// Pairs (4g, 4g+1) and (4g+2, 4g+3), each clamped to int16, summed in
// wrapping int32.
int Reference(const unsigned char* a, const signed char* w, int j, int N, int K) {
  uint32_t acc = 0;
  for (int k = 0; k < K; k += 2) {
    const int p = a[k] * w[k * N + j] + (k + 1 < K ? a[k + 1] * w[(k + 1) * N + j] : 0);
    acc += static_cast<uint32_t>(Sat16(p));
  }
  return static_cast<int>(acc);
}

class U8s8GemmTester {
 public:
  U8s8GemmTester& m(int v) {
    m_ = v;
    return *this;
  }
  U8s8GemmTester& n(int v) {
    n_ = v;
    return *this;
  }
  U8s8GemmTester& k(int v) {
    k_ = v;
    return *this;
  }
  U8s8GemmTester& lda(int v) {
    lda_ = v;
    return *this;
  }
  U8s8GemmTester& ldc(int v) {
    ldc_ = v;
    return *this;
  }
  // Extreme bytes only (0, 255 and +-127/-128): most pairs saturate.
  U8s8GemmTester& extreme(bool v) {
    extreme_ = v;
    return *this;
  }

  // Returns the number of elements whose result differs from the exact dot
  // product (pairs that saturated).
  int Test() const {
    const int lda = lda_ ? lda_ : k_, ldc = ldc_ ? ldc_ : n_;
    std::mt19937 rng(m_ * 7919u + n_ * 131u + k_);
    std::uniform_int_distribution<int> ub(0, 255), sb(-128, 127), coin(0, 1);
    std::vector<unsigned char> a(static_cast<size_t>(m_) * lda);
    for (auto& v : a) v = static_cast<unsigned char>(extreme_ ? 255 * coin(rng) : ub(rng));
    std::vector<signed char> w(static_cast<size_t>(k_) * n_);
    for (auto& v : w) v = static_cast<signed char>(extreme_ ? (coin(rng) ? 127 : -128) : sb(rng));
    const std::vector<signed char> packed = PackGrouped(w, k_, n_);
    const int sentinel = 0x5A5A5A5A;
    std::vector<int> c(static_cast<size_t>(m_) * ldc + 16, sentinel);
    kivo::prepack_u8s8gemm(m_, n_, k_, a.data(), nullptr, lda, nullptr,
                           const_cast<signed char*>(packed.data()), 3, c.data(), ldc);
    int saturated = 0;
    for (int i = 0; i < m_; ++i)
      for (int j = 0; j < ldc; ++j) {
        const int got = c[static_cast<size_t>(i) * ldc + j];
        if (j >= n_) {
          EXPECT_EQ(sentinel, got)
              << "write past N: M=" << m_ << " N=" << n_ << " K=" << k_ << " i=" << i << " j=" << j;
          continue;
        }
        const int want = Reference(a.data() + static_cast<size_t>(i) * lda, w.data(), j, n_, k_);
        if (want != got) {
          ADD_FAILURE() << "M=" << m_ << " N=" << n_ << " K=" << k_ << " lda=" << lda
                        << " ldc=" << ldc << " i=" << i << " j=" << j << " want=" << want
                        << " got=" << got;
          return saturated;
        }
        int64_t exact = 0;
        for (int k = 0; k < k_; ++k) exact += a[i * lda + k] * w[k * n_ + j];
        saturated += exact != want;
      }
    for (size_t t = static_cast<size_t>(m_) * ldc; t < c.size(); ++t)
      EXPECT_EQ(sentinel, c[t]) << "write past the last row";
    return saturated;
  }

 private:
  int m_ = 1, n_ = 16, k_ = 4, lda_ = 0, ldc_ = 0;
  bool extreme_ = false;
};

TEST(U8s8Gemm, AllRowRemaindersPanelsAndKTails) {
  int saturated = 0;
  for (int m = 1; m <= 13; ++m)
    for (int n : {1, 5, 8, 15, 16, 17, 20, 31, 32, 33, 47})
      for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 31, 32, 33, 35, 64})
        saturated += U8s8GemmTester().m(m).n(n).k(k).Test();
  EXPECT_GT(saturated, 0) << "random data never reached the pair clamp";
}

TEST(U8s8Gemm, SaturatingPairsLongK) {
  for (int m : {1, 5, 6, 7, 12})
    for (int k : {257, 515, 1024}) {
      EXPECT_GT(U8s8GemmTester().m(m).n(20).k(k).extreme(true).Test(), 0);
    }
}

TEST(U8s8Gemm, StridesWiderThanTheMatrix) {
  for (int m : {1, 6, 7, 11}) {
    U8s8GemmTester().m(m).n(20).k(13).lda(19).ldc(23).Test();
    U8s8GemmTester().m(m).n(33).k(64).lda(67).ldc(40).Test();
  }
}

// Long K: the driver walks the columns in blocks of panels that fit L2 (four
// 64 KB panels at K = 4096, three at K = 5000), every row group per block;
// the last block is short, with a tail of at most or more than eight columns.
TEST(U8s8Gemm, ColumnBlocksOfLongK) {
  for (int k : {4096, 5000})
    for (int n : {64, 70, 90}) U8s8GemmTester().m(7).n(n).k(k).lda(k + 5).ldc(n + 3).Test();
}

// Named cases: 255 x 127 pairs clamp to 32767 (65534, not 129540); 255 x
// -128 pairs to -32768 (-65536, not -130560); at K = 5 only a[4] of the
// second group counts.
TEST(U8s8Gemm, NamedSums) {
  struct Case {
    const char* name;
    int K;
    signed char w;
    int want;
  } cases[] = {{"k4_pos_saturates", 4, 127, 65534},
               {"k4_neg_saturates", 4, -128, -65536},
               {"k5_one_extra_byte", 5, 127, 65534 + 255 * 127}};
  for (const Case& cs : cases) {
    std::vector<unsigned char> a(cs.K, 255);
    std::vector<signed char> w(cs.K * 20, cs.w);
    const std::vector<signed char> packed = PackGrouped(w, cs.K, 20);
    std::vector<int> c(20, 7);
    kivo::prepack_u8s8gemm(1, 20, cs.K, a.data(), nullptr, cs.K, nullptr,
                           const_cast<signed char*>(packed.data()), 20, c.data(), 20);
    for (int j = 0; j < 20; ++j) EXPECT_EQ(cs.want, c[j]) << cs.name << " j=" << j;
  }
}

TEST(U8s8Gemm, ZeroKWritesZerosNegativeSizesNothing) {
  std::vector<int> c(7 * 20, 9);
  std::vector<signed char> packed(64, 1);
  unsigned char a[1] = {1};
  kivo::prepack_u8s8gemm(7, 20, 0, a, nullptr, 0, nullptr, packed.data(), 20, c.data(), 20);
  for (int v : c) ASSERT_EQ(0, v);
  const int sizes[][3] = {{0, 16, 4}, {-6, 16, 4}, {6, 0, 4}, {6, -20, 4}, {6, 16, -3}};
  for (auto& s : sizes) {
    std::fill(c.begin(), c.end(), 9);
    kivo::prepack_u8s8gemm(s[0], s[1], s[2], a, nullptr, 4, nullptr, packed.data(), 16, c.data(),
                           16);
    for (int v : c) ASSERT_EQ(9, v) << "M=" << s[0] << " N=" << s[1] << " K=" << s[2];
  }
}

// A, and in a second region the packed weights without their slack, end
// exactly at a page boundary with the next page inaccessible: the partial
// last group of the last row must be read without touching bytes past K, and
// the k loops (asm the address sanitizer cannot see into) stay inside the
// panels.
TEST(U8s8Gemm, AEndingAtPageBoundaryIsNotOverread) {
  kivo_test::GuardedPage a_guard, w_guard;
  ASSERT_TRUE(a_guard.ok() && w_guard.ok());
  const size_t page = a_guard.size();
  for (int m : {1, 2, 5, 6, 7, 13})
    for (int k : {1, 2, 3, 5, 6, 7, 33, 37, 38, 39}) {
      const size_t bytes = static_cast<size_t>(m) * k;
      ASSERT_LE(bytes, page);
      std::mt19937 rng(m * 100 + k);
      std::vector<unsigned char> rows(bytes);
      for (auto& v : rows) v = static_cast<unsigned char>(rng());
      unsigned char* a = a_guard.CopyToEnd(rows.data(), bytes);
      const int n = 20;
      std::vector<signed char> w(static_cast<size_t>(k) * n);
      for (auto& v : w) v = static_cast<signed char>(rng());
      const std::vector<signed char> grouped = PackGrouped(w, k, n);
      const size_t packed_bytes = grouped.size() - 16;  // what PackB writes
      ASSERT_LE(packed_bytes, page);
      signed char* packed = w_guard.CopyToEnd(grouped.data(), packed_bytes);
      std::vector<int> c(static_cast<size_t>(m) * n);
      kivo::prepack_u8s8gemm(m, n, k, a, nullptr, k, nullptr, packed, n, c.data(), n);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
          ASSERT_EQ(Reference(a + i * k, w.data(), j, n, k), c[i * n + j])
              << "M=" << m << " K=" << k << " i=" << i << " j=" << j;
    }
}

// Each micro-kernel handles the complete groups of R rows among the M given,
// overwrites their N columns (the last panel's too) and leaves the rest of C
// alone.
TEST(U8s8Kernels, CompleteGroupsOnly) {
  using Kernel = void (*)(int, int, int, const unsigned char*, const signed char*, int*, int, int);
  const Kernel kernels[] = {kivo::u8s8kernel_1x16_avx2, kivo::u8s8kernel_2x16_avx2,
                            kivo::u8s8kernel_3x16_avx2, kivo::u8s8kernel_4x16_avx2,
                            kivo::u8s8kernel_5x16_avx2, kivo::u8s8kernel_6x16_avx2};
  const int K = 9, lda = 11, ldc = 40;
  for (int N : {16, 20, 37})
    for (int R = 1; R <= 6; ++R) {
      const int M = 3 * R - 1 + (R == 1);  // two groups and R-1 leftover rows
      std::vector<unsigned char> a(M * lda);
      for (int i = 0; i < M * lda; ++i) a[i] = static_cast<unsigned char>(i * 53 % 256);
      std::vector<signed char> w(K * N);
      for (int i = 0; i < K * N; ++i) w[i] = static_cast<signed char>(i * 37 % 255 - 127);
      const std::vector<signed char> packed = PackGrouped(w, K, N);
      std::vector<int> c(M * ldc, -5);
      kernels[R - 1](M, N, K, a.data(), packed.data(), c.data(), lda, ldc);
      const int covered = R * (M / R);
      for (int i = 0; i < M; ++i)
        for (int j = 0; j < ldc; ++j) {
          const int want = i < covered && j < N ? Reference(&a[i * lda], w.data(), j, N, K) : -5;
          ASSERT_EQ(want, c[i * ldc + j]) << "R=" << R << " N=" << N << " i=" << i << " j=" << j;
        }
    }
}

TEST(U8s8Gemm, WithoutAvx2ReportsAndLeavesC) {
  kivo::CPU_ISA no_avx2 = *kivo::get_cpu_isa();
  no_avx2.avx2 = false;
  kivo::internal::ForceCpuIsa(&no_avx2);
  std::vector<unsigned char> a(8 * 8, 1);
  std::vector<signed char> packed(128 + 16, 1);
  std::vector<int> c(8 * 16, 42);
  for (int call = 0; call < 2; ++call) {
    testing::internal::CaptureStderr();
    kivo::prepack_u8s8gemm(8, 16, 8, a.data(), nullptr, 8, nullptr, packed.data(), 16, c.data(),
                           16);
    EXPECT_EQ("Error: prepack_u8s8gemm has no available kernel",
              testing::internal::GetCapturedStderr());
  }
  kivo::internal::ForceCpuIsa(nullptr);
  for (int v : c) ASSERT_EQ(42, v);
}

}  // namespace

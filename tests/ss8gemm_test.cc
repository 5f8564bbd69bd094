// prepack_ss8gemm and its micro-kernels against a scalar std::fma chain,
// bit for bit, with B packed from the index formula in the test.
#include "kernels/ss8gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/cpu_isa.h"
#include "kernels/pack_a.h"
#include "tests/support/guard_page.h"

namespace {

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// PackB<signed char, 16> by its formula: element (k, j) at
// (j/16)*K*16 + k*16 + j%16, zeros past N.
std::vector<signed char> PackPanels(const std::vector<signed char>& w, int K, int N) {
  const int panels = (N + 15) / 16;
  std::vector<signed char> out(static_cast<size_t>(panels) * 16 * K + 16, 0);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < N; ++j) out[(j / 16) * K * 16 + k * 16 + j % 16] = w[k * N + j];
  return out;
}

// One ascending-k fma chain from +0, one multiplication by scale; the tail
// columns (past 16*floor(N/16)) are added to the cleared C.
float Reference(const float* a, const signed char* w, int i, int j, int N, int K, float scale) {
  float acc = 0.0f;
  for (int k = 0; k < K; ++k) acc = std::fma(a[i * K + k], static_cast<float>(w[k * N + j]), acc);
  const float v = scale * acc;
  return j >= N - N % 16 ? 0.0f + v : v;
}

class Ss8GemmTester {
 public:
  Ss8GemmTester& m(int v) {
    m_ = v;
    return *this;
  }
  Ss8GemmTester& n(int v) {
    n_ = v;
    return *this;
  }
  Ss8GemmTester& k(int v) {
    k_ = v;
    return *this;
  }
  Ss8GemmTester& scale(float v) {
    scale_ = v;
    return *this;
  }
  Ss8GemmTester& integers(bool v) {
    integers_ = v;
    return *this;
  }

  void Test() const {
    std::mt19937 rng(m_ * 1000003u + n_ * 1009u + k_);
    std::uniform_real_distribution<float> real(-2.0f, 2.0f);
    std::uniform_int_distribution<int> small(-8, 8), byte(-128, 127);
    std::vector<float> a(static_cast<size_t>(m_) * k_);
    for (float& v : a) v = integers_ ? static_cast<float>(small(rng)) : real(rng);
    std::vector<signed char> w(static_cast<size_t>(k_) * n_);
    for (signed char& v : w) v = static_cast<signed char>(byte(rng));
    std::vector<signed char> packed = PackPanels(w, k_, n_);
    std::vector<float> pack_a(kivo::GetPackASize(m_, n_, k_));
    const size_t mn = static_cast<size_t>(m_) * n_;
    std::vector<float> c(mn + 16, std::numeric_limits<float>::quiet_NaN());
    // alpha, beta, lda, ldb, ldc and offset are not read: pass odd values.
    kivo::prepack_ss8gemm(m_, n_, k_, 3.0f, a.data(), pack_a.data(), 7, w.data(), packed.data(),
                          scale_, 9.0f, 11, 5.0f, c.data(), 13);
    for (int i = 0; i < m_; ++i)
      for (int j = 0; j < n_; ++j) {
        const float want = Reference(a.data(), w.data(), i, j, n_, k_, scale_);
        const float got = c[static_cast<size_t>(i) * n_ + j];
        ASSERT_EQ(Bits(want), Bits(got)) << "M=" << m_ << " N=" << n_ << " K=" << k_ << " i=" << i
                                         << " j=" << j << " want=" << want << " got=" << got;
      }
    for (size_t t = mn; t < c.size(); ++t)
      ASSERT_TRUE(std::isnan(c[t])) << "write past M*N, M=" << m_ << " N=" << n_;
  }

 private:
  int m_ = 1, n_ = 16, k_ = 1;
  float scale_ = 0.75f;
  bool integers_ = false;
};

TEST(Ss8Gemm, AllRowRemaindersPanelsAndKTails) {
  for (int m = 1; m <= 13; ++m)
    for (int n : {1, 5, 8, 15, 16, 17, 20, 31, 32, 33, 47, 64, 100})
      for (int k : {0, 1, 2, 3, 4, 5, 7, 8, 9, 31}) Ss8GemmTester().m(m).n(n).k(k).Test();
}

TEST(Ss8Gemm, IntegerInputsLongK) {
  for (int m : {1, 6, 7, 12})
    for (int n : {16, 20, 64}) Ss8GemmTester().m(m).n(n).k(517).integers(true).scale(1.0f).Test();
}

TEST(Ss8Gemm, RealInputsLargerShapes) {
  Ss8GemmTester().m(37).n(100).k(257).Test();
  Ss8GemmTester().m(64).n(48).k(1024).scale(1.0f / 127).Test();
}

// Full panels keep the sign of scale * acc; the tail columns, added to the
// cleared C, read +0.
TEST(Ss8Gemm, ZeroScaleSignedZeros) {
  Ss8GemmTester().m(7).n(20).k(9).scale(0.0f).Test();
  Ss8GemmTester().m(7).n(20).k(9).scale(-0.0f).Test();
}

// The packed weights, exactly as long as the packer writes them (no slack),
// end at a page boundary with the next page inaccessible: the k loops, an
// asm block the address sanitizer cannot see into, stay inside the panels.
TEST(Ss8Gemm, PackedWeightsEndingAtPageBoundary) {
  kivo_test::GuardedPage guard;
  ASSERT_TRUE(guard.ok());
  for (int m : {1, 2, 3, 6, 7})
    for (int n : {5, 16, 20, 40, 64})
      for (int k : {1, 5, 33}) {
        std::mt19937 rng(m * 100 + n * 10 + k);
        std::vector<float> a(static_cast<size_t>(m) * k);
        for (float& v : a) v = static_cast<float>(static_cast<int>(rng() % 17) - 8);
        std::vector<signed char> w(static_cast<size_t>(k) * n);
        for (signed char& v : w) v = static_cast<signed char>(rng());
        const std::vector<signed char> panels = PackPanels(w, k, n);
        const size_t bytes = panels.size() - 16;  // what PackB writes
        ASSERT_LE(bytes, guard.size());
        signed char* packed = guard.CopyToEnd(panels.data(), bytes);
        std::vector<float> pack_a(kivo::GetPackASize(m, n, k)), c(static_cast<size_t>(m) * n);
        kivo::prepack_ss8gemm(m, n, k, 1.0f, a.data(), pack_a.data(), k, nullptr, packed, 1.0f,
                              0.0f, n, 0.0f, c.data(), n);
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < n; ++j)
            ASSERT_EQ(Reference(a.data(), w.data(), i, j, n, k, 1.0f), c[i * n + j])
                << "M=" << m << " N=" << n << " K=" << k << " i=" << i << " j=" << j;
      }
}

TEST(Ss8Gemm, NonPositiveSizesWriteNothing) {
  std::vector<float> a(64, 1.0f), pack_a(128), c(64, -3.0f);
  std::vector<signed char> packed(1024, 1);
  const int sizes[][3] = {{0, 16, 4}, {-1, 16, 4}, {2, 0, 4}, {2, -16, 4}, {2, 16, -1}};
  for (auto& s : sizes) {
    kivo::prepack_ss8gemm(s[0], s[1], s[2], 1.0f, a.data(), pack_a.data(), s[2], nullptr,
                          packed.data(), 1.0f, 0.0f, s[1], 0.0f, c.data(), s[1]);
    for (float v : c) ASSERT_EQ(-3.0f, v) << "M=" << s[0] << " N=" << s[1] << " K=" << s[2];
  }
}

// Each micro-kernel handles the complete groups of R rows among the M given
// and leaves the rest of C alone: full panels store scale * sum, the last
// panel's N mod 16 columns add it to what C holds.
TEST(Ss8Kernels, CompleteGroupsOnly) {
  using Kernel =
      void (*)(int, int, int, const float*, const signed char*, float, float, float*, int);
  const Kernel kernels[] = {kivo::ss8kernel_1x16_avx2, kivo::ss8kernel_2x16_avx2,
                            kivo::ss8kernel_3x16_avx2, kivo::ss8kernel_4x16_avx2,
                            kivo::ss8kernel_5x16_avx2, kivo::ss8kernel_6x16_avx2};
  const int K = 6, ldc = 40;
  for (int N : {16, 20, 37})
    for (int R = 1; R <= 6; ++R) {
      const int M = 2 * R + R - 1;  // two groups and R-1 leftover rows (none for R = 1)
      std::vector<float> a(M * K);
      for (int i = 0; i < M * K; ++i) a[i] = static_cast<float>(i % 7 - 3);
      std::vector<signed char> w(K * N);
      for (int i = 0; i < K * N; ++i) w[i] = static_cast<signed char>(i * 37 % 255 - 127);
      std::vector<signed char> packed = PackPanels(w, K, N);
      // R-row packed A for the groups (R = 1: plain rows).
      std::vector<float> pa(M * K);
      for (int g = 0; g < M / R; ++g)
        for (int k = 0; k < K; ++k)
          for (int r = 0; r < R; ++r) pa[g * R * K + k * R + r] = a[(g * R + r) * K + k];
      std::vector<float> c(M * ldc, -5.0f);
      kernels[R - 1](M, N, K, pa.data(), packed.data(), 2.0f, 0.0f, c.data(), ldc);
      const int covered = R * (M / R);
      for (int i = 0; i < M; ++i)
        for (int j = 0; j < ldc; ++j) {
          float want = -5.0f;
          if (i < covered && j < N) {
            want = Reference(a.data(), w.data(), i, j, N, K, 2.0f);
            if (j >= N - N % 16) want += -5.0f;
          }
          ASSERT_EQ(want, c[i * ldc + j]) << "R=" << R << " N=" << N << " i=" << i << " j=" << j;
        }
    }
}

TEST(Ss8Gemm, WithoutAvx2ReportsAndLeavesC) {
  kivo::CPU_ISA no_avx2 = *kivo::get_cpu_isa();
  no_avx2.avx2 = false;
  kivo::internal::ForceCpuIsa(&no_avx2);
  std::vector<float> a(8 * 8, 1.0f), pack_a(8 * 8 + 16), c(8 * 16, 42.0f);
  std::vector<signed char> packed(16 * 8 + 16, 1);
  for (int call = 0; call < 2; ++call) {
    testing::internal::CaptureStderr();
    kivo::prepack_ss8gemm(8, 16, 8, 1.0f, a.data(), pack_a.data(), 8, nullptr, packed.data(), 1.0f,
                          0.0f, 16, 0.0f, c.data(), 16);
    EXPECT_EQ("Error: prepack_ss8gemm has no available kernel",
              testing::internal::GetCapturedStderr());
  }
  kivo::internal::ForceCpuIsa(nullptr);
  for (float v : c) ASSERT_EQ(42.0f, v);
}

}  // namespace

// cblas_sgemm, cblas_sgemv and cblas_transpose against scalar references
// that perform the same operations in the same order (compared bit for bit).
#include "kernels/cblas_x86.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/float_util.h"

namespace {

using kivo::CBLAS_TRANSPOSE;
using kivo_test::FloatBits;
using kivo_test::FmaChain;
using kivo_test::Random;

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
  GemmTester& trans_a(int v) {
    trans_a_ = v;
    return *this;
  }
  GemmTester& trans_b(int v) {
    trans_b_ = v;
    return *this;
  }
  // Extra elements per row beyond the minimum stride.
  GemmTester& lda_pad(int v) {
    lda_pad_ = v;
    return *this;
  }
  GemmTester& ldb_pad(int v) {
    ldb_pad_ = v;
    return *this;
  }
  GemmTester& ldc_pad(int v) {
    ldc_pad_ = v;
    return *this;
  }
  GemmTester& alpha(float v) {
    alpha_ = v;
    return *this;
  }
  GemmTester& beta(float v) {
    beta_ = v;
    return *this;
  }
  // Old C holds NaN (for the start rules that must not read it).
  GemmTester& nan_c(bool v) {
    nan_c_ = v;
    return *this;
  }

  std::string Describe() const {
    std::ostringstream os;
    os << "M=" << m_ << " N=" << n_ << " K=" << k_ << " transA=" << trans_a_
       << " transB=" << trans_b_ << " pads=" << lda_pad_ << "," << ldb_pad_ << "," << ldc_pad_
       << " alpha=" << alpha_ << " beta=" << beta_ << (nan_c_ ? " nanC" : "");
    return os.str();
  }

  void Test() const {
    const bool ta = trans_a_ != kivo::CblasNoTrans;
    const bool tb = trans_b_ != kivo::CblasNoTrans;
    const int mm = std::max(m_, 0), nn = std::max(n_, 0), kk = std::max(k_, 0);
    // Stored shapes: A is M x K (K x M transposed), B is K x N (N x K).
    const int a_rows = ta ? kk : mm, a_cols = ta ? mm : kk;
    const int b_rows = tb ? nn : kk, b_cols = tb ? kk : nn;
    const int lda = std::max(a_cols, 1) + lda_pad_;
    const int ldb = std::max(b_cols, 1) + ldb_pad_;
    const int ldc = std::max(nn, 1) + ldc_pad_;
    std::mt19937 rng(m_ * 7919 + n_ * 104729 + k_ * 31 + trans_a_ + 3 * trans_b_);
    // Buffers end right after the last element that may be read.
    std::vector<float> a = Random(a_rows ? (a_rows - 1) * size_t(lda) + a_cols : 0, rng);
    std::vector<float> b = Random(b_rows ? (b_rows - 1) * size_t(ldb) + b_cols : 0, rng);
    std::vector<float> c = Random(std::max(mm * size_t(ldc), size_t(8)), rng);
    if (nan_c_)
      for (int i = 0; i < mm; ++i)
        for (int j = 0; j < nn; ++j)
          c[i * size_t(ldc) + j] = std::numeric_limits<float>::quiet_NaN();

    std::vector<float> expected = c;
    if (m_ > 0 && n_ > 0) {
      for (int i = 0; i < m_; ++i)
        for (int j = 0; j < n_; ++j) {
          const float old = c[i * size_t(ldc) + j];
          float acc;
          if (!tb)
            acc = beta_ == 1.0f ? old : 0.0f;
          else
            acc = beta_ == 0.0f ? 0.0f : old * beta_;
          // One chain over k: A's row i (column i when transposed) by B's
          // column j (row j when transposed).
          if (k_ > 0)
            acc = FmaChain(ta ? &a[i] : &a[i * size_t(lda)], ta ? lda : 1,
                           tb ? &b[j * size_t(ldb)] : &b[j], tb ? 1 : ldb, k_, acc);
          expected[i * size_t(ldc) + j] = acc;
        }
    }

    kivo::cblas_sgemm(kivo::CblasRowMajor, static_cast<CBLAS_TRANSPOSE>(trans_a_),
                      static_cast<CBLAS_TRANSPOSE>(trans_b_), m_, n_, k_, alpha_,
                      a.empty() ? nullptr : a.data(), lda, b.empty() ? nullptr : b.data(), ldb,
                      beta_, c.data(), ldc);

    for (size_t idx = 0; idx < c.size(); ++idx) {
      if (FloatBits(c[idx]) != FloatBits(expected[idx])) {
        ADD_FAILURE() << Describe() << ": C[" << idx / ldc << "][" << idx % ldc << "] expected "
                      << expected[idx] << " actual " << c[idx];
        return;
      }
    }
  }

 private:
  int m_ = 1, n_ = 1, k_ = 1;
  int trans_a_ = kivo::CblasNoTrans, trans_b_ = kivo::CblasNoTrans;
  int lda_pad_ = 0, ldb_pad_ = 0, ldc_pad_ = 0;
  float alpha_ = 1.0f, beta_ = 0.0f;
  bool nan_c_ = false;
};

constexpr int kForms[4][2] = {{111, 111}, {111, 112}, {112, 111}, {112, 112}};

// Every row-group remainder (6-row tiles, and the wide tiles of M < 6)
// against column counts at, below and above each tile width.
TEST(CblasSgemm, RowAndColumnRemainders) {
  const int ns[] = {1,  2,  7,  8,  9,  15, 16, 17, 23, 24,  25,
                    31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 129};
  for (const auto& form : kForms)
    for (int m = 1; m <= 13; ++m)
      for (int n : ns) GemmTester().m(m).n(n).k(11).trans_a(form[0]).trans_b(form[1]).Test();
}

// k blocks: chains continue across block boundaries, and the 8x8 transposed
// packing meets k remainders.
TEST(CblasSgemm, DepthRemaindersAndBlocks) {
  const int ks[] = {1,   2,   3,   4,   5,   7,   8,   9,   16,  17,  255,
                    256, 257, 319, 320, 321, 447, 448, 449, 641, 897, 1000};
  for (const auto& form : kForms)
    for (int m : {1, 4, 6, 7, 13})
      for (int n : {16, 17, 50})
        for (int k : ks) GemmTester().m(m).n(n).k(k).trans_a(form[0]).trans_b(form[1]).Test();
}

// Row strides larger than the minimum; C's padding columns stay untouched.
TEST(CblasSgemm, LargerStrides) {
  for (const auto& form : kForms)
    for (int m : {1, 3, 6, 8})
      for (int n : {5, 16, 21, 64, 70})
        GemmTester()
            .m(m)
            .n(n)
            .k(37)
            .trans_a(form[0])
            .trans_b(form[1])
            .lda_pad(3)
            .ldb_pad(13)
            .ldc_pad(5)
            .Test();
}

// The convolutions' multiplies (weights by a column chunk, or by the input
// itself with ldb = P): several row groups over panels that the first group
// packs, k blocks, wide B strides and a partial last panel.
TEST(CblasSgemm, ConvolutionShapes) {
  struct Shape {
    int m, n, k, ldb_pad, ldc_pad;
  };
  const Shape shapes[] = {{64, 112, 576, 0, 3024}, {64, 256, 256, 2880, 2880},
                          {128, 112, 576, 0, 0},   {19, 50, 321, 7, 3},
                          {7, 33, 700, 1000, 0},   {13, 16, 64, 0, 0}};
  for (const Shape& s : shapes)
    for (float beta : {0.0f, 1.0f})
      GemmTester().m(s.m).n(s.n).k(s.k).ldb_pad(s.ldb_pad).ldc_pad(s.ldc_pad).beta(beta).Test();
}

struct RuleCase {
  const char* name;
  int trans_a, trans_b, m, n, k;
  float alpha, beta;
  bool nan_c;
};

class CblasSgemmRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CblasSgemmRules, MatchesReference) {
  const RuleCase& p = GetParam();
  GemmTester()
      .m(p.m)
      .n(p.n)
      .k(p.k)
      .trans_a(p.trans_a)
      .trans_b(p.trans_b)
      .alpha(p.alpha)
      .beta(p.beta)
      .nan_c(p.nan_c)
      .ldc_pad(3)
      .Test();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CblasSgemmRules,
    ::testing::Values(
        RuleCase{"notrans_beta1_accumulates", 111, 111, 7, 19, 13, 1, 1, false},
        RuleCase{"notrans_beta_half_overwrites", 111, 111, 7, 19, 13, 1, 0.5f, true},
        RuleCase{"notrans_beta0_ignores_old_c", 112, 111, 7, 19, 13, 1, 0, true},
        RuleCase{"transb_beta_half_scales_old_c", 111, 112, 7, 19, 13, 1, 0.5f, false},
        RuleCase{"transb_beta1_accumulates", 112, 112, 7, 19, 13, 1, 1, false},
        RuleCase{"transb_beta0_ignores_old_c", 111, 112, 7, 19, 13, 1, 0, true},
        RuleCase{"alpha_not_applied", 111, 111, 6, 16, 8, 2, 0, false},
        RuleCase{"alpha_not_applied_transb", 111, 112, 6, 16, 8, -3, 0, false},
        // Any transA other than 111 reads A transposed.
        RuleCase{"transa_113_reads_transposed", 113, 111, 9, 20, 10, 1, 0, false},
        RuleCase{"transa_0_reads_transposed", 0, 112, 9, 20, 10, 1, 0, false},
        RuleCase{"transb_113_is_transposed_form", 111, 113, 9, 20, 10, 1, 0.5f, false},
        // K <= 0: every element is its start value.
        RuleCase{"k0_notrans_zeroes", 111, 111, 5, 9, 0, 1, 0, true},
        RuleCase{"k0_notrans_beta1_keeps", 111, 111, 5, 9, 0, 1, 1, false},
        RuleCase{"k0_transb_scales", 111, 112, 5, 9, 0, 1, 0.5f, false},
        RuleCase{"kneg_notrans_zeroes", 111, 111, 5, 9, -4, 1, 0, false},
        // M or N <= 0: nothing is written.
        RuleCase{"m0_writes_nothing", 111, 111, 0, 9, 5, 1, 0, false},
        RuleCase{"n0_writes_nothing", 111, 112, 4, 0, 5, 1, 0, false},
        RuleCase{"mneg_writes_nothing", 111, 111, -3, 9, 5, 1, 0, false},
        RuleCase{"nneg_writes_nothing", 112, 111, 4, -7, 5, 1, 0, false}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(CblasSgemm, TransposedAReadsColumns) {
  // A = [[1, 2], [3, 4]] stored K x M with lda = M, B = identity.
  const float a[4] = {1, 2, 3, 4}, b[4] = {1, 0, 0, 1};
  float c[4] = {9, 9, 9, 9};
  kivo::cblas_sgemm(kivo::CblasRowMajor, kivo::CblasTrans, kivo::CblasNoTrans, 2, 2, 2, 1.0f, a, 2,
                    b, 2, 0.0f, c, 2);
  const float want[4] = {1, 3, 2, 4};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i], want[i]) << "index " << i;
}

// Reference: y cleared when |beta| < 1e-6, then acc = beta*y[i] and one
// ascending chain over the row.
void SgemvReference(int m, int n, const std::vector<float>& a, const std::vector<float>& x,
                    float beta, std::vector<float>& y) {
  if (std::fabs(beta) < 1e-6f)
    for (int i = 0; i < m; ++i) y[i] = 0.0f;
  for (int i = 0; i < m; ++i) y[i] = FmaChain(&a[i * size_t(n)], 1, x.data(), 1, n, beta * y[i]);
}

TEST(CblasSgemv, ChainFromScaledY) {
  std::mt19937 rng(5);
  for (float beta : {0.0f, 1e-7f, -1e-7f, 1e-6f, 0.5f, 1.0f}) {
    for (int m : {1, 7, 33}) {
      const int n = 45;
      std::vector<float> a = Random(m * size_t(n), rng), x = Random(n, rng);
      std::vector<float> y = Random(m + 4, rng);
      // Below the threshold the old y must not matter, NaN included.
      if (std::fabs(beta) < 1e-6f) y[0] = std::numeric_limits<float>::quiet_NaN();
      std::vector<float> want = y;
      SgemvReference(m, n, a, x, beta, want);
      kivo::cblas_sgemv(kivo::CblasRowMajor, kivo::CblasNoTrans, m, n, 3.0f, a.data(), n + 9,
                        x.data(), 2, beta, y.data(), 2);
      for (size_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(FloatBits(y[i]), FloatBits(want[i]))
            << "beta=" << beta << " M=" << m << " index " << i << " expected " << want[i]
            << " actual " << y[i];
    }
  }
}

TEST(CblasSgemv, NonPositiveRowsWriteNothing) {
  float y[2] = {1.5f, 2.5f};
  const float a[2] = {1, 1}, x[2] = {1, 1};
  kivo::cblas_sgemv(kivo::CblasRowMajor, kivo::CblasNoTrans, -2, 2, 1, a, 2, x, 1, 0.0f, y, 1);
  kivo::cblas_sgemv(kivo::CblasRowMajor, kivo::CblasNoTrans, 0, 2, 1, a, 2, x, 1, 0.0f, y, 1);
  EXPECT_EQ(y[0], 1.5f);
  EXPECT_EQ(y[1], 2.5f);
}

TEST(CblasTranspose, OddShapes) {
  std::mt19937 rng(9);
  for (auto [m, n] : {std::pair{1, 1}, {1, 40}, {33, 70}, {64, 32}}) {
    std::vector<float> src = Random(m * size_t(n), rng), dst(m * size_t(n), -7.0f);
    kivo::cblas_transpose(dst.data(), src.data(), m, n);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j)
        ASSERT_EQ(FloatBits(dst[j * size_t(m) + i]), FloatBits(src[i * size_t(n) + j]))
            << m << "x" << n << " at (" << i << ", " << j << ")";
  }
}

}  // namespace

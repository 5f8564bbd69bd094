// layerNorm against a scalar reference that performs its steps in order
// (eight lane sums, lane-order folds, the refined rsqrt), compared bit for
// bit, and against a double-precision population-variance layer norm (what
// F.layer_norm computes) with atol 1e-5 max|gamma| plus rtol 1e-5.
#include "kernels/norm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/float_util.h"
#include "tests/support/norm_ref.h"

namespace {

using kivo_test::FloatBits;
using kivo_test::RefLayerNorm;
using kivo_test::kSentinelBits;
using kivo_test::SameFloat;
using kivo_test::Sentinel;

constexpr size_t kGuard = 9;

// F.layer_norm in double: population variance, eps inside the square root.
std::vector<double> DoubleLayerNorm(const std::vector<float>& x, const float* gamma,
                                    const float* beta, float eps) {
  const size_t n = x.size();
  double mean = 0, var = 0;
  for (float v : x) mean += v;
  mean /= double(n);
  for (float v : x) var += (v - mean) * (v - mean);
  var /= double(n);
  const double inv = 1.0 / std::sqrt(var + double(eps));
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = (x[i] - mean) * inv;
    if (gamma && beta) out[i] = out[i] * gamma[i] + beta[i];
  }
  return out;
}

enum class Affine { kNone, kGammaBeta, kGammaOnly, kBetaOnly };

const char* AffineName(Affine a) {
  switch (a) {
    case Affine::kNone:
      return "plain";
    case Affine::kGammaBeta:
      return "gamma_beta";
    case Affine::kGammaOnly:
      return "gamma_only";
    case Affine::kBetaOnly:
      return "beta_only";
  }
  return "?";
}

class LayerNormTester {
 public:
  LayerNormTester& n(size_t v) {
    n_ = v;
    return *this;
  }
  LayerNormTester& affine(Affine v) {
    affine_ = v;
    return *this;
  }
  LayerNormTester& inplace(bool v) {
    inplace_ = v;
    return *this;
  }
  LayerNormTester& eps(float v) {
    eps_ = v;
    return *this;
  }
  // Row values drawn from [lo, hi).
  LayerNormTester& range(float lo, float hi) {
    lo_ = lo;
    hi_ = hi;
    return *this;
  }
  // Fixed row values instead of random ones (n is their count).
  LayerNormTester& values(std::vector<float> v) {
    values_ = std::move(v);
    n_ = values_.size();
    return *this;
  }
  LayerNormTester& gamma_beta(std::vector<float> g, std::vector<float> b) {
    gamma_ = std::move(g);
    beta_ = std::move(b);
    return *this;
  }

  std::string Case() const {
    return std::string(AffineName(affine_)) + " n=" + std::to_string(n_) +
           (inplace_ ? " in-place" : "") + " eps=" + std::to_string(eps_);
  }

  // Runs both entries (layerNorm and _AVX_LayerNorm); returns layerNorm's row.
  std::vector<float> Run() {
    Fill();
    const float* g = affine_ == Affine::kGammaBeta || affine_ == Affine::kGammaOnly
                         ? gamma_.data()
                         : nullptr;
    const float* b =
        affine_ == Affine::kGammaBeta || affine_ == Affine::kBetaOnly ? beta_.data() : nullptr;
    std::vector<float> result;
    for (bool inner_entry : {false, true}) {
      // The row sits one float past a 32-byte boundary with guards around it.
      std::vector<float> in_buf(n_ + 2 * kGuard, Sentinel()), out_buf(n_ + 2 * kGuard, Sentinel());
      float* in = in_buf.data() + kGuard;
      std::copy(x_.begin(), x_.end(), in);
      std::vector<float>& out_buf_used = inplace_ ? in_buf : out_buf;
      float* out = out_buf_used.data() + kGuard;
      if (inner_entry)
        _AVX_LayerNorm(out, in, g, b, eps_, n_);
      else
        layerNorm(out, in, g, b, eps_, n_);
      for (size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(FloatBits(out_buf_used[i]), kSentinelBits) << Case() << ": wrote before the row";
        EXPECT_EQ(FloatBits(out_buf_used[kGuard + n_ + i]), kSentinelBits)
            << Case() << ": wrote past the row";
      }
      std::vector<float> row(out, out + n_);
      if (inner_entry) {
        for (size_t i = 0; i < n_; ++i)
          if (!SameFloat(row[i], result[i])) {
            ADD_FAILURE() << Case() << ": _AVX_LayerNorm and layerNorm differ at " << i;
            break;
          }
      } else {
        result = row;
      }
    }
    g_ = g;
    b_ = b;
    return result;
  }

  void Test() {
    const std::vector<float> out = Run();
    const std::vector<float> ref = RefLayerNorm(x_, g_, b_, eps_);
    const size_t nb = n_ - n_ % 8;
    int failures = 0;
    for (size_t i = 0; i < n_ && failures < 5; ++i)
      if (!SameFloat(ref[i], out[i])) {
        ++failures;
        ADD_FAILURE() << Case() << " [" << (i < nb ? "body" : "tail") << "] index " << i
                      << " x=" << x_[i] << " expected " << ref[i] << " (0x" << std::hex
                      << FloatBits(ref[i]) << ") actual " << out[i] << " (0x" << FloatBits(out[i])
                      << std::dec << ")";
      }
    if (eps_ > 0) CheckDouble(out);
  }

 private:
  void Fill() {
    const uint32_t seed = uint32_t(n_ * 31 + int(affine_));
    x_ = values_.empty() ? kivo_test::Random(n_, seed, lo_, hi_) : values_;
    if (gamma_.size() != n_) gamma_ = kivo_test::Random(n_, seed + 1, -2.0f, 2.0f);
    if (beta_.size() != n_) beta_ = kivo_test::Random(n_, seed + 2, -1.0f, 1.0f);
  }

  void CheckDouble(const std::vector<float>& out) const {
    const std::vector<double> want = DoubleLayerNorm(x_, g_, b_, eps_);
    double gmax = 1.0;
    if (g_ && b_) {
      gmax = 0.0;
      for (size_t i = 0; i < n_; ++i) gmax = std::max(gmax, double(std::fabs(g_[i])));
    }
    int failures = 0;
    for (size_t i = 0; i < n_ && failures < 5; ++i) {
      const double tol = 1e-5 * gmax + 1e-5 * std::fabs(want[i]);
      const bool ok = std::isnan(want[i]) ? std::isnan(out[i]) : std::fabs(out[i] - want[i]) <= tol;
      if (!ok) {
        ++failures;
        ADD_FAILURE() << Case() << " double reference, index " << i << " expected " << want[i]
                      << " +- " << tol << " actual " << out[i];
      }
    }
  }

  size_t n_ = 8;
  Affine affine_ = Affine::kGammaBeta;
  bool inplace_ = false;
  float eps_ = 1e-5f;
  float lo_ = -1.0f, hi_ = 1.0f;
  std::vector<float> values_, gamma_, beta_, x_;
  const float* g_ = nullptr;
  const float* b_ = nullptr;
};

// Rows without a body (1, 3, 7), exact blocks (8, 64, 1024) and every tail
// length around them, in and out of place, with each gamma/beta combination.
TEST(LayerNorm, MatchesStepReference) {
  for (size_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 100, 1000, 1024, 1031})
    for (Affine a : {Affine::kGammaBeta, Affine::kNone, Affine::kGammaOnly, Affine::kBetaOnly})
      for (bool inplace : {false, true}) LayerNormTester().n(n).affine(a).inplace(inplace).Test();
}

TEST(LayerNorm, OffsetRowsAndOtherEps) {
  for (size_t n : {3, 9, 1000}) {
    LayerNormTester().n(n).range(2.0f, 4.0f).Test();
    LayerNormTester().n(n).range(-300.0f, 100.0f).eps(1e-3f).Test();
    LayerNormTester().n(n).eps(0.0f).Test();
  }
}

// A tail element equal to a body element (with the same gamma and beta) is
// normalised with the same mean and scale into the same bits.
TEST(LayerNorm, TailUsesTheBodyFormula) {
  for (size_t n : {9, 17, 1000}) {
    const size_t nb = n - n % 8;
    std::vector<float> x = kivo_test::Random(n, uint32_t(n), -1.0f, 1.0f);
    std::vector<float> g = kivo_test::Random(n, uint32_t(n) + 1, -2.0f, 2.0f);
    std::vector<float> b = kivo_test::Random(n, uint32_t(n) + 2, -1.0f, 1.0f);
    for (size_t i = nb; i < n; ++i) {
      x[i] = x[i - nb];
      g[i] = g[i - nb];
      b[i] = b[i - nb];
    }
    for (Affine a : {Affine::kGammaBeta, Affine::kNone}) {
      const std::vector<float> out = LayerNormTester().values(x).gamma_beta(g, b).affine(a).Run();
      for (size_t i = nb; i < n; ++i)
        EXPECT_EQ(FloatBits(out[i]), FloatBits(out[i - nb]))
            << AffineName(a) << " n=" << n << " tail index " << i;
    }
  }
}

// Equal values: var = 0, so out = beta (or +0) with eps > 0, and NaN with
// eps = 0 (rsqrt(0) = inf, and 0 * inf).
TEST(LayerNorm, ConstantRow) {
  for (size_t n : {3, 8, 9, 1000}) {
    const std::vector<float> x(n, 1.25f);  // every sum exact: mean is 1.25
    const std::vector<float> g = kivo_test::Random(n, 5, 0.5f, 2.0f);
    const std::vector<float> b = kivo_test::Random(n, 6, -1.0f, 1.0f);
    const std::vector<float> affine = LayerNormTester().values(x).gamma_beta(g, b).Run();
    const std::vector<float> plain = LayerNormTester().values(x).affine(Affine::kNone).Run();
    const std::vector<float> nan = LayerNormTester().values(x).gamma_beta(g, b).eps(0.0f).Run();
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(FloatBits(affine[i]), FloatBits(b[i])) << "n=" << n << " index " << i;
      EXPECT_EQ(FloatBits(plain[i]), 0u) << "n=" << n << " index " << i;
      EXPECT_TRUE(std::isnan(nan[i])) << "n=" << n << " index " << i << " actual " << nan[i];
    }
  }
}

TEST(LayerNorm, NanInTheRowReachesEveryOutput) {
  for (size_t pos : {0, 5, 8}) {  // body lanes, then the tail
    std::vector<float> x = kivo_test::Random(9, 3);
    x[pos] = std::numeric_limits<float>::quiet_NaN();
    LayerNormTester t;
    t.values(x).Test();
    const std::vector<float> out = t.Run();
    for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(std::isnan(out[i])) << "NaN at " << pos << ", " << i;
  }
}

TEST(LayerNorm, EmptyRowReadsAndWritesNothing) {
  layerNorm(nullptr, nullptr, nullptr, nullptr, 1e-5f, 0);
  _AVX_LayerNorm(nullptr, nullptr, nullptr, nullptr, 1e-5f, 0);
  LayerNormTester().n(0).Run();  // guards around the empty row stay intact
}

}  // namespace

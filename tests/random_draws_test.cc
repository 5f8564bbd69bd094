// The generators and draws of the random layers, bit for bit against the
// standard library's engines and distributions (std::minstd_rand0 is the
// Park-Miller generator, GCC's float distributions take the operation
// orders pinned here) and a hand-coded uniform index, then against the
// distributions themselves (Kolmogorov-Smirnov on 10^5 draws, frequencies),
// so that a recipe copied wrongly into both sides cannot pass.
#include "layers/random_draws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/float_util.h"

namespace kivo {
namespace {

using kivo_test::SameBits;

// The canonical float of the standard library's adaptor.
float StdCanonical(std::minstd_rand0& e) {
  return std::generate_canonical<float, std::numeric_limits<float>::digits>(e);
}

// Kolmogorov-Smirnov distance of the samples from `cdf`.
double KSDistance(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, std::fabs((i + 1) / n - f), std::fabs(f - i / n)});
  }
  return d;
}

// The distance that 10^5 samples of the distribution pass with
// probability 0.999.
constexpr int kDraws = 100000;
const double kKSBound = 1.949 / std::sqrt(static_cast<double>(kDraws));

// The regularised lower incomplete gamma function P(a, x): its series
// below a + 1, the continued fraction of 1 - P above.
double GammaP(double a, double x) {
  if (x <= 0) return 0;
  const double front = std::exp(-x + a * std::log(x) - std::lgamma(a));
  if (x < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 10000 && std::fabs(term) > std::fabs(sum) * 1e-16; ++n) {
      term *= x / (a + n);
      sum += term;
    }
    return sum * front;
  }
  const double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 10000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    h *= d * c;
    if (std::fabs(d * c - 1) < 1e-16) break;
  }
  return 1 - front * h;
}

// Pearson's statistic of counts against probabilities over `total`.
double ChiSquare(const std::vector<int64_t>& counts, const std::vector<double>& p, double total) {
  double x2 = 0;
  for (size_t j = 0; j < counts.size(); ++j) {
    const double want = p[j] * total;
    x2 += (counts[j] - want) * (counts[j] - want) / want;
  }
  return x2;
}

// ---- Park-Miller and canonical ---------------------------------------------

TEST(RandomDraws, ParkMillerIsTheMinimalStandardGenerator) {
  ParkMiller g;
  std::minstd_rand0 ref;
  EXPECT_EQ(g(), 16807u);
  EXPECT_EQ(ref(), 16807u);
  for (int i = 0; i < 1000000; ++i) ASSERT_EQ(g(), ref()) << i;
  // Single steps at the ends of the state range, against 64-bit modulo.
  for (uint32_t x : {1u, 2u, 16807u, 127773u, 127774u, 1u << 30, 0x7FFFFFFEu, 0x7FFFFFFDu})
    EXPECT_EQ(ParkMiller::Step(x), uint64_t{16807} * x % 0x7FFFFFFF) << x;
}

TEST(RandomDraws, CanonicalIsTheStandardAdaptorsFloat) {
  // Every state near both ends, where float(x - 1) rounds up to 2^31 and
  // the value becomes the float below 1.
  for (uint32_t lo : {1u, 0x7FFFFFFEu - (1u << 20)}) {
    for (uint32_t x = lo; x < lo + (1u << 20); ++x) {
      // An engine seeded with the state before x returns x next
      // (16807^-1 mod 2^31 - 1 is 1407677000).
      const uint32_t prev = static_cast<uint32_t>(uint64_t{1407677000} * x % 0x7FFFFFFF);
      std::minstd_rand0 e(prev);
      ASSERT_TRUE(SameBits(CanonicalOf(x), StdCanonical(e))) << x;
    }
  }
  EXPECT_EQ(kivo_test::FloatBits(CanonicalOf(0x7FFFFFFE)), 0x3F7FFFFFu);
  EXPECT_EQ(CanonicalOf(1), 0.0f);
  EXPECT_EQ(CanonicalOf(16807), 16806.0f * 0x1p-31f);
}

TEST(RandomDraws, BulkFormsGiveTheSingleDraws) {
  // Counts around the eight lanes and the fill blocks (512 states, 256
  // normal pairs), from several states; the generator must end where the
  // single draws leave it.
  for (uint32_t start : {1u, 0x7FFFFFFEu, 12345u}) {
    for (int64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 255, 511, 512, 513, 1000, 5001}) {
      ParkMiller bulk{start}, single{start};
      std::vector<uint32_t> x(static_cast<size_t>(n));
      ParkMillerFill(bulk, x.data(), n);
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(x[i], single()) << start << " " << n << " " << i;
      EXPECT_EQ(bulk.state, single.state) << n;

      std::vector<float> u(static_cast<size_t>(n));
      CanonicalFill(bulk, u.data(), n);
      for (int64_t i = 0; i < n; ++i)
        ASSERT_TRUE(SameBits(u[i], Canonical(single))) << start << " " << n << " " << i;
      EXPECT_EQ(bulk.state, single.state) << n;

      std::vector<float> y(static_cast<size_t>(n));
      NormalFill(bulk, y.data(), n);
      NormalDraw normal;
      for (int64_t i = 0; i < n; ++i)
        ASSERT_TRUE(SameBits(y[i], normal(single))) << start << " " << n << " " << i;
      EXPECT_EQ(bulk.state, single.state) << n;
    }
  }
  // The state that rounds to 1 (kBelowOne) among eight lanes.
  ParkMiller g{static_cast<uint32_t>(uint64_t{1407677000} * 0x7FFFFFFE % 0x7FFFFFFF)};
  float u[16];
  CanonicalFill(g, u, 16);
  EXPECT_EQ(kivo_test::FloatBits(u[0]), 0x3F7FFFFFu);
}

// ---- Normal and gamma --------------------------------------------------------

TEST(RandomDraws, NormalIsThePolarMethodPairByPair) {
  ParkMiller g;
  std::minstd_rand0 e;
  NormalDraw normal;
  std::normal_distribution<float> ref;
  std::vector<double> x;
  for (int i = 0; i < kDraws; ++i) {
    const float got = normal(g), want = ref(e);
    ASSERT_TRUE(SameBits(got, want)) << i << ": " << got << " " << want;
    x.push_back(got);
  }
  // A fresh object starts a new pair: the saved value is not shared.
  NormalDraw fresh;
  std::normal_distribution<float> ref_fresh;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(SameBits(fresh(g), ref_fresh(e))) << i;
  EXPECT_LT(KSDistance(x, [](double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }), kKSBound);
}

TEST(RandomDraws, GammaIsMarsagliaTsangInTheStandardOrder) {
  // Below 1 (the w^(1/alpha) product), at 1 and above, small and large.
  for (float alpha : {0.05f, 0.5f, 0.999f, 1.0f, 1.5f, 2.0f, 7.25f, 300.0f}) {
    ParkMiller g;
    std::minstd_rand0 e;
    for (int i = 0; i < 20000; ++i) {
      // One distribution object per variate: no normal value carried.
      std::gamma_distribution<float> ref(alpha, 1.0f);
      const float got = GammaDraw(alpha, g), want = ref(e);
      ASSERT_TRUE(SameBits(got, want))
          << "alpha " << alpha << " draw " << i << ": " << got << " " << want;
    }
  }
}

TEST(RandomDraws, GammaFollowsItsDistribution) {
  for (float alpha : {0.5f, 2.0f}) {
    ParkMiller g;
    std::vector<double> x;
    for (int i = 0; i < kDraws; ++i) x.push_back(GammaDraw(alpha, g));
    EXPECT_LT(KSDistance(x, [alpha](double v) { return GammaP(alpha, v); }), kKSBound)
        << "alpha " << alpha;
  }
}

TEST(RandomDraws, CanonicalIsUniform) {
  ParkMiller g;
  std::vector<double> x;
  for (int i = 0; i < kDraws; ++i) x.push_back(Canonical(g));
  EXPECT_LT(KSDistance(x, [](double v) { return std::clamp(v, 0.0, 1.0); }), kKSBound);
}

// ---- The sample layer's draws ------------------------------------------------

// x = e() until x < 3 (2^62 + 1), then x / 3.
uint64_t RefUniformIndex(std::mt19937_64& e) {
  const uint64_t limit = 3 * ((uint64_t{1} << 62) + 1);
  for (;;) {
    const uint64_t x = e();
    if (x < limit) return x / 3;
  }
}

int RefChoice(const std::vector<float>& w, std::mt19937_64& e) {
  const int k = static_cast<int>(w.size());
  float total = 0;
  for (float v : w) total += v;
  const double scale = static_cast<double>(total) / 4611686018427387904.0;  // 2^62
  const float t = static_cast<float>(static_cast<double>(RefUniformIndex(e)) * scale);
  if (k < 1) return k - 1;
  float s = 0;
  for (int j = 0; j < k; ++j) {
    s = j == 0 ? w[0] : s + w[j];
    if (s >= t) return j;
  }
  return k - 1;
}

TEST(RandomDraws, UniformIndexRejectsTheTopQuarter) {
  // A seed whose first value lies past the limit and whose second does
  // not: the draw is the second value / 3.
  const uint64_t limit = 3 * ((uint64_t{1} << 62) + 1);
  auto first_two = [](uint32_t seed) {
    std::mt19937_64 e(seed);
    const uint64_t x = e();
    return std::make_pair(x, e());
  };
  uint32_t seed = 1;
  while (first_two(seed).first < limit || first_two(seed).second >= limit) ++seed;
  std::mt19937_64 e(seed);
  EXPECT_EQ(UniformIndex(e), first_two(seed).second / 3);
  // A long run against the reference, and its spread over [0, 2^62].
  std::mt19937_64 a(7), b(7);
  std::vector<double> x;
  for (int i = 0; i < kDraws; ++i) {
    const uint64_t u = UniformIndex(a);
    ASSERT_EQ(u, RefUniformIndex(b)) << i;
    ASSERT_LE(u, uint64_t{1} << 62);
    x.push_back(std::ldexp(static_cast<double>(u), -62));
  }
  EXPECT_LT(KSDistance(x, [](double v) { return std::clamp(v, 0.0, 1.0); }), kKSBound);
}

TEST(RandomDraws, RandomChoiceDrawsByWeight) {
  const std::vector<std::vector<float>> rows = {{1, 2, 3, 4}, {0, 0, 5},          {0.25f, 0, 0.75f},
                                                {7},          {1e-30f, 1, 1e30f}, {0, 0, 0}};
  std::mt19937_64 a(3), b(3);
  for (const auto& w : rows)
    for (int i = 0; i < 20000; ++i)
      ASSERT_EQ(RandomChoice(w.data(), static_cast<int>(w.size()), a), RefChoice(w, b)) << i;
  // All-zero weights: t is 0 and the first running sum reaches it.
  const float zeros[3] = {0, 0, 0};
  for (int i = 0; i < 100; ++i) EXPECT_EQ(RandomChoice(zeros, 3, a), 0);
  // No weights: k - 1, after one draw.
  std::mt19937_64 c(5), d(5);
  EXPECT_EQ(RandomChoice(zeros, 0, c), -1);
  EXPECT_EQ(RandomChoice(zeros, -2, c), -3);
  RefUniformIndex(d);
  RefUniformIndex(d);
  EXPECT_EQ(c(), d());
  // Frequencies against the weights (chi-square, 3 degrees, p = 0.001).
  const float w[4] = {1, 2, 3, 4};
  std::vector<int64_t> counts(4, 0);
  for (int i = 0; i < kDraws; ++i) ++counts[RandomChoice(w, 4, a)];
  EXPECT_LT(ChiSquare(counts, {0.1, 0.2, 0.3, 0.4}, kDraws), 16.27);
}

TEST(RandomDraws, SampleEngineSeedsWithoutThrowing) {
  // GCC's device refuses the token "mt19937" on Linux with an exception;
  // an exception at load would end the host. Any failure gives the fixed
  // seed.
  uint32_t seed = 0;
  EXPECT_NO_THROW(seed = internal::DeviceSeed("mt19937"));
  bool refused = false;
  try {
    std::random_device rd("mt19937");
  } catch (...) {
    refused = true;
  }
  if (refused) {
    EXPECT_EQ(seed, internal::kFallbackSeed);
  }
  EXPECT_EQ(internal::DeviceSeed("no such device"), internal::kFallbackSeed);
  EXPECT_NO_THROW(internal::DeviceSeed("default"));
  // The hook makes the shared generator's sequence repeatable.
  const float w[3] = {1, 1, 1};
  std::vector<int> first, second;
  internal::SeedSampleEngine(11);
  for (int i = 0; i < 50; ++i) first.push_back(RandomChoice(w, 3));
  internal::SeedSampleEngine(11);
  for (int i = 0; i < 50; ++i) second.push_back(RandomChoice(w, 3));
  EXPECT_EQ(first, second);
  std::mt19937_64 ref(11);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(first[i], RefChoice({1, 1, 1}, ref)) << i;
}

}  // namespace
}  // namespace kivo

// Activation kernels against a scalar reference that repeats the body and
// tail operations in the same order (compared bit for bit), and against the
// textbook definitions in double precision (compared with a tolerance).
#include "kernels/activation.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/float_util.h"

namespace kivo {
namespace {

using kivo_test::FloatBits;
using kivo_test::SameFloat;

enum class Kernel { kSoftmax, kSigmoid, kTanh, kGelu, kRelu, kLeakyRelu };

// The result also goes into the parameterised test names, where gtest accepts only letters, digits
// and underscores.
const char* KernelName(Kernel k) {
  switch (k) {
    case Kernel::kSoftmax:
      return "softmax";
    case Kernel::kSigmoid:
      return "sigmoid";
    case Kernel::kTanh:
      return "tanh";
    case Kernel::kGelu:
      return "gelu";
    case Kernel::kRelu:
      return "relu";
    case Kernel::kLeakyRelu:
      return "leaky_relu";
  }
  return "?";
}

// Reinterprets the bits through memcpy, which is well defined where a pointer cast would not be.
// It gives constants their exact value, NaN payloads included.
float Bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Scalar mirrors of the body operations ------------------------------

// MINPS / MAXPS semantics: the second operand when the comparison fails.
float MinPs(float a, float b) {
  // If either operand is NaN the comparison fails and b is returned, so the argument order decides
  // whether a NaN survives.
  return a < b ? a : b;
}
float MaxPs(float a, float b) {
  return a > b ? a : b;
}

// Splits the exponential into a power of two, 2^f, and a polynomial in the remainder. The steps
// and fused operations must stay in this order, because the kernels are compared with the result
// bit for bit.
float RefExp8(float x) {
  // The limit comes first so that a NaN x, which fails the comparison, is returned and reaches the
  // result. Swapping the arguments would turn NaN into the limit.
  x = MinPs(Bits(0x42B0C0A6), x);
  x = MaxPs(Bits(0xC2B0C0A5), x);
  const float f = std::floor(std::fma(x, Bits(0x3FB8AA3B), 0.5f));
  x = std::fma(f, Bits(0xBF317218), x);
  // Horner evaluation from the highest coefficient down; each fma rounds once, where a separate
  // multiply and add would round twice and change last bits.
  float y = Bits(0x39506967);
  y = std::fma(y, x, Bits(0x3AB743CE));
  y = std::fma(y, x, Bits(0x3C088908));
  y = std::fma(y, x, Bits(0x3D2AA9C1));
  y = std::fma(y, x, Bits(0x3E2AAAAA));
  y = std::fma(y, x, 0.5f);
  const float r = std::fma(y, x * x, x) + 1.0f;
  // Adds the exponent bias of a float. With f = 0, k is 127 and its shifted bits are 1.0. With f =
  // 128, k is 255 and the bits are infinity; with f = -127, k is 0 and the factor is 0.
  const float t = f + 127.0f;
  // CVTTPS2DQ gives 0x80000000 for NaN.
  const int32_t k = std::isnan(t) ? INT32_MIN : static_cast<int32_t>(t);
  // The cast to unsigned comes before the shift because k may be negative. For NaN the shift
  // leaves 0, and r, itself NaN, keeps the product NaN.
  return r * Bits(static_cast<uint32_t>(k) << 23);
}

float RefTanhBody(float x) {
  // Uses tanh(x) = 2 / (exp(-2x) + 1) - 1. For x = infinity the exponential comes out as 0, which
  // gives exactly 1.
  return 2.0f / (RefExp8(-(x + x)) + 1.0f) - 1.0f;
}

// Mirrors one element of the eight-wide path. Softmax depends on the whole row, so it falls
// through to NaN here and has its own reference.
float RefBody(Kernel k, float x, float slope) {
  switch (k) {
    case Kernel::kSigmoid:
      return 1.0f / (RefExp8(-x) + 1.0f);
    case Kernel::kTanh:
      return RefTanhBody(x);
    case Kernel::kGelu: {
      // Computes x + 0.044715 x^3. The grouping of the products fixes the rounding and has to
      // match the kernel.
      const float u = std::fma(0.044715f * x, x * x, x);
      const float h = RefTanhBody(u * 0.797884f);
      const float hx = 0.5f * x;
      // Equals 0.5 x (1 + h) with one rounding for the final multiply and add.
      return std::fma(hx, h, hx);
    }
    case Kernel::kRelu:
      // Written so that -0 and NaN, for which 0 > x is false, are returned unchanged.
      return (0.0f > x) ? 0.0f : x;
    case Kernel::kLeakyRelu:
      // For slopes of 0 or more one of the two terms is zero: x = -2 with slope 0.1 gives 0 +
      // -0.2. A negative slope makes positive x contribute to both terms.
      return MaxPs(0.0f, x) + MinPs(0.0f, slope * x);
    case Kernel::kSoftmax:
      break;
  }
  return kNaN;
}

// Mirrors the elements left over after the last full group of eight: they are computed in double
// with the library functions and rounded to float once at the end. Relu and leaky ReLU share the
// body formula through the default case.
float RefTail(Kernel k, float x, float slope) {
  const double d = x;
  switch (k) {
    case Kernel::kSigmoid:
      return static_cast<float>(1.0 / (1.0 + std::exp(-d)));
    case Kernel::kTanh:
      return static_cast<float>(2.0 / (1.0 + std::exp(-2.0 * d)) - 1.0);
    case Kernel::kGelu: {
      const double u = std::fma(d * d, 0.044715 * d, d);
      return static_cast<float>((std::tanh(0.797884 * u) + 1.0) * 0.5 * d);
    }
    default:
      return RefBody(k, x, slope);
  }
}

// Repeats the row in the kernel's order: eight running maxima, eight running sums, then the
// leftover elements. For n = 13 the body covers 0 to 7 and the tail 8 to 12.
std::vector<float> RefSoftmax(const std::vector<float>& in) {
  const int n = static_cast<int>(in.size());
  const int nb = n - n % 8;
  std::vector<float> out(n);
  float lane[8];
  // Starting from -FLT_MAX and not from -infinity keeps in[i] - m from being infinity minus
  // infinity when the inputs are all -infinity.
  for (float& l : lane) l = -FLT_MAX;
  // The running maximum is the second operand, so a NaN input leaves it unchanged. The NaN still
  // spoils the row later, through its exponential and the sum.
  for (int i = 0; i < nb; ++i) lane[i % 8] = MaxPs(in[i], lane[i % 8]);
  float m = -FLT_MAX;
  for (float l : lane) m = std::max(m, l);
  for (int i = nb; i < n; ++i) m = in[i] > m ? in[i] : m;

  for (float& l : lane) l = 0.0f;
  for (int i = 0; i < nb; ++i) {
    out[i] = RefExp8(in[i] - m);
    lane[i % 8] += out[i];
  }
  float t[4];
  // Folds the upper four lanes onto the lower four, then adds in pairs. Float addition is not
  // associative, so another order could change the last bit of the sum.
  for (int i = 0; i < 4; ++i) t[i] = lane[i + 4] + lane[i];
  float sum = (t[0] + t[1]) + (t[2] + t[3]);
  for (int i = nb; i < n; ++i) {
    // Tail elements use the library expf, not RefExp8, and join the sum after the body lanes are
    // reduced.
    out[i] = expf(in[i] - m);
    sum += out[i];
  }
  if (nb > 0) {
    // Runs the real instruction because its approximation differs between processors and could not
    // be written as a portable formula. The next line refines it with one Newton step.
    const float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(sum)));
    const float scale = 2.0f * r - r * (r * sum);
    for (int i = 0; i < nb; ++i) out[i] *= scale;
  }
  // The tail is scaled by an exact division, so body and tail of one row may use slightly
  // different factors.
  const float q = 1.0f / sum;
  for (int i = nb; i < n; ++i) out[i] *= q;
  return out;
}

// ---- Textbook definitions ----------------------------------------------

double TextbookElementwise(Kernel k, double x, double slope) {
  switch (k) {
    case Kernel::kSigmoid:
      return 1.0 / (1.0 + std::exp(-x));
    case Kernel::kTanh:
      return std::tanh(x);
    case Kernel::kGelu:
      return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    case Kernel::kRelu:
      return x > 0 ? x : 0.0;
    case Kernel::kLeakyRelu:
      return x > 0 ? x : slope * x;
    case Kernel::kSoftmax:
      break;
  }
  // Any comparison with NaN fails, so a kernel without a textbook formula is reported and not
  // silently accepted.
  return NAN;
}

// Bound for the textbook comparison of one element-wise result.
double TextbookTolerance(Kernel k, double x, double expected) {
  switch (k) {
    // Both exponentials are within a few ulp; tanh by 2/(1+e)-1 cancels near
    // 0, so it gets an absolute floor of about two ulp of 1.
    case Kernel::kSigmoid:
      // The small absolute term covers results the body flushes to 0: at x = -95 the true value is
      // about 5.5e-42.
      return 4e-6 * std::fabs(expected) + 1e-37;
    case Kernel::kTanh:
      return 4e-6 * std::fabs(expected) + 2.5e-7;
    // Adds the effect of c = 0.797884 against sqrt(2/pi) (7.5e-7 relative).
    case Kernel::kGelu:
      return 4e-6 * std::fabs(expected) + 2.5e-7 * std::max(1.0, std::fabs(x));
    // One float rounding of slope * x.
    case Kernel::kLeakyRelu:
      return 6e-8 * std::fabs(expected);
    default:
      // What is left is ReLU, which returns x or 0 without rounding and must match exactly.
      return 0.0;
  }
}

// ---- Tester ------------------------------------------------------------

class ActivationTester {
 public:
  // The setters return the tester so that options can be chained before the call to Test.
  ActivationTester& n(int v) {
    n_ = v;
    return *this;
  }
  ActivationTester& inplace(bool v) {
    inplace_ = v;
    return *this;
  }
  ActivationTester& range(float lo, float hi) {
    lo_ = lo;
    hi_ = hi;
    return *this;
  }
  ActivationTester& slope(float v) {
    slope_ = v;
    return *this;
  }
  ActivationTester& seed(uint32_t v) {
    seed_ = v;
    return *this;
  }

  // Random data in [lo, hi).
  void Test(Kernel k) const {
    // Adding n_ gives each size its own data while keeping every run repeatable.
    std::mt19937 rng(seed_ + n_);
    std::uniform_real_distribution<float> dist(lo_, hi_);
    std::vector<float> x(n_);
    for (float& v : x) v = dist(rng);
    TestValues(k, x, /*textbook=*/true);
  }

  // Runs the kernel on `x` (at an odd offset, with guards on both sides) and
  // checks it bit for bit against the mirrored reference, and optionally
  // against the textbook definition.
  void TestValues(Kernel k, const std::vector<float>& x, bool textbook) const {
    const int n = static_cast<int>(x.size());
    const int kGuard = 9;
    // A NaN with a distinctive payload. The guards are compared by bits, so even an ordinary NaN
    // written over them is noticed.
    const float sentinel = Bits(0x7FC12345);
    // Room for ten guard elements on each side of the n values: kGuard + 1 before and kGuard + 1
    // after make 2 * kGuard + 2.
    std::vector<float> in_buf(n + 2 * kGuard + 2, sentinel), out_buf(n + 2 * kGuard + 2, sentinel);
    float* in = in_buf.data() + kGuard + 1;  // deliberately unaligned
    // The kernel works on a copy. An in-place run overwrites it, and the reference and the
    // messages still need the original x.
    std::copy(x.begin(), x.end(), in);
    float* out = inplace_ ? in : out_buf.data() + kGuard + 1;
    Run(k, in, out, n);

    const std::string where = std::string(KernelName(k)) + " n=" + std::to_string(n) +
                              (inplace_ ? " in-place" : "") + " slope=" + std::to_string(slope_);
    // Only the buffer the kernel writes to is checked; in place, that is the input buffer.
    std::vector<float>& guarded = inplace_ ? in_buf : out_buf;
    for (int g = 0; g < kGuard + 1; ++g) {
      // A failing ASSERT returns from this function only, so a caller's loop goes on with its next
      // case. It also requires the function to return void.
      ASSERT_EQ(FloatBits(guarded[g]), FloatBits(sentinel)) << where << ": write before the array";
      ASSERT_EQ(FloatBits(guarded[kGuard + 1 + n + g]), FloatBits(sentinel))
          << where << ": write past the end";
    }

    const int nb = n - n % 8;
    std::vector<float> ref(n);
    if (k == Kernel::kSoftmax) {
      ref = RefSoftmax(x);
    } else {
      // The switch from body to tail formula at nb is part of what is tested: a kernel that
      // handled the last few elements in another way would differ in some bits.
      for (int i = 0; i < n; ++i)
        ref[i] = i < nb ? RefBody(k, x[i], slope_) : RefTail(k, x[i], slope_);
    }
    int failures = 0;
    // Reporting stops after five mismatches, so one broken formula does not flood the log.
    for (int i = 0; i < n && failures < 5; ++i) {
      if (!SameFloat(ref[i], out[i])) {
        ++failures;
        ADD_FAILURE() << where << " [" << (i < nb ? "body" : "tail") << "] index " << i
                      << " x=" << x[i] << " expected " << ref[i] << " (0x" << std::hex
                      << FloatBits(ref[i]) << ") actual " << out[i] << " (0x" << FloatBits(out[i])
                      << std::dec << ")";
      }
    }
    if (textbook) CheckTextbook(k, x, out, where);
  }

 private:
  void Run(Kernel k, float* in, float* out, int n) const {
    switch (k) {
      case Kernel::kSoftmax:
        Softmax(in, out, n);
        break;
      case Kernel::kSigmoid:
        Sigmoid(in, out, n);
        break;
      case Kernel::kTanh:
        Tanh(in, out, n);
        break;
      case Kernel::kGelu:
        Gelu(in, out, n);
        break;
      case Kernel::kRelu:
        Relu(in, out, n);
        break;
      case Kernel::kLeakyRelu:
        LeakyRelu(in, out, n, slope_);
        break;
    }
  }

  // Compares with double-precision formulas that share no code with the mirrored reference, so an
  // error copied into both the kernel and its mirror can still be found.
  void CheckTextbook(Kernel k, const std::vector<float>& x, const float* out,
                     const std::string& where) const {
    const int n = static_cast<int>(x.size());
    std::vector<double> expected(n);
    std::vector<double> tol(n);
    if (k == Kernel::kSoftmax) {
      double m = -INFINITY, s = 0;
      for (float v : x) m = std::max(m, double(v));
      for (float v : x) s += std::exp(v - m);
      // Rounding of the float sum grows with the length of each lane's run.
      const double rel = 6e-8 * (16 + n / 8);
      for (int i = 0; i < n; ++i) {
        expected[i] = std::exp(x[i] - m) / s;
        tol[i] = rel * expected[i] + 1e-37;
      }
    } else {
      for (int i = 0; i < n; ++i) {
        expected[i] = TextbookElementwise(k, x[i], slope_);
        tol[i] = TextbookTolerance(k, x[i], expected[i]);
      }
    }
    int failures = 0;
    for (int i = 0; i < n && failures < 5; ++i) {
      // Written as a negated <= so that a NaN result or expectation counts as a failure; a plain >
      // would let it pass.
      if (!(std::fabs(out[i] - expected[i]) <= tol[i])) {
        ++failures;
        ADD_FAILURE() << where << " textbook, index " << i << " x=" << x[i] << " expected "
                      << expected[i] << " +- " << tol[i] << " actual " << out[i];
      }
    }
  }

  // TestValues reads only inplace_ and slope_; the other settings shape the random data made by
  // Test, and a direct caller supplies its own values.
  int n_ = 1;
  bool inplace_ = false;
  float lo_ = -10.0f;
  float hi_ = 10.0f;
  float slope_ = 0.1f;
  uint32_t seed_ = 1;
};

// ---- Random data on both sides of the body/tail boundary -----------------

struct SizeCase {
  Kernel kernel;
  int n;
  bool inplace;
};

// Crosses six kernels, thirteen sizes and both buffer modes into 156 cases. Sizes below 8 have
// only a tail, multiples of 8 only a body, and 71 or 1023 end in the longest tail, seven elements.
std::vector<SizeCase> SizeCases() {
  std::vector<SizeCase> cases;
  for (Kernel k : {Kernel::kSoftmax, Kernel::kSigmoid, Kernel::kTanh, Kernel::kGelu, Kernel::kRelu,
                   Kernel::kLeakyRelu})
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 71, 1000, 1023})
      for (bool inplace : {false, true}) cases.push_back({k, n, inplace});
  return cases;
}

class ActivationSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(ActivationSizeTest, MatchesReference) {
  const SizeCase& c = GetParam();
  ActivationTester().n(c.n).inplace(c.inplace).Test(c.kernel);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ActivationSizeTest, testing::ValuesIn(SizeCases()),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                           // Names must be unique within the suite, so all three fields go in, as
                           // in gelu_n17_inplace.
                           return std::string(KernelName(info.param.kernel)) + "_n" +
                                  std::to_string(info.param.n) +
                                  (info.param.inplace ? "_inplace" : "");
                         });

TEST(ActivationKernels, WideRangeMatchesReference) {
  for (Kernel k : {Kernel::kSigmoid, Kernel::kTanh, Kernel::kGelu}) {
    // 203 elements are 200 in the body and 3 in the tail. The wide range goes past the limits in
    // RefExp8, and the narrow one below hits the cancellation of tanh near 0.
    ActivationTester().n(203).range(-95.0f, 95.0f).Test(k);
    ActivationTester().n(203).range(-0.01f, 0.01f).Test(k);
  }
  // Softmax of a wide row: most exponentials flush to 0.
  ActivationTester().n(203).range(-200.0f, 200.0f).Test(Kernel::kSoftmax);
}

TEST(ActivationKernels, LeakyReluSlopes) {
  for (float s : {0.0f, 0.01f, 0.5f, 1.0f})
    for (int n : {5, 16, 21}) ActivationTester().n(n).slope(s).Test(Kernel::kLeakyRelu);
  // A negative slope is not a leaky ReLU any more: positive x gives
  // x (1 + slope), negative x gives 0.
  std::vector<float> x(16, 2.0f);
  for (int i = 8; i < 16; ++i) x[i] = -2.0f;
  x.push_back(2.0f);
  x.push_back(-2.0f);
  // The textbook check is off because its formula would give -0.5 * -2 = 1 for negative x, where
  // the kernel gives 0.
  ActivationTester().slope(-0.5f).TestValues(Kernel::kLeakyRelu, x, false);
  std::vector<float> out(x.size());
  LeakyRelu(x.data(), out.data(), static_cast<int>(x.size()), -0.5f);
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_EQ(out[i], x[i] > 0 ? 1.0f : 0.0f) << "index " << i << " x=" << x[i];
}

// ---- Special values, on both paths --------------------------------------

const std::vector<float> kSpecials = {
    0.0f,    -0.0f,  kInf,    -kInf,   kNaN,     1e30f,  -1e30f,      100.0f,
    -100.0f, 88.5f,  -88.5f,  87.7f,   -87.7f,   17.0f,  -17.0f,      10.0f,
    -10.0f,  1e-30f, -1e-30f, FLT_MAX, -FLT_MAX, 1e-40f, 88.3762665f, -88.3762665f};

// Each special value once in the body and once in the tail.
std::vector<float> SpecialsOnBothPaths(float v) {
  // v sits at 0, 3 and 7 and again at 8 and 10, so it meets the first and last lane of the body as
  // well as both ends of the tail.
  std::vector<float> x = {v, 1.0f, -1.0f, v, 0.5f, 2.0f, -3.0f, v, v, 3.0f, v};
  return x;  // n = 11: body 0..7, tail 8..10
}

TEST(ActivationKernels, SpecialValuesMatchReference) {
  for (Kernel k :
       {Kernel::kSigmoid, Kernel::kTanh, Kernel::kGelu, Kernel::kRelu, Kernel::kLeakyRelu}) {
    // The list has 24 values, three full groups of eight, so this call exercises the body alone;
    // the next line brings each value to the tail.
    ActivationTester().TestValues(k, kSpecials, false);
    for (float v : kSpecials) ActivationTester().TestValues(k, SpecialsOnBothPaths(v), false);
  }
  for (float v : kSpecials)
    if (!std::isnan(v))
      ActivationTester().TestValues(Kernel::kSoftmax, SpecialsOnBothPaths(v), false);
}

struct PointCase {
  Kernel kernel;
  float x;
  float expected;
};

// Values fixed by the body formulas, run through the body only.
TEST(ActivationKernels, BodySaturation) {
  const std::vector<PointCase> cases = {
      {Kernel::kSigmoid, 17.0f, 1.0f},   {Kernel::kSigmoid, 50.0f, 1.0f},
      {Kernel::kSigmoid, kInf, 1.0f},    {Kernel::kSigmoid, -88.3762665f, 0.0f},
      {Kernel::kSigmoid, -100.0f, 0.0f}, {Kernel::kSigmoid, -kInf, 0.0f},
      {Kernel::kTanh, 10.0f, 1.0f},      {Kernel::kTanh, -10.0f, -1.0f},
      {Kernel::kTanh, 1e30f, 1.0f},      {Kernel::kTanh, -1e30f, -1.0f},
      {Kernel::kTanh, kInf, 1.0f},       {Kernel::kTanh, -kInf, -1.0f},
      {Kernel::kGelu, 20.0f, 20.0f},     {Kernel::kGelu, -20.0f, 0.0f},
      {Kernel::kRelu, -3.0f, 0.0f},      {Kernel::kRelu, 3.0f, 3.0f},
  };
  for (const PointCase& c : cases) {
    // Eight copies make one full group, leaving no tail to mix in the other formula.
    std::vector<float> x(8, c.x), out(8);
    switch (c.kernel) {
      case Kernel::kSigmoid:
        Sigmoid(x.data(), out.data(), 8);
        break;
      case Kernel::kTanh:
        Tanh(x.data(), out.data(), 8);
        break;
      case Kernel::kGelu:
        Gelu(x.data(), out.data(), 8);
        break;
      // Handles the ReLU points; a case for any other kernel needs its own branch, or it would run
      // Relu.
      default:
        Relu(x.data(), out.data(), 8);
        break;
    }
    // Bits are compared so that the sign of zero counts: gelu at -20 ends as (-10 * -1) - 10,
    // which is +0.
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(FloatBits(out[i]), FloatBits(c.expected))
          << KernelName(c.kernel) << " x=" << c.x << " index " << i << " actual " << out[i];
  }
  // Just below 17 the body is not yet exactly 1.
  std::vector<float> x(8, 15.0f), out(8);
  Sigmoid(x.data(), out.data(), 8);
  // exp(-15) is about 3.1e-7, large enough to move a float sum away from 1. At 17 it is about
  // 4.1e-8, under half a step, so the sum rounds to 1.
  EXPECT_LT(out[0], 1.0f);
}

TEST(ActivationKernels, ReluKeepsNegativeZeroAndNaN) {
  for (int n : {8, 3}) {  // body, tail
    std::vector<float> x(n, -0.0f), out(n, 1.0f);
    // Index 1 exists in both sizes, so NaN sits next to -0 on either path.
    x[1] = kNaN;
    Relu(x.data(), out.data(), n);
    for (int i = 0; i < n; ++i) {
      if (i == 1) {
        EXPECT_TRUE(std::isnan(out[i])) << "n=" << n;
      } else {
        EXPECT_EQ(FloatBits(out[i]), FloatBits(-0.0f)) << "n=" << n << " index " << i;
      }
    }
  }
}

// NaN in, NaN out for every kernel and on both paths (softmax: the whole row).
TEST(ActivationKernels, NaNPropagates) {
  for (Kernel k : {Kernel::kSoftmax, Kernel::kSigmoid, Kernel::kTanh, Kernel::kGelu, Kernel::kRelu,
                   Kernel::kLeakyRelu}) {
    std::vector<float> x = SpecialsOnBothPaths(kNaN);
    std::vector<float> out(x.size());
    const int n = static_cast<int>(x.size());
    switch (k) {
      case Kernel::kSoftmax:
        Softmax(x.data(), out.data(), n);
        break;
      case Kernel::kSigmoid:
        Sigmoid(x.data(), out.data(), n);
        break;
      case Kernel::kTanh:
        Tanh(x.data(), out.data(), n);
        break;
      case Kernel::kGelu:
        Gelu(x.data(), out.data(), n);
        break;
      case Kernel::kRelu:
        Relu(x.data(), out.data(), n);
        break;
      case Kernel::kLeakyRelu:
        LeakyRelu(x.data(), out.data(), n, 0.1f);
        break;
    }
    for (int i = 0; i < n; ++i) {
      // Element-wise kernels are checked only where the input is NaN; in softmax one NaN enters
      // the sum and from there every output.
      if (std::isnan(x[i]) || k == Kernel::kSoftmax) {
        EXPECT_TRUE(std::isnan(out[i])) << KernelName(k) << " index " << i << " actual " << out[i];
      }
    }
  }
}

// ---- Softmax specifics --------------------------------------------------

TEST(ActivationKernels, SoftmaxEqualValues) {
  // Seven: all tail, exactly 1/7 by the exact reciprocal.
  std::vector<float> x7(7, 3.25f), o7(7);
  Softmax(x7.data(), o7.data(), 7);
  // Each exponential is exactly 1 and the sum exactly 7, so the only rounding left is that of the
  // division.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(o7[i], 1.0f / 7) << "index " << i;
  // Eight: all body, within a unit or so in the last place of 0.125.
  std::vector<float> x8(8, 3.25f), o8(8);
  Softmax(x8.data(), o8.data(), 8);
  // Floats just above 0.125 are about 1.5e-8 apart and those just below half that, so the bound
  // allows one step up or two down from the refined reciprocal.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(o8[i], 0.125f, 2 * 7.5e-9f) << "index " << i;
}

TEST(ActivationKernels, SoftmaxLargeMaximumStaysFinite) {
  for (int n : {5, 8, 13}) {
    std::vector<float> x(n), out(n);
    // Exponentials of such values would overflow to infinity. After subtracting the maximum the
    // first element is 0 and the next about -1e37, so the row becomes 1 followed by zeros.
    for (int i = 0; i < n; ++i) x[i] = 3e38f - 1e37f * i;
    Softmax(x.data(), out.data(), n);
    float sum = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(std::isfinite(out[i])) << "n=" << n << " index " << i;
      sum += out[i];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << "n=" << n;
    EXPECT_NEAR(out[0], 1.0f, 1e-6f) << "n=" << n;
  }
}

// The body and the tail really compute differently: the same inputs through
// both paths disagree in some last bit.
TEST(ActivationKernels, BodyAndTailDiffer) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-5.0f, 5.0f);
  for (Kernel k : {Kernel::kSigmoid, Kernel::kTanh, Kernel::kGelu}) {
    int differ = 0;
    for (int rep = 0; rep < 200; ++rep) {
      std::vector<float> x(9);
      for (int i = 0; i < 8; ++i) x[i] = dist(rng);
      float body[9], tail[9];
      for (int j = 0; j < 8; ++j) {
        // Copies one body input into the only tail slot, so a single call computes the same value
        // on both paths: body[j] and body[8].
        x[8] = x[j];
        if (k == Kernel::kSigmoid) Sigmoid(x.data(), body, 9);
        if (k == Kernel::kTanh) Tanh(x.data(), body, 9);
        if (k == Kernel::kGelu) Gelu(x.data(), body, 9);
        tail[j] = body[8];
        differ += FloatBits(body[j]) != FloatBits(tail[j]);
      }
    }
    // One differing bit pattern among the 1600 pairs is enough. If this fails, the two paths agree
    // and separate body and tail references are no longer needed.
    EXPECT_GT(differ, 0) << KernelName(k);
  }
}

TEST(ActivationKernels, LaneReductions) {
  const __m128 v = _mm_setr_ps(1.0f, -7.0f, 3.5f, 2.0f);
  EXPECT_EQ(hmax_ps_sse3(v), 3.5f);
  // With all lanes negative, a reduction that started from 0 would return 0 and fail.
  EXPECT_EQ(hmax_ps_sse3(_mm_setr_ps(-1.0f, -7.0f, -3.5f, -2.0f)), -1.0f);
  // (a + b) + (c + d): 1e8 + 1 rounds away, (c + d) = 1 does not.
  const __m128 w = _mm_setr_ps(1e8f, -1e8f, 0.5f, 0.5f);
  // Pairing neighbours gives 0 + 1 = 1; pairing lane 0 with 2 and 1 with 3 would lose both halves
  // to rounding and give 0.
  EXPECT_EQ(hsum_ps_sse3(w), (1e8f + -1e8f) + (0.5f + 0.5f));
  const __m128 u = _mm_setr_ps(1e8f, 1.0f, -1e8f, 1.0f);
  // Floats near 1e8 are 8 apart, so each pair drops its 1 and the sum is 0. Adding lanes 0 and 2
  // first would give 2, so this pins the order from the other side.
  EXPECT_EQ(hsum_ps_sse3(u), (1e8f + 1.0f) + (-1e8f + 1.0f));
}

}  // namespace
}  // namespace kivo

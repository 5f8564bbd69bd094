// The eight-lane exponential, logarithm, sine and cosine: bit for bit
// against a scalar reference that repeats their steps, against float64
// libm with tolerances (so a wrong constant shared by both cannot pass),
// and on the special values, NaN included.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "layers/math8.h"
#include "tests/support/float_util.h"
#include "tests/support/math8_ref.h"
#include "tests/support/mxcsr.h"

namespace kivo {
namespace {

using kivo_test::BitsFloat;
using kivo_test::FloatBits;
using kivo_test::Mxcsr;
using kivo_test::RandomBits;
using kivo_test::RandomMagnitudes;
using kivo_test::SameBits;
using kivo_test::ScopedMxcsr;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- The routines, eight lanes at a time --------------------------------

using Run8 = void (*)(const float* in, float* out);

// Each Run function puts one routine behind a plain array signature, so a single function pointer
// type serves them all. The loads and stores are the unaligned kind because a std::vector<float>
// promises no 32-byte alignment for its data.
void RunExp(const float* in, float* out) {
  _mm256_storeu_ps(out, exp8(_mm256_loadu_ps(in)));
}
void RunLog(const float* in, float* out) {
  _mm256_storeu_ps(out, log8(_mm256_loadu_ps(in)));
}
void RunSin(const float* in, float* out) {
  _mm256_storeu_ps(out, sin8(_mm256_loadu_ps(in)));
}
void RunCos(const float* in, float* out) {
  _mm256_storeu_ps(out, cos8(_mm256_loadu_ps(in)));
}
// sincos8 fills both results in one call. This adapter keeps the sine and RunSinCosCos the cosine,
// so each half can be held to the same scalar reference as sin8 or cos8.
void RunSinCosSin(const float* in, float* out) {
  __m256 s, c;
  sincos8(_mm256_loadu_ps(in), &s, &c);
  _mm256_storeu_ps(out, s);
}
void RunSinCosCos(const float* in, float* out) {
  __m256 s, c;
  sincos8(_mm256_loadu_ps(in), &s, &c);
  _mm256_storeu_ps(out, c);
}

// `in` padded with zeros to whole vectors, through `run`.
std::vector<float> Apply(Run8 run, std::vector<float> in) {
  // Rounds the length up to a multiple of 8: 13 values become (13 + 7) / 8 * 8 = 16, while 0 and
  // exact multiples stay as they are. The vector is taken by value, so the caller's copy keeps its
  // length. The result can be longer than the caller's input, so callers index it by their own
  // size.
  in.resize((in.size() + 7) / 8 * 8, 0.0f);
  std::vector<float> out(in.size());
  for (size_t i = 0; i < in.size(); i += 8) run(in.data() + i, out.data() + i);
  return out;
}

// x in all eight lanes; every lane must agree.
float Splat(Run8 run, float x) {
  const std::vector<float> out = Apply(run, std::vector<float>(8, x));
  // Every lane is compared with lane 0, which is also the value returned. The check is an EXPECT,
  // so a caller still gets a value after a mismatch.
  for (float v : out) EXPECT_TRUE(SameBits(v, out[0])) << "lanes differ for " << x;
  return out[0];
}

// One routine with its two yardsticks: `ref` works in float and is compared closely, `libm` works
// in double and is compared within a tolerance. All three pointers must compute the same function.
struct Routine {
  const char* name;
  Run8 run;
  float (*ref)(float);
  double (*libm)(double);
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// must stay in the namespace of Routine. Without it the struct would be shown as raw bytes.
void PrintTo(const Routine& r, std::ostream* os) {
  *os << r.name;
}

// std::exp and its siblings are overloaded. The lambda's double parameter picks the float64
// version, and a lambda without captures converts to the plain function pointer the field needs.
const Routine kExp = {"exp8", RunExp, kivo_test::RefExp8, [](double x) { return std::exp(x); }};
const Routine kLog = {"log8", RunLog, kivo_test::RefLog8, [](double x) { return std::log(x); }};
const Routine kSin = {"sin8", RunSin, kivo_test::RefSin8, [](double x) { return std::sin(x); }};
const Routine kCos = {"cos8", RunCos, kivo_test::RefCos8, [](double x) { return std::cos(x); }};
// Borrows the libm pointer from kSin, and the next one from kCos, so both must stay below those
// definitions.
const Routine kSinCosSin = {"sincos8_sin", RunSinCosSin, kivo_test::RefSin8, kSin.libm};
const Routine kSinCosCos = {"sincos8_cos", RunSinCosCos, kivo_test::RefCos8, kCos.libm};

// ---- Inputs ------------------------------------------------------------

struct InputSet {
  std::string name;
  std::vector<float> values;
};

// uniform_100 reaches past both exp clamps at about +-88.376 while leaving most of its values
// between them. The wider sets give the trigonometric routines large arguments.
std::vector<InputSet> ExactnessSets() {
  return {{"special", kivo_test::Math8SpecialValues()},
          {"bits", RandomBits(1 << 18, 1)},
          {"uniform_100", kivo_test::Random(1 << 16, 2, -100.0f, 100.0f)},
          {"uniform_1e7", kivo_test::Random(1 << 16, 3, -1e7f, 1e7f)},
          {"positive_bits", RandomMagnitudes(1 << 16, 4, kInf, true)}};
}

// ---- Bit for bit against the reference ----------------------------------

class Math8ExactTest : public testing::TestWithParam<Routine> {};

TEST_P(Math8ExactTest, MatchesScalarSteps) {
  const Routine& r = GetParam();
  for (const InputSet& set : ExactnessSets()) {
    for (Mxcsr mode : {Mxcsr::kFtzDaz, Mxcsr::kIeee}) {
      // The guard lives to the end of this pass, so the vector routine and the scalar reference
      // both run in the same floating-point mode. Moving it below Apply would compare results from
      // two modes.
      ScopedMxcsr csr(mode);
      const std::vector<float> out = Apply(r.run, set.values);
      int failures = 0;
      // Runs over the original inputs only; the zero padding added by Apply is not compared.
      for (size_t i = 0; i < set.values.size(); ++i) {
        const float x = set.values[i];
        const float want = r.ref(x);
        if (kivo_test::MatchesRef(want, out[i])) continue;
        // Prints at most five mismatches for each set and mode but goes on counting, so the check
        // after the loop reports the full number. std::hex affects only the integer bit patterns;
        // the float values are still printed in decimal.
        if (++failures <= 5)
          ADD_FAILURE() << r.name << " set " << set.name << " " << kivo_test::MxcsrName(mode)
                        << " index " << i << ": x " << x << " (0x" << std::hex << FloatBits(x)
                        << ") want " << want << " (0x" << FloatBits(want) << ") got " << out[i]
                        << " (0x" << FloatBits(out[i]) << ")" << std::dec;
      }
      EXPECT_EQ(failures, 0) << r.name << " set " << set.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, Math8ExactTest,
                         testing::Values(kExp, kLog, kSin, kCos, kSinCosSin, kSinCosCos),
                         [](const testing::TestParamInfo<Routine>& info) {
                           // The name becomes part of the test name, so it must be unique and hold
                           // only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// ---- Against float64 libm ------------------------------------------------

struct LibmCase {
  Routine routine;
  std::vector<float> inputs;
  // Error allowed at a true value w is atol + rtol * |w|.
  double atol, rtol;
};

// The exp inputs stay inside the clamps, and e^-87, about 1.6e-38, is still a normal float.
// Neither clamping nor lost subnormal precision therefore enters the comparison.
std::vector<LibmCase> LibmCases() {
  const std::vector<float> exp_in = kivo_test::Random(1 << 20, 11, -87.0f, 88.0f);
  // Positive normals of every exponent.
  std::vector<float> log_in = RandomMagnitudes(1 << 20, 12, FLT_MAX, true);
  // log8 treats a subnormal as the smallest normal, which libm does not: for the smallest
  // subnormal libm gives about -103.3 against -87.3. Such inputs are raised to FLT_MIN to keep
  // them out of this comparison.
  for (float& x : log_in)
    if (x < FLT_MIN) x = FLT_MIN;
  // |x| <= 1e7: uniform wide, uniform over a few turns, and every exponent.
  std::vector<float> trig_in = kivo_test::Random(1 << 19, 13, -1e7f, 1e7f);
  // 13 is a little over two turns of 2 pi, so this part samples small arguments densely on both
  // sides of zero.
  for (float x : kivo_test::Random(1 << 19, 14, -13.0f, 13.0f)) trig_in.push_back(x);
  for (float x : RandomMagnitudes(1 << 19, 15, 1e7f, false)) trig_in.push_back(x);
  // exp spans some 76 decades, so only a relative bound makes sense. Sine and cosine cross zero,
  // where a relative bound would shrink to nothing, so theirs is absolute. log needs both: the
  // absolute part covers x near 1, and at a result of 88 the bound grows to about 1.8e-5.
  return {{kExp, exp_in, 0.0, 5e-7},
          {kLog, log_in, 2e-7, 2e-7},
          {kSin, trig_in, 2e-7, 0.0},
          {kCos, trig_in, 2e-7, 0.0}};
}

TEST(Math8LibmTest, WithinTolerance) {
  for (const LibmCase& c : LibmCases()) {
    const std::vector<float> out = Apply(c.routine.run, c.inputs);
    double worst = 0.0;
    float worst_x = 0.0f;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const double want = c.routine.libm(c.inputs[i]);
      // The error as a multiple of the allowed one, so 1.0 is exactly at the limit. For exp with a
      // true value of 2 the limit is 1e-6. The subtraction is done in double so that it adds no
      // float rounding of its own.
      const double excess = std::fabs(double(out[i]) - want) / (c.atol + c.rtol * std::fabs(want));
      if (!(excess <= worst)) {
        worst = excess;
        worst_x = c.inputs[i];
      }
    }
    EXPECT_LE(worst, 1.0) << c.routine.name << ": worst error at x = " << worst_x << " is " << worst
                          << " times the bound (atol " << c.atol << ", rtol " << c.rtol << ")";
  }
}

// ---- Special values ----------------------------------------------------

// The constants are written by their bits; their decimal values catch a
// mistyped digit that the polynomials would absorb within the libm bounds.
TEST(Math8Test, ConstantsMatchTheirValues) {
  using namespace math8;
  // Expected values are held as bit patterns so that float constants, masks and integers share one
  // table and one exact comparison.
  const struct {
    const char* name;
    const Lanes8& c;
    uint32_t bits;
  } kConstants[] = {
      {"_ps256_1", _ps256_1, FloatBits(1.0f)},
      {"_ps256_0p5", _ps256_0p5, FloatBits(0.5f)},
      {"_ps256_cephes_exp_p5", _ps256_cephes_exp_p5, FloatBits(0.5f)},
      {"_ps256_min_norm_pos", _ps256_min_norm_pos, FloatBits(1.17549435e-38f)},
      {"_ps256_cephes_SQRTHF", _ps256_cephes_SQRTHF, FloatBits(0.707106769f)},
      {"_ps256_cephes_log_p0", _ps256_cephes_log_p0, FloatBits(0.0703768358f)},
      {"_ps256_cephes_log_p1", _ps256_cephes_log_p1, FloatBits(-0.115146101f)},
      {"_ps256_cephes_log_p2", _ps256_cephes_log_p2, FloatBits(0.116769984f)},
      {"_ps256_cephes_log_p3", _ps256_cephes_log_p3, FloatBits(-0.12420141f)},
      {"_ps256_cephes_log_p4", _ps256_cephes_log_p4, FloatBits(0.142493233f)},
      {"_ps256_cephes_log_p5", _ps256_cephes_log_p5, FloatBits(-0.166680574f)},
      {"_ps256_cephes_log_p6", _ps256_cephes_log_p6, FloatBits(0.200007141f)},
      {"_ps256_cephes_log_p7", _ps256_cephes_log_p7, FloatBits(-0.24999994f)},
      {"_ps256_cephes_log_p8", _ps256_cephes_log_p8, FloatBits(0.333333313f)},
      {"_ps256_cephes_exp_C1", _ps256_cephes_exp_C1, FloatBits(0.693359375f)},
      {"_ps256_cephes_exp_C2", _ps256_cephes_exp_C2, FloatBits(-2.12194442e-4f)},
      {"_ps256_cephes_log_q2", _ps256_cephes_log_q2, FloatBits(0.693359375f)},
      {"_ps256_cephes_log_q1", _ps256_cephes_log_q1, FloatBits(-2.12194442e-4f)},
      {"_ps256_cephes_ln2", _ps256_cephes_ln2, FloatBits(0.693147182f)},
      {"_ps256_exp_hi", _ps256_exp_hi, FloatBits(88.3762589f)},
      {"_ps256_exp_lo", _ps256_exp_lo, FloatBits(-88.3762589f)},
      {"_ps256_cephes_LOG2EF", _ps256_cephes_LOG2EF, FloatBits(1.44269502f)},
      {"_ps256_cephes_exp_p0", _ps256_cephes_exp_p0, FloatBits(1.98756912e-4f)},
      {"_ps256_cephes_exp_p1", _ps256_cephes_exp_p1, FloatBits(1.39819994e-3f)},
      {"_ps256_cephes_exp_p2", _ps256_cephes_exp_p2, FloatBits(8.33345205e-3f)},
      {"_ps256_cephes_exp_p3", _ps256_cephes_exp_p3, FloatBits(4.16657962e-2f)},
      {"_ps256_cephes_exp_p4", _ps256_cephes_exp_p4, FloatBits(0.166666657f)},
      {"_ps256_cephes_FOPI", _ps256_cephes_FOPI, FloatBits(1.27323949f)},
      {"_ps256_minus_cephes_DP1", _ps256_minus_cephes_DP1, FloatBits(-0.78515625f)},
      {"_ps256_minus_cephes_DP2", _ps256_minus_cephes_DP2, FloatBits(-2.41875648e-4f)},
      {"_ps256_minus_cephes_DP3", _ps256_minus_cephes_DP3, FloatBits(-3.77489506e-8f)},
      {"_ps256_sincof_p0", _ps256_sincof_p0, FloatBits(-1.95152956e-4f)},
      {"_ps256_sincof_p1", _ps256_sincof_p1, FloatBits(8.33216123e-3f)},
      {"_ps256_sincof_p2", _ps256_sincof_p2, FloatBits(-0.166666552f)},
      {"_ps256_coscof_p0", _ps256_coscof_p0, FloatBits(2.44331568e-5f)},
      {"_ps256_coscof_p1", _ps256_coscof_p1, FloatBits(-1.38873165e-3f)},
      {"_ps256_coscof_p2", _ps256_coscof_p2, FloatBits(4.16666456e-2f)},
      {"_ps256_inv_mant_mask", _ps256_inv_mant_mask, 0x807FFFFF},
      {"_ps256_sign_mask", _ps256_sign_mask, 0x80000000},
      {"_ps256_inv_sign_mask", _ps256_inv_sign_mask, 0x7FFFFFFF},
      {"_pi32_256_0", _pi32_256_0, 0},
      {"_pi32_256_1", _pi32_256_1, 1},
      {"_pi32_256_2", _pi32_256_2, 2},
      {"_pi32_256_4", _pi32_256_4, 4},
      {"_pi32_256_inv1", _pi32_256_inv1, ~1u},
      {"_pi32_256_0x7f", _pi32_256_0x7f, 127},
  };
  // Checks each stored lane, so a constant that is wrong in a single lane is caught too.
  for (const auto& k : kConstants)
    for (uint32_t lane : k.c.bits) EXPECT_EQ(lane, k.bits) << k.name;

  // ln 2 is C1 + C2 rounded once.
  const float c1 = BitsFloat(_ps256_cephes_exp_C1.bits[0]);
  const float c2 = BitsFloat(_ps256_cephes_exp_C2.bits[0]);
  // 0.693359375 - 0.000212194442 is about 0.693147181, and the nearest float is the one printed as
  // 0.693147182. Comparing bits leaves no room for an error in the last place.
  EXPECT_EQ(FloatBits(c1 + c2), _ps256_cephes_ln2.bits[0]);
}

TEST(Math8Test, ExpClampsAndNaN) {
  for (Mxcsr mode : {Mxcsr::kFtzDaz, Mxcsr::kIeee}) {
    ScopedMxcsr csr(mode);
    EXPECT_TRUE(SameBits(Splat(RunExp, 0.0f), 1.0f));
    // The lower clamp builds an exponent field of 0: exactly +0.
    EXPECT_TRUE(SameBits(Splat(RunExp, -100.0f), 0.0f));
    EXPECT_TRUE(SameBits(Splat(RunExp, -kInf), 0.0f));
    // The upper clamp gives about 2.4e38, never infinity.
    const float top = Splat(RunExp, 100.0f);
    EXPECT_TRUE(std::isfinite(top));
    // The expected value is taken at the clamp bound, about 88.376, not at 100, because e^100 is
    // about 2.7e43 and beyond float range. The tolerance is the same relative 5e-7 that the libm
    // test allows for exp.
    EXPECT_NEAR(top, std::exp(double(BitsFloat(0x42B0C0A5))), 5e-7 * 2.4e38);
    // Everything above the bound is clamped to the same argument, so infinity and FLT_MAX must
    // give the very bits that 100 gave.
    EXPECT_TRUE(SameBits(Splat(RunExp, kInf), top));
    EXPECT_TRUE(SameBits(Splat(RunExp, FLT_MAX), top));
    // NaN passes the clamps.
    EXPECT_TRUE(std::isnan(Splat(RunExp, kNaN)));
    EXPECT_TRUE(std::isnan(Splat(RunExp, -kNaN)));
  }
}

TEST(Math8Test, LogInvalidLanesAreAllOnes) {
  EXPECT_TRUE(SameBits(Splat(RunLog, 1.0f), 0.0f));
  // Both zeros count as invalid, as do negatives down to the smallest normal. All ones is itself a
  // NaN pattern, so comparing bits is stricter than asking isnan.
  for (float x : {0.0f, -0.0f, -1.0f, -FLT_MIN, -kInf, kNaN, -kNaN})
    EXPECT_EQ(FloatBits(Splat(RunLog, x)), 0xFFFFFFFFu) << "x = " << x;
}

// A subnormal counts as the smallest normal, about -87.336; where the
// library's loading thread reads it as 0 (DAZ), it is invalid.
TEST(Math8Test, LogOfSubnormal) {
  // The smallest and the largest subnormal, the two ends of the range.
  for (float x : {FLT_TRUE_MIN, BitsFloat(0x007FFFFF)}) {
    {
      // The inner block ends this guard before the flush-to-zero one below is created, so the two
      // modes never nest.
      ScopedMxcsr csr(Mxcsr::kIeee);
      const float v = Splat(RunLog, x);
      EXPECT_TRUE(SameBits(v, Splat(RunLog, FLT_MIN))) << x;
      EXPECT_NEAR(v, -87.336544, 1e-4);
    }
    ScopedMxcsr csr(Mxcsr::kFtzDaz);
    EXPECT_EQ(FloatBits(Splat(RunLog, x)), 0xFFFFFFFFu) << x;
  }
}

TEST(Math8Test, SinCosZeroNaNAndSymmetry) {
  EXPECT_TRUE(SameBits(Splat(RunSin, 0.0f), 0.0f));
  // The sign of zero must survive.
  EXPECT_TRUE(SameBits(Splat(RunSin, -0.0f), -0.0f));
  EXPECT_TRUE(SameBits(Splat(RunCos, 0.0f), 1.0f));
  EXPECT_TRUE(SameBits(Splat(RunCos, -0.0f), 1.0f));
  for (float x : {kNaN, -kNaN, kInf, -kInf}) {
    EXPECT_TRUE(std::isnan(Splat(RunSin, x))) << x;
    EXPECT_TRUE(std::isnan(Splat(RunCos, x))) << x;
  }

  // sin is odd and cos even, bit for bit.
  const std::vector<float> x = RandomMagnitudes(1 << 14, 21, 1e7f, true);
  std::vector<float> neg(x.size());
  for (size_t i = 0; i < x.size(); ++i) neg[i] = -x[i];
  const std::vector<float> s = Apply(RunSin, x), sn = Apply(RunSin, neg);
  const std::vector<float> c = Apply(RunCos, x), cn = Apply(RunCos, neg);
  for (size_t i = 0; i < x.size(); ++i) {
    // ASSERT stops at the first mismatch, which avoids up to 16384 similar messages. Negating s[i]
    // also flips the sign of a zero result, so a sine of +0 must pair with -0.
    ASSERT_TRUE(SameBits(sn[i], -s[i])) << "sin at " << x[i];
    ASSERT_TRUE(SameBits(cn[i], c[i])) << "cos at " << x[i];
  }
}

}  // namespace
}  // namespace kivo

// The "unary_op" layer: every function bit for bit against a scalar
// reference that applies the body formula or the tail formula by the
// element's position in the tensor (through the registry and the graph in
// every Predict form, and directly on special values, random bit patterns
// and both MXCSR modes); against the textbook functions in float64 with
// stated tolerances; the listed edge cases; parsing, planning and the runs
// that fail.
#include "layers/unary_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "tests/support/approx_ref.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/math8_ref.h"
#include "tests/support/model_util.h"
#include "tests/support/mxcsr.h"

namespace kivo {
namespace {

using kivo_test::BitsFloat;
using kivo_test::FloatBits;
using kivo_test::Mxcsr;
using kivo_test::RefCos8;
using kivo_test::RefExp8;
using kivo_test::RefLog8;
using kivo_test::RefSin8;
using kivo_test::SameBits;
using kivo_test::ScopedMxcsr;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The constants by their bits.
const float kNotEps = BitsFloat(0x358637BD);     // 1e-6f
const float kZeroEps = BitsFloat(0x322BCC77);    // 1e-8f
const float kBelowHalf = BitsFloat(0x3EFFFFFF);  // 0.49999997

// ---- The reference: each function's body and tail, one element ----------

float RsqrtTail(float x) {
  const float r0 = kivo_test::RefRsqrt(x);
  return r0 * -0.5f * (x * r0 * r0 - 3.0f);
}

float TanBody(float x) {
  const float s = RefSin8(x);
  float c = RefCos8(x);
  if (c == 0.0f) c = kZeroEps;
  return s * kivo_test::RefRcpRefined(c);
}

float RoundHalfAway(float x) {
  return std::trunc(x + std::copysign(kBelowHalf, x));
}

float SignOf(float x) {
  if (std::isnan(x) || std::fabs(x) < kZeroEps) return 0.0f;
  return x < 0.0f ? -1.0f : 1.0f;
}

// |got - want| <= atol + rtol |want|, the atol scaled by 1 + want^2 when
// `slope` (tan, whose errors in s and c grow with 1 / c^2).
struct Tol {
  double atol, rtol;
  bool slope;
};
constexpr Tol kExact = {0, 0, false};

struct UnaryFn {
  const char* name;
  float (*body)(float);
  float (*tail)(float);
  double (*textbook)(double);
  Tol body_tol, tail_tol;
  float lo, hi;  // random inputs
};

void PrintTo(const UnaryFn& f, std::ostream* os) {
  *os << f.name;
}

// clang-format off
const UnaryFn kFns[] = {
    {"rsqrt",  kivo_test::RefRsqrt,           RsqrtTail,
     [](double x) { return 1 / std::sqrt(x); },  {0, 3.7e-4, false}, {0, 4.8e-7, false}, 1e-3f, 100},
    {"sqrt",   [](float x) { return std::sqrt(x); }, [](float x) { return std::sqrt(x); },
     [](double x) { return std::sqrt(x); },      kExact, kExact, 0, 100},
    {"square", [](float x) { return x * x; },    [](float x) { return x * x; },
     [](double x) { return x * x; },             kExact, kExact, -10, 10},
    {"abs",    [](float x) { return std::fabs(x); }, [](float x) { return std::fabs(x); },
     [](double x) { return std::fabs(x); },      kExact, kExact, -10, 10},
    {"log",    RefLog8,                          [](float x) { return logf(x); },
     [](double x) { return std::log(x); },       {2e-7, 2e-7, false}, {2e-7, 2e-7, false}, 1e-3f, 100},
    {"log1p",  [](float x) { return RefLog8(1.0f + x); }, [](float x) { return logf(1.0f + x); },
     [](double x) { return std::log1p(x); },     {3e-7, 2e-7, false}, {3e-7, 2e-7, false}, -0.5f, 10},
    {"exp",    RefExp8,                          [](float x) { return expf(x); },
     [](double x) { return std::exp(x); },       {0, 5e-7, false}, {0, 1.2e-7, false}, -87, 88},
    {"erf",    [](float x) { return erff(x); },  [](float x) { return erff(x); },
     [](double x) { return std::erf(x); },       {1e-38, 2.4e-7, false}, {1e-38, 2.4e-7, false}, -3, 3},
    {"neg",    [](float x) { return -x; },       [](float x) { return -x; },
     [](double x) { return -x; },                kExact, kExact, -10, 10},
    {"not",    [](float x) { return x == 0.0f ? 1.0f : 0.0f; },
     [](float x) { return std::fabs(x) > kNotEps ? 0.0f : 1.0f; },
     [](double x) { return x == 0 ? 1.0 : 0.0; }, kExact, kExact, -2, 2},
    {"floor",  [](float x) { return std::floor(x); }, [](float x) { return std::floor(x); },
     [](double x) { return std::floor(x); },     kExact, kExact, -100, 100},
    {"round",  RoundHalfAway,                    RoundHalfAway,
     [](double x) { return std::round(x); },     kExact, kExact, -100, 100},
    {"sin",    RefSin8,                          [](float x) { return sinf(x); },
     [](double x) { return std::sin(x); },       {2e-7, 0, false}, {2e-7, 0, false}, -1e4f, 1e4f},
    {"cos",    RefCos8,                          [](float x) { return cosf(x); },
     [](double x) { return std::cos(x); },       {2e-7, 0, false}, {2e-7, 0, false}, -1e4f, 1e4f},
    {"tan",    TanBody,                          [](float x) { return tanf(x); },
     [](double x) { return std::tan(x); },       {4e-7, 4e-7, true}, {1e-38, 2.4e-7, false}, -1.5f, 1.5f},
    {"asin",   [](float x) { return asinf(x); }, [](float x) { return asinf(x); },
     [](double x) { return std::asin(x); },      {1e-38, 2.4e-7, false}, {1e-38, 2.4e-7, false}, -1, 1},
    {"acos",   [](float x) { return acosf(x); }, [](float x) { return acosf(x); },
     [](double x) { return std::acos(x); },      {1e-38, 2.4e-7, false}, {1e-38, 2.4e-7, false}, -1, 1},
    {"atan",   [](float x) { return atanf(x); }, [](float x) { return atanf(x); },
     [](double x) { return std::atan(x); },      {1e-38, 2.4e-7, false}, {1e-38, 2.4e-7, false}, -10, 10},
    {"bool",   [](float x) { return x != 0.0f ? 1.0f : 0.0f; },
     [](float x) { return std::fabs(x) < kZeroEps ? 0.0f : 1.0f; },
     [](double x) { return x != 0 ? 1.0 : 0.0; }, kExact, kExact, -2, 2},
    {"sign",   SignOf,                           SignOf,
     [](double x) { return double((x > 0) - (x < 0)); }, kExact, kExact, -2, 2},
};
// clang-format on

// Element i of a run of n goes through the body when it lies in the first
// 8 floor(n / 8).
std::vector<float> Reference(const UnaryFn& f, const std::vector<float>& x) {
  const size_t body = x.size() / 8 * 8;
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = i < body ? f.body(x[i]) : f.tail(x[i]);
  return y;
}

// ---- Through the registry and the graph ----------------------------------

// Runs of 7 (all tail), 8 (all body), 20 (16 + 4) in one item and over two
// items, 39 (one block of four vectors and a tail of 7) and 50 (32 + 8 + 8 +
// 2) over a rank-3 input.
struct Shape {
  std::vector<int> item;
  int batch;
};

// clang-format off
const Shape kShapes[] = {
    {{7},     1},
    {{8},     1},
    {{20},    1},
    {{10},    2},
    {{13},    3},
    {{5, 10}, 1},
};
// clang-format on

void PrintTo(const Shape& s, std::ostream* os) {
  *os << "item (" << kivo_test::Join(s.item) << ") batch " << s.batch;
}

std::string Record(const UnaryFn& f, const Shape& s) {
  return std::string("unary_op subtype(") + f.name + ") input(" + kivo_test::Join(s.item) + ")";
}

class UnaryLayerCase : public testing::TestWithParam<std::tuple<UnaryFn, Shape>> {};

TEST_P(UnaryLayerCase, AllPredictForms) {
  const UnaryFn& f = std::get<0>(GetParam());
  const Shape& s = std::get<1>(GetParam());
  const std::string record = Record(f, s);
  kivo_test::LayerHarness h(record);
  h.Input(s.item, f.lo, f.hi).Batch(s.batch).MaxBatch(4).Seed(7 + s.batch);
  h.Check(record,
          [&](const kivo_test::Values& in) { return kivo_test::Values{Reference(f, in[0])}; });
}

INSTANTIATE_TEST_SUITE_P(Records, UnaryLayerCase,
                         testing::Combine(testing::ValuesIn(kFns), testing::ValuesIn(kShapes)),
                         [](const testing::TestParamInfo<std::tuple<UnaryFn, Shape>>& info) {
                           return kivo_test::CaseName(
                               Record(std::get<0>(info.param), std::get<1>(info.param)));
                         });

// ---- Directly on one layer -------------------------------------------------

std::unique_ptr<UnaryLayer> Make(const std::string& subtype) {
  return kivo_test::ParsedAs<UnaryLayer>("1 L in(x) out(L) unary_op subtype(" + subtype + ")");
}

// The layer's output for a float32 tensor of `x`, planned for that shape.
std::vector<float> Apply(UnaryLayer& l, const std::vector<float>& x) {
  kivo_test::DirectRun run;
  Tensor in, out;
  EXPECT_TRUE(in.Create(MakeShape({static_cast<int32_t>(x.size())}), kDataTypeFloat32, nullptr));
  if (!x.empty()) std::memcpy(in.data, x.data(), x.size() * 4);
  EXPECT_TRUE(l.InitMaxOutput(in, out, run.opt));
  EXPECT_TRUE(l.Forward(in, out, run.opt));
  return std::vector<float>(out.ptr<float>(), out.ptr<float>() + out.numel());
}

// `x` once through the body (one run padded to whole vectors) and once
// through the tail (runs of 7); out[0] and out[1] for the values of x.
struct BodyAndTail {
  std::vector<float> body, tail;
};

BodyAndTail RunBoth(UnaryLayer& l, const std::vector<float>& x) {
  std::vector<float> padded = x;
  padded.resize((x.size() + 7) / 8 * 8, 0.0f);
  BodyAndTail r{Apply(l, padded), {}};
  r.body.resize(x.size());
  for (size_t i = 0; i < x.size(); i += 7) {
    const std::vector<float> chunk(x.begin() + i, x.begin() + std::min(i + 7, x.size()));
    for (float v : Apply(l, chunk)) r.tail.push_back(v);
  }
  return r;
}

// The values where the functions of the table change behaviour, with their
// neighbours, besides those of the eight-lane routines.
std::vector<float> SpecialValues() {
  std::vector<float> v = kivo_test::Math8SpecialValues();
  for (float x : kivo_test::WithNeighbours(
           {kNotEps, -kNotEps,   kZeroEps,    -kZeroEps,   1e-7f,
            1e-9f,   kBelowHalf, -kBelowHalf, 1.5f,        -1.5f,
            2.5f,    -2.5f,      8388609.0f,  -8388609.0f, 8388607.5f,
            3e9f,    -3e9f,      4.0f,        0.25f,       BitsFloat(0x4CC3E40B)}))
    v.push_back(x);
  return v;
}

class UnaryExactTest : public testing::TestWithParam<UnaryFn> {};

// Bit for bit (any NaN for a NaN, but log's all-ones NaN exactly) on the
// special values, every kind of
// bit pattern and the function's range, in the body and in the tail, under
// FTZ/DAZ (the loading thread) and without (any other thread).
TEST_P(UnaryExactTest, BodyAndTailMatchTheirFormulas) {
  const UnaryFn& f = GetParam();
  std::unique_ptr<UnaryLayer> l = Make(f.name);
  ASSERT_NE(l, nullptr);
  const struct {
    const char* name;
    std::vector<float> x;
  } sets[] = {{"special", SpecialValues()},
              {"bits", kivo_test::RandomBits(1 << 14, 3)},
              {"range", kivo_test::Random(1 << 12, 4, f.lo, f.hi)}};
  for (Mxcsr mode : {Mxcsr::kFtzDaz, Mxcsr::kIeee}) {
    ScopedMxcsr csr(mode);
    for (const auto& set : sets) {
      const BodyAndTail got = RunBoth(*l, set.x);
      int failures = 0;
      for (size_t i = 0; i < set.x.size(); ++i) {
        const float x = set.x[i];
        for (bool body : {true, false}) {
          const float want = body ? f.body(x) : f.tail(x);
          const float g = body ? got.body[i] : got.tail[i];
          if (kivo_test::MatchesRef(want, g) || ++failures > 5) continue;
          ADD_FAILURE() << f.name << " " << (body ? "body" : "tail") << " set " << set.name << " "
                        << kivo_test::MxcsrName(mode) << " index " << i << ": x " << x << " (0x"
                        << std::hex << FloatBits(x) << ") want " << want << " (0x"
                        << FloatBits(want) << ") got " << g << " (0x" << FloatBits(g) << ")"
                        << std::dec;
        }
      }
      EXPECT_EQ(failures, 0) << f.name << " set " << set.name << " " << kivo_test::MxcsrName(mode);
    }
  }
}

// Against the textbook function in float64, so that a formula misread the
// same way in the layer and in the reference cannot pass.
TEST_P(UnaryExactTest, BodyAndTailWithinToleranceOfTextbook) {
  const UnaryFn& f = GetParam();
  std::unique_ptr<UnaryLayer> l = Make(f.name);
  ASSERT_NE(l, nullptr);
  const std::vector<float> x = kivo_test::Random(1 << 12, 5, f.lo, f.hi);
  const BodyAndTail got = RunBoth(*l, x);
  for (bool body : {true, false}) {
    const Tol& t = body ? f.body_tol : f.tail_tol;
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = f.textbook(x[i]);
      const double g = body ? got.body[i] : got.tail[i];
      const double bound = t.atol * (t.slope ? 1 + want * want : 1) + t.rtol * std::fabs(want);
      const double err = std::fabs(g - want);
      // An exact function must give the float nearest the textbook value.
      const double excess = bound == 0 ? (g == static_cast<float>(want) ? 0 : 2) : err / bound;
      if (!(excess <= worst)) worst = excess, at = i;
    }
    EXPECT_LE(worst, 1.0) << f.name << (body ? " body" : " tail") << ": worst at x = " << x[at]
                          << ", " << worst << " times the bound";
  }
}

INSTANTIATE_TEST_SUITE_P(Functions, UnaryExactTest, testing::ValuesIn(kFns),
                         [](const testing::TestParamInfo<UnaryFn>& info) {
                           return std::string(info.param.name);
                         });

// The listed edge cases, in every position of a run of 20 (16 body, 4 tail).
TEST(UnaryLayer, EdgeCasesByPosition) {
  const float k2p23p1 = 8388609.0f;
  const struct {
    const char* fn;
    float x, body, tail;
  } kCases[] = {
      {"round", 2.5f, 3.0f, 3.0f},
      {"round", -2.5f, -3.0f, -3.0f},
      {"round", kBelowHalf, 0.0f, 0.0f},
      {"round", -kBelowHalf, -0.0f, -0.0f},
      {"round", k2p23p1, k2p23p1, k2p23p1},
      {"round", 3e9f, 3e9f, 3e9f},
      {"round", -3e9f, -3e9f, -3e9f},
      {"not", 1e-7f, 0.0f, 1.0f},
      {"not", kNotEps, 0.0f, 1.0f},
      {"not", std::nextafter(kNotEps, 1.0f), 0.0f, 0.0f},
      {"not", -0.0f, 1.0f, 1.0f},
      {"not", kNaN, 0.0f, 1.0f},
      {"bool", 1e-9f, 1.0f, 0.0f},
      {"bool", kZeroEps, 1.0f, 1.0f},
      {"bool", std::nextafter(kZeroEps, 0.0f), 1.0f, 0.0f},
      {"bool", -0.0f, 0.0f, 0.0f},
      {"bool", kNaN, 1.0f, 1.0f},
      {"sign", 1e-9f, 0.0f, 0.0f},
      {"sign", -2.0f, -1.0f, -1.0f},
      {"sign", kZeroEps, 1.0f, 1.0f},
      {"sign", -kZeroEps, -1.0f, -1.0f},
      {"sign", kNaN, 0.0f, 0.0f},
      {"log", 0.0f, kNaN, -kInf},
      {"log", -1.0f, kNaN, kNaN},
      {"log", kNaN, kNaN, kNaN},
      {"log1p", -1.0f, kNaN, -kInf},
      {"exp", kNaN, kNaN, kNaN},
      {"exp", -100.0f, 0.0f, expf(-100.0f)},
      {"tan", 0.0f, 0.0f, 0.0f},
      {"rsqrt", 0.0f, kInf, kNaN},
      {"sqrt", -1.0f, kNaN, kNaN},
  };
  for (const auto& c : kCases) {
    std::unique_ptr<UnaryLayer> l = Make(c.fn);
    const std::vector<float> y = Apply(*l, std::vector<float>(20, c.x));
    ASSERT_EQ(y.size(), 20u);
    for (int i = 0; i < 20; ++i) {
      const float want = i < 16 ? c.body : c.tail;
      EXPECT_TRUE(std::isnan(want) ? std::isnan(y[i]) : SameBits(y[i], want))
          << c.fn << "(" << c.x << ") at " << i << ": want " << want << " got " << y[i];
    }
  }
}

// The body's NaN of log is all 32 bits set; exp never reaches infinity in
// the body (about 2.4e38 at the clamp) where the tail overflows.
TEST(UnaryLayer, LogNaNBitsAndExpClamp) {
  for (const char* fn : {"log", "log1p"}) {
    const std::vector<float> y = Apply(*Make(fn), std::vector<float>(8, -2.0f));
    for (float v : y) EXPECT_EQ(FloatBits(v), 0xFFFFFFFFu) << fn;
  }
  const std::vector<float> y = Apply(*Make("exp"), std::vector<float>(9, 100.0f));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(std::isfinite(y[i]));
    EXPECT_NEAR(y[i], 2.4e38, 0.01e38);
  }
  EXPECT_EQ(y[8], kInf);
}

// tan's body replaces an eight-lane cosine of exactly 0 (it happens at
// 102703192, where the reduction is long past its accuracy) by 1e-8.
TEST(UnaryLayer, TanOfAZeroCosineDividesByTheSmallValue) {
  const float x = BitsFloat(0x4CC3E40B);
  ASSERT_EQ(RefCos8(x), 0.0f);
  const float s = RefSin8(x);
  const std::vector<float> y = Apply(*Make("tan"), std::vector<float>(8, x));
  for (float v : y) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(v, s / 1e-8, 1e-6 * std::fabs(s / 1e-8));
  }
}

// rsqrt of 4: about 0.5 in the body, 0.5 within a few ulp in the tail.
TEST(UnaryLayer, RsqrtOfFour) {
  const std::vector<float> y = Apply(*Make("rsqrt"), std::vector<float>(9, 4.0f));
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(y[i], 0.5, 0.5 * 3.7e-4);
  EXPECT_NEAR(y[8], 0.5, 4 * std::ldexp(1.0, -24));
}

// ---- Parsing, planning and refused runs ---------------------------------

TEST(UnaryLayer, Registered) {
  kivo_test::ExpectRegisteredAs<UnaryLayer>({"unary_op"});
}

TEST(UnaryLayer, ParseParams) {
  const struct {
    const char* line;
    ShapeType declared;
  } kCases[] = {
      {"1 a in(x) out(a) unary_op subtype(exp)", ShapeType{}},
      {"1 a in(x) out(a) unary_op subtype(abs) input(7)", MakeShape({-1, 7})},
      {"1 a in(x) out(a) unary_op subtype(sin) input(1 2 3 4 5)", MakeShape({-1, 1, 2, 3, 4, 5})},
      {"1 a in(x) out(a) unary_op subtype(cos) input(1 2 3 4 5 6)", MakeShape({-1})},
  };
  for (const auto& c : kCases) {
    ConfigParser record;
    ASSERT_TRUE(record.Parse(c.line)) << c.line;
    UnaryLayer l;
    EXPECT_TRUE(l.ParseParams(record)) << c.line;
    EXPECT_TRUE(l.single_io);
    EXPECT_NE(l.op_fn, nullptr) << c.line;
    ASSERT_EQ(l.input_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l.input_shapes[0], c.declared)) << c.line;
    ASSERT_EQ(l.output_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l.output_shapes[0], c.declared)) << c.line;
  }
}

TEST(UnaryLayer, SetUnaryFunction) {
  UnaryLayer l;
  std::vector<UnaryFunc> seen;
  for (const UnaryFn& f : kFns) {
    EXPECT_TRUE(l.SetUnaryFunction(f.name)) << f.name;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), l.op_fn), 0) << f.name;
    seen.push_back(l.op_fn);
  }
  // Other names leave the function as it was.
  const UnaryFunc last = l.op_fn;
  for (const char* name : {"relu", "Exp", "exp ", "", "rsqrt2", "unary_op"}) {
    EXPECT_FALSE(l.SetUnaryFunction(name)) << name;
    EXPECT_EQ(l.op_fn, last) << name;
  }
  // A subtype outside the table parses and leaves no function.
  std::unique_ptr<UnaryLayer> relu = Make("relu");
  ASSERT_NE(relu, nullptr);
  EXPECT_EQ(relu->op_fn, nullptr);
}

// Rank 0 is one element (the tail); an input without strides is written
// nowhere.
TEST(UnaryLayer, RankZeroAndNoStrides) {
  std::unique_ptr<UnaryLayer> l = Make("neg");
  kivo_test::DirectRun run;
  Tensor in, out;
  ASSERT_TRUE(in.Create(MakeShape({}), kDataTypeFloat32, nullptr));
  in.ptr<float>()[0] = 2.5f;
  ASSERT_TRUE(l->InitMaxOutput(in, out, run.opt));
  ASSERT_TRUE(l->Forward(in, out, run.opt));
  EXPECT_EQ(out.shape.ndim, 0u);
  EXPECT_EQ(out.ptr<float>()[0], -2.5f);

  Tensor bare;
  bare.dtype = kDataTypeFloat32;
  out.ptr<float>()[0] = kivo_test::Sentinel();
  ASSERT_TRUE(l->Forward(bare, out, run.opt));
  EXPECT_TRUE(SameBits(out.ptr<float>()[0], kivo_test::Sentinel()));
}

TEST(UnaryLayer, RefusesOtherElementTypes) {
  std::unique_ptr<UnaryLayer> l = Make("abs");
  for (DataType t : {kDataTypeInt32, kDataTypeFloat64, kDataTypeUInt8})
    kivo_test::ExpectInputTypeRefused(*l, {2, 3}, t, 6, std::to_string(t));
}

// A failed output block fails planning instead of leaving Forward a null
// block to write through.
TEST(UnaryLayer, PlanningFailsWhenTheOutputBlockCannotBeMade) {
  std::unique_ptr<UnaryLayer> l = Make("exp");
  kivo_test::DirectRun run;
  Tensor in, out;
  ASSERT_TRUE(in.Create(MakeShape({2, 3}), kDataTypeFloat32, nullptr));
  {
    kivo_test::MallocFailer fail(0);
    EXPECT_FALSE(l->InitMaxOutput(in, out, run.opt));
  }
  EXPECT_EQ(out.data, nullptr);
  EXPECT_FALSE(l->Forward(in, out, run.opt));
  ASSERT_TRUE(l->InitMaxOutput(in, out, run.opt));
  EXPECT_TRUE(l->Forward(in, out, run.opt));
}

// An input larger than the planned one (a caller may supply any layer's
// output) is refused, the output left as it was.
TEST(UnaryLayer, RefusesAnInputPastThePlannedOutput) {
  std::unique_ptr<UnaryLayer> l = Make("square");
  kivo_test::DirectRun run;
  Tensor small, big, out;
  ASSERT_TRUE(small.Create(MakeShape({1, 3}), kDataTypeFloat32, nullptr));
  ASSERT_TRUE(big.Create(MakeShape({2, 3}), kDataTypeFloat32, nullptr));
  for (int i = 0; i < 6; ++i) big.ptr<float>()[i] = float(i);
  ASSERT_TRUE(l->InitMaxOutput(small, out, run.opt));
  for (int i = 0; i < 3; ++i) out.ptr<float>()[i] = kivo_test::Sentinel();
  EXPECT_FALSE(l->Forward(big, out, run.opt));
  EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({1, 3})));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameBits(out.ptr<float>()[i], kivo_test::Sentinel()));
  // A smaller one runs in the planned block.
  Tensor one;
  ASSERT_TRUE(one.Create(MakeShape({1, 2}), kDataTypeFloat32, nullptr));
  one.ptr<float>()[0] = 3.0f;
  one.ptr<float>()[1] = -4.0f;
  ASSERT_TRUE(l->Forward(one, out, run.opt));
  EXPECT_EQ(out.ptr<float>()[0], 9.0f);
  EXPECT_EQ(out.ptr<float>()[1], 16.0f);
}

// Through the graph: a subtype outside the table loads and fails every run,
// with the layer named in the message.
TEST(UnaryLayer, UnknownSubtypeLoadsAndFailsEveryRun) {
  CNNForward model(1, 2);
  ASSERT_TRUE(
      model.LoadModelStructureBuf("0 x in(x) out(x) data input(4)\n"
                                  "1 u in(x:0:3) out(end) unary_op subtype(relu)\n"
                                  "2 e in(x:0:3) out(end) unary_op subtype(exp)\n"));
  ASSERT_TRUE(model.SetModelWeights(nullptr, nullptr));
  std::vector<std::vector<float>> out;
  for (int run = 0; run < 2; ++run) {
    std::string err;
    EXPECT_FALSE(model.Predict({{1, 2, 3, 4}}, {"x"}, {"u"}, out, 1, &err));
    EXPECT_NE(err.find("layer u forward error"), std::string::npos) << err;
  }
  CNNForward ok(1, 2);
  ASSERT_TRUE(
      ok.LoadModelStructureBuf("0 x in(x) out(x) data input(4)\n"
                               "1 e in(x:0:3) out(end) unary_op subtype(exp)\n"));
  ASSERT_TRUE(ok.SetModelWeights(nullptr, nullptr));
  std::string err;
  ASSERT_TRUE(ok.Predict({{0, 1, 2, 3}}, {"x"}, {"e"}, out, 1, &err)) << err;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (std::vector<float>{expf(0), expf(1), expf(2), expf(3)}));
}

}  // namespace
}  // namespace kivo

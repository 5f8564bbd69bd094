// The element-wise binary layer: every subtype on every traversal path
// against a scalar reference that applies the body or the tail formula by
// the element's position in its run (bit for bit), the textbook values
// within the stated tolerances, the listed edge values, records through the
// registry and the graph, and the runs that must fail without writing.
#include "layers/binary_layer.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "tests/support/approx_ref.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/math8_ref.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::DirectRun;
using kivo_test::SameFloat;
using kivo_test::ZeroTensor;
using Dims = std::array<int32_t, 4>;

const char* const kOps[] = {"add",     "sub",        "rsub",         "mul",   "div",
                            "rdiv",    "fdiv",       "mod",          "pow",   "max",
                            "min",     "squarediff", "less",         "equal", "notequal",
                            "greater", "lessequal",  "greaterequal", "and",   "or"};

// ---- The scalar reference ------------------------------------------------

// The traversal paths, in the order they are tried.
enum class Path { kSame, kAOnes, kBOnes, kASample, kBSample, kGeneral };

bool Ones(const Dims& d, int from) {
  for (int i = from; i < 4; ++i)
    if (d[i] != 1) return false;
  return true;
}

Path PathOf(const Dims& a, const Dims& b) {
  if (a == b) return Path::kSame;
  if (Ones(a, 0)) return Path::kAOnes;
  if (Ones(b, 0)) return Path::kBOnes;
  if (a[0] == b[0] && Ones(a, 1)) return Path::kASample;
  if (a[0] == b[0] && Ones(b, 1)) return Path::kBSample;
  return Path::kGeneral;
}

// The body formula of one lane; `once`: the divisor is one value for the
// run; `fallback`: a base of the lane's block of eight is <= 0.
float Body(const std::string& op, float a, float b, bool once, bool fallback) {
  const float d = a - b;
  if (op == "add" || op == "or") return a + b;
  if (op == "sub") return a - b;
  if (op == "rsub") return b - a;
  if (op == "mul" || op == "and") return a * b;
  if (op == "div") return a * (once ? 1.0f / b : kivo_test::RefRcpRefined(b));
  if (op == "rdiv") return b * (once ? 1.0f / a : kivo_test::RefRcpRefined(a));
  if (op == "fdiv") return std::floor(a / b);
  if (op == "mod") return std::fmod(a, b);
  if (op == "pow") return fallback ? std::pow(a, b) : kivo_test::RefExp8(b * kivo_test::RefLog8(a));
  if (op == "max") return a > b ? a : b;
  if (op == "min") return a < b ? a : b;
  if (op == "squarediff") return d * d;
  if (op == "less") return d < 0 ? 1.0f : 0.0f;
  if (op == "greater") return d > 0 ? 1.0f : 0.0f;
  if (op == "lessequal") return d <= 0 ? 1.0f : 0.0f;
  if (op == "greaterequal") return d >= 0 ? 1.0f : 0.0f;
  if (op == "equal") return std::fabs(d) < 1e-6f ? 1.0f : 0.0f;
  if (op == "notequal") return std::fabs(d) > 1e-6f ? 1.0f : 0.0f;
  ADD_FAILURE() << "no body for " << op;
  return 0;
}

// The tail formula of one element.
float Tail(const std::string& op, float a, float b) {
  const double tol = 1e-6;  // the double nearest 10^-6
  if (op == "div") return a / b;
  if (op == "rdiv") return b / a;
  if (op == "pow") return std::pow(a, b);
  if (op == "less") return a < b ? 1.0f : 0.0f;
  if (op == "greater") return a > b ? 1.0f : 0.0f;
  if (op == "lessequal") return a <= b ? 1.0f : 0.0f;
  if (op == "greaterequal") return a >= b ? 1.0f : 0.0f;
  if (op == "equal") return double(std::fabs(a - b)) < tol ? 1.0f : 0.0f;
  if (op == "notequal") return double(std::fabs(a - b)) > tol ? 1.0f : 0.0f;
  return Body(op, a, b, false, false);
}

Dims OutDims(const Dims& a, const Dims& b) {
  return {std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2]), std::max(a[3], b[3])};
}

int64_t Count(const Dims& d) {
  return int64_t(d[0]) * d[1] * d[2] * d[3];
}

// The element of x (dims xd) at output position i (dims od): a dimension
// where x is not the output's size is read at 0.
int64_t Source(const Dims& xd, const Dims& od, const std::array<int64_t, 4>& i) {
  int64_t k = 0;
  for (int d = 0; d < 4; ++d) k = k * xd[d] + (xd[d] == od[d] ? i[d] : 0);
  return k;
}

// out = a op b, each element by the formula of its place in its run.
std::vector<float> RefBinary(const std::string& op, const std::vector<float>& a, const Dims& ad,
                             const std::vector<float>& b, const Dims& bd) {
  const Dims od = OutDims(ad, bd);
  const Path path = PathOf(ad, bd);
  const int64_t n = Count(od);
  const int64_t run = path <= Path::kBOnes     ? n
                      : path <= Path::kBSample ? int64_t(od[1]) * od[2] * od[3]
                                               : od[3];
  const bool once = (op == "div" && (path == Path::kBOnes || path == Path::kBSample)) ||
                    (op == "rdiv" && (path == Path::kAOnes || path == Path::kASample));
  auto index = [&](int64_t f) {
    std::array<int64_t, 4> i;
    for (int d = 3; d >= 0; --d) {
      i[d] = f % od[d];
      f /= od[d];
    }
    return i;
  };
  std::vector<float> out(static_cast<size_t>(n));
  for (int64_t f = 0; f < n; ++f) {
    const int64_t pos = f % run;
    const float x = a[Source(ad, od, index(f))], y = b[Source(bd, od, index(f))];
    if (pos >= run - run % 8) {
      out[f] = Tail(op, x, y);
      continue;
    }
    bool fallback = false;
    for (int64_t g = f - pos % 8; g < f - pos % 8 + 8; ++g)
      fallback = fallback || a[Source(ad, od, index(g))] <= 0;
    out[f] = Body(op, x, y, once, fallback);
  }
  return out;
}

// The textbook value (in double, or the float32 operation where there is
// no approximation) and the allowed distance from it.
bool NearTextbook(const std::string& op, float a, float b, float got, std::string* why) {
  double want, tol = 0;
  if (op == "div" || op == "rdiv") {
    want = op == "div" ? double(a) / b : double(b) / a;
    // The refined reciprocal: about 2 ulp (measured up to 2.1 2^-23
    // relative on this data's range).
    tol = 3 * std::ldexp(std::fabs(want), -23);
  } else if (op == "pow") {
    want = std::pow(double(a), double(b));
    tol = (std::fabs(b * std::log(double(a))) + 2) * std::ldexp(1.0, -23) * std::fabs(want);
  } else if (op == "equal" || op == "notequal") {
    const bool eq = std::fabs(double(a) - b) < 1e-6;
    want = (op == "equal") == eq ? 1 : 0;
  } else if (op == "less" || op == "greater" || op == "lessequal" || op == "greaterequal") {
    const bool t = op == "less"        ? a < b
                   : op == "greater"   ? a > b
                   : op == "lessequal" ? a <= b
                                       : a >= b;
    want = t ? 1 : 0;
  } else {
    want = Tail(op, a, b);  // float32 arithmetic, no approximation
  }
  if (std::isnan(want) ? std::isnan(got) : std::fabs(got - want) <= tol) return true;
  char text[96];
  std::snprintf(text, sizeof text, "textbook %.9g, tolerance %.3g", want, tol);
  *why = text;
  return false;
}

// ---- The tester ---------------------------------------------------------

// Values suited to the operation: bases mostly positive for "pow" (one in
// 37 negated, so some blocks fall back), quarter steps for the
// comparisons, extrema and remainders (so equal values and exact
// quotients occur), plain values otherwise.
std::vector<float> Data(const std::string& op, size_t n, uint32_t seed, bool base) {
  if (op == "pow") {
    std::vector<float> v = kivo_test::Random(n, seed, base ? 0.05f : -3.0f, 3.0f);
    if (base)
      for (size_t i = 5; i < v.size(); i += 37) v[i] = -v[i];
    return v;
  }
  std::vector<float> v = kivo_test::Random(n, seed, -3.0f, 3.0f);
  const bool coarse = op == "max" || op == "min" || op == "mod" || op == "fdiv" || op == "less" ||
                      op == "greater" || op == "lessequal" || op == "greaterequal" ||
                      op == "equal" || op == "notequal";
  if (coarse)
    for (float& x : v) x = std::round(x * 4) / 4;
  // A divisor of 0 is an edge case of its own.
  if (op == "mod" || op == "fdiv")
    for (float& x : v) x = x == 0 ? 0.25f : x;
  return v;
}

Tensor Make(const Dims& d, const std::vector<float>& v, DirectRun& run) {
  Tensor t;
  EXPECT_TRUE(t.Create(MakeShape({d[0], d[1], d[2], d[3]}), kDataTypeFloat32, &run.pool));
  std::memcpy(t.data, v.data(), v.size() * sizeof(float));
  return t;
}

std::string DimsText(const Dims& d) {
  return std::to_string(d[0]) + "x" + std::to_string(d[1]) + "x" + std::to_string(d[2]) + "x" +
         std::to_string(d[3]);
}

class BinaryTester {
 public:
  BinaryTester& op(std::string o) {
    op_ = std::move(o);
    return *this;
  }
  BinaryTester& a(Dims d) {
    a_ = d;
    return *this;
  }
  BinaryTester& b(Dims d) {
    b_ = d;
    return *this;
  }

  // Runs the layer directly on seeded data and compares with RefBinary bit
  // for bit and with the textbook value within its tolerance.
  void Test() const {
    const std::string what = op_ + " " + DimsText(a_) + " with " + DimsText(b_);
    DirectRun run;
    const std::vector<float> av = Data(op_, size_t(Count(a_)), 11 + uint32_t(Count(b_)), true);
    const std::vector<float> bv = Data(op_, size_t(Count(b_)), 29 + uint32_t(Count(a_)), false);
    std::unique_ptr<BinaryLayer> l =
        kivo_test::ParsedAs<BinaryLayer>("1 L in(x;y) out(L) binary_op subtype(" + op_ + ")");
    ASSERT_NE(l, nullptr) << what;
    Tensor ta = Make(a_, av, run), tb = Make(b_, bv, run), out;
    std::vector<Tensor*> ins = {&ta, &tb}, outs = {&out};
    ASSERT_TRUE(l->InitMaxOutput(ins, outs, run.opt)) << what;
    ASSERT_TRUE(l->Forward(ins, outs, run.opt)) << what;
    const Dims od = OutDims(a_, b_);
    ASSERT_TRUE(ShapeEqual(out.shape, MakeShape({od[0], od[1], od[2], od[3]}))) << what;
    const std::vector<float> want = RefBinary(op_, av, a_, bv, b_);
    ASSERT_EQ(out.numel(), int64_t(want.size())) << what;
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_TRUE(SameFloat(out.ptr<float>()[i], want[i]))
          << what << ": index " << i << " expected " << want[i] << " actual "
          << out.ptr<float>()[i];
    // The textbook value of every element.
    const Dims a = a_, b = b_;
    for (size_t f = 0; f < want.size(); ++f) {
      std::array<int64_t, 4> i;
      int64_t r = int64_t(f);
      for (int d = 3; d >= 0; --d) {
        i[d] = r % od[d];
        r /= od[d];
      }
      const float x = av[Source(a, od, i)], y = bv[Source(b, od, i)];
      std::string why;
      ASSERT_TRUE(NearTextbook(op_, x, y, out.ptr<float>()[f], &why))
          << what << ": index " << f << " of " << x << " and " << y << " gives "
          << out.ptr<float>()[f] << ", " << why;
    }
  }

 private:
  std::string op_ = "add";
  Dims a_{1, 1, 1, 1}, b_{1, 1, 1, 1};
};

// Shapes of a and b: every path, with runs of 7 (all tail), 8 (all body)
// and 13 (eight body, five tail), and the same-shape path past a block of
// 128.
// clang-format off
const std::pair<Dims, Dims> kShapes[] = {
    // 1: the same four dimensions
    {{1, 1, 1, 7},   {1, 1, 1, 7}},
    {{1, 1, 1, 8},   {1, 1, 1, 8}},
    {{1, 1, 1, 13},  {1, 1, 1, 13}},
    {{2, 3, 5, 13},  {2, 3, 5, 13}},    // 390: three blocks of 128, then 8 and tail
    {{1, 1, 1, 1},   {1, 1, 1, 1}},
    // 2 and 3: one side a single value
    {{1, 1, 1, 1},   {1, 1, 1, 7}},
    {{1, 1, 1, 1},   {2, 1, 1, 4}},
    {{1, 1, 1, 1},   {1, 1, 1, 13}},
    {{1, 1, 1, 13},  {1, 1, 1, 1}},
    {{2, 3, 1, 13},  {1, 1, 1, 1}},
    {{1, 1, 2, 4},   {1, 1, 1, 1}},
    // 4 and 5: one value per sample on one side, runs of M
    {{2, 1, 1, 1},   {2, 3, 4, 5}},
    {{3, 1, 1, 1},   {3, 1, 1, 7}},
    {{3, 1, 1, 1},   {3, 2, 1, 4}},
    {{2, 1, 1, 1},   {2, 1, 1, 13}},
    {{2, 3, 4, 5},   {2, 1, 1, 1}},
    {{3, 1, 7, 1},   {3, 1, 1, 1}},
    {{3, 1, 1, 13},  {3, 1, 1, 1}},
    // 6: general broadcasting, runs of the last dimension
    {{2, 3, 4, 5},   {1, 3, 1, 1}},     // b broadcast in every lane of each run
    {{2, 3, 2, 13},  {1, 3, 1, 1}},
    {{1, 3, 1, 1},   {2, 3, 2, 13}},
    {{2, 1, 3, 8},   {1, 2, 1, 8}},
    {{2, 3, 1, 7},   {2, 1, 4, 7}},
    {{2, 3, 1, 1},   {2, 1, 4, 13}},
    {{2, 3, 4, 1},   {2, 1, 4, 1}},     // all tail: runs of 1
    // Runs walked together where every element keeps its operations
    {{2, 3, 2, 8},   {1, 3, 1, 1}},
    {{3, 2, 2, 8},   {1, 2, 2, 8}},
    {{2, 3, 4, 8},   {2, 1, 4, 8}},
    {{2, 1, 2, 13},  {2, 3, 2, 13}},
    {{1, 1, 1, 13},  {3, 2, 1, 13}},    // a's other dims 1 but its batch differs: general
    {{2, 1, 1, 13},  {2, 3, 1, 1}},
};
// clang-format on

class BinaryOpCase : public testing::TestWithParam<const char*> {};

TEST_P(BinaryOpCase, EveryPathAgainstReference) {
  for (const auto& [a, b] : kShapes) {
    ASSERT_NO_FATAL_FAILURE(BinaryTester().op(GetParam()).a(a).b(b).Test());
  }
}

// The same operation through the registry and the graph, in every Predict
// form (the flat forms give the layer [batch, count] tensors, which the
// declared shapes make rank 4): the general path over a batch, and one
// value of b per sample (path 5).
TEST_P(BinaryOpCase, ThroughCNNForward) {
  const std::string op = GetParam();
  const float lo = op == "pow" ? 0.1f : -3.0f;
  {
    const std::string record = "binary_op subtype(" + op + ") shape_x(3 4 13) shape_y(3 1 1)";
    kivo_test::LayerHarness h(record);
    h.Input({3, 4, 13}, lo, 3.0f).Input({3, 1, 1}, 0.5f, 3.0f).Batch(2).MaxBatch(3);
    h.Check(record, [&](const kivo_test::Values& in) {
      return kivo_test::Values{RefBinary(op, in[0], {2, 3, 4, 13}, in[1], {2, 3, 1, 1})};
    });
  }
  {
    const std::string record = "binary_op subtype(" + op + ") shape_x(1 2 13) shape_y(1 1 1)";
    kivo_test::LayerHarness h(record);
    h.Input({1, 2, 13}, lo, 3.0f).Input({1, 1, 1}, 0.5f, 3.0f).Batch(3);
    h.Check(record, [&](const kivo_test::Values& in) {
      return kivo_test::Values{RefBinary(op, in[0], {3, 1, 2, 13}, in[1], {3, 1, 1, 1})};
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Subtypes, BinaryOpCase, testing::ValuesIn(kOps),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// ---- Edge values, in the body and in the tail ----------------------------

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct EdgeCase {
  const char* op;
  float a, b;
  float body, tail;  // NaN: any NaN
};

// Runs of 13 equal pairs, on the same-shape path and on the general path
// (b one value per channel): elements 0 to 7 of each run are body lanes,
// 8 to 12 tail elements.
TEST(BinaryLayerEdges, BodyAndTailValues) {
  // Read here, once the library has set up this thread.
  const bool flushes = (_mm_getcsr() & 0x8000) != 0;  // MXCSR.FTZ
  const float clamp = kivo_test::RefExp8(88.3762589f);
  ASSERT_TRUE(std::isfinite(clamp) && clamp > 2e38f);
  // clang-format off
  const EdgeCase edges[] = {
      {"or",           1.0f,    1.0f,        2.0f,  2.0f},
      {"and",          2.0f,    3.0f,        6.0f,  6.0f},
      {"mod",          -7.0f,   3.0f,        -1.0f, -1.0f},
      {"mod",          7.0f,    -3.0f,       1.0f,  1.0f},
      {"mod",          5.0f,    0.0f,        kNaN,  kNaN},
      {"fdiv",         -7.0f,   2.0f,        -4.0f, -4.0f},
      {"fdiv",         3.0f,    1.0f,        3.0f,  3.0f},
      {"fdiv",         6.0f,    3.0f,        2.0f,  2.0f},
      {"pow",          -2.0f,   3.0f,        -8.0f, -8.0f},
      {"pow",          -2.0f,   0.5f,        kNaN,  kNaN},
      {"pow",          kNaN,    2.0f,        kNaN,  kNaN},
      // exp8 stops at its clamp (about 2.4e38) where powf overflows.
      {"pow",          10.0f,   40.0f,       clamp, kInf},
      // The difference is exactly 1e-6f: below 1e-6 in double only.
      {"equal",        9.99999997e-7f, 0.0f, 0.0f,  1.0f},
      {"notequal",     9.99999997e-7f, 0.0f, 0.0f,  0.0f},
      {"equal",        1.0f,    1.0f + 5e-7f, 1.0f, 1.0f},
      // Equal infinities: their difference is NaN in the bodies.
      {"greaterequal", kInf,    kInf,        0.0f,  1.0f},
      {"lessequal",    kInf,    kInf,        0.0f,  1.0f},
      {"equal",        kInf,    kInf,        0.0f,  0.0f},
      {"less",         kNaN,    1.0f,        0.0f,  0.0f},
      {"greater",      1.0f,    kNaN,        0.0f,  0.0f},
      {"notequal",     kNaN,    1.0f,        0.0f,  0.0f},
      // a > b ? a : b and a < b ? a : b: a NaN on either side gives b.
      {"max",          kNaN,    1.0f,        1.0f,  1.0f},
      {"max",          1.0f,    kNaN,        kNaN,  kNaN},
      {"min",          kNaN,    1.0f,        1.0f,  1.0f},
      {"min",          1.0f,    kNaN,        kNaN,  kNaN},
      {"max",          0.0f,    -0.0f,       -0.0f, -0.0f},
      // A divisor of 0: NaN through the reciprocal, infinity in the tail; one
      // above 2^126 has a reciprocal of 0 in the body.
      {"div",          1.0f,    0.0f,        kNaN,  kInf},
      {"div",          -1.0f,   0.0f,        kNaN,  -kInf},
      {"div",          4.0f,    1.7014118e38f, 0.0f, 2.3509887e-38f},
      {"rdiv",         0.0f,    1.0f,        kNaN,  kInf},
      // A difference below the smallest normal is 0 in the body where the
      // thread flushes to zero (the thread that loaded the library does).
      {"less",         1.2e-38f, 1.5e-38f,   flushes ? 0.0f : 1.0f, 1.0f},
      {"greater",      1.5e-38f, 1.2e-38f,   flushes ? 0.0f : 1.0f, 1.0f},
  };
  // clang-format on

  const std::pair<Dims, Dims> layouts[] = {{{1, 1, 1, 13}, {1, 1, 1, 13}},
                                           {{1, 2, 2, 13}, {1, 2, 1, 1}}};
  for (const EdgeCase& e : edges) {
    for (const auto& [ad, bd] : layouts) {
      const std::string what = std::string(e.op) + "(" + std::to_string(e.a) + ", " +
                               std::to_string(e.b) + ") on " + DimsText(ad) + " with " +
                               DimsText(bd);
      DirectRun run;
      std::unique_ptr<BinaryLayer> l = kivo_test::ParsedAs<BinaryLayer>(
          std::string("1 L in(x;y) out(L) binary_op subtype(") + e.op + ")");
      ASSERT_NE(l, nullptr);
      Tensor a = Make(ad, std::vector<float>(size_t(Count(ad)), e.a), run);
      Tensor b = Make(bd, std::vector<float>(size_t(Count(bd)), e.b), run);
      Tensor out;
      std::vector<Tensor*> ins = {&a, &b}, outs = {&out};
      ASSERT_TRUE(l->InitMaxOutput(ins, outs, run.opt));
      ASSERT_TRUE(l->Forward(ins, outs, run.opt));
      for (int64_t f = 0; f < out.numel(); ++f) {
        const bool body = f % 13 < 8;
        const float got = out.ptr<float>()[f], want = body ? e.body : e.tail;
        ASSERT_TRUE(SameFloat(got, want))
            << what << ": element " << f << (body ? " (body) " : " (tail) ") << got << ", expected "
            << want;
      }
    }
  }
}

// The body's exp8(b log8(a)) and powf differ for these values; a NaN base
// keeps its block on the polynomial path, a base of 0 or below sends the
// whole block to powf.
TEST(BinaryLayerEdges, PowFallsBackPerBlockOfEight) {
  const float base = 3.0f, expo = 1.5f;
  const float poly = kivo_test::RefExp8(expo * kivo_test::RefLog8(base));
  const float libm = std::pow(base, expo);
  ASSERT_NE(kivo_test::FloatBits(poly), kivo_test::FloatBits(libm));
  for (const float odd : {kNaN, 2.0f, 0.0f, -1.0f}) {
    DirectRun run;
    std::unique_ptr<BinaryLayer> l =
        kivo_test::ParsedAs<BinaryLayer>("1 L in(x;y) out(L) binary_op subtype(pow)");
    std::vector<float> av(16, base);
    av[3] = odd;  // the first block only
    Tensor a = Make({1, 1, 1, 16}, av, run),
           b = Make({1, 1, 1, 16}, std::vector<float>(16, expo), run);
    Tensor out;
    std::vector<Tensor*> ins = {&a, &b}, outs = {&out};
    ASSERT_TRUE(l->InitMaxOutput(ins, outs, run.opt));
    ASSERT_TRUE(l->Forward(ins, outs, run.opt));
    const bool falls_back = odd <= 0;
    EXPECT_EQ(kivo_test::FloatBits(out.ptr<float>()[0]),
              kivo_test::FloatBits(falls_back ? libm : poly))
        << "block with " << odd;
    EXPECT_EQ(kivo_test::FloatBits(out.ptr<float>()[8]), kivo_test::FloatBits(poly))
        << "next block, with " << odd;
  }
}

// ---- Parsing and the registry -------------------------------------------

TEST(BinaryLayerParse, RegisteredAsBinaryLayer) {
  kivo_test::ExpectRegisteredAs<BinaryLayer>({"binary_op"});
}

TEST(BinaryLayerParse, DeclaredShapes) {
  const ShapeType none{};
  const struct {
    const char* keys;
    ShapeType x, y, out;
  } cases[] = {
      {"", none, none, none},
      {"shape_x(3 4 5)", none, none, none},
      {"shape_y(3 4 5)", none, none, none},
      {"shape_x(3 4 5) shape_y(3 1 1)", MakeShape({-1, 3, 4, 5}), MakeShape({-1, 3, 1, 1}),
       MakeShape({-1, 3, 4, 5})},
      {"shape_x(1 1 7) shape_y(2 3 1)", MakeShape({-1, 1, 1, 7}), MakeShape({-1, 2, 3, 1}),
       MakeShape({-1, 2, 3, 7})},
  };
  for (const auto& c : cases) {
    const std::string line = std::string("1 L in(x;y) out(L) binary_op subtype(mul) ") + c.keys;
    std::unique_ptr<BinaryLayer> l = kivo_test::ParsedAs<BinaryLayer>(line);
    ASSERT_NE(l, nullptr) << line;
    EXPECT_FALSE(l->single_io);
    ASSERT_EQ(l->input_shapes.size(), 2u) << line;
    ASSERT_EQ(l->output_shapes.size(), 1u) << line;
    EXPECT_TRUE(ShapeEqual(l->input_shapes[0], c.x))
        << line << ": " << to_string(l->input_shapes[0]);
    EXPECT_TRUE(ShapeEqual(l->input_shapes[1], c.y))
        << line << ": " << to_string(l->input_shapes[1]);
    EXPECT_TRUE(ShapeEqual(l->output_shapes[0], c.out)) << line;
  }
}

// Every subtype selects its own kernel; anything else refuses the record,
// as do shapes that are not three values each.
TEST(BinaryLayerParse, SubtypesAndRefusals) {
  std::vector<BinaryOpFn> seen;
  for (const char* op : kOps) {
    std::unique_ptr<BinaryLayer> l = kivo_test::ParsedAs<BinaryLayer>(
        std::string("1 L in(x;y) out(L) binary_op subtype(") + op + ")");
    ASSERT_NE(l, nullptr) << op;
    ASSERT_NE(l->op_fn, nullptr) << op;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), l->op_fn), 0) << op;
    seen.push_back(l->op_fn);
  }
  for (const char* keys :
       {"subtype(Add)", "subtype(xor)", "", "subtype(add) shape_x(3 4) shape_y(3 4 5)",
        "subtype(add) shape_x(3 4 5) shape_y(3 4 5 6)",
        "subtype(add) shape_x(3 4 5) shape_y(1 2 3 4 5 6)",
        "subtype(add) shape_x(1 2 3 4 5 6) shape_y(3 4 5)"}) {
    const std::string line = std::string("1 L in(x;y) out(L) binary_op ") + keys;
    EXPECT_EQ(kivo_test::ParsedAs<BinaryLayer>(line), nullptr) << line;
    CNNForward model(1, 1);
    EXPECT_FALSE(model.LoadModelStructureBuf(
        "0 x in(x) out(x) data input(3 4 5)\n1 y in(y) out(y) data input(3 4 5)\n2 L "
        "in(x:0:59;y:0:59) out(end) binary_op " +
        std::string(keys) + "\n"))
        << keys;
  }
}

// ---- Runs that must fail, writing nothing -------------------------------

// A layer planned on a and b (whatever their types), its output block
// filled with a sentinel.
struct Planned {
  DirectRun run;
  std::unique_ptr<BinaryLayer> layer =
      kivo_test::ParsedAs<BinaryLayer>("1 L in(x;y) out(L) binary_op subtype(add)");
  Tensor out;
  int64_t bytes = 0;

  bool Plan(Tensor& a, Tensor& b) {
    std::vector<Tensor*> ins = {&a, &b}, outs = {&out};
    if (!layer->InitMaxOutput(ins, outs, run.opt)) return false;
    bytes = out.numel() * int64_t(out.element_size());
    std::memset(out.data, 0x5A, size_t(bytes));
    return true;
  }
  bool Run(Tensor& a, Tensor& b) {
    std::vector<Tensor*> ins = {&a, &b}, outs = {&out};
    return layer->Forward(ins, outs, run.opt);
  }
  bool Untouched() const {
    const auto* p = static_cast<const unsigned char*>(out.data);
    return std::all_of(p, p + bytes, [](unsigned char c) { return c == 0x5A; });
  }
};

// A float32 tensor of zeros.
Tensor Zeros(const std::vector<int32_t>& dims) {
  return ZeroTensor(dims, kDataTypeFloat32);
}

TEST(BinaryLayerRefuses, NonFloatInputs) {
  const struct {
    DataType a, b;
  } cases[] = {{kDataTypeInt8, kDataTypeInt8},
               {kDataTypeInt32, kDataTypeInt32},
               {kDataTypeFloat32, kDataTypeInt32},
               {kDataTypeUInt8, kDataTypeFloat32}};
  for (const auto& c : cases) {
    Planned p;
    Tensor a = ZeroTensor({1, 1, 1, 13}, c.a), b = ZeroTensor({1, 1, 1, 13}, c.b);
    ASSERT_TRUE(p.Plan(a, b));
    EXPECT_FALSE(p.Run(a, b)) << c.a << " with " << c.b;
    EXPECT_TRUE(p.Untouched()) << c.a << " with " << c.b;
    EXPECT_EQ(p.out.shape.dims[3], 13);
  }
}

TEST(BinaryLayerRefuses, ShapesThatDoNotBroadcast) {
  const struct {
    std::vector<int32_t> a, b;
  } cases[] = {
      {{1, 3, 1, 1}, {1, 2, 1, 1}},       {{2, 1, 1, 4}, {3, 1, 1, 4}}, {{3, 1, 4}, {3, 1, 4}},
      {{1, 1, 1, 1, 4}, {1, 1, 1, 1, 4}}, {{4}, {1, 1, 1, 4}},
  };
  for (const auto& c : cases) {
    Planned planning, running;
    Tensor a = Zeros(c.a), b = Zeros(c.b);
    EXPECT_FALSE(planning.Plan(a, b)) << to_string(a.shape) << " with " << to_string(b.shape);
    // Planned on shapes that fit, then run on these.
    Tensor pa = Zeros({4, 4, 4, 4}), pb = Zeros({4, 4, 4, 4});
    ASSERT_TRUE(running.Plan(pa, pb));
    EXPECT_FALSE(running.Run(a, b)) << to_string(a.shape) << " with " << to_string(b.shape);
    EXPECT_TRUE(running.Untouched());
  }
}

// Planned for 3 elements, run on shapes that broadcast to 9.
TEST(BinaryLayerRefuses, OutputBeyondThePlannedBlock) {
  Planned p;
  Tensor a = Zeros({1, 3, 1, 1}), b = Zeros({1, 3, 1, 1});
  ASSERT_TRUE(p.Plan(a, b));
  Tensor ra = Zeros({3, 1, 1, 1}), rb = Zeros({1, 1, 1, 3});
  EXPECT_FALSE(p.Run(ra, rb));
  EXPECT_TRUE(p.Untouched());
  EXPECT_TRUE(ShapeEqual(p.out.shape, MakeShape({1, 3, 1, 1})));
  // Within the plan it runs.
  Tensor sa = Zeros({3, 1, 1, 1}), sb = Zeros({1, 1, 1, 1});
  EXPECT_TRUE(p.Run(sa, sb));
}

// The same through CNNForward: undeclared inputs keep the shapes the caller
// gives them, each within its own plan.
TEST(BinaryLayerRefuses, OutputBeyondThePlanThroughPredict) {
  CNNForward model(1, 1);
  ASSERT_TRUE(model.LoadModelStructureBuf(
      "0 x in(x) out(x) data input(3 1 1)\n1 y in(y) out(y) data input(3 1 1)\n"
      "2 L in(x:0:2;y:0:2) out(end) binary_op subtype(add)\n"));
  ASSERT_TRUE(model.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> outs;
  std::string err;
  EXPECT_FALSE(kivo_test::PredictTensors(
      model, {"x", "y"}, {Zeros({1, 1, 1, 3}), Zeros({1, 3, 1, 1})}, {"L"}, outs, err));
  EXPECT_EQ(err, "layer L forward error: ");
  EXPECT_TRUE(kivo_test::PredictTensors(
      model, {"x", "y"}, {Zeros({1, 1, 1, 3}), Zeros({1, 1, 1, 1})}, {"L"}, outs, err))
      << err;
}

// A side of 1 against an empty side: nothing to read at index 0.
TEST(BinaryLayerRefuses, OneAgainstEmpty) {
  Planned p;
  Tensor pa = Zeros({1, 1, 1, 1}), pb = Zeros({1, 1, 1, 1});
  ASSERT_TRUE(p.Plan(pa, pb));
  Tensor empty = Zeros({0, 1, 1, 1}), one = Zeros({1, 1, 1, 1});
  EXPECT_FALSE(p.Run(empty, one));
  EXPECT_FALSE(p.Run(one, empty));
  EXPECT_TRUE(p.Untouched());
  // Both empty in the same place: an empty output.
  Tensor e2 = Zeros({0, 1, 1, 1});
  EXPECT_TRUE(p.Run(empty, e2));
  EXPECT_EQ(p.out.numel(), 0);
}

TEST(BinaryLayerRefuses, InputAndOutputCounts) {
  DirectRun run;
  std::unique_ptr<BinaryLayer> l =
      kivo_test::ParsedAs<BinaryLayer>("1 L in(x;y) out(L) binary_op subtype(add)");
  Tensor a = Zeros({1, 1, 1, 4}), b = Zeros({1, 1, 1, 4});
  Tensor c = Zeros({1, 1, 1, 4}), out, out2;
  std::vector<Tensor*> two = {&a, &b}, one_in = {&a}, three = {&a, &b, &c}, none;
  std::vector<Tensor*> one_out = {&out}, two_out = {&out, &out2};
  for (auto* ins : {&one_in, &three, &none}) {
    EXPECT_FALSE(l->InitMaxOutput(*ins, one_out, run.opt)) << ins->size() << " inputs";
  }
  EXPECT_FALSE(l->InitMaxOutput(two, two_out, run.opt));
  EXPECT_FALSE(l->InitMaxOutput(two, none, run.opt));
  ASSERT_TRUE(l->InitMaxOutput(two, one_out, run.opt));
  for (auto* ins : {&one_in, &three, &none}) {
    EXPECT_FALSE(l->Forward(*ins, one_out, run.opt)) << ins->size() << " inputs";
  }
  EXPECT_FALSE(l->Forward(two, two_out, run.opt));
  EXPECT_FALSE(l->Forward(two, none, run.opt));
  EXPECT_TRUE(l->Forward(two, one_out, run.opt));
}

// The kernel alone: differing element types return -3 before the output
// is touched.
TEST(BinaryLayerKernel, DifferentTypesWriteNothing) {
  DirectRun run;
  Tensor a = Zeros({1, 1, 1, 4}), b = ZeroTensor({1, 1, 1, 4}, kDataTypeInt32);
  Tensor out = Zeros({1, 1, 1, 2});
  EXPECT_EQ(binary_op<binary_op_add>(a, b, out, run.opt), -3);
  EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({1, 1, 1, 2})));
}

// The batch broadcast through the tensor form: b of batch 1 against a of
// batch 2, the general path with the divisor's last dimension 1.
TEST(BinaryLayerThroughPredict, BatchOfOneBroadcast) {
  for (const char* op : {"div", "rdiv", "pow", "equal"}) {
    const std::string record =
        std::string("binary_op subtype(") + op + ") shape_x(3 2 13) shape_y(3 1 1)";
    kivo_test::LayerHarness h(record);
    h.Input({3, 2, 13}).Input({3, 1, 1}).MaxBatch(2);
    std::vector<float> av = Data(op, 2 * 3 * 2 * 13, 5, true), bv = Data(op, 3, 6, false);
    Tensor a = Zeros({2, 3, 2, 13}), b = Zeros({1, 3, 1, 1});
    std::memcpy(a.data, av.data(), av.size() * 4);
    std::memcpy(b.data, bv.data(), bv.size() * 4);
    h.CheckTensors(record, {a, b}, [&](const std::vector<Tensor>&) {
      Tensor want = Zeros({2, 3, 2, 13});
      const std::vector<float> w = RefBinary(op, av, {2, 3, 2, 13}, bv, {1, 3, 1, 1});
      std::memcpy(want.data, w.data(), w.size() * 4);
      return std::vector<Tensor>{want};
    });
  }
}

}  // namespace
}  // namespace kivo

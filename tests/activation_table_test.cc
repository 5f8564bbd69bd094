// The activation table: name lookup, the parameter-record extent rules, the
// scalar entries against plain references and the fused-activation helper.
#include "layers/activation_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/activation.h"
#include "runtime/config_parser.h"
#include "tests/support/float_util.h"

namespace kivo {
namespace {

using kivo_test::FloatBits;
using kivo_test::SameFloat;

// Fill for output buffers: an element the tested call leaves alone stays NaN, so a missing write
// and a write past the expected end both show up in the comparison.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a record whose rank is the number of dims listed, so an empty list gives rank 0. The dims
// are copied without a check against the capacity of shape.dims, so a longer list must fit there.
ActivationParam Record(std::initializer_list<int32_t> dims, float alpha = 0, float beta = 0) {
  ActivationParam p;
  p.alpha = alpha;
  p.beta = beta;
  p.shape.ndim = dims.size();
  int i = 0;
  for (int32_t d : dims) p.shape.dims[i++] = d;
  return p;
}

// ---- Names ---------------------------------------------------------------

TEST(ActivationTable, GetActivationType) {
  // Names match exactly. The empty name counts as none, while another case, a trailing space or an
  // unlisted name must give ACTIVATION_INVALID and not the nearest match.
  const struct {
    const char* name;
    ACTIVATION_TYPE type;
  } cases[] = {
      {"none", ACTIVATION_NONE},
      {"", ACTIVATION_NONE},
      {"relu", ACTIVATION_RELU},
      {"elu", ACTIVATION_ELU},
      {"gelu", ACTIVATION_GELU},
      {"softmax", ACTIVATION_SOFTMAX},
      {"log_softmax", ACTIVATION_LOG_SOFTMAX},
      {"tanh", ACTIVATION_TANH},
      {"sigmoid", ACTIVATION_SIGMOID},
      {"leaky_relu", ACTIVATION_LEAKY_RELU},
      {"clip_value", ACTIVATION_CLIP_VALUE},
      {"abs", ACTIVATION_ABS},
      {"sparsemax", ACTIVATION_SPARSEMAX},
      {"Relu", ACTIVATION_INVALID},
      {"softmax ", ACTIVATION_INVALID},
      {"NONE", ACTIVATION_INVALID},
      {"prelu", ACTIVATION_INVALID},
      {"relu6", ACTIVATION_INVALID},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetActivationType(c.name), c.type) << "name \"" << c.name << "\"";
}

TEST(ActivationTable, SetActivationFunction) {
  // Indexed by the numeric enum value, so the order here pins codes 1 to 11; slot 0 only keeps the
  // index aligned. The element type selects the table overload of a name such as Relu over the
  // three-argument kernel of the same name.
  const ActivationFunc expected[] = {nullptr, Relu,    Elu,       Gelu,      Softmax, LogSoftmax,
                                     Tanh,    Sigmoid, LeakyRelu, ClipValue, Abs,     Sparsemax};
  for (int code = 1; code <= 11; ++code) {
    ActivationFunc fn = nullptr;
    EXPECT_TRUE(SetActivationFunction(fn, static_cast<ACTIVATION_TYPE>(code))) << "code " << code;
    EXPECT_EQ(fn, expected[code]) << "code " << code;
  }
  for (int code : {0, 12, 13, -1}) {
    // Starts non-null, so the check below proves that a failed lookup clears the pointer and does
    // not just leave it untouched.
    ActivationFunc fn = Relu;
    EXPECT_FALSE(SetActivationFunction(fn, static_cast<ACTIVATION_TYPE>(code))) << "code " << code;
    EXPECT_EQ(fn, nullptr) << "code " << code;
  }
  // Sigmoid is overloaded and EXPECT_EQ deduces its argument types, so the cast is needed to name
  // the table entry.
  EXPECT_EQ(GetActivationFunction("sigmoid"), static_cast<ActivationFunc>(Sigmoid));
  EXPECT_EQ(GetActivationFunction("none"), nullptr);
  EXPECT_EQ(GetActivationFunction(""), nullptr);
  // An unknown name gives the same null as "none"; a caller that must tell them apart needs
  // GetActivationType.
  EXPECT_EQ(GetActivationFunction("Sigmoid"), nullptr);
}

// ---- Element-wise entries -------------------------------------------------

using RefFn = float (*)(float x, const ActivationParam& p);

struct ElementwiseEntry {
  const char* name;
  ActivationFunc fn;
  RefFn ref;  // null: the kernel of the same name, run over the same count
};

// Elu with its scale fixed at 1, in single precision so that it can match bit for bit. NaN fails x
// > 0 and comes through expf as NaN.
float RefElu(float x, const ActivationParam&) {
  return x > 0 ? x : expf(x) - 1.0f;
}
// The upper bound is applied before the lower one. With alpha 0.1 and beta 1.5, an x of 4 gives
// 1.5 and an x of -4 gives 0.1.
float RefClip(float x, const ActivationParam& p) {
  return std::max(std::min(x, p.beta), p.alpha);
}
float RefAbs(float x, const ActivationParam&) {
  return std::fabs(x);
}

const ElementwiseEntry kElementwise[] = {
    {"relu", Relu, nullptr},
    {"gelu", Gelu, nullptr},
    {"tanh", Tanh, nullptr},
    {"sigmoid", Sigmoid, nullptr},
    {"leaky_relu", LeakyRelu, nullptr},
    {"elu", Elu, RefElu},
    {"clip_value", ClipValue, RefClip},
    {"abs", Abs, RefAbs},
};

// Reference for `count` elements: the kernels for the delegating entries
// (their own formulas are tested in activation_test), a loop otherwise.
std::vector<float> ElementwiseReference(const ElementwiseEntry& e, const std::vector<float>& x,
                                        int count, const ActivationParam& p) {
  // out starts as a copy of x, so elements from count on hold their input. An entry with a null
  // ref also needs a branch below; without one it would be compared with its own unchanged input.
  std::vector<float> in(x), out(x);
  const std::string name = e.name;
  if (e.ref) {
    for (int i = 0; i < count; ++i) out[i] = e.ref(x[i], p);
  } else if (name == "relu") {
    // Three arguments select the kernel; the table entry of the same name takes a record as its
    // fourth.
    Relu(in.data(), out.data(), count);
  } else if (name == "gelu") {
    Gelu(in.data(), out.data(), count);
  } else if (name == "tanh") {
    Tanh(in.data(), out.data(), count);
  } else if (name == "sigmoid") {
    Sigmoid(in.data(), out.data(), count);
  } else if (name == "leaky_relu") {
    LeakyRelu(in.data(), out.data(), count, p.alpha);
  }
  return out;
}

struct CountCase {
  const char* what;
  ActivationParam p;
  bool with_record;
  uint64_t n;  // count passed as n
  // Number of leading elements that must be written; the rest of the buffer must stay as it was.
  int expected;
};

// The element count: n without a record; with one, the product of the dims
// after a leading -1, 1 when none remain. n is then ignored.
TEST(ActivationTable, ElementwiseCountRule) {
  // Where a record is given, n is chosen to disagree with the expected count: [-1,3,4] passes 0
  // and expects 12, rank 0 passes 99 and expects 1. An entry that used n would fail. The product
  // 65536 * 32768 is 2147483648, one more than an int32 can hold.
  const CountCase cases[] = {
      {"null record n=13", {}, false, 13, 13},
      {"null record n=0", {}, false, 0, 0},
      {"rank 0", Record({}, 0.2f, 0.5f), true, 99, 1},
      {"[-1]", Record({-1}, 0.2f, 0.5f), true, 99, 1},
      {"[-1,3,4]", Record({-1, 3, 4}, 0.2f, 0.5f), true, 0, 12},
      {"[2,3]", Record({2, 3}, -0.3f, 0.5f), true, 0, 6},
      {"[5]", Record({5}, 0.2f, 0.5f), true, 0, 5},
      {"[-1,0,4]", Record({-1, 0, 4}, 0.2f, 0.5f), true, 99, 0},
      {"[-1,17]", Record({-1, 17}, 0.1f, 1.5f), true, 0, 17},
      // Malformed records write nothing: a negative count, and counts past
      // int32 (whose 64-bit product is fine, and whose 32-bit one wraps).
      {"[-1,-3,4]", Record({-1, -3, 4}, 0.2f, 0.5f), true, 99, 0},
      {"[3,-4]", Record({3, -4}, 0.2f, 0.5f), true, 99, 0},
      {"[65536,32768]", Record({65536, 32768}, 0.2f, 0.5f), true, 99, 0},
      {"[65536,65536,2]", Record({65536, 65536, 2}, 0.2f, 0.5f), true, 99, 0},
  };
  for (const ElementwiseEntry& e : kElementwise) {
    for (const CountCase& c : cases) {
      // Larger than the largest expected count, 17, so that an overrun lands inside the buffer
      // where the loop below can see it.
      const int total = 40;
      std::vector<float> x = kivo_test::Random(total, 3, -4.0f, 4.0f);
      for (bool inplace : {false, true}) {
        std::vector<float> in(x), out(total, kNaN);
        float* dst = inplace ? in.data() : out.data();
        // Each run gets its own copy, so nothing done to the record during a call can reach the
        // next run or the reference, which reads c.p.
        ActivationParam p = c.p;
        // The return value is true for the malformed records too: they count as zero elements, not
        // as a failure.
        EXPECT_TRUE(e.fn(in.data(), dst, c.n, c.with_record ? &p : nullptr));
        // The reference gets c.p even when the entry gets a null record, so a missing record has
        // to act like a default-constructed one.
        const std::vector<float> ref = ElementwiseReference(e, x, c.expected, c.p);
        for (int i = 0; i < total; ++i) {
          // Past the expected count an in-place run must still show the input, and a separate
          // output the NaN fill.
          const float want = i < c.expected ? ref[i] : (inplace ? x[i] : kNaN);
          ASSERT_TRUE(SameFloat(dst[i], want))
              << e.name << " " << c.what << (inplace ? " in-place" : "") << " index " << i
              << " x=" << x[i] << " expected " << want << " actual " << dst[i];
        }
      }
    }
  }
}

TEST(ActivationTable, ClipValueAndEluFixedValues) {
  std::vector<float> x = {-3.0f, 0.0f, 1.5f, 5.0f};
  std::vector<float> out(4);
  // alpha > beta: the upper bound goes first, so every element is alpha.
  ActivationParam clip = Record({4}, 2.0f, 1.0f);
  // n is 0 here and in the next calls with a record; the four elements come from the record's
  // single dim.
  ClipValue(x.data(), out.data(), 0, &clip);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 2.0f) << "index " << i;
  // A fused clip_value has beta 0: max(min(x, 0), alpha).
  ActivationParam fused = Record({4}, -1.0f, 0.0f);
  ClipValue(x.data(), out.data(), 0, &fused);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 0.0f, 0.0f}));
  // Elu ignores alpha.
  for (float alpha : {0.0f, 0.5f, 3.0f}) {
    float v = -1.0f, r;
    ActivationParam p = Record({1}, alpha);
    Elu(&v, &r, 0, &p);
    // The exact check ties Elu to the float formula, and the next one ties that formula to the
    // known value of exp(-1) - 1.
    EXPECT_EQ(r, expf(-1.0f) - 1.0f) << "alpha " << alpha;
    EXPECT_NEAR(r, -0.632121f, 1e-6f);
  }
  // Abs clears the sign bit, -0 included.
  float nz = -0.0f, a;
  Abs(&nz, &a, 1, nullptr);
  // 0.0f and -0.0f compare equal as floats, so only the bit pattern can show that the sign is
  // gone.
  EXPECT_EQ(FloatBits(a), 0u);
}

// ---- Softmax entries -----------------------------------------------------

std::vector<float> RefLogSoftmaxRow(const float* x, int len) {
  // Subtracts the row maximum, sums the exponentials from left to right and subtracts the log of
  // that sum. The order matters because the result is compared bit for bit. For {0, 0}: m = 0, s =
  // 2, and both results are -log 2.
  std::vector<float> y(len);
  float m = -FLT_MAX;
  for (int i = 0; i < len; ++i) m = std::max(m, x[i]);
  float s = 0;
  for (int i = 0; i < len; ++i) {
    y[i] = x[i] - m;
    // For finite input y[i] is at most 0 and the largest element contributes exactly 1, so s is at
    // least 1 and its log cannot blow up.
    s += expf(y[i]);
  }
  for (int i = 0; i < len; ++i) y[i] -= logf(s);
  return y;
}

// A record and the layout it should produce: the last dim is the row length and the product of the
// dims before it the row count, so [2,2,17] is 4 rows of 17.
struct RowCase {
  const char* what;
  ActivationParam p;
  int rows;  // expected
  int len;
};

TEST(ActivationTable, SoftmaxRows) {
  // Unlike in the element-wise entries, a leading -1 is not dropped here: [-1,3] has no rows, and
  // the call succeeds without writing.
  const RowCase cases[] = {
      {"[2,3]", Record({2, 3}), 2, 3},         {"[3,9]", Record({3, 9}), 3, 9},
      {"[2,2,17]", Record({2, 2, 17}), 4, 17}, {"[5]", Record({5}), 1, 5},
      {"[-1,3]", Record({-1, 3}), 0, 3},       {"[0,3]", Record({0, 3}), 0, 3},
      {"[4,0]", Record({4, 0}), 0, 0},
  };
  for (bool log : {false, true}) {
    for (const RowCase& c : cases) {
      // Exceeds the largest extent, 4 * 17 = 68, so every case leaves a tail that must stay NaN.
      const int total = 80;
      const std::vector<float> x = kivo_test::Random(total, 11, -4.0f, 4.0f);
      std::vector<float> in(x), out(total, kNaN);
      ActivationParam p = c.p;
      // The casts pick the table overloads; a bare overloaded name has no single type for the
      // conditional to use.
      const ActivationFunc fn = log ? ActivationFunc(LogSoftmax) : ActivationFunc(Softmax);
      // n is far larger than the buffers, so an entry that trusted it over the record would run
      // past them.
      EXPECT_TRUE(fn(in.data(), out.data(), 1000, &p));
      std::vector<float> ref(total, kNaN);
      for (int r = 0; r < c.rows; ++r) {
        std::vector<float> row(x.begin() + r * c.len, x.begin() + (r + 1) * c.len);
        if (log) {
          row = RefLogSoftmaxRow(row.data(), c.len);
        } else {
          // The one-row kernel, run in place on a copy, serves as the reference: the entry must
          // equal separate calls, one per row.
          Softmax(row.data(), row.data(), c.len);
        }
        std::copy(row.begin(), row.end(), ref.begin() + r * c.len);
        // Textbook: exp(x - max) / sum exp(x - max) over the row.
        double m = -INFINITY, s = 0;
        for (int i = 0; i < c.len; ++i) m = std::max<double>(m, x[r * c.len + i]);
        for (int i = 0; i < c.len; ++i) s += std::exp(x[r * c.len + i] - m);
        for (int i = 0; i < c.len; ++i) {
          const double want = std::exp(x[r * c.len + i] - m) / s;
          const float got = out[r * c.len + i];
          if (log) {
            EXPECT_NEAR(got, std::log(want), 1e-5) << c.what << " row " << r << " index " << i;
          } else {
            EXPECT_NEAR(got, want, 1e-6 * want + 1e-9) << c.what << " row " << r << " index " << i;
          }
        }
      }
      // Runs over the whole buffer, since ref is NaN beyond rows * len and a stray write there
      // must fail as well.
      for (int i = 0; i < total; ++i)
        ASSERT_TRUE(SameFloat(out[i], ref[i]))
            << (log ? "log_softmax " : "softmax ") << c.what << " index " << i << " expected "
            << ref[i] << " actual " << out[i];
    }
  }
}

TEST(ActivationTable, SoftmaxEntriesWithoutRecordOrRank) {
  // ref is initialised from x, declared just before it, and is then overwritten in place by the
  // kernel.
  std::vector<float> x = kivo_test::Random(19, 5, -4.0f, 4.0f), out(19), ref(x);
  EXPECT_TRUE(Softmax(x.data(), out.data(), 19, nullptr));
  Softmax(ref.data(), ref.data(), 19);
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(SameFloat(out[i], ref[i])) << "index " << i;

  // A record of rank 0 has no row: the call fails and writes nothing.
  ActivationParam rank0 = Record({});
  // Element-wise entries treat rank 0 as one element, but these three need a dim for the row
  // length.
  for (ActivationFunc fn : {Softmax, LogSoftmax, Sparsemax}) {
    std::vector<float> o(19, kNaN);
    EXPECT_FALSE(fn(x.data(), o.data(), 19, &rank0));
    for (float v : o) EXPECT_TRUE(std::isnan(v));
  }
}

TEST(ActivationTable, LogSoftmaxFixedValues) {
  float two[2] = {0.0f, 0.0f};
  ActivationParam p = Record({2});
  LogSoftmax(two, two, 0, &p);  // in place
  EXPECT_NEAR(two[0], -0.693147f, 1e-6f);
  EXPECT_EQ(two[0], two[1]);
  // r starts at 1 so that the expected 0 proves a write: a single element is its own maximum, and
  // log(exp(0)) is 0.
  float one = 42.0f, r = 1.0f;
  ActivationParam q = Record({1});
  LogSoftmax(&one, &r, 0, &q);
  EXPECT_EQ(r, 0.0f);
}

// ---- Sparsemax -----------------------------------------------------------

// Projection onto the simplex in double: the textbook sort-and-threshold.
std::vector<double> TextbookSparsemax(const std::vector<float>& x) {
  std::vector<double> z(x.begin(), x.end());
  std::sort(z.begin(), z.end(), std::greater<double>());
  double cum = 0, tau = 0;
  for (size_t k = 1; k <= z.size(); ++k) {
    cum += z[k - 1];
    // The condition holds for a leading run of the sorted values, so the last tau assigned belongs
    // to the full support. For {0.1, 0.3, 0.2} it holds up to k = 3, tau = (0.6 - 1) / 3 =
    // -0.1333, and the outputs are 0.2333, 0.4333 and 0.3333.
    if (1 + k * z[k - 1] > cum) tau = (cum - 1) / k;
  }
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = std::max(0.0, x[i] - tau);
  return out;
}

TEST(ActivationTable, SparsemaxFixedValues) {
  const struct {
    std::vector<float> in, out;
  } cases[] = {
      {{3.0f, 1.0f, 0.2f}, {1.0f, 0.0f, 0.0f}},
      {{0.5f, 0.5f}, {0.5f, 0.5f}},
      {{1.0f, 0.0f}, {1.0f, 0.0f}},
      {{0.1f, 0.3f, 0.2f}, {0.7f / 3, 1.3f / 3, 1.0f / 3}},
      // 1 + z0 rounds to z0: the largest element still forms the support.
      {{1e9f, 0.0f}, {1.0f, 0.0f}},
      // NaN sorts last and drops out; the rest is projected as without it.
      {{3.0f, kNaN, 1.0f, 0.2f}, {1.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    for (bool inplace : {false, true}) {
      std::vector<float> in(c.in), out(c.in.size(), kNaN);
      float* dst = inplace ? in.data() : out.data();
      ActivationParam p = Record({static_cast<int32_t>(c.in.size())});
      EXPECT_TRUE(Sparsemax(in.data(), dst, 0, &p));
      for (size_t i = 0; i < c.in.size(); ++i)
        EXPECT_NEAR(dst[i], c.out[i], 1e-6f)
            << "case of " << c.in.size() << (inplace ? " in-place" : "") << " index " << i;
    }
  }
}

TEST(ActivationTable, SparsemaxMatchesProjection) {
  for (int k : {1, 2, 7, 8, 33, 200}) {
    // Five elements more than K, so the check at the end of the loop can prove they are not
    // written.
    const std::vector<float> x = kivo_test::Random(k + 5, 17 + k, -2.0f, 2.0f);
    std::vector<float> out(k + 5, kNaN);
    // K is the first dim of the record whatever its rank; the rest stays.
    ActivationParam p = Record({k, 3});
    // The entry takes a non-const input pointer, hence the cast. Taking the product of the dims as
    // length would mean 3 * K elements, 600 for K = 200, well past the buffer.
    EXPECT_TRUE(Sparsemax(const_cast<float*>(x.data()), out.data(), 0, &p));
    const std::vector<double> want =
        TextbookSparsemax(std::vector<float>(x.begin(), x.begin() + k));
    // The outputs must be non-negative and add up to 1 whatever the reference says.
    double sum = 0;
    for (int i = 0; i < k; ++i) {
      EXPECT_NEAR(out[i], want[i], 1e-5) << "K=" << k << " index " << i;
      EXPECT_GE(out[i], 0.0f);
      sum += out[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5) << "K=" << k;
    for (int i = k; i < k + 5; ++i) EXPECT_TRUE(std::isnan(out[i])) << "K=" << k << " index " << i;
  }
  // Without a record n is the length.
  std::vector<float> v = {2.0f, 1.5f, -1.0f}, o(3);
  // The support is {2, 1.5}: tau = (3.5 - 1) / 2 = 1.25, which leaves 0.75 and 0.25 and cuts -1 to
  // 0.
  EXPECT_TRUE(Sparsemax(v.data(), o.data(), 3, nullptr));
  EXPECT_NEAR(o[0], 0.75f, 1e-6f);
  EXPECT_NEAR(o[1], 0.25f, 1e-6f);
  EXPECT_EQ(o[2], 0.0f);
}

// ---- Fused activation ----------------------------------------------------

TEST(ActivationTable, ParseFusedActivation) {
  // The clip_value line passes beta(3), yet the loop expects beta 0 in every case. An unknown name
  // gives ACTIVATION_INVALID with a null function.
  const struct {
    const char* line;
    ACTIVATION_TYPE type;
    ActivationFunc fn;
    float alpha;
  } cases[] = {
      {"1 c in(x) out(c) conv activation(relu)", ACTIVATION_RELU, Relu, 0.0f},
      {"1 c in(x) out(c) conv activation(clip_value) alpha(-2) beta(3)", ACTIVATION_CLIP_VALUE,
       ClipValue, -2.0f},
      {"1 c in(x) out(c) conv activation(leaky_relu) alpha(0.1)", ACTIVATION_LEAKY_RELU, LeakyRelu,
       0.1f},
      {"1 c in(x) out(c) conv activation(gelu)", ACTIVATION_GELU, Gelu, 0.0f},
      {"1 c in(x) out(c) conv", ACTIVATION_NONE, nullptr, 0.0f},
      {"1 c in(x) out(c) conv activation(none)", ACTIVATION_NONE, nullptr, 0.0f},
      {"1 c in(x) out(c) conv activation(swish)", ACTIVATION_INVALID, nullptr, 0.0f},
  };
  for (const auto& c : cases) {
    ConfigParser record;
    ASSERT_TRUE(record.Parse(c.line)) << c.line;
    ACTIVATION_TYPE type = ACTIVATION_NONE;
    // Abs is not expected by any case and beta starts at 7, so both outputs must be overwritten,
    // also when the line names no activation.
    ActivationFunc fn = Abs;
    ActivationParam param;
    param.beta = 7.0f;
    ParseFusedActivation(record, type, fn, param);
    EXPECT_EQ(type, c.type) << c.line;
    EXPECT_EQ(fn, c.fn) << c.line;
    EXPECT_EQ(param.alpha, c.alpha) << c.line;
    EXPECT_EQ(param.beta, 0.0f) << c.line;  // a fused clip_value has beta 0
  }
}

TEST(ActivationTable, FusedActivationRunsOncePerUnit) {
  // Softmax over units of [2, 3]: each unit is two rows of three.
  std::vector<float> x = kivo_test::Random(18, 23, -4.0f, 4.0f), data(x);
  ActivationParam p = Record({2, 3});
  // Three units of six elements cover all 18, and the [2,3] record splits each unit into two rows,
  // hence the six rows checked below.
  ApplyFusedActivation(Softmax, &p, data.data(), 3, 6);
  for (int row = 0; row < 6; ++row) {
    std::vector<float> r(x.begin() + 3 * row, x.begin() + 3 * row + 3);
    Softmax(r.data(), r.data(), 3);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(SameFloat(data[3 * row + i], r[i])) << "row " << row << " index " << i;
  }
  // Sparsemax over units of 4: each unit projected by itself.
  data = x;
  ActivationParam q = Record({4});
  // Four units of four use 16 of the 18 elements; the two left over show whether the helper stops
  // in time.
  ApplyFusedActivation(Sparsemax, &q, data.data(), 4, 4);
  for (int u = 0; u < 4; ++u) {
    float s = 0;
    for (int i = 0; i < 4; ++i) s += data[4 * u + i];
    EXPECT_NEAR(s, 1.0f, 1e-6f) << "unit " << u;
  }
  EXPECT_EQ(data[16], x[16]);  // beyond the units
  // No function: nothing happens.
  data = x;
  ApplyFusedActivation(nullptr, &p, data.data(), 3, 6);
  EXPECT_EQ(data, x);
}

}  // namespace
}  // namespace kivo

// The "reduce" and "argmax" types: records run through the registry and the
// graph on float32, int8, uint8, int32 and uint32 against a plain reference
// over the [outer][L][inner] view (bit for bit), plus parsing, worked
// values, and the failing runs: a zero-length axis, an output past its
// plan, types outside the five.
#include "layers/reduce_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "layers/argmax_layer.h"
#include "runtime/cnnforward.h"
#include "runtime/common.h"
#include "runtime/config_parser.h"
#include "tests/support/element_ref.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::CaseName;
using kivo_test::LayerHarness;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Element types --------------------------------------------------------

template <typename T>
DataType TypeOf() {
  if constexpr (std::is_same_v<T, float>) return kDataTypeFloat32;
  if constexpr (std::is_same_v<T, signed char>) return kDataTypeInt8;
  if constexpr (std::is_same_v<T, unsigned char>) return kDataTypeUInt8;
  if constexpr (std::is_same_v<T, int>) return kDataTypeInt32;
  if constexpr (std::is_same_v<T, unsigned int>) return kDataTypeUInt32;
  return kDataTypeUnknown;
}

template <typename T>
Tensor MakeTensor(const std::vector<int32_t>& dims, const std::vector<T>& values) {
  Tensor t;
  EXPECT_TRUE(t.Create(MakeShape(dims), TypeOf<T>(), nullptr));
  EXPECT_EQ(static_cast<size_t>(t.numel()), values.size());
  if (!values.empty()) std::memcpy(t.data, values.data(), values.size() * sizeof(T));
  return t;
}

template <typename T>
std::vector<T> Elements(const Tensor& t) {
  const T* p = t.ptr<T>();
  return std::vector<T>(p, p + t.numel());
}

// Integers over the whole range of T (so sums and products wrap), a zero
// in about one of twelve (so "all" sees both answers) and repeats (ties).
template <typename T>
std::vector<T> RandomIntegers(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> any(std::numeric_limits<T>::min(),
                                             std::numeric_limits<T>::max());
  std::uniform_int_distribution<int> pick(0, 11);
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) {
    const int p = pick(rng);
    v[i] = p == 0 ? T(0) : p == 1 && i > 0 ? v[i - 1] : static_cast<T>(any(rng));
  }
  return v;
}

// Floats in [-2, 2), with small integers (ties, zeros) and, when asked,
// the special values of the NaN, signed-zero and "all" rules. No
// denormals: with denormals-are-zero set MAXPS and MINPS return them as
// +0, where a compare and select keeps their bits.
std::vector<float> MixedFloats(size_t n, uint32_t seed, bool specials) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> any(-2.0f, 2.0f);
  std::uniform_int_distribution<int> pick(0, 63);
  const float special[] = {kNaN,  -0.0f, 0.0f, 1e-5f, -1e-5f, std::nextafter(1e-5f, 1.0f),
                           1e-6f, -1e-6f};
  std::vector<float> v(n);
  for (float& x : v) {
    const int p = pick(rng);
    if (specials && p < 8) {
      x = special[p];
    } else if (p < 20) {
      x = static_cast<float>(p % 3) - 1.0f;
    } else {
      x = any(rng);
    }
  }
  return v;
}

// ---- Plain references -----------------------------------------------------

struct View {
  int64_t outer = 1, len = 1, inner = 1;
  std::vector<int32_t> out_dims;
};

View Around(const std::vector<int32_t>& dims, int axis) {
  View v;
  for (int i = 0; i < static_cast<int>(dims.size()); ++i) {
    if (i < axis) v.outer *= dims[i];
    if (i == axis) v.len = dims[i];
    if (i > axis) v.inner *= dims[i];
    if (i != axis) v.out_dims.push_back(dims[i]);
  }
  return v;
}

// The operation table, one output at a time, in ascending a.
template <typename T>
T ReduceOne(const std::string& op, const T* x, int64_t len, int64_t step) {
  auto at = [&](int64_t a) { return x[a * step]; };
  if constexpr (std::is_same_v<T, float>) {
    float r = at(0);
    if (op == "sum" || op == "mean") {
      for (int64_t a = 1; a < len; ++a) r = r + at(a);
      return op == "mean" ? r * (1.0f / static_cast<float>(len)) : r;
    }
    if (op == "prod") {
      r = 1.0f;
      for (int64_t a = 0; a < len; ++a) r = r * at(a);
      return r;
    }
    if (op == "all") {
      r = 1.0f;
      for (int64_t a = 0; a < len && r == 1.0f; ++a)
        if (static_cast<double>(std::fabs(at(a))) < 1e-5) r = 0.0f;
      return r;
    }
    for (int64_t a = 1; a < len; ++a)
      r = op == "max" ? (r > at(a) ? r : at(a)) : (r < at(a) ? r : at(a));
    return r;
  } else {
    // Integers: sums and products modulo 2^64, then cut to T.
    if (op == "sum" || op == "prod") {
      uint64_t r = op == "sum" ? 0 : 1;
      for (int64_t a = 0; a < len; ++a)
        r = op == "sum" ? r + static_cast<uint64_t>(at(a)) : r * static_cast<uint64_t>(at(a));
      return static_cast<T>(r);
    }
    if (op == "mean") {
      if constexpr (std::is_signed_v<T>) {
        int64_t s = 0;
        for (int64_t a = 0; a < len; ++a) s += at(a);
        return static_cast<T>(s / len);
      } else {
        uint64_t s = 0;
        for (int64_t a = 0; a < len; ++a) s += at(a);
        return static_cast<T>(s / static_cast<uint64_t>(len));
      }
    }
    if (op == "all") {
      for (int64_t a = 0; a < len; ++a)
        if (at(a) == 0) return T(0);
      return T(1);
    }
    T r = at(0);
    for (int64_t a = 1; a < len; ++a)
      r = op == "max" ? (r > at(a) ? r : at(a)) : (r < at(a) ? r : at(a));
    return r;
  }
}

template <typename T>
std::vector<T> RefReduce(const std::string& op, const std::vector<T>& x, const View& v) {
  std::vector<T> y(static_cast<size_t>(v.outer * v.inner));
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t j = 0; j < v.inner; ++j)
      y[o * v.inner + j] = ReduceOne(op, x.data() + o * v.len * v.inner + j, v.len, v.inner);
  return y;
}

// The first strict maximum of each output's run.
template <typename T>
std::vector<float> RefArgmax(const std::vector<T>& x, const View& v) {
  std::vector<float> y(static_cast<size_t>(v.outer * v.inner));
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t j = 0; j < v.inner; ++j) {
      const T* p = x.data() + o * v.len * v.inner + j;
      int64_t best = 0;
      for (int64_t a = 1; a < v.len; ++a)
        if (p[a * v.inner] > p[best * v.inner]) best = a;
      y[o * v.inner + j] = static_cast<float>(best);
    }
  return y;
}

// ---- Records through the graph --------------------------------------------

// A record (its operation added by the test for "reduce"), the data item
// and the batch; the layer sees [batch, item...].
struct AxisCase {
  const char* record;
  std::vector<int> item;
  int batch;
};

void PrintTo(const AxisCase& c, std::ostream* os) {
  *os << c.record;
}

// The reduced dimension of the whole tensor, as the record sets it.
int AxisOf(const std::string& record) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse("1 L in(x) out(L) " + record)) << record;
  const bool argmax = r.get_LAYER_TYPE_E() == "argmax";
  return r.get_axis() + (!argmax && r.get_reduce_batch() == 1 ? 0 : 1);
}

std::vector<int32_t> Dims(const AxisCase& c) {
  std::vector<int32_t> dims = {c.batch};
  dims.insert(dims.end(), c.item.begin(), c.item.end());
  return dims;
}

size_t Count(const std::vector<int32_t>& dims) {
  size_t n = 1;
  for (int32_t d : dims) n *= static_cast<size_t>(d);
  return n;
}

// The tensor form on T, against `reference` of the input elements.
template <typename T, typename Out>
void CheckTyped(const std::string& record, const AxisCase& c,
                std::vector<Out> (*reference)(const std::string&, const std::vector<T>&,
                                              const View&),
                const std::string& op) {
  const std::vector<int32_t> dims = Dims(c);
  const View v = Around(dims, AxisOf(record));
  std::vector<T> x;
  if constexpr (std::is_same_v<T, float>) {
    x = MixedFloats(Count(dims), 11, false);
  } else {
    x = RandomIntegers<T>(Count(dims), 11 + sizeof(T));
  }
  LayerHarness h(record);
  h.Input(c.item).Batch(c.batch);
  h.CheckTensors(record + " [" + std::to_string(TypeOf<T>()) + "]", {MakeTensor(dims, x)},
                 [&](const std::vector<Tensor>&) {
                   return std::vector<Tensor>{MakeTensor(v.out_dims, reference(op, x, v))};
                 });
}

template <typename T>
std::vector<T> ReduceRef(const std::string& op, const std::vector<T>& x, const View& v) {
  return RefReduce(op, x, v);
}

template <typename T>
std::vector<float> ArgmaxRef(const std::string&, const std::vector<T>& x, const View& v) {
  return RefArgmax(x, v);
}

// Float32 through every Predict form, with NaN, signed zeros and the
// values around the "all" bound, when the output keeps the batch.
template <typename Ref>
void CheckFloatForms(const std::string& record, const AxisCase& c, const Ref& reference) {
  const std::vector<int32_t> dims = Dims(c);
  const int axis = AxisOf(record);
  // A reduced batch has no per-sample form; the flat forms make [batch, n]
  // of an item of rank 2 or more when the layer declares no shape.
  ConfigParser r;
  EXPECT_TRUE(r.Parse("1 L in(x) out(L) " + record));
  if (axis == 0 || (c.item.size() > 1 && r.get_input().empty())) return;
  const View v = Around(dims, axis);
  LayerHarness h(record);
  h.Input(c.item).Batch(c.batch).InputValues(0, MixedFloats(Count(dims), 5, true));
  h.Check(record,
          [&](const kivo_test::Values& in) { return kivo_test::Values{reference(in[0], v)}; });
}

// clang-format off
const AxisCase kReduceShapes[] = {
    {"reduce input(2 3 4) axis(1)",                    {2, 3, 4},   2},
    {"reduce input(2 3 4) axis(0)",                    {2, 3, 4},   3},
    {"reduce input(2 3 4) axis(2)",                    {2, 3, 4},   2},
    {"reduce input(17 3) axis(0)",                     {17, 3},     2},
    {"reduce input(9 19) axis(0)",                     {9, 19},     2},
    {"reduce input(5 300) axis(0)",                    {5, 300},    2},
    {"reduce input(7) axis(0)",                        {7},         3},
    {"reduce input(1000) axis(0)",                     {1000},      2},
    {"reduce input(16 33) axis(1)",                    {16, 33},    9},
    // The batch: "axis" -1, or "reduce_batch" 1 with "axis" 0.
    {"reduce axis(-1)",                                {3},         5},
    {"reduce input(4 3) reduce_batch(1) axis(0)",      {3},         4},
    {"reduce input(4 3) reduce_batch(1) axis(1)",      {3},         4},
    // Rank 1 to rank 0.
    {"reduce input(6) reduce_batch(1) axis(0)",        {},          6},
    // No declared input: the tensor as it comes.
    {"reduce axis(1)",                                 {4, 5},      2},
};
// clang-format on

const std::vector<std::string> kOpNames = {"sum", "mean", "max", "min", "prod", "all"};

class ReduceRecord : public testing::TestWithParam<std::tuple<AxisCase, std::string>> {};

TEST_P(ReduceRecord, EveryTypeAgainstTheReference) {
  const AxisCase& c = std::get<0>(GetParam());
  const std::string& op = std::get<1>(GetParam());
  const std::string record = std::string(c.record) + " subtype(" + op + ")";
  CheckTyped<float>(record, c, ReduceRef<float>, op);
  CheckTyped<signed char>(record, c, ReduceRef<signed char>, op);
  CheckTyped<unsigned char>(record, c, ReduceRef<unsigned char>, op);
  CheckTyped<int>(record, c, ReduceRef<int>, op);
  CheckTyped<unsigned int>(record, c, ReduceRef<unsigned int>, op);
  CheckFloatForms(record, c,
                  [&](const std::vector<float>& x, const View& v) { return RefReduce(op, x, v); });
}

INSTANTIATE_TEST_SUITE_P(Records, ReduceRecord,
                         testing::Combine(testing::ValuesIn(kReduceShapes),
                                          testing::ValuesIn(kOpNames)),
                         [](const auto& info) {
                           return CaseName(std::string(std::get<0>(info.param).record) +
                                           " subtype(" + std::get<1>(info.param) + ")");
                         });

// clang-format off
const AxisCase kArgmaxShapes[] = {
    {"argmax input(2 3 4) axis(1)",   {2, 3, 4},  2},
    {"argmax input(2 3 4) axis(0)",   {2, 3, 4},  2},
    {"argmax input(9)",               {9},        3},
    {"argmax input(1000) axis(0)",    {1000},     2},
    {"argmax input(20 3) axis(0)",    {20, 3},    2},
    {"argmax input(16 24) axis(0)",   {16, 24},   2},
    {"argmax axis(-1)",               {3},        7},
    {"argmax axis(0)",                {5, 2},     2},
};
// clang-format on

class ArgmaxRecord : public testing::TestWithParam<AxisCase> {};

TEST_P(ArgmaxRecord, EveryTypeAgainstTheReference) {
  const AxisCase& c = GetParam();
  CheckTyped<float>(c.record, c, ArgmaxRef<float>, "");
  CheckTyped<signed char>(c.record, c, ArgmaxRef<signed char>, "");
  CheckTyped<unsigned char>(c.record, c, ArgmaxRef<unsigned char>, "");
  CheckTyped<int>(c.record, c, ArgmaxRef<int>, "");
  CheckTyped<unsigned int>(c.record, c, ArgmaxRef<unsigned int>, "");
  CheckFloatForms(c.record, c, RefArgmax<float>);
}

INSTANTIATE_TEST_SUITE_P(Records, ArgmaxRecord, testing::ValuesIn(kArgmaxShapes),
                         [](const auto& info) { return CaseName(info.param.record); });

// ---- Worked values ------------------------------------------------------

// One run of `record` on a [1, n] tensor of T (the record reduces dim 1):
// its one output is `want`.
template <typename T, typename Out>
void ExpectOne(const std::string& record, const std::vector<T>& x, const Out& want) {
  const int n = static_cast<int>(x.size());
  LayerHarness h(record);
  h.Input({n}).Batch(1);
  h.CheckTensors(record, {MakeTensor({1, n}, x)}, [&](const std::vector<Tensor>&) {
    return std::vector<Tensor>{MakeTensor({1}, std::vector<Out>{want})};
  });
}

template <typename T>
void ExpectReduced(const std::string& record, const std::vector<T>& x, T want) {
  ExpectOne(record, x, want);
}

TEST(ReduceLayer, WorkedValues) {
  const std::string r = "reduce input(2) axis(0) ";
  // Products wrap in the element type; "all" of a tiny float is 0.
  ExpectReduced<signed char>(r + "subtype(prod)", {16, 16}, 0);
  ExpectReduced<float>(r + "subtype(all)", {1.0f, 1e-6f}, 0.0f);
  ExpectReduced<int>(r + "subtype(all)", {3, -1}, 1);
  // Comparisons follow the type's signedness.
  ExpectReduced<unsigned char>(r + "subtype(min)", {200, 100}, 100);
  ExpectReduced<signed char>(r + "subtype(min)", {-56, 100}, -56);
  ExpectReduced<unsigned int>(r + "subtype(max)", {0x80000000u, 1}, 0x80000000u);
  ExpectReduced<int>(r + "subtype(max)", {INT32_MIN, 1}, 1);
  // Integer means truncate toward zero, summed without wrapping.
  ExpectReduced<signed char>(r + "subtype(mean)", {-7, 2}, -2);
  ExpectReduced<unsigned char>(r + "subtype(mean)", {255, 254}, 254);
  ExpectReduced<int>(r + "subtype(mean)", {INT32_MAX, INT32_MAX}, INT32_MAX);
  // Sums wrap.
  ExpectReduced<int>(r + "subtype(sum)", {INT32_MAX, 1}, INT32_MIN);
  ExpectReduced<unsigned char>(r + "subtype(sum)", {200, 100}, 44);
  // Min and max keep their NaN rules: a NaN first is replaced, last kept.
  ExpectReduced<float>(r + "subtype(max)", {kNaN, 5.0f}, 5.0f);
  ExpectReduced<float>(r + "subtype(min)", {kNaN, 5.0f}, 5.0f);
}

TEST(ArgmaxLayer, WorkedValues) {
  const std::string r = "argmax input(3) axis(0)";
  ExpectOne<float>(r, {1.0f, 3.0f, 3.0f}, 1.0f);
  ExpectOne<float>(r, {kNaN, 5.0f, 6.0f}, 0.0f);
  ExpectOne<float>(r, {5.0f, kNaN, 4.0f}, 0.0f);
  ExpectOne<float>(r, {-0.0f, 0.0f, -1.0f}, 0.0f);
  ExpectOne<unsigned char>(r, {250, 5, 7}, 0.0f);
  ExpectOne<signed char>(r, {-6, 5, 7}, 2.0f);
  ExpectOne<unsigned int>(r, {1, 0xFFFFFFFFu, 7}, 1.0f);
}

// Rows (inner 1) of 40: the first maximum at each side of the 32-byte
// steps, repeated later; for float32 also a NaN first or before the
// maximum, -0 against +0 and a row of -inf.
template <typename T>
void CheckArgmaxRows() {
  const int len = 40;
  std::vector<std::vector<T>> rows;
  std::mt19937 rng(3);
  for (int p : {0, 7, 8, 15, 31, 32, 39}) {
    std::vector<T> row(len);
    for (T& x : row) x = static_cast<T>(rng() % 50);
    row[p] = T(100);
    if (p + 3 < len) row[p + 3] = T(100);
    rows.push_back(row);
  }
  if constexpr (std::is_same_v<T, float>) {
    std::vector<T> nan_first(len, 1.0f), nan_before(len, 1.0f), zeros(len, -1.0f), ninf(len);
    nan_first[0] = kNaN;
    nan_first[20] = 5.0f;
    nan_before[9] = kNaN;
    nan_before[33] = 5.0f;
    zeros[3] = -0.0f;
    zeros[10] = 0.0f;
    ninf.assign(len, -INFINITY);
    ninf[17] = kNaN;
    rows.insert(rows.end(), {nan_first, nan_before, zeros, ninf});
  }
  std::vector<T> x;
  for (const auto& row : rows) x.insert(x.end(), row.begin(), row.end());
  const int n = static_cast<int>(rows.size());
  LayerHarness h("argmax input(40) axis(0)");
  h.Input({len}).Batch(n);
  h.CheckTensors("rows", {MakeTensor({n, len}, x)}, [&](const std::vector<Tensor>&) {
    return std::vector<Tensor>{MakeTensor({n}, RefArgmax(x, Around({n, len}, 1)))};
  });
}

TEST(ArgmaxLayer, Rows) {
  CheckArgmaxRows<float>();
  CheckArgmaxRows<signed char>();
  CheckArgmaxRows<unsigned char>();
  CheckArgmaxRows<int>();
  CheckArgmaxRows<unsigned int>();
}

// "all" counts a float as zero when its magnitude, in double, is below
// 1e-5: 1e-5f itself (just below 1e-5) counts, the next float does not; a
// NaN counts as non-zero.
TEST(ReduceLayer, AllBound) {
  const float above = std::nextafter(1e-5f, 1.0f);
  ASSERT_LT(static_cast<double>(1e-5f), 1e-5);
  ASSERT_GT(static_cast<double>(above), 1e-5);
  const struct {
    float x, want;
  } cases[] = {{1e-5f, 0},
               {-1e-5f, 0},
               {above, 1},
               {-above, 1},
               {0.0f, 0},
               {-0.0f, 0},
               {1e-40f, 0},
               {kNaN, 1},
               {1e-4f, 1},
               {INFINITY, 1},
               {std::nextafter(1e-5f, 0.0f), 0}};
  for (const auto& c : cases)
    for (int inner : {1, 9}) {  // a row, and columns
      std::vector<float> x(2 * inner, 1.0f);
      x[inner + inner / 2] = c.x;
      LayerHarness h("reduce input(2 " + std::to_string(inner) + ") axis(0) subtype(all)");
      h.Input({2, inner}).Batch(1).InputValues(0, x);
      h.Check("all of " + std::to_string(c.x), [&](const kivo_test::Values&) {
        std::vector<float> want(inner, 1.0f);
        want[inner / 2] = c.want;
        return kivo_test::Values{want};
      });
    }
}

// ---- Parsing ---------------------------------------------------------------

TEST(ReduceLayer, ParseParams) {
  const struct {
    const char* rest;
    int axis;
    ReduceLayer::Op op;
    ShapeType in, out;
  } cases[] = {
      {"input(2 3 4) axis(1) subtype(sum)", 2, ReduceLayer::kSum, MakeShape({-1, 2, 3, 4}),
       MakeShape({-1, 2, 4})},
      {"input(4 3) reduce_batch(1) axis(0) subtype(max)", 0, ReduceLayer::kMax, MakeShape({4, 3}),
       MakeShape({3})},
      // Rank 1 declares [1] for its rank-0 result.
      {"input(5) reduce_batch(1) axis(0) subtype(min)", 0, ReduceLayer::kMin, MakeShape({5}),
       MakeShape({1})},
      // "axis" -1 without "reduce_batch" 1 is the batch.
      {"input(5) axis(-1) subtype(mean)", 0, ReduceLayer::kMean, MakeShape({-1, 5}),
       MakeShape({5})},
      {"input(5) reduce_batch(2) axis(-1) subtype(mean)", 0, ReduceLayer::kMean, MakeShape({-1, 5}),
       MakeShape({5})},
      // Six values declare [-1] alone.
      {"input(1 2 3 4 5 6) axis(-1) subtype(all)", 0, ReduceLayer::kAll, MakeShape({-1}),
       MakeShape({1})},
      {"input(1 2 3 4 5 6) reduce_batch(1) axis(5) subtype(all)", 5, ReduceLayer::kAll,
       MakeShape({1, 2, 3, 4, 5, 6}), MakeShape({1, 2, 3, 4, 5})},
      {"axis(3) subtype(prod)", 4, ReduceLayer::kProd, ShapeType{}, ShapeType{}},
      {"input(2 3) type(prod)", 1, ReduceLayer::kProd, MakeShape({-1, 2, 3}), MakeShape({-1, 3})},
      {"input(2 3) subtype(sum) type(max)", 1, ReduceLayer::kSum, MakeShape({-1, 2, 3}),
       MakeShape({-1, 3})},
  };
  for (const auto& c : cases) {
    auto l = kivo_test::ParsedAs<ReduceLayer>(std::string("1 r in(x) out(r) reduce ") + c.rest);
    ASSERT_NE(l, nullptr) << c.rest;
    EXPECT_TRUE(l->single_io);
    EXPECT_EQ(l->axis, c.axis) << c.rest;
    EXPECT_EQ(l->reduce_op, c.op) << c.rest;
    ASSERT_EQ(l->input_shapes.size(), 1u);
    ASSERT_EQ(l->output_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l->input_shapes[0], c.in))
        << c.rest << ": " << to_string(l->input_shapes[0]);
    EXPECT_TRUE(ShapeEqual(l->output_shapes[0], c.out))
        << c.rest << ": " << to_string(l->output_shapes[0]);
  }
}

TEST(ReduceLayer, RefusesRecords) {
  kivo_test::ExpectRecordsRefused({
      "reduce input(2 3) subtype(avg)",
      "reduce input(2 3) subtype(Sum)",
      "reduce input(2 3)",
      "reduce input(2 3) axis(-2) subtype(sum)",
      "reduce input(2 3) reduce_batch(1) axis(-1) subtype(sum)",
      // The axis past the declared rank.
      "reduce input(2 3) axis(2) subtype(sum)",
      "reduce input(2 3) reduce_batch(1) axis(2) subtype(sum)",
      "reduce input(1 2 3 4 5 6) axis(0) subtype(sum)",
      // Seven values with "reduce_batch" 1 declare nothing to reduce.
      "reduce input(1 2 3 4 5 6 7) reduce_batch(1) axis(0) subtype(sum)",
      "reduce axis(2147483647) subtype(sum)",
  });
}

TEST(ArgmaxLayer, ParseParams) {
  const struct {
    const char* rest;
    int axis;
    ShapeType in, out;
  } cases[] = {
      {"input(2 3) axis(0)", 1, MakeShape({-1, 2, 3}), MakeShape({-1, 3})},
      {"input(2 3)", 1, MakeShape({-1, 2, 3}), MakeShape({-1, 3})},
      {"input(2 3) axis(-1)", 0, MakeShape({-1, 2, 3}), MakeShape({2, 3})},
      // No [1] for argmax: a declared [-1] scanned along the batch is rank 0.
      {"input(1 2 3 4 5 6) axis(-1)", 0, MakeShape({-1}), ShapeType{}},
      {"axis(4)", 5, ShapeType{}, ShapeType{}},
  };
  for (const auto& c : cases) {
    auto l = kivo_test::ParsedAs<ArgmaxLayer>(std::string("1 a in(x) out(a) argmax ") + c.rest);
    ASSERT_NE(l, nullptr) << c.rest;
    EXPECT_TRUE(l->single_io);
    EXPECT_EQ(l->axis, c.axis) << c.rest;
    ASSERT_EQ(l->input_shapes.size(), 1u);
    ASSERT_EQ(l->output_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l->input_shapes[0], c.in)) << c.rest;
    EXPECT_TRUE(ShapeEqual(l->output_shapes[0], c.out)) << c.rest;
  }
  kivo_test::ExpectRecordsRefused(
      {"argmax axis(-2)", "argmax input(2 3) axis(2)", "argmax input(1 2 3 4 5 6) axis(0)"});
}

TEST(ReduceLayer, RegisteredTypes) {
  kivo_test::ExpectRegisteredAs<ReduceLayer>({"reduce"});
  kivo_test::ExpectRegisteredAs<ArgmaxLayer>({"argmax"});
}

// ---- Direct calls: planning, scratch, refused runs -------------------------

std::unique_ptr<Layer> Planned(const std::string& rest, const std::vector<int32_t>& plan_dims,
                               kivo_test::DirectRun& run, Tensor& out) {
  ConfigParser record;
  EXPECT_TRUE(record.Parse("1 l in(x) out(l) " + rest)) << rest;
  std::unique_ptr<Layer> l(LayerFactory::CreateLayer(record.get_LAYER_TYPE_E()));
  EXPECT_TRUE(l && l->ParseParams(record)) << rest;
  Tensor placeholder;
  EXPECT_TRUE(placeholder.Create(nullptr, MakeShape(plan_dims), kDataTypeFloat32));
  EXPECT_TRUE(l->InitMaxOutput(placeholder, out, run.opt)) << rest;
  EXPECT_EQ(run.pre.InitAlloc(), 0);
  return l;
}

// A zero-length axis has no first element: the run is refused before any
// read or write, and the output keeps its shape.
TEST(ReduceLayer, ZeroLengthAxisIsRefused) {
  for (const char* rest : {"reduce axis(0) subtype(sum)", "reduce axis(0) subtype(min)",
                           "reduce axis(0) subtype(mean)", "argmax axis(0)"})
    for (DataType type : {kDataTypeFloat32, kDataTypeInt8, kDataTypeUInt32}) {
      kivo_test::DirectRun run;
      Tensor out;
      std::unique_ptr<Layer> l = Planned(rest, {2, 5, 3}, run, out);
      Tensor empty;
      ASSERT_TRUE(empty.Create(nullptr, MakeShape({2, 0, 3}), type));
      run.pre.Reset();
      EXPECT_FALSE(l->Forward(empty, out, run.opt)) << rest << " type " << type;
      EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({2, 3}))) << rest;
      EXPECT_EQ(run.pre.top(), 0u) << rest;
    }
}

// Without a declared "input" a tensor of another shape reaches the layer:
// planned as [8, 10] (an output of 8), run as [1, 2, 40] it would write 40.
TEST(ReduceLayer, OutputPastThePlanIsRefused) {
  for (const char* rest :
       {"reduce axis(0) subtype(sum)", "reduce axis(0) subtype(max)", "argmax axis(0)"}) {
    CNNForward model(1, 8);
    ASSERT_TRUE(model.LoadModelStructureBuf(std::string("0 x in(x) out(x) data input(10)\n") +
                                            "1 L in(x:0:9) out(end) " + rest + "\n"))
        << rest;
    ASSERT_TRUE(model.SetModelWeights(nullptr, nullptr));
    std::vector<Tensor> outs;
    std::string err;
    for (DataType type : {kDataTypeFloat32, kDataTypeInt8}) {
      Tensor big = kivo_test::ZeroTensor({1, 2, 40}, type);
      EXPECT_FALSE(kivo_test::PredictTensors(model, {"x"}, {big}, {"L"}, outs, err)) << rest;
      EXPECT_NE(err.find("layer L forward error"), std::string::npos) << rest << ": " << err;
      outs.clear();
      err.clear();
      // What was planned runs.
      Tensor fits = kivo_test::ZeroTensor({8, 10}, type);
      ASSERT_TRUE(kivo_test::PredictTensors(model, {"x"}, {fits}, {"L"}, outs, err))
          << rest << ": " << err;
      EXPECT_TRUE(ShapeEqual(outs[0].shape, MakeShape({8}))) << rest;
      outs.clear();
    }
  }
}

// Argmax plans both scratch tensors with their count words: 4n + 4 bytes
// of indices, then n x the element size + 4 of values; with n a multiple
// of 16 the count word takes a 64-byte step of its own.
TEST(ArgmaxLayer, PlansItsScratchTensors) {
  for (int n : {1, 15, 16, 32, 33}) {
    auto l = kivo_test::ParsedAs<ArgmaxLayer>("1 a in(x) out(a) argmax axis(0)");
    ASSERT_NE(l, nullptr);
    const uint64_t block = RoundUp(4u * n + 4, 64);
    kivo_test::ExpectPlannedScratch(*l, {n, 7}, 2 * block, "n=" + std::to_string(n));
  }
  // And a run takes exactly what was planned.
  LayerHarness h("argmax input(7) axis(0)");
  h.Input({7}).Batch(16);
  h.Check("n=16", kivo_test::PerItem(16, 7, [](const float* x) {
            int best = 0;
            for (int a = 1; a < 7; ++a)
              if (x[a] > x[best]) best = a;
            return std::vector<float>{static_cast<float>(best)};
          }));
}

TEST(ReduceLayer, TypesOutsideTheFiveAreRefused) {
  for (const char* rest : {"reduce axis(0) subtype(sum)", "argmax axis(0)"}) {
    kivo_test::DirectRun run;
    Tensor out;
    std::unique_ptr<Layer> l = Planned(rest, {2, 3}, run, out);
    for (DataType type :
         {kDataTypeFloat64, kDataTypeFloat16, kDataTypeBFloat16, kDataTypeInt16, kDataTypeUInt16})
      kivo_test::ExpectInputTypeRefused(*l, {2, 3}, type, 2, rest);
  }
}

}  // namespace
}  // namespace kivo

// The index layers gather, gather_nd, scatter_nd, tensor_scatter_update,
// where and one_hot: records run through the registry and the graph against
// plain references written from numpy's formulas (take, argwhere, add.at),
// byte for byte, then the refused records and the failing runs, each
// checked to fail before memory outside a tensor is touched.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernels/fp16.h"
#include "layers/gather_layer.h"
#include "layers/gather_nd_layer.h"
#include "layers/one_hot_layer.h"
#include "layers/scatter_nd_layer.h"
#include "layers/tensor_scatter_update_layer.h"
#include "layers/typed_scalar.h"
#include "layers/where_layer.h"
#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "tests/support/element_ref.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"
#include "tests/support/new_counter.h"

namespace kivo {
namespace {

using Dims = std::vector<int>;
using kivo_test::Values;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Shapes and plain references ----------------------------------------

Dims Slice(const Dims& d, size_t from, size_t to) {
  from = std::min(from, d.size());
  to = std::min(to, d.size());
  return from < to ? Dims(d.begin() + from, d.begin() + to) : Dims();
}

Dims Cat(Dims a, const Dims& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An index value v picks v truncated toward zero: valid exactly when
// -1 < v < limit (NaN is neither).
bool ValidIndex(float v, int64_t limit) {
  return v > -1.0f && v < static_cast<float>(limit);
}

// The actual shape of a full declared shape on a data input of `item`
// with `batch` items: dims[0] inferred from the element count.
Dims Inferred(const Dims& declared, const Dims& item, int batch) {
  Dims s = declared;
  s[0] = static_cast<int>(batch * kivo_test::ItemCount(item) /
                          kivo_test::ItemCount(Slice(declared, 1, declared.size())));
  return s;
}

// For each output element, the element of x that it copies, or -1 where
// its index is invalid.
struct Sources {
  Dims shape;
  std::vector<int64_t> from;
  bool all_valid() const {
    for (int64_t f : from)
      if (f < 0) return false;
    return true;
  }
};

// numpy's take along `axis` with `B` batch dims shared by x and y.
Sources GatherSources(const Dims& xs, const Dims& ys, const std::vector<float>& y, int B, int A) {
  const size_t q = ys.size();
  Sources s;
  s.shape = Cat(Cat(Slice(xs, 0, A), Slice(ys, B, q)), Slice(xs, A + 1, xs.size()));
  kivo_test::ForEachIndex(s.shape, [&](const Dims& c) {
    const Dims yc = Cat(Slice(c, 0, B), Slice(c, A, A + q - B));
    const float v = y[kivo_test::Offset(ys, yc)];
    if (!ValidIndex(v, xs[A])) {
      s.from.push_back(-1);
      return;
    }
    const Dims xc = Cat(Cat(Slice(c, 0, A), {static_cast<int>(v)}), Slice(c, A + q - B, c.size()));
    s.from.push_back(kivo_test::Offset(xs, xc));
  });
  return s;
}

// Gather by tuples: the last dim of y is the tuple width K.
Sources GatherNDSources(const Dims& xs, const Dims& ys, const std::vector<float>& y, int B) {
  const size_t q = ys.size();
  const int K = ys[q - 1];
  Sources s;
  s.shape = Cat(Slice(ys, 0, q - 1), Slice(xs, B + K, xs.size()));
  kivo_test::ForEachIndex(s.shape, [&](const Dims& c) {
    const int64_t tuple = kivo_test::Offset(Slice(ys, 0, q - 1), Slice(c, 0, q - 1)) * K;
    Dims xc = Slice(c, 0, B);
    bool valid = true;
    for (int k = 0; k < K; ++k) {
      const float v = y[tuple + k];
      valid = valid && ValidIndex(v, xs[B + k]);
      xc.push_back(valid ? static_cast<int>(v) : 0);
    }
    xc = Cat(xc, Slice(c, q - 1, c.size()));
    s.from.push_back(valid ? kivo_test::Offset(xs, xc) : -1);
  });
  return s;
}

std::vector<float> Pick(const Sources& s, const std::vector<float>& x) {
  std::vector<float> out;
  for (int64_t f : s.from) out.push_back(x[f]);
  return out;
}

// The element offsets of the n tuples of I (shape is, last dim K) in a
// tensor of shape `target`; false when any coordinate is invalid.
bool TupleOffsets(const Dims& is, const std::vector<float>& I, const Dims& target,
                  std::vector<int64_t>* offsets) {
  const int K = is.back();
  const int64_t n = K ? kivo_test::ItemCount(is) / K : 0;
  const Dims tail = Slice(target, K, target.size());
  for (int64_t t = 0; t < n; ++t) {
    Dims c;
    for (int k = 0; k < K; ++k) {
      const float v = I[t * K + k];
      if (!ValidIndex(v, target[k])) return false;
      c.push_back(static_cast<int>(v));
    }
    offsets->push_back(kivo_test::Offset(target, Cat(c, Dims(tail.size(), 0))));
  }
  return true;
}

// np.add.at into zeros, except that the first update of an offset is
// copied (so a lone -0.0 stays -0.0).
std::vector<float> ScatterAdd(const Dims& is, const std::vector<float>& I, const Dims& us,
                              const std::vector<float>& U, const Dims& out_shape) {
  std::vector<int64_t> offsets;
  EXPECT_TRUE(TupleOffsets(is, I, out_shape, &offsets));
  const int64_t S = kivo_test::ItemCount(Slice(us, is.size() - 1, us.size()));
  std::vector<float> out(kivo_test::ItemCount(out_shape), 0.0f);
  std::set<int64_t> seen;
  for (size_t t = 0; t < offsets.size(); ++t) {
    const bool first = seen.insert(offsets[t]).second;
    for (int64_t s = 0; s < S; ++s) {
      float& o = out[offsets[t] + s];
      o = first ? U[t * S + s] : o + U[t * S + s];
    }
  }
  return out;
}

std::vector<float> ScatterUpdate(const std::vector<float>& D, const Dims& ds, const Dims& is,
                                 const std::vector<float>& I, const std::vector<float>& U) {
  std::vector<int64_t> offsets;
  EXPECT_TRUE(TupleOffsets(is, I, ds, &offsets));
  const int64_t S = kivo_test::ItemCount(Slice(ds, is.back(), ds.size()));
  std::vector<float> out = D;
  for (size_t t = 0; t < offsets.size(); ++t)
    for (int64_t s = 0; s < S; ++s) out[offsets[t] + s] = U[t * S + s];
  return out;
}

// np.argwhere(|x| > 1e-6) in double, as float32 rows.
std::vector<float> ArgWhere(const std::vector<double>& x, const Dims& xs) {
  std::vector<float> rows;
  kivo_test::ForEachIndex(xs, [&](const Dims& c) {
    if (std::fabs(x[kivo_test::Offset(xs, c)]) > 1e-6)
      for (int v : c) rows.push_back(static_cast<float>(v));
  });
  return rows;
}

std::vector<float> OneHot(const std::vector<float>& x, int depth) {
  std::vector<float> out(x.size() * depth, 0.0f);
  for (size_t k = 0; k < x.size(); ++k)
    if (ValidIndex(x[k], depth)) out[k * depth + static_cast<int>(x[k])] = 1.0f;
  return out;
}

// ---- Records and tensors -------------------------------------------------

// Values v uniform in [lo, dims[k % dims.size()]): column k of tuples.
std::vector<float> TupleValues(int64_t n, const Dims& limits, uint32_t seed, float lo = -0.9f) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (int64_t i = 0; i < n; ++i) {
    const int limit = limits[i % limits.size()];
    v[i] = std::uniform_real_distribution<float>(lo, static_cast<float>(limit))(rng);
  }
  return v;
}

// A tensor of `dims` and `dtype` holding `bytes`.
Tensor Make(const Dims& dims, DataType dtype, const void* bytes) {
  Tensor t;
  EXPECT_TRUE(t.Create(MakeShape(dims), dtype, nullptr));
  const size_t n = static_cast<size_t>(t.numel()) * t.element_size();
  if (n) std::memcpy(t.data, bytes, n);
  return t;
}

Tensor F32(const Dims& dims, const std::vector<float>& v) {
  EXPECT_EQ(static_cast<int64_t>(v.size()), kivo_test::ItemCount(dims));
  return Make(dims, kDataTypeFloat32, v.data());
}

// A tensor of `dims` whose elements are those of `x` at `from`, bytewise.
Tensor Gathered(const Tensor& x, const Sources& s) {
  Tensor t = kivo_test::RandomBytes(s.shape, x.dtype, 13);
  for (size_t o = 0; o < s.from.size(); ++o) kivo_test::CopyElement(x, s.from[o], t, o);
  return t;
}

std::vector<float> Floats(const Tensor& t) {
  return std::vector<float>(t.ptr<float>(), t.ptr<float>() + t.numel());
}

// A layer of `record` driven as the graph drives it: planned on one list of
// inputs, then run on the same or on another list.
class Direct : public kivo_test::DirectLayer {
 public:
  explicit Direct(const std::string& record) : DirectLayer(record) {
    EXPECT_NE(layer, nullptr) << record;
  }
  bool Plan(std::vector<Tensor>& ins) {
    Point(ins);
    return DirectLayer::Plan(in_, outs_);
  }
  // Allocates nothing once the pointer lists have their size.
  bool Run(std::vector<Tensor>& ins) {
    Point(ins);
    const bool ok = DirectLayer::Run(in_, outs_);
    EXPECT_EQ(run.pre.top(), 0u) << "scratch given back";
    return ok;
  }
  bool PlanAndRun(std::vector<Tensor>& ins) { return Plan(ins) && Run(ins); }

  // After the base's arena and pool, so that its block goes back first.
  Tensor out;

 private:
  void Point(std::vector<Tensor>& ins) {
    in_.clear();
    for (Tensor& t : ins) in_.push_back(&t);
    outs_.assign(1, &out);
  }
  std::vector<Tensor*> in_, outs_;
};

// ---- Registry and declared shapes ---------------------------------------

TEST(IndexLayers, RegisteredWithTheirClasses) {
  kivo_test::ExpectRegisteredAs<GatherLayer>({"gather"});
  kivo_test::ExpectRegisteredAs<GatherNDLayer>({"gather_nd"});
  kivo_test::ExpectRegisteredAs<ScatterNDLayer>({"scatter_nd"});
  kivo_test::ExpectRegisteredAs<TensorScatterUpdateLayer>({"tensor_scatter_update"});
  kivo_test::ExpectRegisteredAs<WhereLayer>({"where"});
  kivo_test::ExpectRegisteredAs<OneHotLayer>({"one_hot"});
}

// Full shapes exactly as written (first six values, no batch marker),
// except one_hot's and where's output; only tensor_scatter_update accepts
// empty inputs; where and one_hot are single-tensor layers.
TEST(IndexLayers, DeclaredShapesAndFlags) {
  struct Case {
    const char* record;
    std::vector<Dims> in, out;
    bool single, empty;
  };
  // clang-format off
  const Case cases[] = {
      {"gather axis(1) shape_x(2 3 4) shape_y(5 6)",      {{2, 3, 4}, {5, 6}},  {{2, 5, 6, 4}},   false, false},
      {"gather axis(1) batch_dims(1) shape_x(2 3 4) shape_y(2 6)", {{2, 3, 4}, {2, 6}}, {{2, 6, 4}}, false, false},
      {"gather axis(0) shape_x(1 2 3 4 5 6 7) shape_y(8)", {{1, 2, 3, 4, 5, 6}, {8}}, {{8, 2, 3, 4, 5, 6}}, false, false},
      {"gather_nd shape_x(4 5 6) shape_y(3 2)",           {{4, 5, 6}, {3, 2}},  {{3, 6}},         false, false},
      {"gather_nd batch_dims(1) shape_x(4 5 6) shape_y(4 3 1)", {{4, 5, 6}, {4, 3, 1}}, {{4, 3, 6}}, false, false},
      {"scatter_nd shape_x(3 1) shape_y(3 2) output(4 2)", {{3, 1}, {3, 2}},    {{4, 2}},         false, false},
      {"tensor_scatter_update input(4 2) shape_x(3 1) shape_y(3 2)", {{4, 2}, {3, 1}, {3, 2}}, {{4, 2}}, false, true},
      {"where input(2 3 4)",                              {{2, 3, 4}},          {{-1, 3}},        true,  false},
      {"where",                                           {{}},                 {{-1, 0}},        true,  false},
      // The input keeps its first six values; the output counts all of them.
      {"where input(1 2 3 4 5 6 7)",                      {{1, 2, 3, 4, 5, 6}}, {{-1, 7}},        true,  false},
      {"one_hot input(7) length(3)",                      {{-1, 3}},            {{-1, 3, 7}},     true,  false},
      {"one_hot input(1) length(2)",                      {{-1, 2}},            {{-1, 2, 1}},     true,  false},
      {"one_hot length(2)",                               {{-1, 2}},            {{-1, 2, 1}},     true,  false},
  };
  // clang-format on
  auto dims = [](const std::vector<ShapeType>& shapes) {
    std::vector<Dims> v;
    for (const ShapeType& s : shapes) v.emplace_back(s.dims, s.dims + s.ndim);
    return v;
  };
  for (const Case& c : cases) {
    Direct d(c.record);
    ASSERT_TRUE(d.parsed) << c.record;
    EXPECT_EQ(dims(d.layer->input_shapes), c.in) << c.record;
    EXPECT_EQ(dims(d.layer->output_shapes), c.out) << c.record;
    EXPECT_EQ(d.layer->single_io, c.single) << c.record;
    EXPECT_EQ(d.layer->accepts_empty, c.empty) << c.record;
  }
}

// ---- gather and gather_nd on float32, through every Predict form ---------

struct GatherCase {
  const char* record;
  Dims x_item, y_item;
  int batch;
};

void PrintTo(const GatherCase& c, std::ostream* os) {
  *os << c.record;
}

// clang-format off
const GatherCase kGatherCases[] = {
    {"gather axis(1) shape_x(2 3) shape_y(2)",                     {2, 3},       {2},       1},
    {"gather shape_x(5 4) shape_y(3 2)",                           {5, 4},       {3, 2},    1},
    {"gather axis(2) shape_x(2 3 7) shape_y(4)",                   {2, 3, 7},    {4},       1},
    {"gather axis(1) batch_dims(1) shape_x(3 5 2) shape_y(3 4)",   {3, 5, 2},    {3, 4},    1},
    {"gather axis(2) batch_dims(1) shape_x(2 3 5 4) shape_y(2 6)", {2, 3, 5, 4}, {2, 6},    1},
    {"gather axis(2) batch_dims(2) shape_x(2 3 5) shape_y(2 3 2)", {2, 3, 5},    {2, 3, 2}, 1},
    {"gather shape_x(4) shape_y(1 2 3 2 2)",                       {4},          {1, 2, 3, 2, 2}, 1},
    // dims[0] of both shapes is inferred from the batch of 2.
    {"gather axis(1) batch_dims(1) shape_x(9 3) shape_y(9 2)",     {3},          {2},       2},
    {"gather axis(1) shape_x(7 10) shape_y(5)",                    {10},         {5},       2},
};
const GatherCase kGatherNDCases[] = {
    {"gather_nd shape_x(2 3) shape_y(2 2)",                        {2, 3},       {2, 2},    1},
    {"gather_nd shape_x(2 3) shape_y(2 1)",                        {2, 3},       {2, 1},    1},
    {"gather_nd shape_x(4 3 5) shape_y(3 2 1)",                    {4, 3, 5},    {3, 2, 1}, 1},
    {"gather_nd shape_x(4 3 5) shape_y(6 3)",                      {4, 3, 5},    {6, 3},    1},
    {"gather_nd batch_dims(1) shape_x(3 4 5) shape_y(3 2 1)",      {3, 4, 5},    {3, 2, 1}, 1},
    {"gather_nd batch_dims(1) shape_x(2 4 3 2) shape_y(2 3 2)",    {2, 4, 3, 2}, {2, 3, 2}, 1},
    {"gather_nd batch_dims(1) shape_x(9 6 2) shape_y(9 4 1)",      {6, 2},       {4, 1},    2},
};
// clang-format on

class GatherLayerCase : public testing::TestWithParam<GatherCase> {};

TEST_P(GatherLayerCase, AllPredictForms) {
  const GatherCase& c = GetParam();
  ConfigParser r = kivo_test::ParseRecord(c.record);
  const Dims xs = Inferred(r.get_shape_x(), c.x_item, c.batch);
  const Dims ys = Inferred(r.get_shape_y(), c.y_item, c.batch);
  const int A = r.get_axis(), B = r.get_batch_dims();
  const bool nd = r.get_LAYER_TYPE_E() == "gather_nd";
  // Index values from just below 0 (truncated to 0) to just below each limit.
  const Dims limits = nd ? Slice(xs, B, B + ys.back()) : Dims{xs[A]};
  kivo_test::LayerHarness h(c.record);
  h.Input(c.x_item).Input(c.y_item).Batch(c.batch);
  h.InputValues(1, TupleValues(kivo_test::ItemCount(ys), limits, 17));
  h.Check(c.record, [&](const Values& in) {
    const Sources s = nd ? GatherNDSources(xs, ys, in[1], B) : GatherSources(xs, ys, in[1], B, A);
    EXPECT_TRUE(s.all_valid());
    return Values{Pick(s, in[0])};
  });
}

INSTANTIATE_TEST_SUITE_P(Gather, GatherLayerCase, testing::ValuesIn(kGatherCases),
                         [](const auto& info) { return kivo_test::CaseName(info.param.record); });
INSTANTIATE_TEST_SUITE_P(GatherND, GatherLayerCase, testing::ValuesIn(kGatherNDCases),
                         [](const auto& info) { return kivo_test::CaseName(info.param.record); });

// Small cases with their values written out.
TEST(GatherLayer, WorkedExamples) {
  const std::vector<float> x = {10, 11, 12, 20, 21, 22};
  {
    Direct d("gather axis(1) shape_x(2 3) shape_y(2)");
    std::vector<Tensor> ins = {F32({2, 3}, x), F32({2}, {2, 0})};
    ASSERT_TRUE(d.PlanAndRun(ins));
    EXPECT_EQ(Floats(d.out), (std::vector<float>{12, 10, 22, 20}));
    // A rank-0 index takes one column and drops the axis.
    ins[1] = F32({}, {1});
    ASSERT_TRUE(d.Run(ins));
    EXPECT_EQ(kivo_test::DimsOf(d.out), (Dims{2}));
    EXPECT_EQ(Floats(d.out), (std::vector<float>{11, 21}));
  }
  for (const auto& nd : {std::make_pair(Dims{2, 2}, std::vector<float>{1, 2, 0, 0}),
                         std::make_pair(Dims{2, 1}, std::vector<float>{1, 0})}) {
    Direct d("gather_nd shape_x(2 3) shape_y(2 2)");
    std::vector<Tensor> ins = {F32({2, 3}, x), F32(nd.first, nd.second)};
    ASSERT_TRUE(d.PlanAndRun(ins));
    EXPECT_EQ(Floats(d.out), nd.first[1] == 2 ? (std::vector<float>{22, 10})
                                              : (std::vector<float>{20, 21, 22, 10, 11, 12}));
  }
}

// gather truncates toward zero in 64 bits and fails on anything that is
// not an index below the axis length: negatives, NaN, 3.7 of 3, 2^32 (which
// a 32-bit wrap would turn into 0). The output keeps the slices written
// before the bad index.
TEST(GatherLayer, BadIndexStopsWithTheOutputPartlyWritten) {
  const std::vector<float> x = {10, 11, 12, 20, 21, 22};
  for (float bad : {3.7f, -1.0f, kNaN, 4294967296.0f, -4294967296.0f, 3.0f, 1e30f}) {
    Direct d("gather axis(1) shape_x(2 3) shape_y(3)");
    std::vector<Tensor> plan = {F32({2, 3}, x), F32({3}, {0, 0, 0})};
    ASSERT_TRUE(d.Plan(plan));
    std::fill(d.out.ptr<float>(), d.out.ptr<float>() + 6, kivo_test::Sentinel());
    std::vector<Tensor> ins = {F32({2, 3}, x), F32({3}, {-0.5f, 2.9f, bad})};
    EXPECT_FALSE(d.Run(ins)) << bad;
    EXPECT_EQ(d.out.ptr<float>()[0], 10.0f) << "-0.5 picks index 0";
    EXPECT_EQ(d.out.ptr<float>()[1], 12.0f) << "2.9 picks index 2";
    EXPECT_TRUE(kivo_test::SameBits(d.out.ptr<float>()[2], kivo_test::Sentinel())) << bad;
  }
}

// gather_nd truncates in 32 bits (NaN and out-of-range values are INT_MIN)
// and checks every coordinate against its own dimension: (0, 5) in [2, 3]
// has an offset inside the tensor but is no element of it.
TEST(GatherLayer, GatherNDRefusesEveryTupleOutsideParams) {
  const std::vector<float> x = {10, 11, 12, 20, 21, 22};
  const std::vector<std::vector<float>> bad = {
      {0, 5}, {2, 0}, {-1, 0}, {0, kNaN}, {4294967296.0f, 0}, {0, 2147483648.0f}, {1, 3}};
  for (const auto& tuple : bad) {
    Direct d("gather_nd shape_x(2 3) shape_y(1 2)");
    std::vector<Tensor> ins = {F32({2, 3}, x), F32({1, 2}, tuple)};
    EXPECT_FALSE(d.PlanAndRun(ins)) << tuple[0] << ", " << tuple[1];
  }
  // Batch groups of y beyond x's: the group offset is checked too.
  Direct d("gather_nd batch_dims(1) shape_x(2 3) shape_y(3 1)");
  std::vector<Tensor> ins = {F32({2, 3}, x), F32({3, 1}, {0, 0, 0})};
  ASSERT_TRUE(d.Plan(ins));
  EXPECT_FALSE(d.Run(ins));
}

// The data moved may have any element size: 1, 2, 4 and 8 bytes, through
// the tensor form of Predict (the 8-byte params at half the planned batch
// fit the plan's bytes).
TEST(GatherLayer, MovesElementsOfEverySize) {
  struct Case {
    const char* record;
    Dims xs, ys;
  };
  const Case cases[] = {
      {"gather axis(1) shape_x(2 3 4) shape_y(2 2)", {2, 3, 4}, {2, 2}},
      {"gather axis(2) batch_dims(1) shape_x(2 3 4) shape_y(2 3)", {2, 3, 4}, {2, 3}},
      {"gather_nd shape_x(2 3 4) shape_y(3 2)", {2, 3, 4}, {3, 2}},
      {"gather_nd batch_dims(1) shape_x(2 3 4) shape_y(2 2 1)", {2, 3, 4}, {2, 2, 1}},
  };
  for (const Case& c : cases)
    for (DataType type :
         {kDataTypeInt8, kDataTypeFloat16, kDataTypeBFloat16, kDataTypeUInt32, kDataTypeFloat64}) {
      ConfigParser r = kivo_test::ParseRecord(c.record);
      const bool nd = r.get_LAYER_TYPE_E() == "gather_nd";
      const int A = r.get_axis(), B = r.get_batch_dims();
      const Dims limits = nd ? Slice(c.xs, B, B + c.ys.back()) : Dims{c.xs[A]};
      const std::vector<float> y = TupleValues(kivo_test::ItemCount(c.ys), limits, 5);
      const Sources s = nd ? GatherNDSources(c.xs, c.ys, y, B) : GatherSources(c.xs, c.ys, y, B, A);
      ASSERT_TRUE(s.all_valid());
      kivo_test::LayerHarness h(c.record);
      h.Input(c.xs).Input(c.ys).MaxBatch(2);
      const std::vector<Tensor> ins = {kivo_test::RandomBytes(Cat({1}, c.xs), type, 7),
                                       F32(Cat({1}, c.ys), y)};
      h.CheckTensors(
          c.record + std::string(" as ") + DLDataTypeInfo::From(type)->name, ins,
          [&](const std::vector<Tensor>& in) { return std::vector<Tensor>{Gathered(in[0], s)}; });
    }
}

TEST(GatherLayer, IndexTensorsNeedFourByteElements) {
  for (const char* record : {"gather shape_x(4) shape_y(2)", "gather_nd shape_x(4) shape_y(2 1)"}) {
    Direct d(record);
    const bool nd = std::string(record).find("_nd") != std::string::npos;
    const Dims ys = nd ? Dims{2, 1} : Dims{2};
    std::vector<Tensor> plan = {F32({4}, {1, 2, 3, 4}), F32(ys, {0, 1})};
    ASSERT_TRUE(d.Plan(plan)) << record;
    const uint16_t half[2] = {0, 0};
    std::vector<Tensor> ins = {F32({4}, {1, 2, 3, 4}), Make(ys, kDataTypeFloat16, half)};
    EXPECT_FALSE(d.Run(ins)) << record;
    ins[1] = Make(ys, kDataTypeInt32, std::vector<int32_t>{0, 0}.data());
    EXPECT_TRUE(d.Run(ins)) << record << ": any 4-byte type carries float bits";
  }
}

// Shapes outside the layers' rules: each record loads (parsing validates
// nothing) and is refused when planned, so the instance is never usable.
TEST(GatherLayer, ShapesOutsideTheRulesFailPlanning) {
  struct Case {
    const char* record;
    Dims xs, ys;
  };
  // clang-format off
  const Case cases[] = {
      {"gather axis(2) shape_x(2 3) shape_y(2)",                    {2, 3}, {2}},
      {"gather axis(-1) shape_x(2 3) shape_y(2)",                   {2, 3}, {2}},
      {"gather axis(0) batch_dims(1) shape_x(2 3) shape_y(2 2)",    {2, 3}, {2, 2}},
      {"gather axis(1) batch_dims(-1) shape_x(2 3) shape_y(2)",     {2, 3}, {2}},
      // y's batch dim differs from x's: its index groups would be read past its end.
      {"gather axis(1) batch_dims(1) shape_x(3 4) shape_y(2 2)",    {3, 4}, {2, 2}},
      // The result would have rank 7 with a dropped dim of 2.
      {"gather axis(1) shape_x(2 2 2 2 2) shape_y(2 2 2)",           {2, 2, 2, 2, 2}, {2, 2, 2}},
      {"gather_nd shape_x(2 3) shape_y(2 3)",                       {2, 3}, {2, 3}},
      {"gather_nd batch_dims(1) shape_x(2 3) shape_y(2 2)",         {2, 3}, {2, 2}},
      {"gather_nd batch_dims(2) shape_x(2 3 4) shape_y(2 1)",       {2, 3, 4}, {2, 1}},
      {"gather_nd batch_dims(-1) shape_x(2 3) shape_y(2 1)",        {2, 3}, {2, 1}},
      {"gather_nd shape_x(2 2 2 2 2) shape_y(1 2 2 2 2 1)",          {2, 2, 2, 2, 2}, {2, 2, 2, 2, 1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    CNNForward model(1, 1);
    const std::string text =
        "0 x in(x) out(x) data input(" + kivo_test::Join(c.xs) + ")\n1 y in(y) out(y) data input(" +
        kivo_test::Join(c.ys) + ")\n2 L in(x:0:" + std::to_string(kivo_test::ItemCount(c.xs) - 1) +
        ";y:0:" + std::to_string(kivo_test::ItemCount(c.ys) - 1) + ") out(end) " + c.record + "\n";
    EXPECT_TRUE(model.LoadModelStructureBuf(text)) << c.record;
    EXPECT_FALSE(model.SetModelWeights(nullptr, nullptr)) << c.record;
  }
}

// Past rank 6 only dims of 1 may be dropped.
TEST(GatherLayer, ResultsPastRankSixKeepOnlyDroppedOnes) {
  const std::vector<float> x = {0, 1, 2, 3, 4, 5};
  {
    // [2, 3, 1, 1, 1, 1] along axis 0 by [1, 2] is [1, 2, 3, 1, 1, 1, 1]: six dims kept.
    Direct d("gather shape_x(2 3 1 1 1 1) shape_y(1 2)");
    std::vector<Tensor> ins = {F32({2, 3, 1, 1, 1, 1}, x), F32({1, 2}, {1, 0})};
    ASSERT_TRUE(d.PlanAndRun(ins));
    EXPECT_EQ(kivo_test::DimsOf(d.out), (Dims{1, 2, 3, 1, 1, 1}));
    EXPECT_EQ(Floats(d.out), (std::vector<float>{3, 4, 5, 0, 1, 2}));
  }
  // The dropped dim would be 3.
  for (const char* record : {"gather shape_x(2 1 1 1 1 3) shape_y(1 2)",
                             "gather_nd shape_x(2 1 1 1 1 3) shape_y(1 1 1 1 2 1)"}) {
    Direct d(record);
    const bool nd = std::string(record).find("_nd") != std::string::npos;
    std::vector<Tensor> ins = {F32({2, 1, 1, 1, 1, 3}, x),
                               nd ? F32({1, 1, 1, 1, 2, 1}, {1, 0}) : F32({1, 2}, {1, 0})};
    EXPECT_FALSE(d.Plan(ins)) << record;
    EXPECT_FALSE(d.Run(ins)) << record;
  }
}

TEST(GatherLayer, GatherNDRefusesAnEmptyShapeYAtLoad) {
  CNNForward model(1, 1);
  EXPECT_FALSE(
      model.LoadModelStructureBuf("0 x in(x) out(x) data input(4)\n1 y in(y) out(y) data input(1)\n"
                                  "2 L in(x:0:3;y:0:0) out(end) gather_nd shape_x(4)\n"));
}

// Degenerate index tensors: rank 0 is refused; K = 0 copies whole groups.
TEST(GatherLayer, GatherNDDegenerateIndexTensors) {
  const std::vector<float> x = {10, 11, 12, 20, 21, 22};
  Direct d("gather_nd shape_x(2 3) shape_y(2 1)");
  std::vector<Tensor> plan = {F32({2, 3}, x), F32({2, 1}, {0, 0})};
  ASSERT_TRUE(d.Plan(plan));
  std::vector<Tensor> scalar = {F32({2, 3}, x), F32({}, {0})};
  EXPECT_FALSE(d.Run(scalar));
  std::vector<Tensor> k0 = {F32({2, 3}, x), F32({1, 0}, {})};
  ASSERT_TRUE(d.Run(k0));
  EXPECT_EQ(Floats(d.out), x);
}

// ---- scatter_nd and tensor_scatter_update ---------------------------------

struct ScatterCase {
  const char* record;
  std::vector<Dims> items;  // the data inputs, in "in" order
};

void PrintTo(const ScatterCase& c, std::ostream* os) {
  *os << c.record;
}

// clang-format off
const ScatterCase kScatterCases[] = {
    {"scatter_nd shape_x(3 1) shape_y(3) output(4)",                {{3, 1}, {3}}},
    // Few slots for many tuples: most offsets repeat.
    {"scatter_nd shape_x(10 1) shape_y(10 3) output(4 3)",          {{10, 1}, {10, 3}}},
    {"scatter_nd shape_x(12 2) shape_y(12) output(3 2)",            {{12, 2}, {12}}},
    {"scatter_nd shape_x(2 3 1) shape_y(2 3 4 2) output(5 4 2)",    {{2, 3, 1}, {2, 3, 4, 2}}},
    {"scatter_nd shape_x(6 2) shape_y(6 5) output(2 3 5)",          {{6, 2}, {6, 5}}},
};
const ScatterCase kUpdateCases[] = {
    {"tensor_scatter_update input(4) shape_x(1 1) shape_y(1)",      {{4}, {1, 1}, {1}}},
    {"tensor_scatter_update input(5 3) shape_x(8 1) shape_y(8 3)",  {{5, 3}, {8, 1}, {8, 3}}},
    {"tensor_scatter_update input(3 4) shape_x(7 2) shape_y(7)",    {{3, 4}, {7, 2}, {7}}},
    {"tensor_scatter_update input(2 3 4) shape_x(2 2 1) shape_y(2 2 3 4)", {{2, 3, 4}, {2, 2, 1}, {2, 2, 3, 4}}},
};
// clang-format on

class ScatterLayerCase : public testing::TestWithParam<ScatterCase> {};

TEST_P(ScatterLayerCase, AllPredictForms) {
  const ScatterCase& c = GetParam();
  ConfigParser r = kivo_test::ParseRecord(c.record);
  const bool update = r.get_LAYER_TYPE_E() == "tensor_scatter_update";
  // The indices are input 0 of scatter_nd and input 1 of the update.
  const size_t ii = update ? 1 : 0;
  const Dims target = update ? c.items[0] : Dims(r.get_output());
  const Dims& is = c.items[ii];
  kivo_test::LayerHarness h(c.record);
  for (const Dims& item : c.items) h.Input(item, -4.0f, 4.0f);
  h.InputValues(ii, TupleValues(kivo_test::ItemCount(is), Slice(target, 0, is.back()), 23));
  h.Check(c.record, [&](const Values& in) {
    return Values{update ? ScatterUpdate(in[0], c.items[0], is, in[1], in[2])
                         : ScatterAdd(is, in[0], c.items[1], in[1], target)};
  });
}

INSTANTIATE_TEST_SUITE_P(ScatterND, ScatterLayerCase, testing::ValuesIn(kScatterCases),
                         [](const auto& info) { return kivo_test::CaseName(info.param.record); });
INSTANTIATE_TEST_SUITE_P(Update, ScatterLayerCase, testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return kivo_test::CaseName(info.param.record); });

TEST(ScatterLayer, WorkedExamples) {
  {
    Direct d("scatter_nd shape_x(3 1) shape_y(3) output(4)");
    std::vector<Tensor> ins = {F32({3, 1}, {1, 3, 1}), F32({3}, {5, 6, 7})};
    ASSERT_TRUE(d.PlanAndRun(ins));
    EXPECT_EQ(Floats(d.out), (std::vector<float>{0, 12, 0, 6}));
  }
  Direct d("tensor_scatter_update input(4) shape_x(1 1) shape_y(1)");
  std::vector<Tensor> ins = {F32({4}, {1, 2, 3, 4}), F32({1, 1}, {2}), F32({1}, {9})};
  ASSERT_TRUE(d.PlanAndRun(ins));
  EXPECT_EQ(Floats(d.out), (std::vector<float>{1, 2, 9, 4}));
  // Duplicates keep the last update.
  ins = {F32({4}, {1, 2, 3, 4}), F32({2, 1}, {2, 2}), F32({2}, {9, 8})};
  ASSERT_TRUE(d.Run(ins));
  EXPECT_EQ(Floats(d.out), (std::vector<float>{1, 2, 8, 4}));
}

// The first update of an offset is copied and later ones are added: a lone
// -0.0 stays -0.0 (0 + -0.0 would be +0.0).
TEST(ScatterLayer, FirstUpdateIsCopiedLaterOnesAdded) {
  Direct d("scatter_nd shape_x(3 1) shape_y(3) output(3)");
  std::vector<Tensor> ins = {F32({3, 1}, {0, 2, 2}), F32({3}, {-0.0f, -0.0f, -0.0f})};
  ASSERT_TRUE(d.PlanAndRun(ins));
  for (int i : {0, 2}) EXPECT_EQ(kivo_test::FloatBits(d.out.ptr<float>()[i]), 0x80000000u) << i;
  EXPECT_EQ(kivo_test::FloatBits(d.out.ptr<float>()[1]), 0u);
  // Each call starts over: the offsets written by the last call are not
  // remembered.
  ins[0] = F32({3, 1}, {1, 1, 1});
  ASSERT_TRUE(d.Run(ins));
  EXPECT_EQ(kivo_test::FloatBits(d.out.ptr<float>()[1]), 0x80000000u);
  EXPECT_EQ(kivo_test::FloatBits(d.out.ptr<float>()[0]), 0u);
}

// Repeated offsets add in the element's own type: integers wrap, float16
// and bfloat16 add through float32, float64 in double.
TEST(ScatterLayer, RepeatedOffsetsAddInTheElementType) {
  struct Case {
    DataType type;
    uint64_t a, b, lone, sum;  // element bits
  };
  const double f64_sum = 1.0 + 1e-10;
  uint64_t f64_one, f64_small, f64_bits;
  const double one = 1.0, small = 1e-10;
  std::memcpy(&f64_one, &one, 8);
  std::memcpy(&f64_small, &small, 8);
  std::memcpy(&f64_bits, &f64_sum, 8);
  // clang-format off
  const Case cases[] = {
      {kDataTypeInt8,     100,        100,        0x85,       0xC8},        // 100 + 100 = -56
      {kDataTypeUInt8,    200,        100,        7,          44},
      {kDataTypeInt16,    30000,      30000,      0x8001,     0xEA60},      // -5536
      {kDataTypeUInt16,   65535,      2,          3,          1},
      {kDataTypeInt32,    0x7FFFFFFF, 1,          0xFFFFFFFF, 0x80000000},  // wraps to INT_MIN
      {kDataTypeUInt32,   0xFFFFFFFF, 2,          5,          1},
      {kDataTypeFloat16,  0x3E00,     0x4080,     0x8000,     0x4380},      // 1.5 + 2.25 = 3.75
      {kDataTypeBFloat16, 0x3F80,     0x3FC0,     0x8000,     0x4020},      // 1 + 1.5 = 2.5
      {kDataTypeFloat32,  0x3F000000, 0x3E800000, 0x80000000, 0x3F400000},  // 0.5 + 0.25
      {kDataTypeFloat64,  f64_one,    f64_small,  0x8000000000000000, f64_bits},
  };
  // clang-format on
  // Single indices into [3], and pairs into [1, 3] (the general loop).
  const std::pair<const char*, Dims> layouts[] = {
      {"scatter_nd shape_x(3 1) shape_y(3) output(3)", {3, 1}},
      {"scatter_nd shape_x(3 2) shape_y(3) output(1 3)", {3, 2}}};
  for (const auto& layout : layouts)
    for (const Case& c : cases) {
      const std::string what = std::string(layout.first) + " " + DLDataTypeInfo::From(c.type)->name;
      const size_t e = DataTypeSize(c.type);
      Direct d(layout.first);
      std::vector<unsigned char> u(3 * e);
      std::memcpy(u.data(), &c.a, e);
      std::memcpy(u.data() + e, &c.lone, e);
      std::memcpy(u.data() + 2 * e, &c.b, e);
      const std::vector<float> I = layout.second[1] == 1 ? std::vector<float>{1, 0, 1}
                                                         : std::vector<float>{0, 1, 0, 0, 0, 1};
      std::vector<Tensor> ins = {F32(layout.second, I), Make({3}, c.type, u.data())};
      ASSERT_TRUE(d.PlanAndRun(ins)) << what;
      EXPECT_EQ(d.out.dtype, c.type);
      uint64_t got[3] = {};
      for (int i = 0; i < 3; ++i) std::memcpy(&got[i], static_cast<char*>(d.out.data) + i * e, e);
      EXPECT_EQ(got[0], c.lone) << what;
      EXPECT_EQ(got[1], c.sum) << what;
      EXPECT_EQ(got[2], 0u) << what;
    }
}

// A tensor of any element size updated through the tensor form of Predict.
TEST(ScatterLayer, UpdateMovesElementsOfEverySize) {
  const char* record = "tensor_scatter_update input(4 2) shape_x(3 1) shape_y(3 2)";
  const std::vector<float> I = {3, 0, 3};
  for (DataType type : {kDataTypeInt8, kDataTypeFloat16, kDataTypeFloat32, kDataTypeFloat64}) {
    kivo_test::LayerHarness h(record);
    h.Input({4, 2}).Input({3, 1}).Input({3, 2}).MaxBatch(2);
    const std::vector<Tensor> ins = {kivo_test::RandomBytes({1, 4, 2}, type, 8), F32({1, 3, 1}, I),
                                     kivo_test::RandomBytes({1, 3, 2}, type, 9)};
    // Updates bytes differ from the tensor's: reversed.
    std::vector<unsigned char> u(static_cast<size_t>(ins[2].numel() * ins[2].element_size()));
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<unsigned char>(255 - i);
    std::memcpy(ins[2].data, u.data(), u.size());
    h.CheckTensors(record + std::string(" as ") + DLDataTypeInfo::From(type)->name, ins,
                   [&](const std::vector<Tensor>& in) {
                     const size_t e = in[0].element_size();
                     Tensor want = Make({4, 2}, type, in[0].data);
                     for (int t = 0; t < 3; ++t)
                       std::memcpy(static_cast<char*>(want.data) + static_cast<int>(I[t]) * 2 * e,
                                   static_cast<char*>(in[2].data) + t * 2 * e, 2 * e);
                     return std::vector<Tensor>{want};
                   });
  }
}

// Every tuple is checked before the output is touched: a failing call
// leaves the last call's output, bytes and shape, as it was.
TEST(ScatterLayer, BadTuplesFailBeforeTheFirstWrite) {
  struct Bad {
    const char* what;
    Dims is;
    std::vector<float> I;
    Dims us;
  };
  const std::vector<Bad> bads = {
      {"index at the dim", {3, 1}, {0, 1, 4}, {3, 2}},
      {"negative index", {3, 1}, {0, 1, -1}, {3, 2}},
      {"NaN", {3, 1}, {0, 1, kNaN}, {3, 2}},
      {"2^32 (0 after a 32-bit wrap)", {3, 1}, {0, 1, 4294967296.0f}, {3, 2}},
      {"coordinate past its dim, offset inside", {2, 2}, {0, 0, 1, 3}, {2}},
      {"updates shorter than n slices", {3, 1}, {0, 1, 2}, {2, 2}},
      {"slices longer than the output's", {3, 1}, {0, 1, 3}, {3, 3}},
      {"tuples wider than the output's rank", {1, 3}, {0, 0, 0}, {1}},
      {"index tensor of rank 0", {}, {1}, {2}},
  };
  for (const Bad& b : bads) {
    Direct d("scatter_nd shape_x(3 1) shape_y(3 2) output(4 2)");
    std::vector<Tensor> good = {F32({3, 1}, {3, 0, 3}), F32({3, 2}, {1, 2, 3, 4, 5, 6})};
    ASSERT_TRUE(d.PlanAndRun(good));
    const std::vector<float> before = Floats(d.out);
    ASSERT_EQ(before, (std::vector<float>{3, 4, 0, 0, 0, 0, 6, 8}));
    std::vector<Tensor> ins = {F32(b.is, b.I),
                               F32(b.us, std::vector<float>(kivo_test::ItemCount(b.us), 9.0f))};
    EXPECT_FALSE(d.Run(ins)) << b.what;
    EXPECT_EQ(Floats(d.out), before) << b.what;
  }
  // The same for the update, against the tensor's dims.
  for (const Bad& b : bads) {
    Direct d("tensor_scatter_update input(4 2) shape_x(3 1) shape_y(3 2)");
    const std::vector<float> D = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<Tensor> good = {F32({4, 2}, D), F32({3, 1}, {3, 0, 3}),
                                F32({3, 2}, {1, 2, 3, 4, 5, 6})};
    ASSERT_TRUE(d.PlanAndRun(good));
    const std::vector<float> before = Floats(d.out);
    std::vector<Tensor> ins = {F32({4, 2}, D), F32(b.is, b.I),
                               F32(b.us, std::vector<float>(kivo_test::ItemCount(b.us), 9.0f))};
    EXPECT_FALSE(d.Run(ins)) << "update: " << b.what;
    EXPECT_EQ(Floats(d.out), before) << "update: " << b.what;
  }
}

TEST(ScatterLayer, IndexTensorsNeedFourByteElements) {
  Direct d("scatter_nd shape_x(2 1) shape_y(2) output(3)");
  std::vector<Tensor> ins = {F32({2, 1}, {0, 1}), F32({2}, {1, 2})};
  ASSERT_TRUE(d.PlanAndRun(ins));
  const uint16_t half[2] = {0, 0};
  ins[0] = Make({2, 1}, kDataTypeFloat16, half);
  EXPECT_FALSE(d.Run(ins));
  Direct u("tensor_scatter_update input(3) shape_x(2 1) shape_y(2)");
  std::vector<Tensor> uins = {F32({3}, {1, 2, 3}),
                              kivo_test::RandomBytes({2, 1}, kDataTypeUInt8, 10), F32({2}, {1, 2})};
  EXPECT_FALSE(u.PlanAndRun(uins));
}

// Updates that do not match the tensor's slices fail; updates of another
// element size would be read past their end.
TEST(ScatterLayer, UpdateRefusesUpdatesOfAnotherShapeOrSize) {
  const std::vector<float> D = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    Tensor U;
  };
  Case cases[] = {
      {"slice of 3 for rows of 2", F32({2, 3}, {1, 2, 3, 4, 5, 6})},
      {"rank too high", F32({2, 2, 1}, {1, 2, 3, 4})},
      {"rank too low", F32({4}, {1, 2, 3, 4})},
      {"fewer slices than tuples", F32({1, 2}, {1, 2})},
      {"2-byte updates of a float32 tensor", kivo_test::RandomBytes({2, 2}, kDataTypeFloat16, 11)},
  };
  for (Case& c : cases) {
    Direct d("tensor_scatter_update input(3 2) shape_x(2 1) shape_y(2 2)");
    std::vector<Tensor> ins = {F32({3, 2}, D), F32({2, 1}, {0, 2}), c.U};
    EXPECT_FALSE(d.PlanAndRun(ins)) << c.what;
  }
}

// No tuples (an index tensor without elements, K = 0 among them, as the
// graph's empty tensor of a skipped producer): the output is a copy of the
// tensor, whatever the updates, and no count is divided by K.
TEST(ScatterLayer, UpdateWithoutTuplesCopiesTheTensor) {
  for (const char* record : {"tensor_scatter_update input(4) shape_x(1 1) shape_y(1)",
                             "tensor_scatter_update input(4)"}) {
    kivo_test::LayerHarness h(record);
    h.Input({4}).Input({1}).Input({1});
    ASSERT_TRUE(h.Load()) << record;
    std::vector<Tensor> ins = {F32({1, 4}, {1, 2, 3, 4}), F32({0}, {}), F32({0}, {})};
    std::vector<Tensor> outs;
    std::string err;
    ASSERT_TRUE(kivo_test::PredictTensors(h.model(), {"x0", "x1", "x2"}, ins, {"L"}, outs, err))
        << record << ": " << err;
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(Floats(outs[0]), (std::vector<float>{1, 2, 3, 4})) << record;
  }
  Direct d("tensor_scatter_update input(4) shape_x(1 1) shape_y(1)");
  std::vector<Tensor> ins = {F32({4}, {1, 2, 3, 4}), F32({1, 0}, {}),
                             F32({3, 3}, std::vector<float>(9))};
  ASSERT_TRUE(d.PlanAndRun(ins));
  EXPECT_EQ(Floats(d.out), (std::vector<float>{1, 2, 3, 4}));
  // scatter_nd: zeros.
  Direct s("scatter_nd shape_x(1 1) shape_y(1) output(3)");
  std::vector<Tensor> sins = {F32({1, 1}, {0}), F32({1}, {5})};
  ASSERT_TRUE(s.Plan(sins));
  sins[0] = F32({2, 0}, {});
  ASSERT_TRUE(s.Run(sins));
  EXPECT_EQ(Floats(s.out), (std::vector<float>{0, 0, 0}));
}

// ---- where ---------------------------------------------------------------

struct WhereCase {
  const char* record;
  Dims item;
};

void PrintTo(const WhereCase& c, std::ostream* os) {
  *os << c.record;
}

// clang-format off
const WhereCase kWhereCases[] = {
    {"where input(2 3)",         {2, 3}},
    {"where input(3 17)",        {3, 17}},
    {"where input(2 3 16)",      {2, 3, 16}},
    {"where input(2 2 3 5 9)",   {2, 2, 3, 5, 9}},
    {"where input(64)",          {64}},
    // Without "input" the vector forms hand over [batch, count]: a flat item.
    {"where",                    {37}},
};
// clang-format on

// Zeros, values at and around the 1e-6 threshold, NaN and plain values.
std::vector<float> WhereValues(int64_t n, uint32_t seed) {
  const float t = 1e-6f;
  // clang-format off
  const float specials[] = {0.0f, -0.0f, 1e-7f, -1e-7f, t, -t, std::nextafter(t, 0.0f),
                            std::nextafter(t, 1.0f), -std::nextafter(t, 1.0f), kNaN,
                            std::numeric_limits<float>::infinity()};
  // clang-format on
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v) {
    const unsigned kind = rng() % 10;
    if (kind < 4)
      x = 0.0f;
    else if (kind < 6)
      x = specials[rng() % (sizeof specials / sizeof specials[0])];
    else
      x = std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
  }
  return v;
}

std::vector<double> Widened(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

class WhereLayerCase : public testing::TestWithParam<WhereCase> {};

TEST_P(WhereLayerCase, AllPredictForms) {
  const WhereCase& c = GetParam();
  ConfigParser r = kivo_test::ParseRecord(c.record);
  // With "input" the declared full shape applies, else the data tensor
  // [1, item] arrives as it is.
  const Dims xs = r.get_input().empty() ? Cat({1}, c.item) : Dims(r.get_input());
  kivo_test::LayerHarness h(c.record);
  h.Input(c.item).InputValues(0, WhereValues(kivo_test::ItemCount(c.item), 31));
  h.Check(c.record, [&](const Values& in) { return Values{ArgWhere(Widened(in[0]), xs)}; });
}

INSTANTIATE_TEST_SUITE_P(Records, WhereLayerCase, testing::ValuesIn(kWhereCases),
                         [](const auto& info) { return kivo_test::CaseName(info.param.record); });

TEST(WhereLayer, WorkedExample) {
  Direct d("where input(2 2)");
  std::vector<Tensor> ins = {F32({2, 2}, {0, 2, 3, 0})};
  ASSERT_TRUE(d.PlanAndRun(ins));
  EXPECT_EQ(Floats(d.out), (std::vector<float>{0, 1, 1, 0}));
  EXPECT_EQ(d.out.dtype, kDataTypeFloat32);
}

// |x| > 1e-6 in double, in the eight-lane blocks and in the tail alike.
TEST(WhereLayer, ThresholdIsTakenInDouble) {
  const float t = 1e-6f;
  // clang-format off
  const std::vector<float> near = {t, std::nextafter(t, 0.0f), std::nextafter(t, 1.0f), -t,
                                   -std::nextafter(t, 1.0f), 1e-7f, kNaN, -0.0f, 9.99e-7f,
                                   1.0000001e-6f, std::numeric_limits<float>::denorm_min()};
  // clang-format on
  for (size_t lead : {size_t(0), size_t(5), size_t(8), size_t(16)}) {
    std::vector<float> x(lead, 0.0f);
    x.insert(x.end(), near.begin(), near.end());
    const Dims xs = {1, static_cast<int>(x.size())};
    Direct d("where");
    std::vector<Tensor> ins = {F32(xs, x)};
    ASSERT_TRUE(d.PlanAndRun(ins)) << lead;
    EXPECT_EQ(Floats(d.out), ArgWhere(Widened(x), xs)) << "from position " << lead;
  }
}

// Integer types test x != 0, float16 and bfloat16 the widened value; other
// types fail.
TEST(WhereLayer, EveryTestedElementType) {
  const Dims xs = {3, 11};
  for (DataType type : {kDataTypeInt8, kDataTypeUInt8, kDataTypeInt32, kDataTypeUInt32,
                        kDataTypeFloat16, kDataTypeBFloat16}) {
    const size_t e = DataTypeSize(type);
    std::vector<unsigned char> bytes(kivo_test::ItemCount(xs) * e);
    std::mt19937 rng(3);
    for (int64_t k = 0; k < kivo_test::ItemCount(xs); ++k) {
      // Half the elements zero; the others with one random byte set, the
      // top byte of the halves so that some are NaN or tiny.
      if (rng() % 2) bytes[k * e + rng() % e] = static_cast<unsigned char>(1 + rng() % 255);
    }
    std::vector<double> values(kivo_test::ItemCount(xs));
    for (int64_t k = 0; k < kivo_test::ItemCount(xs); ++k) {
      uint32_t u = 0;
      std::memcpy(&u, &bytes[k * e], e);
      if (type == kDataTypeFloat16) {
        values[k] = float16_to_float32(static_cast<uint16_t>(u));
      } else if (type == kDataTypeBFloat16) {
        values[k] = kivo_test::BitsFloat(u << 16);
      } else {
        values[k] = u != 0;
      }
    }
    kivo_test::LayerHarness h("where input(3 11)");
    h.Input({3, 11});
    const std::vector<Tensor> ins = {Make(Cat({1}, xs), type, bytes.data())};
    h.CheckTensors(std::string("where on ") + DLDataTypeInfo::From(type)->name, ins,
                   [&](const std::vector<Tensor>&) {
                     const std::vector<float> rows = ArgWhere(values, xs);
                     return std::vector<Tensor>{F32({static_cast<int>(rows.size() / 2), 2}, rows)};
                   });
  }
  for (DataType type : {kDataTypeInt16, kDataTypeUInt16, kDataTypeFloat64}) {
    Direct d("where");
    std::vector<Tensor> ins = {kivo_test::RandomBytes({2, 3}, type, 12)};
    EXPECT_FALSE(d.PlanAndRun(ins)) << DLDataTypeInfo::From(type)->name;
  }
}

// The output shrinks to the rows found at each run.
TEST(WhereLayer, OutputShrinksEachRun) {
  Direct d("where input(2 8)");
  std::vector<Tensor> ins = {F32({2, 8}, std::vector<float>(16, 1.0f))};
  ASSERT_TRUE(d.PlanAndRun(ins));
  EXPECT_EQ(kivo_test::DimsOf(d.out), (Dims{16, 2}));
  std::vector<float> few(16, 0.0f);
  few[3] = few[9] = few[15] = 1.0f;
  ins = {F32({2, 8}, few)};
  ASSERT_TRUE(d.Run(ins));
  EXPECT_EQ(kivo_test::DimsOf(d.out), (Dims{3, 2}));
  EXPECT_EQ(Floats(d.out), (std::vector<float>{0, 3, 1, 1, 1, 7}));
  ins = {F32({2, 8}, std::vector<float>(16, 0.0f))};
  ASSERT_TRUE(d.Run(ins));
  EXPECT_EQ(d.out.numel(), 0);
}

// Without "input" a caller tensor of the planned bytes may arrive with a
// higher rank: rows that would pass the planned block fail the run instead
// of being written; rows that fit are written.
TEST(WhereLayer, WithoutInputChecksThePlannedCapacity) {
  kivo_test::LayerHarness h("where");
  h.Input({4});
  ASSERT_TRUE(h.Load());
  std::vector<Tensor> outs;
  std::string err;
  std::vector<Tensor> all = {F32({1, 1, 1, 4}, {1, 2, 3, 4})};
  EXPECT_FALSE(kivo_test::PredictTensors(h.model(), {"x0"}, all, {"L"}, outs, err));
  EXPECT_EQ(err, "layer L forward error: ");
  std::vector<Tensor> one = {F32({1, 1, 1, 4}, {0, 0, 5, 0})};
  ASSERT_TRUE(kivo_test::PredictTensors(h.model(), {"x0"}, one, {"L"}, outs, err)) << err;
  EXPECT_EQ(Floats(outs[0]), (std::vector<float>{0, 0, 0, 2}));
}

// ---- one_hot -------------------------------------------------------------

struct OneHotCase {
  const char* record;
  Dims item;
  int batch;
};

void PrintTo(const OneHotCase& c, std::ostream* os) {
  *os << c.record;
}

// clang-format off
const OneHotCase kOneHotCases[] = {
    {"one_hot input(3) length(4)",     {4},  1},
    {"one_hot input(10) length(7)",    {7},  3},
    {"one_hot input(1) length(5)",     {5},  2},
    {"one_hot length(3)",              {3},  2},
    {"one_hot input(1000) length(16)", {16}, 2},
};
// clang-format on

// Indices in and around [0, depth), truncated toward zero; values that
// the 32-bit truncation turns into INT_MIN (NaN, 2^32, -2^40).
std::vector<float> OneHotValues(int64_t n, int depth, uint32_t seed) {
  const float specials[] = {kNaN,
                            4294967296.0f,
                            -1099511627776.0f,
                            -0.9f,
                            -1.0f,
                            static_cast<float>(depth),
                            static_cast<float>(depth) - 0.1f};
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v)
    x = rng() % 4 == 0 ? specials[rng() % 7]
                       : std::uniform_real_distribution<float>(-1.5f, depth + 1.5f)(rng);
  return v;
}

class OneHotLayerCase : public testing::TestWithParam<OneHotCase> {};

TEST_P(OneHotLayerCase, AllPredictForms) {
  const OneHotCase& c = GetParam();
  ConfigParser r = kivo_test::ParseRecord(c.record);
  const int depth = r.get_input().empty() ? 1 : std::max(1, r.get_input()[0]);
  kivo_test::LayerHarness h(c.record);
  h.Input(c.item).Batch(c.batch).InputValues(
      0, OneHotValues(kivo_test::ItemCount(c.item) * c.batch, depth, 41));
  h.Check(c.record, [&](const Values& in) { return Values{OneHot(in[0], depth)}; });
}

INSTANTIATE_TEST_SUITE_P(Records, OneHotLayerCase, testing::ValuesIn(kOneHotCases),
                         [](const auto& info) { return kivo_test::CaseName(info.param.record); });

TEST(OneHotLayer, WorkedExampleInEveryOutputType) {
  struct Case {
    const char* dtype;
    uint32_t one;  // the bits of 1 in that type
  };
  const Case cases[] = {{"", 0x3F800000},    {"float32", 0x3F800000}, {"int8", 1},  {"uint8", 1},
                        {"float16", 0x3C00}, {"bfloat16", 0x3F80},    {"int32", 1}, {"uint32", 1}};
  const std::vector<float> x = {0, 2.9f, 5, -1};
  for (const Case& c : cases) {
    std::string record = "one_hot input(3) length(4)";
    if (*c.dtype) record += std::string(" dtype(") + c.dtype + ")";
    DataType type;
    ASSERT_TRUE(ParseDataTypeName(c.dtype, &type));
    kivo_test::LayerHarness h(record);
    h.Input({4});
    h.CheckTensors(record, {F32({1, 4}, x)}, [&](const std::vector<Tensor>&) {
      const size_t e = DataTypeSize(type);
      std::vector<unsigned char> bytes(12 * e, 0);
      std::memcpy(&bytes[0 * e], &c.one, e);  // row 0: e0
      std::memcpy(&bytes[5 * e], &c.one, e);  // row 1: e2; rows 2 and 3 stay zero
      return std::vector<Tensor>{Make({1, 4, 3}, type, bytes.data())};
    });
  }
}

TEST(OneHotLayer, RefusesNonFloatInputAndRankSix) {
  Direct d("one_hot input(3) length(2)");
  std::vector<Tensor> ins = {F32({1, 2}, {0, 1})};
  ASSERT_TRUE(d.PlanAndRun(ins));
  ins = {Make({1, 2}, kDataTypeInt32, std::vector<int32_t>{0, 1}.data())};
  EXPECT_FALSE(d.Run(ins));
  Direct six("one_hot input(3) length(2)");
  std::vector<Tensor> rank6 = {F32({1, 1, 1, 1, 1, 2}, {0, 1})};
  EXPECT_FALSE(six.Plan(rank6));
  EXPECT_FALSE(six.Run(rank6));
}

// ---- Records refused while loading ----------------------------------------

TEST(IndexLayers, RefusedRecordsAndTheirAcceptedNeighbours) {
  kivo_test::ExpectRecordsRefused({
      "one_hot input(3)",
      "one_hot input(3) length(0)",
      "one_hot input(3) length(-2)",
      "one_hot input(3) length(4) dtype(float)",
      "one_hot input(3) length(4) dtype(int16)",
      "one_hot input(3) length(4) dtype(float64)",
      "one_hot input(100000) length(100000)",
      "scatter_nd shape_x(1 1) shape_y(1) output(-1 4)",
      "scatter_nd shape_x(1 1) shape_y(1) output(4 -1)",
      "scatter_nd shape_x(1 1) shape_y(1) output(65536 65536)",
      "gather_nd shape_x(4)",
  });
  // The same records within the limits load; gather's ranges are refused
  // only when planned.
  for (const char* record :
       {"one_hot input(3) length(4)", "scatter_nd shape_x(1 1) shape_y(1) output(4)",
        "gather_nd shape_x(4) shape_y(1)", "gather axis(7) batch_dims(9) shape_x(4)"}) {
    CNNForward model(1, 1);
    EXPECT_TRUE(model.LoadModelStructureBuf(
        std::string("0 x in(x) out(x) data input(4)\n1 L in(x:0:3) out(end) ") + record + "\n"))
        << record;
  }
}

// ---- The steady loop ------------------------------------------------------

// Once planned, runs allocate nothing: no output or scratch block, and no
// container (the scatter's written slices are marked in planned scratch).
TEST(IndexLayers, SteadyRunsAllocateNothing) {
  struct Case {
    const char* record;
    std::vector<Tensor> ins;
  };
  Case cases[] = {
      {"gather axis(1) shape_x(2 3) shape_y(2)",
       {F32({2, 3}, {1, 2, 3, 4, 5, 6}), F32({2}, {2, 0})}},
      {"gather_nd shape_x(2 3) shape_y(2 2)",
       {F32({2, 3}, {1, 2, 3, 4, 5, 6}), F32({2, 2}, {1, 2, 0, 0})}},
      {"scatter_nd shape_x(3 1) shape_y(3 2) output(4 2)",
       {F32({3, 1}, {3, 0, 3}), F32({3, 2}, {1, 2, 3, 4, 5, 6})}},
      {"scatter_nd shape_x(3 1) shape_y(3) output(4)",
       {F32({3, 1}, {1, 3, 1}), F32({3}, {5, 6, 7})}},
      {"tensor_scatter_update input(4) shape_x(2 1) shape_y(2)",
       {F32({4}, {1, 2, 3, 4}), F32({2, 1}, {2, 2}), F32({2}, {9, 8})}},
      {"where input(2 9)", {F32({2, 9}, WhereValues(18, 3))}},
      {"one_hot input(3) length(4)", {F32({1, 4}, {0, 2.9f, 5, -1})}},
  };
  for (Case& c : cases) {
    Direct d(c.record);
    ASSERT_TRUE(d.PlanAndRun(c.ins)) << c.record;
    kivo_test::MallocCounter blocks;
    uint64_t news;
    bool ok = true;
    {
      kivo_test::NewCounter counter;
      for (int run = 0; run < 3; ++run) ok = d.Run(c.ins) && ok;
      news = counter.count();
    }
    EXPECT_TRUE(ok) << c.record;
    EXPECT_EQ(news, 0u) << c.record;
    EXPECT_EQ(blocks.count(), 0u) << c.record;
  }
}

}  // namespace
}  // namespace kivo

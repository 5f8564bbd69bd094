// The copy and shape layers ("reshape", "concat", "split", "tile",
// "transpose") and what they share (views, the element-size dispatch):
// records run through the registry and the graph against references on raw
// elements written as numpy's formulas, on float32 and on elements of 1, 2,
// 4 and (concat, split) 8 bytes; then the refused records, the failing runs
// and direct calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "layers/concat_layer.h"
#include "layers/data_movement.h"
#include "layers/reshape_layer.h"
#include "layers/split_layer.h"
#include "layers/tile_layer.h"
#include "layers/transpose_layer.h"
#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "tests/support/element_ref.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::CopyElement;
using kivo_test::DimsOf;
using kivo_test::ForEachIndex;
using kivo_test::Offset;
using kivo_test::ZeroTensor;
using Index = std::vector<int32_t>;

// ---- References on raw elements ------------------------------------------

// The input's elements under [N', "output"...], N' = count / the item (or
// [count] without "output").
std::vector<Tensor> ReshapeRef(ConfigParser r, const std::vector<Tensor>& in) {
  const std::vector<int> item = r.get_output();
  int32_t per = 1;
  for (int v : item) per *= v;
  Index dims = {static_cast<int32_t>(in[0].numel() / per)};
  dims.insert(dims.end(), item.begin(), item.end());
  Tensor out = ZeroTensor(dims, in[0].dtype);
  for (int64_t i = 0; i < in[0].numel(); ++i) CopyElement(in[0], i, out, i);
  return {out};
}

// np.concatenate([x.reshape(N, G, -1) for x in inputs], axis=2), shaped
// [N, "input"...].
std::vector<Tensor> ConcatRef(ConfigParser r, const std::vector<Tensor>& in) {
  const int G = std::max(r.get_group(), 1);
  const int32_t N = in[0].shape.dims[0];
  int32_t row = 0;  // elements of one chunk row of the output item
  for (const Tensor& x : in) row += static_cast<int32_t>(x.numel() / N / G);
  Index dims = {N};
  for (int v : r.get_input()) dims.push_back(v);
  Tensor out = ZeroTensor(dims, in[0].dtype);
  int32_t before = 0;
  for (const Tensor& x : in) {
    const int32_t chunk = static_cast<int32_t>(x.numel() / N / G);
    ForEachIndex({N, G, chunk}, [&](const Index& i) {
      CopyElement(x, Offset({N, G, chunk}, i), out,
                  Offset({N, G, row}, {i[0], i[1], before + i[2]}));
    });
    before += chunk;
  }
  return {out};
}

// np.split(x, cumulative splits, axis + 1).
std::vector<Tensor> SplitRef(ConfigParser r, const std::vector<Tensor>& in) {
  const int axis = r.get_axis() + 1;
  const Index dims = DimsOf(in[0]);
  std::vector<Tensor> outs;
  int32_t start = 0;
  for (int s : r.get_splits()) {
    Index od = dims;
    od[axis] = s;
    Tensor out = ZeroTensor(od, in[0].dtype);
    ForEachIndex(od, [&](const Index& i) {
      Index src = i;
      src[axis] += start;
      CopyElement(in[0], Offset(dims, src), out, Offset(od, i));
    });
    outs.push_back(out);
    start += s;
  }
  return outs;
}

// np.tile(x, (1, r0, r1, r2)) of x as [N, A, B, C], shaped [N, r0 A, r1 B,
// r2 C, 1] (an item is padded to four dims).
std::vector<Tensor> TileRef(ConfigParser r, const std::vector<Tensor>& in) {
  std::vector<int> item = r.get_input(), reps = r.get_axes();
  item.resize(4, 1);
  reps.resize(4, 1);
  const Index id = {in[0].shape.dims[0], item[0], item[1], item[2], item[3]};
  Index od = id;
  for (int k = 0; k < 4; ++k) od[k + 1] *= reps[k];
  Tensor out = ZeroTensor(od, in[0].dtype);
  ForEachIndex(od, [&](const Index& i) {
    Index src = i;
    for (int k = 1; k < 5; ++k) src[k] %= id[k];
    CopyElement(in[0], Offset(id, src), out, Offset(od, i));
  });
  return {out};
}

// x.transpose(0, 1 + axes[0], 1 + axes[1], 1 + axes[2]).
std::vector<Tensor> TransposeRef(ConfigParser r, const std::vector<Tensor>& in) {
  const std::vector<int> axes = r.get_axes();
  const Index id = DimsOf(in[0]);
  const Index od = {id[0], id[1 + axes[0]], id[1 + axes[1]], id[1 + axes[2]]};
  Tensor out = ZeroTensor(od, in[0].dtype);
  ForEachIndex(id, [&](const Index& i) {
    const Index o = {i[0], i[1 + axes[0]], i[1 + axes[1]], i[1 + axes[2]]};
    CopyElement(in[0], Offset(id, i), out, Offset(od, o));
  });
  return {out};
}

kivo_test::TensorReference ReferenceOf(const std::string& record) {
  ConfigParser r = kivo_test::ParseRecord(record);
  const std::string type = r.get_LAYER_TYPE_E();
  auto bind = [r](std::vector<Tensor> (*f)(ConfigParser, const std::vector<Tensor>&)) {
    return [r, f](const std::vector<Tensor>& in) { return f(r, in); };
  };
  if (type == "reshape") return bind(ReshapeRef);
  if (type == "concat") return bind(ConcatRef);
  if (type == "split") return bind(SplitRef);
  if (type == "tile") return bind(TileRef);
  return bind(TransposeRef);
}

// ---- Records through the graph -------------------------------------------

struct Case {
  const char* record;
  std::vector<std::vector<int>> items;  // the items of the "data" inputs
  int batch;
  int outputs;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.record;
}

// clang-format off
const Case kCases[] = {
    {"reshape output(2 6)",                      {{3, 4}},              4, 1},
    {"reshape",                                  {{3, 4}},              4, 1},
    {"reshape output(12)",                       {{2, 2, 3}},           3, 1},
    {"concat input(8)",                          {{3}, {5}},            2, 1},
    {"concat input(6) group(2)",                 {{4}, {2}},            3, 1},
    // "group" 0 reads as 1.
    {"concat input(6) group(0)",                 {{4}, {2}},            2, 1},
    {"concat input(2 6) group(4)",               {{2, 4}, {2, 2}},      2, 1},
    {"concat input(3 4 5)",                      {{4, 5}, {4, 5}, {20}}, 2, 1},
    {"concat input(12)",                         {{12}},                3, 1},
    {"split input(6) axis(0) splits(2 4)",       {{6}},                 3, 2},
    {"split input(2 6 3) axis(1) splits(1 2 3)", {{2, 6, 3}},           2, 3},
    {"split input(4 3) axis(1) splits(3)",       {{4, 3}},              2, 1},
    // A split of 0 is an empty output.
    {"split input(4 3) axis(0) splits(0 4)",     {{4, 3}},              2, 2},
    {"tile input(2 3) axes(2 1)",                {{2, 3}},              2, 1},
    {"tile input(2 3) axes(1 2)",                {{2, 3}},              2, 1},
    {"tile input(2 3 4) axes(2 3 2)",            {{2, 3, 4}},           2, 1},
    {"tile input(3 1 7) axes(1 1 3)",            {{3, 1, 7}},           1, 1},
    {"tile input(5) axes(3)",                    {{5}},                 3, 1},
    {"tile input(2 3) axes(1 1)",                {{2, 3}},              2, 1},
    {"transpose input(3 5 7) axes(0 1 2)",       {{3, 5, 7}},           2, 1},
    {"transpose input(3 5 7) axes(0 2 1)",       {{3, 5, 7}},           2, 1},
    {"transpose input(3 5 7) axes(1 0 2)",       {{3, 5, 7}},           2, 1},
    {"transpose input(3 5 7) axes(1 2 0)",       {{3, 5, 7}},           2, 1},
    {"transpose input(3 5 7) axes(2 0 1)",       {{3, 5, 7}},           2, 1},
    {"transpose input(3 5 7) axes(2 1 0)",       {{3, 5, 7}},           2, 1},
    // Whole 8 x 8 blocks, remainders, and more rows than one band of 64.
    {"transpose input(9 17 10) axes(0 2 1)",     {{9, 17, 10}},         2, 1},
    {"transpose input(9 17 10) axes(2 1 0)",     {{9, 17, 10}},         1, 1},
    {"transpose input(70 3 20) axes(1 2 0)",     {{70, 3, 20}},         2, 1},
    {"transpose input(70 3 20) axes(2 0 1)",     {{70, 3, 20}},         1, 1},
    {"transpose input(16 8 8) axes(1 2 0)",      {{16, 8, 8}},          1, 1},
};
// clang-format on

class CopyShapeRecord : public testing::TestWithParam<Case> {};

// Float32 through every Predict form, then elements of 1, 2 and 4 bytes
// (and 8 for concat and split, which copy bytes of any size) through the
// tensor form; planned for twice the batch, so the 8-byte inputs fit.
TEST_P(CopyShapeRecord, MatchesReferenceOnEveryElementSize) {
  const Case& c = GetParam();
  const kivo_test::TensorReference ref = ReferenceOf(c.record);
  kivo_test::LayerHarness h(c.record);
  for (const auto& item : c.items) h.Input(item);
  h.Outputs(c.outputs).Batch(c.batch).MaxBatch(2 * c.batch);
  ASSERT_NO_FATAL_FAILURE(kivo_test::CheckFloat32(h, c.items, c.batch, c.record, ref));
  std::vector<DataType> types = {kDataTypeInt8, kDataTypeFloat16, kDataTypeBFloat16,
                                 kDataTypeUInt32};
  const std::string type = kivo_test::ParseRecord(c.record).get_LAYER_TYPE_E();
  if (type == "concat" || type == "split") types.push_back(kDataTypeFloat64);
  for (DataType t : types)
    ASSERT_NO_FATAL_FAILURE(kivo_test::CheckElementType(h, c.items, c.batch, t, c.record, ref));
}

INSTANTIATE_TEST_SUITE_P(Records, CopyShapeRecord, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return kivo_test::CaseName(info.param.record);
                         });

// Small cases with their values written out.
TEST(CopyShapeLayers, WorkedExamples) {
  {
    kivo_test::LayerHarness h("concat input(6) group(2)");
    h.Input({4}).Input({2}).InputValues(0, {10, 11, 12, 13}).InputValues(1, {20, 21});
    h.Check("concat in groups", [](const kivo_test::Values&) {
      return kivo_test::Values{{10, 11, 20, 12, 13, 21}};
    });
  }
  {
    kivo_test::LayerHarness h("tile input(2 3) axes(2 1)");
    h.Input({2, 3}).InputValues(0, {1, 2, 3, 4, 5, 6});
    h.Check("tile rows", [](const kivo_test::Values&) {
      return kivo_test::Values{{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}};
    });
  }
  {
    kivo_test::LayerHarness h("tile input(2 3) axes(1 2)");
    h.Input({2, 3}).InputValues(0, {1, 2, 3, 4, 5, 6});
    h.Check("tile columns", [](const kivo_test::Values&) {
      return kivo_test::Values{{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}};
    });
  }
  {
    kivo_test::LayerHarness h("transpose input(1 2 2) axes(0 2 1)");
    h.Input({1, 2, 2}).InputValues(0, {1, 2, 3, 4});
    h.Check("transpose", [](const kivo_test::Values&) { return kivo_test::Values{{1, 3, 2, 4}}; });
  }
}

// ---- Refused records -----------------------------------------------------

TEST(CopyShapeLayers, RefusesRecordsOutsideLimits) {
  // clang-format off
  kivo_test::ExpectRecordsRefused({
      "reshape output(0 4)",
      "reshape output(4 -1)",
      "split input(6) axis(-1) splits(6)",
      "split input(6) axis(1) splits(6)",
      "split axis(0) splits(6)",
      "split input(0 6) axis(1) splits(6)",
      "split input(6) axis(0)",
      "split input(6) axis(0) splits(2 3)",
      // A negative split, even when the sum holds.
      "split input(6) axis(0) splits(-2 8)",
      // Six item dims would declare [-1] alone, which has no dim 6.
      "split input(1 1 1 1 1 6) axis(5) splits(2 4)",
      "tile input(1 2 3 4) axes(1 1 1 1)",
      "tile input(2 3) axes(2)",
      "tile input(2 0) axes(1 1)",
      "tile input(2 3) axes(1 0)",
      // Output sizes are 64-bit products, refused past int32.
      "tile input(50000) axes(50000)",
      "tile input(60000 60000) axes(1 1)",
      "transpose input(3 4) axes(0 1)",
      "transpose input(3 4 5) axes(0 1)",
      "transpose input(3 4 5) axes(0 0 1)",
      "transpose input(3 4 5) axes(0 1 -1)",
      // Above 2: no permutation, refused before it indexes "input".
      "transpose input(3 4 5) axes(0 1 3)",
      "transpose input(3 4 5) axes(2 1 1000000)",
      "transpose input(3 0 5) axes(0 2 1)",
  });
  // clang-format on
}

// ---- Failing runs --------------------------------------------------------

TEST(CopyShapeLayers, FailingRuns) {
  struct Bad {
    const char* record;
    std::vector<std::vector<int>> items;
    std::vector<DataType> types;  // per input; the last one for the rest
  };
  // clang-format off
  const Bad cases[] = {
      // Planning succeeds whatever the reshape gave; the run fails.
      {"reshape output(3)",                  {{5}},       {kDataTypeFloat32}},
      // Without "input" the output item is one element.
      {"concat",                             {{2}, {2}},  {kDataTypeFloat32}},
      {"concat input(4) group(3)",           {{2}, {2}},  {kDataTypeFloat32}},
      {"concat input(4) group(-1)",          {{2}, {2}},  {kDataTypeFloat32}},
      {"concat input(4)",                    {{2}, {2}},  {kDataTypeInt32, kDataTypeFloat32}},
      {"tile input(2 3) axes(2 1)",          {{2, 3}},    {kDataTypeFloat64}},
      {"tile input(2 3) axes(2 1)",          {{2, 3}},    {kDataTypeUnknown}},
      {"transpose input(1 2 3) axes(0 2 1)", {{1, 2, 3}}, {kDataTypeFloat64}},
      {"transpose input(1 2 3) axes(2 1 0)", {{1, 2, 3}}, {kDataTypeUnknown}},
  };
  // clang-format on
  for (const Bad& c : cases) kivo_test::ExpectRunFails(c.record, c.items, c.types);
}

// Keep what the description says, even where it cannot run: a reshape that
// does not divide and a concat without "input" both load.
TEST(CopyShapeLayers, UnrunnableRecordsStillLoad) {
  for (const char* text : {"0 x in(x) out(x) data input(5)\n1 L in(x:0:4) out(end) reshape "
                           "output(3)\n",
                           "0 x in(x) out(x) data input(2)\n1 y in(y) out(y) data input(2)\n"
                           "2 L in(x:0:1;y:0:1) out(end) concat\n"}) {
    CNNForward model(1, 2);
    EXPECT_TRUE(model.LoadModelStructureBuf(text)) << text;
    EXPECT_TRUE(model.SetModelWeights(nullptr, nullptr)) << text;
  }
}

// A [1, 4] constant beside a batch of 2 has no second item: the run fails
// instead of reading past the constant.
TEST(CopyShapeLayers, ConcatRefusesInputWithoutEveryItem) {
  const std::string text =
      "0 x in(x) out(x) data input(4)\n"
      "1 c in(;) out(c) const output(4)\n"
      "2 L in(x:0:3;c:0:3) out(end) concat input(8)\n";
  std::vector<float> w = {1, 2, 3, 4};
  CNNForward model(1, 2);
  ASSERT_TRUE(model.LoadModelStructureBuf(text));
  ASSERT_TRUE(model.SetModelWeights(w.data(), nullptr));
  std::vector<std::vector<float>> out;
  std::string err;
  // Batch 1: the constant's one item fits.
  ASSERT_TRUE(model.Predict({{5, 6, 7, 8}}, {"x"}, {"L"}, out, 1, &err)) << err;
  EXPECT_EQ(out[0], (std::vector<float>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_FALSE(model.Predict({std::vector<float>(8, 0.0f)}, {"x"}, {"L"}, out, 2, &err));
}

// ---- Views and the element-size dispatch --------------------------------

int32_t Count(const Tensor& t) {
  int32_t v;
  std::memcpy(&v, t.ref_count, sizeof v);
  return v;
}

TEST(DataMovement, MakeViewSharesTheBlock) {
  Tensor in, other;
  ASSERT_TRUE(in.Create(MakeShape({2, 3}), kDataTypeInt16, nullptr));
  ASSERT_TRUE(other.Create(MakeShape({4}), kDataTypeFloat32, nullptr));
  Tensor out = other;  // out shares `other`'s block: count 2
  ASSERT_EQ(Count(other), 2);
  {
    kivo_test::MallocCounter mallocs;
    MakeView(in, out);
    EXPECT_EQ(mallocs.count(), 0u);
  }
  EXPECT_EQ(Count(other), 1);  // released
  EXPECT_EQ(Count(in), 2);     // counted
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(out.ref_count, in.ref_count);
  EXPECT_EQ(out.dtype, kDataTypeInt16);
  EXPECT_TRUE(ShapeEqual(out.shape, in.shape));
  EXPECT_TRUE(ShapeEqual(out.strides, in.strides));
  MakeView(in, out);  // again: still one reference of out's
  EXPECT_EQ(Count(in), 2);
  MakeView(out, out);  // out is in: nothing
  EXPECT_EQ(Count(in), 2);
  EXPECT_EQ(out.data, in.data);

  // A tensor over caller memory has no count, and its view none either.
  float buffer[6] = {};
  Tensor wrap;
  ASSERT_TRUE(wrap.Create(buffer, MakeShape({6}), kDataTypeFloat32));
  MakeView(wrap, out);
  EXPECT_EQ(out.data, buffer);
  EXPECT_EQ(out.ref_count, nullptr);
  EXPECT_EQ(Count(in), 1);
}

TEST(DataMovement, DispatchElementSizeTakesUnitsOf1And2And4Only) {
  for (uint64_t size : {0, 1, 2, 3, 4, 8}) {
    uint64_t unit = 0;
    const bool ok = DispatchElementSize(size, [&](auto u) {
      unit = sizeof(u);
      return true;
    });
    const bool supported = size == 1 || size == 2 || size == 4;
    EXPECT_EQ(ok, supported) << size;
    EXPECT_EQ(unit, supported ? size : 0) << size;
  }
  EXPECT_FALSE(DispatchElementSize(4, [](auto) { return false; }));
}

// ---- Direct calls --------------------------------------------------------

// A layer of the registry parsed from `record`, run without a graph.
using Direct = kivo_test::DirectLayer;

// Views cost one header copy: the output shares the input's block, counts
// one reference, and no run allocates; copies allocate nothing either.
TEST(CopyShapeDirect, ViewsAndCopiesAllocateNothing) {
  struct Item {
    const char* record;
    std::vector<int32_t> dims;
    bool view;
  };
  // clang-format off
  const Item items[] = {
      {"reshape output(3 4)",                  {2, 12},      true},
      {"concat input(12)",                     {2, 12},      true},
      {"split input(12) axis(0) splits(12)",   {2, 12},      true},
      {"tile input(12) axes(1)",               {2, 12, 1, 1, 1}, true},
      {"transpose input(2 3 2) axes(0 1 2)",   {2, 2, 3, 2}, true},
      {"concat input(24) group(2)",            {2, 12},      false},
      {"split input(12) axis(0) splits(5 7)",  {2, 12},      false},
      {"tile input(12) axes(2)",               {2, 12, 1, 1, 1}, false},
      {"transpose input(2 3 2) axes(2 0 1)",   {2, 2, 3, 2}, false},
  };
  // clang-format on
  for (const Item& it : items) {
    Direct d(it.record);
    ASSERT_TRUE(d.parsed) << it.record;
    const bool two_in = std::string(it.record).find("group") != std::string::npos;
    const int n_out = std::string(it.record).find("5 7") != std::string::npos ? 2 : 1;
    Tensor in, in2, out[2];
    ASSERT_TRUE(in.Create(MakeShape(it.dims), kDataTypeFloat32, &d.run.pool));
    ASSERT_TRUE(in2.Create(MakeShape(it.dims), kDataTypeFloat32, &d.run.pool));
    std::vector<Tensor*> ins = {&in}, outs = {&out[0]};
    if (two_in) ins.push_back(&in2);
    if (n_out == 2) outs.push_back(&out[1]);
    ASSERT_TRUE(d.Plan(ins, outs)) << it.record;
    kivo_test::MallocCounter mallocs;
    for (int run = 0; run < 2; ++run) ASSERT_TRUE(d.Run(ins, outs)) << it.record;
    EXPECT_EQ(mallocs.count(), 0u) << it.record;
    EXPECT_EQ(out[0].data == in.data, it.view) << it.record;
    // The input's own reference and, for a view, the output's.
    EXPECT_EQ(Count(in), it.view ? 2 : 1) << it.record;
  }
}

// The planned output holds one item; a batch of two does not fit and
// nothing is written.
TEST(CopyShapeDirect, ConcatChecksThePlannedCapacity) {
  Direct d("concat input(8)");
  ASSERT_TRUE(d.parsed);
  Tensor a, b, out;
  ASSERT_TRUE(a.Create(MakeShape({1, 4}), kDataTypeFloat32, nullptr));
  ASSERT_TRUE(b.Create(MakeShape({1, 4}), kDataTypeFloat32, nullptr));
  ASSERT_TRUE(d.Plan({&a, &b}, {&out}));
  std::fill(out.ptr<float>(), out.ptr<float>() + 8, -7.0f);
  Tensor a2 = kivo_test::RandomBytes({2, 4}, kDataTypeFloat32, 1),
         b2 = kivo_test::RandomBytes({2, 4}, kDataTypeFloat32, 2);
  EXPECT_FALSE(d.Run({&a2, &b2}, {&out}));
  EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({1, 8})));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.ptr<float>()[i], -7.0f) << i;
}

// Rank-0 inputs are one item each.
TEST(CopyShapeDirect, ConcatOfScalars) {
  Direct d("concat input(2)");
  ASSERT_TRUE(d.parsed);
  Tensor a, b, out;
  ASSERT_TRUE(a.Create(MakeShape({}), kDataTypeFloat32, nullptr));
  ASSERT_TRUE(b.Create(MakeShape({}), kDataTypeFloat32, nullptr));
  a.ptr<float>()[0] = 3.0f;
  b.ptr<float>()[0] = 4.0f;
  // Slots past the rank hold no batch or item stride, whatever they hold.
  for (Tensor* t : {&a, &b}) {
    t->shape.dims[0] = 5;
    t->strides.dims[1] = 9;
  }
  ASSERT_TRUE(d.Plan({&a, &b}, {&out}));
  ASSERT_TRUE(d.Run({&a, &b}, {&out}));
  ASSERT_TRUE(ShapeEqual(out.shape, MakeShape({1, 2})));
  EXPECT_EQ(out.ptr<float>()[0], 3.0f);
  EXPECT_EQ(out.ptr<float>()[1], 4.0f);
}

// Inputs without elements (the graph skips them; a direct call may not):
// nothing is read, and no count is divided by a zero batch or stride.
TEST(CopyShapeDirect, EmptyInputsDivideByNothing) {
  {
    Direct d("concat input(8)");
    ASSERT_TRUE(d.parsed);
    Tensor a, b, out;
    ASSERT_TRUE(a.Create(MakeShape({0, 4}), kDataTypeFloat32, nullptr));
    ASSERT_TRUE(b.Create(MakeShape({0, 4}), kDataTypeFloat32, nullptr));
    ASSERT_TRUE(d.Plan({&a, &b}, {&out}));
    EXPECT_TRUE(d.Run({&a, &b}, {&out}));
    EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({0, 8})));
  }
  {
    Direct d("split input(6 1) axis(0) splits(2 4)");
    ASSERT_TRUE(d.parsed);
    Tensor in, out[2];
    ASSERT_TRUE(in.Create(MakeShape({2, 6, 0}), kDataTypeFloat32, nullptr));
    ASSERT_TRUE(d.Plan({&in}, {&out[0], &out[1]}));
    EXPECT_TRUE(d.Run({&in}, {&out[0], &out[1]}));
    EXPECT_TRUE(ShapeEqual(out[1].shape, MakeShape({2, 4, 0})));
  }
}

// The parts are read from the input one after another: an input whose
// axis is not the parts' sum is refused, not read past its end.
TEST(CopyShapeDirect, SplitRefusesAnAxisOtherThanTheParts) {
  Direct d("split input(6) axis(0) splits(2 4)");
  ASSERT_TRUE(d.parsed);
  Tensor planned, out[2];
  ASSERT_TRUE(planned.Create(MakeShape({2, 6}), kDataTypeFloat32, nullptr));
  ASSERT_TRUE(d.Plan({&planned}, {&out[0], &out[1]}));
  Tensor short_axis = kivo_test::RandomBytes({1, 5}, kDataTypeFloat32, 4);
  EXPECT_FALSE(d.Run({&short_axis}, {&out[0], &out[1]}));
  EXPECT_TRUE(d.Run({&planned}, {&out[0], &out[1]}));
}

// The view of a reshape through the graph: the tensor form hands back the
// caller's own block under the new shape.
TEST(CopyShapeLayers, ReshapeOutputIsTheCallersBlock) {
  kivo_test::LayerHarness h("reshape output(2 6)");
  h.Input({3, 4}).Batch(4);
  ASSERT_TRUE(h.Load());
  std::vector<Tensor> ins = {kivo_test::RandomBytes({4, 3, 4}, kDataTypeFloat32, 3)}, outs;
  std::string err;
  ASSERT_TRUE(h.model().Predict({"x0"}, ins, {"L:0"}, outs, err)) << err;
  EXPECT_EQ(outs[0].data, ins[0].data);
  EXPECT_TRUE(ShapeEqual(outs[0].shape, MakeShape({4, 2, 6})));
}

}  // namespace
}  // namespace kivo

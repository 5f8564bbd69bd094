// The "matmul" type: the four storage forms of the same operands through the
// registry and the graph on both tiers, bit for bit against one scalar fma
// chain per element; fused activations; parsing, refused records, the
// planned scratch and the failing runs.
#include "layers/matmul_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "runtime/cnnforward.h"
#include "runtime/common.h"
#include "runtime/config_parser.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"
#include "tests/support/tier.h"

namespace kivo {
namespace {

using kivo_test::Tier;
using kivo_test::Values;

struct Sizes {
  int M, K, N;
};

Sizes Read(const std::string& rest) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse("1 L in(x) out(L) matmul " + rest)) << rest;
  const std::vector<int> in = r.get_input();
  return {in[0], in[1], in[2]};
}

// Each item (rows x cols) of `x` stored transposed.
std::vector<float> Transposed(const std::vector<float>& x, int rows, int cols) {
  std::vector<float> t(x.size());
  const size_t item = size_t(rows) * cols;
  for (size_t b = 0; b * item < x.size(); ++b)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        t[b * item + size_t(c) * rows + r] = x[b * item + r * cols + c];
  return t;
}

// C of every item from A (M x K) and B (K x N) as multiplied: one fma chain
// per element, ascending k from +0.
std::vector<float> Products(const std::vector<float>& a, const std::vector<float>& b, Sizes d,
                            int batch) {
  std::vector<float> c;
  for (int i = 0; i < batch; ++i)
    for (int m = 0; m < d.M; ++m)
      for (int n = 0; n < d.N; ++n)
        c.push_back(kivo_test::FmaChain(&a[(size_t(i) * d.M + m) * d.K], 1,
                                        &b[size_t(i) * d.K * d.N + n], d.N, d.K));
  return c;
}

// A matmul record run with its operands stored as `ta` and `tb` ask; A and
// B are given as multiplied, the reference is computed from them.
void RunStored(const std::string& rest, int ta, int tb, int batch, const std::vector<float>& a,
               const std::vector<float>& b, double tol,
               const std::function<std::vector<float>(std::vector<float>)>& finish) {
  const Sizes d = Read(rest);
  const std::string record =
      "matmul " + rest + " is_transpose(" + std::to_string(ta) + " " + std::to_string(tb) + ")";
  kivo_test::LayerHarness h(record);
  h.Input(ta ? std::vector<int>{d.K, d.M} : std::vector<int>{d.M, d.K})
      .Input(tb ? std::vector<int>{d.N, d.K} : std::vector<int>{d.K, d.N})
      .Batch(batch)
      .Tolerance(tol)
      .InputValues(0, ta ? Transposed(a, d.M, d.K) : a)
      .InputValues(1, tb ? Transposed(b, d.K, d.N) : b);
  h.Check(record, [&](const Values&) { return Values{finish(Products(a, b, d, batch))}; });
}

struct ShapeCase {
  const char* rest;  // after "matmul"
  int batch;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.rest;
}

// Row counts around the 6-row and 4-row tiles, columns around the 16- and
// 8-column panels, k below and above the CBLAS k block.
// clang-format off
const ShapeCase kShapes[] = {
    {"input(1 64 64)",   2},
    {"input(5 7 17)",    3},
    {"input(6 1 16)",    2},
    {"input(7 33 15)",   2},
    {"input(13 64 100)", 2},
    {"input(17 300 33)", 1},
    {"input(16 500 40)", 1},
    {"input(1 3 1)",     4},
};
// clang-format on

class MatmulShape : public testing::TestWithParam<ShapeCase> {};

// Every storage form on every tier gives the one chain per element.
TEST_P(MatmulShape, FourStorageFormsGiveTheSameBitsOnBothTiers) {
  const ShapeCase& c = GetParam();
  const Sizes d = Read(c.rest);
  const std::vector<float> a = kivo_test::Random(size_t(c.batch) * d.M * d.K, 3 + d.M);
  const std::vector<float> b = kivo_test::Random(size_t(c.batch) * d.K * d.N, 5 + d.N);
  for (Tier tier : {Tier::kAvx2, Tier::kSse}) {
    kivo_test::ScopedTier forced(tier);
    for (int ta : {0, 1})
      for (int tb : {0, 1}) {
        SCOPED_TRACE(std::string(kivo_test::TierName(tier)) + " is_transpose(" +
                     std::to_string(ta) + " " + std::to_string(tb) + ")");
        RunStored(c.rest, ta, tb, c.batch, a, b, 0, [](std::vector<float> v) { return v; });
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatmulShape, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<ShapeCase>& info) {
                           return kivo_test::CaseName(std::string("matmul ") + info.param.rest);
                         });

// ---- Fused activations, once per item over M x N -------------------------

std::vector<float> SoftmaxRows(std::vector<float> x, int len) {
  for (size_t r = 0; r * len < x.size(); ++r) {
    double m = -INFINITY, s = 0;
    for (int i = 0; i < len; ++i) m = std::max<double>(m, x[r * len + i]);
    for (int i = 0; i < len; ++i) s += std::exp(double(x[r * len + i]) - m);
    for (int i = 0; i < len; ++i) x[r * len + i] = float(std::exp(x[r * len + i] - m) / s);
  }
  return x;
}

// The first k values of each item projected onto the simplex; the rest of
// the item stays as multiplied.
std::vector<float> SparsemaxFirst(std::vector<float> x, size_t item, int k) {
  for (size_t b = 0; b * item < x.size(); ++b) {
    float* v = &x[b * item];
    std::vector<double> z(v, v + k);
    std::sort(z.begin(), z.end(), std::greater<double>());
    double cum = 0, tau = 0;
    for (int j = 1; j <= k; ++j) {
      cum += z[j - 1];
      if (1 + j * z[j - 1] > cum) tau = (cum - 1) / j;
    }
    for (int i = 0; i < k; ++i) v[i] = float(std::max(0.0, v[i] - tau));
  }
  return x;
}

TEST(MatmulLayer, FusedActivations) {
  const struct {
    const char* rest;
    int ta, tb;
    double tol;
    std::function<std::vector<float>(std::vector<float>)> finish;
  } cases[] = {
      {"input(4 9 6) activation(relu)", 0, 0, 0,
       [](std::vector<float> v) {
         for (float& x : v) x = x > 0 ? x : 0.0f;
         return v;
       }},
      // Beta is 0: clip_value keeps values between alpha and 0.
      {"input(4 5 6) activation(clip_value) alpha(-0.25)", 0, 1, 0,
       [](std::vector<float> v) {
         for (float& x : v) x = std::max(std::min(x, 0.0f), -0.25f);
         return v;
       }},
      // Rows of N.
      {"input(3 8 5) activation(softmax)", 1, 0, 1e-6,
       [](std::vector<float> v) { return SoftmaxRows(v, 5); }},
      // Only the first M values of an item.
      {"input(3 4 5) activation(sparsemax)", 1, 1, 2e-6,
       [](std::vector<float> v) { return SparsemaxFirst(v, 15, 3); }},
      {"input(2 3 4) activation(Relu)", 0, 0, 0, [](std::vector<float> v) { return v; }},
  };
  for (const auto& c : cases) {
    const Sizes d = Read(c.rest);
    const std::vector<float> a = kivo_test::Random(size_t(2) * d.M * d.K, 7, -2, 2);
    const std::vector<float> b = kivo_test::Random(size_t(2) * d.K * d.N, 8);
    RunStored(c.rest, c.ta, c.tb, 2, a, b, c.tol, c.finish);
  }
}

// ---- Parsing -------------------------------------------------------------

std::unique_ptr<MatmulLayer> Parsed(const std::string& rest) {
  return kivo_test::ParsedAs<MatmulLayer>("1 m in(x;y) out(m) matmul " + rest);
}

TEST(MatmulLayer, Registered) {
  kivo_test::ExpectRegisteredAs<MatmulLayer>({"matmul"});
}

// Each flag is value != 0, read once for the shapes and the path; a missing
// second value is 0.
TEST(MatmulLayer, FlagsAndDeclaredShapes) {
  const struct {
    const char* rest;
    int ta, tb;
    ShapeType a, b;
  } cases[] = {
      {"input(2 3 4)", 0, 0, MakeShape({-1, 2, 3}), MakeShape({-1, 3, 4})},
      {"input(2 3 4) is_transpose()", 0, 0, MakeShape({-1, 2, 3}), MakeShape({-1, 3, 4})},
      {"input(2 3 4) is_transpose(1)", 1, 0, MakeShape({-1, 3, 2}), MakeShape({-1, 3, 4})},
      {"input(2 3 4) is_transpose(0 1)", 0, 1, MakeShape({-1, 2, 3}), MakeShape({-1, 4, 3})},
      {"input(2 3 4) is_transpose(2 -1)", 1, 1, MakeShape({-1, 3, 2}), MakeShape({-1, 4, 3})},
      {"input(2 3 4) is_transpose(0 0 1)", 0, 0, MakeShape({-1, 2, 3}), MakeShape({-1, 3, 4})},
  };
  for (const auto& c : cases) {
    std::unique_ptr<MatmulLayer> l = Parsed(c.rest);
    ASSERT_NE(l, nullptr) << c.rest;
    EXPECT_FALSE(l->single_io);
    EXPECT_EQ(l->transpose_a, c.ta) << c.rest;
    EXPECT_EQ(l->transpose_b, c.tb) << c.rest;
    ASSERT_EQ(l->input_shapes.size(), 2u);
    EXPECT_TRUE(ShapeEqual(l->input_shapes[0], c.a)) << c.rest;
    EXPECT_TRUE(ShapeEqual(l->input_shapes[1], c.b)) << c.rest;
    ASSERT_EQ(l->output_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 2, 4}))) << c.rest;
  }
  // A flag of -1 transposes like 1: the multiply agrees with the shapes.
  const std::vector<float> a = kivo_test::Random(2 * 12, 1), b = kivo_test::Random(2 * 20, 2);
  RunStored("input(3 4 5)", -1, 0, 2, a, b, 0, [](std::vector<float> v) { return v; });
}

TEST(MatmulLayer, RefusesRecordsOutsideLimits) {
  for (const char* rest :
       {"input(2 3)", "input(2 3 4 5)", "", "input(0 3 4)", "input(2 -3 4)", "input(2 3 0)",
        "input(50000 50000 1)", "input(1 50000 50000)", "input(50000 1 50000)"}) {
    CNNForward model(1, 1);
    const std::string text =
        std::string("0 x in(x) out(x) data input(4)\n1 m in(x:0:3;x:0:3) out(end) matmul ") + rest +
        "\n";
    EXPECT_FALSE(model.LoadModelStructureBuf(text)) << rest;
  }
}

// ---- Direct calls ----------------------------------------------------------

// One layer called without a graph, with the pool, planner and operand
// tensors the graph would give it.
struct Direct {
  explicit Direct(const std::string& rest) : l(Parsed(rest)) { EXPECT_NE(l, nullptr) << rest; }

  // Plans for operands of `batch` items (placeholders, as the graph's);
  // `arena` also makes the scratch arena.
  bool Plan(int batch, bool arena = true) {
    EXPECT_TRUE(a.Create(nullptr, Item(0, batch), kDataTypeFloat32));
    EXPECT_TRUE(b.Create(nullptr, Item(1, batch), kDataTypeFloat32));
    std::vector<Tensor*> ins = {&a, &b}, outs = {&c};
    return l->InitMaxOutput(ins, outs, run.opt) && (!arena || run.pre.InitAlloc() == 0);
  }
  // A run on operands of the given batches, every value 0.5.
  bool Run(int a_batch, int b_batch, DataType b_type = kDataTypeFloat32) {
    EXPECT_TRUE(a.Create(Item(0, a_batch), kDataTypeFloat32, nullptr));
    EXPECT_TRUE(b.Create(Item(1, b_batch), b_type, nullptr));
    for (int64_t i = 0; i < a.numel(); ++i) a.ptr<float>()[i] = 0.5f;
    for (int64_t i = 0; i < b.numel(); ++i) b.ptr<float>()[i] = 0.5f;
    std::vector<Tensor*> ins = {&a, &b}, outs = {&c};
    run.pre.Reset();
    run.pre.BeginLayer(0);
    return l->Forward(ins, outs, run.opt);
  }
  ShapeType Item(int k, int batch) const {
    const ShapeType& s = l->input_shapes[k];
    return MakeShape({batch, s.dims[1], s.dims[2]});
  }

  kivo_test::DirectRun run;
  std::unique_ptr<MatmulLayer> l;
  Tensor a, b, c;
};

// The plan holds both scratch tensors with their count words, in 64 bits.
TEST(MatmulLayer, PlansEachScratchTensorWithItsCountWord) {
  for (const char* rest : {"input(16 16 32)", "input(8 64 48)", "input(46341 46340 1)"}) {
    Direct t(rest);
    ASSERT_TRUE(t.Plan(1, false)) << rest;
    const Sizes d = Read(rest);
    const uint64_t want = RoundUp(uint64_t(GetPackASize(d.M, d.N, d.K)) * 4 + 4, 64) +
                          RoundUp(uint64_t(GetPackBSize(d.M, d.N, d.K)) * 4 + 4, 64);
    EXPECT_EQ(t.run.pre.planned_peak(), want) << rest;
    EXPECT_EQ(t.run.pre.top(), 0u) << rest;
  }
  // A transposed operand takes no scratch.
  Direct t("input(16 16 32) is_transpose(0 1)");
  ASSERT_TRUE(t.Plan(4));
  EXPECT_EQ(t.run.pre.planned_peak(), 0u);
}

TEST(MatmulLayer, RefusesNonFloatOperandsWithoutWriting) {
  Direct t("input(2 3 4)");
  ASSERT_TRUE(t.Plan(2));
  for (int i = 0; i < 16; ++i) t.c.ptr<float>()[i] = kivo_test::Sentinel();
  EXPECT_FALSE(t.Run(2, 2, kDataTypeInt32));
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(kivo_test::SameBits(t.c.ptr<float>()[i], kivo_test::Sentinel())) << i;
  EXPECT_TRUE(ShapeEqual(t.c.shape, MakeShape({2, 2, 4})));
}

// No broadcasting: B must hold as many items as A.
TEST(MatmulLayer, RefusesABatchOfBThatDiffersFromA) {
  for (const char* rest : {"input(2 3 4)", "input(2 3 4) is_transpose(1 1)"}) {
    Direct t(rest);
    ASSERT_TRUE(t.Plan(8));
    EXPECT_FALSE(t.Run(8, 1)) << rest;
    EXPECT_FALSE(t.Run(2, 3)) << rest;
    ASSERT_TRUE(t.Run(8, 8)) << rest;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(t.c.ptr<float>()[i], 0.75f) << rest;
  }
}

TEST(MatmulLayer, EmptyBatchComputesNothing) {
  Direct t("input(2 3 4) activation(softmax)");
  ASSERT_TRUE(t.Plan(2));
  EXPECT_TRUE(t.Run(0, 0));
  EXPECT_EQ(t.c.shape.dims[0], 0);
  EXPECT_EQ(t.c.numel(), 0);
}

// Without a tier the packed multiply writes nothing: the run fails instead
// of returning stale values.
TEST(MatmulLayer, PackedPathNeedsATier) {
  Direct t("input(2 3 4)");
  kivo_test::ScopedTier none(Tier::kNone);
  ASSERT_TRUE(t.Plan(1));
  EXPECT_FALSE(t.Run(1, 1));
}

// Through the graph: a B of one item against an A of eight fails the run
// with the layer's message.
TEST(MatmulLayer, BatchMismatchFailsThePrediction) {
  CNNForward model(1, 8);
  ASSERT_TRUE(model.LoadModelStructureBuf(
      "0 a in(a) out(a) data input(2 3)\n1 b in(b) out(b) data input(3 4)\n"
      "2 m in(a:0:5;b:0:11) out(end) matmul input(2 3 4)\n"));
  ASSERT_TRUE(model.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> outs;
  std::string err;
  EXPECT_FALSE(kivo_test::PredictTensors(model, {"a", "b"},
                                         {kivo_test::ZeroTensor({8, 2, 3}, kDataTypeFloat32),
                                          kivo_test::ZeroTensor({1, 3, 4}, kDataTypeFloat32)},
                                         {"m"}, outs, err));
  EXPECT_NE(err.find("layer m forward error"), std::string::npos) << err;
  EXPECT_TRUE(kivo_test::PredictTensors(model, {"a", "b"},
                                        {kivo_test::ZeroTensor({8, 2, 3}, kDataTypeFloat32),
                                         kivo_test::ZeroTensor({8, 3, 4}, kDataTypeFloat32)},
                                        {"m"}, outs, err))
      << err;
}

}  // namespace
}  // namespace kivo

// The fully connected layer: records of every storage kind run through the
// registry and the graph against the scalar reference of each kind's
// arithmetic (bit for bit) and a textbook dot product, plus the block
// layouts, sizes, refusals, commits and rebinding.
#include "layers/fc_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/pack_b.h"
#include "layers/activation_table.h"
#include "runtime/cnnforward.h"
#include "runtime/common.h"
#include "runtime/config_parser.h"
#include "runtime/graph.h"
#include "runtime/layer_factory.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"
#include "tests/support/storage_ref.h"
#include "tests/support/tier.h"

namespace kivo {
namespace {

using kivo_test::Block;
using kivo_test::Matrix;
using kivo_test::RefMultiply;
using kivo_test::SameBits;
using kivo_test::ScopedTier;
using kivo_test::Tier;

struct FcCase {
  const char* name;
  int kind;
  int O, I, M, S;
  bool bias;
  const char* act;  // fused activation, "" for none
  Tier tier;
};

std::string FcModel(const FcCase& c, const char* type = "fc") {
  std::string t = "0 x in(x) out(x) data input(" + std::to_string(c.I) + ")\n";
  t += "1 f in(x:0:" + std::to_string(c.I - 1) + ") out(end) " + type + " input(" +
       std::to_string(c.I) + ") kernel(" + std::to_string(c.O) + ") weight(w)";
  if (c.bias) t += " bias(true)";
  t += kivo_test::StorageKeys(c.kind, c.S);
  if (*c.act) t += std::string(" activation(") + c.act + ") alpha(0.25)";
  return t + "\n";
}

// The layer's result by the reference arithmetic: multiply, bias after the
// chain, then the table activation once per row of O.
std::vector<float> Reference(const FcCase& c, const Matrix& m, const std::vector<float>& x) {
  // The comparison is bit for bit, so the reference is told whether the case runs on avx2 and can
  // follow the same arithmetic as the layer.
  std::vector<float> y = RefMultiply(m, c.M, x, c.tier == Tier::kAvx2);
  for (int r = 0; r < c.M; ++r) {
    if (c.bias)
      for (int j = 0; j < c.O; ++j) y[r * c.O + j] += m.bias[j];
    // A null function means no activation. That happens for "" and also for "Relu", because the
    // lookup is case-sensitive, so the f32_unknown_activation_is_none case expects the plain
    // linear result.
    if (ActivationFunc fn = GetActivationFunction(c.act)) {
      ActivationParam p;
      p.alpha = 0.25f;
      // The shape is a single row of O values, so softmax normalises each row by itself. One call
      // over all M rows would mix them.
      p.shape = MakeShape({c.O});
      fn(&y[r * c.O], &y[r * c.O], 0, &p);
    }
  }
  // All M rows are returned, even for share cases where the layer emits fewer. Callers compare
  // only as many values as the layer produced.
  return y;
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const FcCase& c, std::ostream* os) {
  *os << c.name;
}

class FcRecord : public testing::TestWithParam<FcCase> {};

// Runs one case end to end: random matrix, serialised weights, model load, Predict, then two
// independent checks. The first demands identical bits from the scalar reference, and the second
// compares with a plain dot product.
TEST_P(FcRecord, MatchesReference) {
  const FcCase& c = GetParam();
  ScopedTier tier(c.tier);
  // The seed depends only on the shape, so a failing case gives the same matrix on each run.
  std::mt19937 rng(7 + c.O * 31 + c.I);
  Matrix m = Matrix::Random(c.kind, c.O, c.I, rng, 0.5f);
  // The name "w" has to match weight(w) in the description. The two flags tell Block whether the
  // layer shares weights and whether a bias follows the matrix, and they must agree with the
  // record that FcModel writes.
  const std::string weights = kivo_test::HeaderWeights({{"w", Block(m, c.S != 0, c.bias)}});
  CNNForward model(1, c.M);
  ASSERT_TRUE(model.LoadModelStructureBuf(FcModel(c, c.S ? "fc_share" : "fc")));
  ASSERT_TRUE(model.LoadModelWeightsBuf(weights.data(), weights.size()));

  const std::vector<float> x = kivo_test::Random(size_t(c.M) * c.I, 11 + c.M, -2.0f, 2.0f);
  std::vector<std::vector<float>> out;
  std::string err;
  ASSERT_TRUE(model.Predict({x}, {"x"}, {"f"}, out, c.M, &err)) << err;
  ASSERT_EQ(out.size(), 1u);
  // A shared layer handles whole groups of S rows and drops the remainder. With M = 10 and S = 4,
  // 10 / 4 * 4 = 8 rows come out and the last two are not computed.
  const int rows = c.S ? c.M / c.S * c.S : c.M;
  ASSERT_EQ(out[0].size(), size_t(rows) * c.O);

  const std::vector<float> want = Reference(c, m, x);
  // Bounded by the output size and not by want, which still holds the rows a shared layer drops.
  for (size_t i = 0; i < out[0].size(); ++i)
    ASSERT_TRUE(SameBits(out[0][i], want[i]))
        << c.name << " index " << i << " expected " << want[i] << " actual " << out[0][i];

  // Textbook y = x W^T + b in double: catches an orientation or a layout
  // that the reference might share with the layer. "int8" is the sum over
  // the quantised codes, min + q * scale with no correction for act_min,
  // so it is compared with (x - act_min) W^T, within the quantisation step.
  if (*c.act == 0) {
    const bool i8 = c.kind == kivo_test::kI8;
    // Both int8 kinds store weight codes, which need w_scale to become real values. The other
    // kinds are compared with a scale of 1.
    const double scale = c.kind == kivo_test::kI8W || i8 ? m.w_scale : 1.0;
    const double shift = i8 ? m.act_min : 0.0;
    const double tol = i8 ? 0.5 * m.act_scale * 128 * m.w_scale * c.I : 1e-4 * c.I;
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < c.O; ++j) {
        double s = c.bias ? m.bias[j] : 0.0;
        // W(j, k) is indexed output first, so this sum would expose a transposed matrix even if
        // the layer and the reference agreed with each other.
        for (int k = 0; k < c.I; ++k) s += (double(x[r * c.I + k]) - shift) * m.W(j, k) * scale;
        ASSERT_NEAR(out[0][r * c.O + j], s, tol) << c.name << " row " << r << " col " << j;
      }
  }
}

const FcCase kFcCases[] = {
    {"f32_m1_o20_i7", kivo_test::kF32, 20, 7, 1, 0, true, "", Tier::kAvx2},
    {"f32_m7_o33_i19", kivo_test::kF32, 33, 19, 7, 0, true, "", Tier::kAvx2},
    {"f32_m11_o16_i5_nobias", kivo_test::kF32, 16, 5, 11, 0, false, "", Tier::kAvx2},
    {"f32_m6_o5_i9_sse", kivo_test::kF32, 5, 9, 6, 0, true, "", Tier::kSse},
    {"f32_m5_o20_i8_sse", kivo_test::kF32, 20, 8, 5, 0, true, "", Tier::kSse},
    {"f32_relu", kivo_test::kF32, 24, 6, 3, 0, true, "relu", Tier::kAvx2},
    {"f32_leaky_relu_alpha", kivo_test::kF32, 10, 6, 2, 0, true, "leaky_relu", Tier::kAvx2},
    {"f32_softmax_rows", kivo_test::kF32, 17, 6, 4, 0, true, "softmax", Tier::kAvx2},
    {"f32_unknown_activation_is_none", kivo_test::kF32, 12, 4, 2, 0, true, "Relu", Tier::kAvx2},
    {"f32_share4_m8", kivo_test::kF32, 18, 7, 8, 4, true, "", Tier::kAvx2},
    {"f32_share4_m10", kivo_test::kF32, 18, 7, 10, 4, true, "", Tier::kAvx2},
    {"bf16_m1_split4", kivo_test::kBF16, 20, 9, 1, 0, true, "", Tier::kAvx2},
    {"bf16_m2_split2", kivo_test::kBF16, 20, 7, 2, 0, true, "", Tier::kAvx2},
    {"bf16_m3_odd_n", kivo_test::kBF16, 17, 3, 3, 0, true, "", Tier::kAvx2},
    {"bf16_m5", kivo_test::kBF16, 33, 11, 5, 0, true, "tanh", Tier::kAvx2},
    {"bf16_m6_sse", kivo_test::kBF16, 14, 5, 6, 0, true, "", Tier::kSse},
    {"bf16_share3", kivo_test::kBF16, 21, 5, 6, 3, true, "", Tier::kAvx2},
    {"int8w_m1", kivo_test::kI8W, 20, 9, 1, 0, true, "", Tier::kAvx2},
    {"int8w_m7_odd", kivo_test::kI8W, 5, 3, 7, 0, true, "", Tier::kAvx2},
    {"int8w_share2", kivo_test::kI8W, 19, 6, 4, 2, false, "", Tier::kAvx2},
    {"int8_m1_pad3", kivo_test::kI8, 5, 1, 1, 0, true, "", Tier::kAvx2},
    {"int8_m7_k5", kivo_test::kI8, 20, 5, 7, 0, true, "", Tier::kAvx2},
    {"int8_m17_o40_i37", kivo_test::kI8, 40, 37, 17, 0, true, "", Tier::kAvx2},
    {"int8_share2_nobias", kivo_test::kI8, 16, 8, 6, 2, false, "sigmoid", Tier::kAvx2},
};

// The case name becomes part of the test name, so each one must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, FcRecord, testing::ValuesIn(kFcCases),
                         [](const testing::TestParamInfo<FcCase>& i) { return i.param.name; });

// ---- Sizes, layouts, parsing ---------------------------------------------

FCLayer* Parsed(const std::string& line) {
  // Returns null both when the line does not parse and when the layer rejects its parameters. On
  // success the caller owns the layer, and weights are still unset, so Init needs a SetWeights
  // call first.
  ConfigParser record;
  if (!record.Parse(line)) return nullptr;
  auto* l = new FCLayer();
  if (!l->ParseParams(record)) {
    delete l;
    return nullptr;
  }
  return l;
}

TEST(FcLayer, RegisteredUnderBothNames) {
  kivo_test::ExpectRegisteredAs<FCLayer>({"fc", "fc_share"});
}

// Matching is case-sensitive, and an unrecognised spelling is not an error: "INT8" and "Int8" fall
// back to code 0, the same as float32.
TEST(FcLayer, QuantNamesAreExact) {
  const struct {
    const char* quant;
    int code;
  } cases[] = {{"", 0},        {"float32", 0}, {"INT8", 0}, {"bfloat16", 1},
               {"float16", 2}, {"int8w", 3},   {"int8", 4}, {"Int8", 0}};
  for (const auto& c : cases) {
    std::string line = "1 f in(x) out(f) fc input(4) kernel(3)";
    // An empty name leaves the key out altogether, which tests the default instead of an empty
    // value.
    if (*c.quant) line += std::string(" quant(") + c.quant + ")";
    std::unique_ptr<FCLayer> l(Parsed(line));
    ASSERT_NE(l, nullptr) << line;
    EXPECT_EQ(l->quant, c.code) << "\"" << c.quant << "\"";
  }
}

TEST(FcLayer, ParseShapesAndDefaults) {
  std::unique_ptr<FCLayer> l(
      Parsed("1 f in(x) out(f) fc_share input(6 9) kernel(5 2) share_layer(4)"));
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->single_io);
  // Only the first number of input(6 9) and of kernel(5 2) counts. The leading -1 stands for the
  // batch dimension, which is not known at parse time.
  EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1, 6})));
  // share_layer(4) inserts a dimension of 4 between the batch and the 5 outputs, while the weight
  // shape below stays [O][I] and does not grow with the share count.
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 4, 5})));
  EXPECT_TRUE(ShapeEqual(l->weight_shape, MakeShape({5, 6})));
  EXPECT_FALSE(l->has_bias);
  EXPECT_EQ(l->act_fn, nullptr);
  EXPECT_TRUE(ShapeEqual(l->act_param.shape, MakeShape({5})));
}

// Covers a missing width, a zero or negative width, a negative share count and products too large
// for 32 bits: 65536 * 65536 is 2^32, and 4 * 1000000000 outputs exceed the int32 maximum of
// 2147483647.
TEST(FcLayer, RecordsThatCannotBeSizedAreRefused) {
  for (const char* keys : {"kernel(3)", "input(4)", "input(0) kernel(3)", "input(4) kernel(-2)",
                           "input(4) kernel(3) share_layer(-1)", "input(65536) kernel(65536)",
                           "input(4) kernel(4) share_layer(1000000000)"}) {
    const std::string text =
        std::string("0 x in(x) out(x) data input(4)\n1 f in(x:0:3) out(end) fc ") + keys + "\n";
    CNNForward model(1, 1);
    EXPECT_FALSE(model.LoadModelStructureBuf(text)) << keys;
  }
}

// Sizes are counted in 4-byte float slots, so narrow kinds round their bytes up. For int8w, 15
// codes take (15 + 3) / 4 = 4 slots, plus 1 for the scale and 5 for the bias, 10 in all. The
// packed size begins with O slots even when the record has no bias. The tier is fixed because
// panel widths depend on it.
TEST(FcLayer, WeightsAndPackedSizes) {
  ScopedTier tier(Tier::kAvx2);
  const struct {
    const char* keys;
    uint64_t weights, packed;
  } cases[] = {
      // O x I = 5: int8 matrix part (5 + 3) / 4 + 3 = 5 slots, plus O.
      {"input(1) kernel(5) bias(true) quant(int8)", 5 + 5,
       5 + (uint64_t(GetPackBSizeU8S8(1, 5, 1)) + 3) / 4},
      {"input(1) kernel(5) quant(int8)", 5, 5 + (uint64_t(GetPackBSizeU8S8(1, 5, 1)) + 3) / 4},
      // bfloat16 with O x I odd: (2n + 3) / 4.
      {"input(3) kernel(5) bias(true) quant(bfloat16)", (30 + 3) / 4 + 5,
       5 + (uint64_t(GetPackBSize(1, 5, 3)) * 2 + 3) / 4},
      {"input(3) kernel(5) bias(true) quant(int8w)", (15 + 3) / 4 + 1 + 5,
       5 + (uint64_t(GetPackBSize(1, 5, 3)) + 3) / 4},
      {"input(3) kernel(5) quant(float16)", 15, 5 + (uint64_t(GetPackBSize(1, 5, 3)) * 2 + 3) / 4},
      {"input(7) kernel(20) bias(true)", 140 + 20, 20 + uint64_t(GetPackBSize(1, 20, 7))},
      {"input(7) kernel(20) share_layer(3)", 140, 20 + uint64_t(GetPackBSize(3, 20, 7))},
  };
  for (const auto& c : cases) {
    std::unique_ptr<FCLayer> l(Parsed(std::string("1 f in(x) out(f) fc ") + c.keys));
    ASSERT_NE(l, nullptr) << c.keys;
    EXPECT_EQ(l->GetWeightsSize(), c.weights) << c.keys;
    EXPECT_EQ(l->GetPackedWeightsSize(), c.packed) << c.keys;
  }
  // avx2 N = 20: 2 panels of 16 columns.
  EXPECT_EQ(GetPackBSize(1, 20, 7), 32 * 7 + 16);
}

TEST(FcLayer, BlockPointersAndHeader) {
  ScopedTier tier(Tier::kAvx2);
  // int8 with O x I = 5: header, 5 codes, 3 padding bytes, bias at byte 20.
  std::unique_ptr<FCLayer> l(
      Parsed("1 f in(x) out(f) fc input(1) kernel(5) bias(true) quant(int8)"));
  ASSERT_NE(l, nullptr);
  std::vector<float> block(l->GetWeightsSize(), 0.0f);
  // The int8 header is three floats in the order act_scale, act_min, w_scale, so the codes start
  // at byte 12.
  block[0] = 0.5f;
  block[1] = -1.5f;
  block[2] = 0.125f;
  l->SetWeights(block.data());
  ASSERT_TRUE(l->Init());
  EXPECT_EQ(l->act_scale, 0.5f);
  EXPECT_EQ(l->act_min, -1.5f);
  EXPECT_EQ(l->w_scale, 0.125f);
  EXPECT_EQ(static_cast<char*>(l->weight_data) - reinterpret_cast<char*>(block.data()), 12);
  EXPECT_EQ(reinterpret_cast<char*>(l->bias) - reinterpret_cast<char*>(block.data()), 20);

  // bfloat16 with O x I = 15 (odd): 30 bytes, 2 padding, bias at byte 32.
  std::unique_ptr<FCLayer> b(Parsed("1 f in(x) out(f) fc input(3) kernel(5) quant(bfloat16)"));
  // This record has no bias key, so GetWeightsSize covers the matrix alone: (30 + 3) / 4 = 8
  // slots. The 5 extra slots give the bias pointer checked below real memory to point at.
  std::vector<float> bblock(b->GetWeightsSize() + 5, 0.0f);
  b->SetWeights(bblock.data());
  ASSERT_TRUE(b->Init());
  EXPECT_EQ(reinterpret_cast<char*>(b->bias) - reinterpret_cast<char*>(bblock.data()), 32);
}

// ---- Failures ---------------------------------------------------------------

TEST(FcLayer, Float16LoadsAndForwardFailsCleanly) {
  const FcCase c{"f16", kivo_test::kF16, 6, 4, 2, 0, true, "", Tier::kAvx2};
  // A float16 record keeps one full float slot per weight in the block, hence 24 weights plus 6
  // bias values with no narrowing.
  std::vector<float> w(6 * 4 + 6, 0.5f);
  const std::string weights = kivo_test::HeaderWeights({{"w", w}});
  CNNForward model(1, 2);
  ASSERT_TRUE(model.LoadModelStructureBuf(FcModel(c)));
  ASSERT_TRUE(model.LoadModelWeightsBuf(weights.data(), weights.size()));
  std::vector<std::vector<float>> out;
  std::string err;
  // Loading succeeded above, so the refusal has to come from the forward pass, and it must also
  // fill in the error text.
  EXPECT_FALSE(model.Predict({std::vector<float>(8, 1.0f)}, {"x"}, {"f"}, out, 2, &err));
  EXPECT_FALSE(err.empty());
}

TEST(FcLayer, NonFloatInputFailsAndLeavesOutput) {
  std::unique_ptr<FCLayer> l(Parsed("1 f in(x) out(f) fc input(2) kernel(3)"));
  std::vector<float> w(6, 1.0f);
  l->SetWeights(w.data());
  ASSERT_TRUE(l->Init());
  Tensor in, out;
  ASSERT_TRUE(in.Create(MakeShape({1, 2}), kDataTypeInt32, nullptr));
  // Shape {5} matches nothing this layer would produce, so finding it unchanged afterwards proves
  // that Forward rejected the input type before reshaping the output.
  ASSERT_TRUE(out.Create(MakeShape({5}), kDataTypeFloat32, nullptr));
  LayerOption opt;
  EXPECT_FALSE(l->Forward(in, out, opt));
  EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({5})));
}

TEST(FcLayer, NoTierOrNoArenaRoomFailsInit) {
  std::vector<float> w(4 * 8, 1.0f);
  {
    // Packing writes nothing without a tier: Init refuses instead of
    // leaving Forward to multiply unwritten bytes.
    ScopedTier tier(Tier::kNone);
    std::unique_ptr<FCLayer> l(Parsed("1 f in(x) out(f) fc input(4) kernel(8)"));
    l->SetWeights(w.data());
    EXPECT_FALSE(l->Init());
  }
  {
    ScopedTier tier(Tier::kSse);  // int8 needs avx2
    std::unique_ptr<FCLayer> l(Parsed("1 f in(x) out(f) fc input(4) kernel(8) quant(int8)"));
    l->SetWeights(w.data());
    EXPECT_FALSE(l->Init());
  }
  std::unique_ptr<FCLayer> l(Parsed("1 f in(x) out(f) fc input(4) kernel(8)"));
  l->SetWeights(w.data());
  alignas(128) static float arena[512];
  // Pool sizes are in bytes. The packed block needs at least 8 leading slots plus 32 weights,
  // which is 40 floats or 160 bytes, so 128 cannot hold it.
  ShareMemPool<float> small(arena, 128);  // the slice needs more
  l->share_pool = &small;
  EXPECT_FALSE(l->Init());
  ShareMemPool<float> room(arena, sizeof(arena));
  // The same layer is initialised again after the failure, so a refused Init must leave it able to
  // succeed once there is room.
  l->share_pool = &room;
  EXPECT_TRUE(l->Init());
  EXPECT_EQ(l->packed_weights, arena);
  // The pool advances in steps of 128 bytes, which keeps the next slice aligned, so the amount
  // used is the packed byte count rounded up.
  EXPECT_EQ(room.used, RoundUp(l->GetPackedWeightsSize() * 4, 128));
}

TEST(FcLayer, InitFailsWhenTheFirstCommitCannotTranspose) {
  std::unique_ptr<FCLayer> l(Parsed("1 f in(x) out(f) fc input(4) kernel(8)"));
  std::vector<float> w(4 * 8, 1.0f);
  l->SetWeights(w.data());
  {
    // Allocation 0 is the packed block, 1 the [O][I] -> [I][O] temporary.
    kivo_test::MallocFailer fail(1);
    EXPECT_FALSE(l->Init());
  }
  LayerOption opt;
  Tensor in, out;
  ASSERT_TRUE(in.Create(MakeShape({1, 4}), kDataTypeFloat32, nullptr));
  EXPECT_FALSE(l->Forward(in, out, opt)) << "ran on a packed block never written";
  // The failed Init had already obtained its packed block. The retry must reuse that block, so the
  // count may not rise.
  const uint64_t blocks = l->private_pool.block_count();
  EXPECT_TRUE(l->Init());
  EXPECT_EQ(l->private_pool.block_count(), blocks);
}

// ---- Commits and rebinding -------------------------------------------------

TEST(FcLayer, HostCommitRepacksAndRebindReusesThePrivateBlock) {
  const FcCase c{"commit", kivo_test::kF32, 9, 5, 3, 0, true, "", Tier::kAvx2};
  std::mt19937 rng(3);
  Matrix m = Matrix::Random(c.kind, c.O, c.I, rng);
  std::vector<float> block = Block(m, false, true);
  Graph g(1, c.M);
  ASSERT_TRUE(g.LoadStructureBuf(FcModel(c)));
  ASSERT_TRUE(g.SetWeights(block.data(), nullptr));
  auto* l = dynamic_cast<FCLayer*>(g.FindLayer("f"));
  ASSERT_NE(l, nullptr);
  const uint64_t blocks = l->private_pool.block_count();
  float* packed = l->packed_weights;
  // Binding the same weights repeatedly must repack into the existing private block. A growing
  // count or a moved pointer would mean that each rebind allocates again.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(g.SetWeights(block.data(), nullptr));
  EXPECT_EQ(l->private_pool.block_count(), blocks);
  EXPECT_EQ(l->packed_weights, packed);

  const std::vector<float> x = kivo_test::Random(size_t(c.M) * c.I, 5, -2.0f, 2.0f);
  auto run = [&]() {
    Tensor t;
    EXPECT_TRUE(t.Create(MakeShape({c.M, c.I}), kDataTypeFloat32, nullptr));
    std::memcpy(t.data, x.data(), x.size() * 4);
    std::vector<Tensor> outs;
    std::string err;
    std::vector<Tensor> ins = {t};
    EXPECT_TRUE(g.Forward({"x"}, ins, {"f"}, outs, err)) << err;
    // Copies the values into a vector, because the output tensors go out of scope when the lambda
    // returns.
    return std::vector<float>(outs[0].ptr<float>(), outs[0].ptr<float>() + outs[0].numel());
  };
  EXPECT_EQ(run(), Reference(c, m, x));

  int32_t size = 0;
  float* dyn = g.GetLayerDynamicWeights("f", &size);
  ASSERT_NE(dyn, nullptr);
  // The host's view is the unpacked block: 9 * 5 = 45 weights in [O][I] order, then 9 bias values,
  // 54 floats in all.
  ASSERT_EQ(size, c.O * c.I + c.O);
  for (int j = 0; j < c.O; ++j)
    for (int k = 0; k < c.I; ++k) {
      // The reference matrix and the host's view are edited together, so the expected result after
      // the commit comes from the same numbers.
      m.nk[j * c.I + k] *= -2.0f;
      dyn[j * c.I + k] = m.nk[j * c.I + k];
    }
  m.bias[2] = 7.0f;
  // The bias starts at index 45, so this is slot 47, the bias of output 2.
  dyn[c.O * c.I + 2] = 7.0f;
  // Forward multiplies the packed copy, so edits to the host's view count only after the commit
  // has packed them again.
  ASSERT_TRUE(g.CommitLayerWeights("f"));
  EXPECT_EQ(run(), Reference(c, m, x));
}

}  // namespace
}  // namespace kivo

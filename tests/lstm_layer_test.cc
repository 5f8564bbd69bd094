// The LSTM layer: records of every storage kind run through the registry and
// the graph against a scalar reference of the same operations (bit for bit)
// and against the textbook cell in double, plus parsing, state checks and
// the storage orientations.
#include "layers/lstm_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "layers/activation_table.h"
#include "runtime/cnnforward.h"
#include "runtime/graph.h"
#include "runtime/config_parser.h"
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
using kivo_test::Random;
using kivo_test::RefMultiply;
using kivo_test::SameBits;
using kivo_test::ScopedTier;
using kivo_test::Tier;
using kivo_test::ZeroTensor;

// One run of the layer. LstmModel turns I, H, T and S into the record text, B is the batch given
// to the model, and tier picks the instruction set for both the layer and the reference. A nonzero
// S switches the record to "lstm_share" and the weight block to its other orientation.
struct LstmCase {
  const char* name;
  int kind;
  int I, H, T, B, S;
  float forget_bias;
  Tier tier;
};

// gtest finds this by argument-dependent lookup and prints the case name on failure instead of the
// struct's raw bytes.
void PrintTo(const LstmCase& c, std::ostream* os) {
  *os << c.name;
}

// Builds the graph text: three data records, then the layer fed from slices of them. Slice ends
// are last indices, hence the - 1: with T = 5, I = 6, H = 8 the inputs are x:0:29, h0:0:7 and
// c0:0:7.
std::string LstmModel(const LstmCase& c) {
  const std::string TI = std::to_string(c.T * c.I - 1), H1 = std::to_string(c.H - 1);
  std::string t = "0 x in(x) out(x) data input(" + std::to_string(c.T) + " " + std::to_string(c.I) +
                  ")\n1 h0 in(h0) out(h0) data input(" + std::to_string(c.H) +
                  ")\n2 c0 in(c0) out(c0) data input(" + std::to_string(c.H) + ")\n";
  t += "3 l in(x:0:" + TI + ";h0:0:" + H1 + ";c0:0:" + H1 + ") out(end) " +
       (c.S ? "lstm_share" : "lstm") + " input(" + std::to_string(c.I) + ") output(" +
       std::to_string(c.H) + ") time_step(" + std::to_string(c.T) + ") weight(w)";
  // A bias of 0 is left out of the record, so those cases rely on the parser's default.
  // std::to_string keeps six decimals, which is exact for the 0.5 and 1.0 used here; a tiny value
  // would be written as zero.
  if (c.forget_bias != 0) t += " forget_bias(" + std::to_string(c.forget_bias) + ")";
  t += kivo_test::StorageKeys(c.kind, c.S);
  return t + "\n";
}

// The three outputs in the order l:0, l:1, l:2: y is [B][T][H], while h and c are [B][H] and hold
// the state after the last step.
struct Result {
  std::vector<float> y, h, c;
};

// The layer's operations in its order: one multiply per step over all rows,
// bias after the chain, sigmoid over f and o together, then i, then tanh.
Result Reference(const LstmCase& c, const Matrix& m, const std::vector<float>& x,
                 const std::vector<float>& h0, const std::vector<float>& c0) {
  // Each row of N values holds four gate blocks of H: i at 0, j at H, f at 2H and o at 3H. The
  // offsets below depend on that order.
  const int I = c.I, H = c.H, N = 4 * H, B = c.B, T = c.T;
  // h and c start as copies of the initial state and are updated in place, so after the last step
  // they already are the final-state results.
  Result r{std::vector<float>(size_t(B) * T * H), h0, c0};
  for (int t = 0; t < T; ++t) {
    // Takes r.h as the previous step left it, so the rows for the whole batch must be built before
    // the loop below overwrites it.
    std::vector<float> xh = kivo_test::StepRows(x, r.h, B, T, I, H, t);
    std::vector<float> G = RefMultiply(m, B, xh, c.tier == Tier::kAvx2);
    for (int b = 0; b < B; ++b) {
      float* g = &G[size_t(b) * N];
      // Float addition is not associative: adding the bias before or during the products could
      // change the last bits and break the exact comparison.
      for (int n = 0; n < N; ++n) g[n] += m.bias[n];
      // A separate addition after the bias, on the f block only. Folding it into the bias
      // beforehand would round differently.
      for (int k = 0; k < H; ++k) g[2 * H + k] += c.forget_bias;
      // f and o are adjacent, so one call of length 2H covers both: for H = 5 it is elements 10 to
      // 19.
      Sigmoid(g + 2 * H, g + 2 * H, 2 * H, nullptr);
      Sigmoid(g, g, H, nullptr);
      Tanh(g + H, g + H, H, nullptr);
      // The product i * j is rounded first, then fma adds f * c with a single rounding. A plain
      // multiply and add can differ in the last bit.
      for (int k = 0; k < H; ++k)
        r.c[b * H + k] = std::fma(g[2 * H + k], r.c[b * H + k], g[k] * g[H + k]);
      // Reads the cell just updated, so it must follow the loop above; the output gate then scales
      // the result in place.
      Tanh(&r.c[b * H], &r.h[b * H], H, nullptr);
      for (int k = 0; k < H; ++k) r.h[b * H + k] = r.h[b * H + k] * g[3 * H + k];
      // Sequences are stored whole, one after another: with T = 3 and H = 5, step 2 of sequence 1
      // starts at (1 * 3 + 2) * 5 = 25.
      for (int k = 0; k < H; ++k) r.y[(size_t(b) * T + t) * H + k] = r.h[b * H + k];
    }
  }
  return r;
}

// Logistic function in double, kept independent of the Sigmoid kernel that the bit-exact reference
// uses. Sig(0) is 0.5.
double Sig(double v) {
  return 1.0 / (1.0 + std::exp(-v));
}

// Textbook cell in double with the gate order i, j, f, o.
Result Textbook(const LstmCase& c, const Matrix& m, const std::vector<float>& x,
                const std::vector<float>& h0, const std::vector<float>& c0) {
  const int I = c.I, H = c.H, B = c.B, T = c.T;
  // Weights of the int8 kinds are scaled by w_scale as they are used; the other kinds take W as it
  // is.
  const double ws = c.kind == kivo_test::kI8W || c.kind == kivo_test::kI8 ? m.w_scale : 1.0;
  // State stays in double from step to step. Only the returned copies are narrowed to float, so
  // rounding does not build up in the recurrence.
  std::vector<double> h(h0.begin(), h0.end()), cs(c0.begin(), c0.end());
  Result r{std::vector<float>(size_t(B) * T * H), {}, {}};
  for (int t = 0; t < T; ++t)
    for (int b = 0; b < B; ++b) {
      // All four gates are computed from the old h before any element of h is replaced; merging
      // these loops would mix two time steps.
      std::vector<double> g(4 * H);
      for (int n = 0; n < 4 * H; ++n) {
        double s = m.bias[n];
        for (int k = 0; k < I; ++k) s += ws * m.W(n, k) * x[(size_t(b) * T + t) * I + k];
        // Columns 0 to I - 1 of a weight row belong to the input and the next H to the state,
        // hence the offset I.
        for (int k = 0; k < H; ++k) s += ws * m.W(n, I + k) * h[b * H + k];
        g[n] = s;
      }
      for (int k = 0; k < H; ++k) {
        const double i = Sig(g[k]), j = std::tanh(g[H + k]), f = Sig(g[2 * H + k] + c.forget_bias);
        cs[b * H + k] = f * cs[b * H + k] + i * j;
      }
      for (int k = 0; k < H; ++k) {
        h[b * H + k] = Sig(g[3 * H + k]) * std::tanh(cs[b * H + k]);
        r.y[(size_t(b) * T + t) * H + k] = static_cast<float>(h[b * H + k]);
      }
    }
  r.h.assign(h.begin(), h.end());
  r.c.assign(cs.begin(), cs.end());
  return r;
}

// Loads the case into a fresh model and predicts once. Failures are recorded with EXPECT rather
// than ASSERT, because ASSERT needs a function that returns void.
Result RunModel(const LstmCase& c, const std::string& weights, const std::vector<float>& x,
                const std::vector<float>& h0, const std::vector<float>& c0) {
  CNNForward model(1, c.B);
  EXPECT_TRUE(model.LoadModelStructureBuf(LstmModel(c))) << LstmModel(c);
  EXPECT_TRUE(model.LoadModelWeightsBuf(weights.data(), weights.size()));
  std::vector<std::vector<float>> out;
  std::string err;
  EXPECT_TRUE(model.Predict({x, h0, c0}, {"x", "h0", "c0"}, {"l:0", "l:1", "l:2"}, out, c.B, &err))
      << err;
  // Keeps out[0] to out[2] from being read when Predict has not delivered them.
  if (out.size() != 3) return {};
  return {out[0], out[1], out[2]};
}

// Stops at the first difference, so a bad run reports one index instead of thousands. The size
// check comes first because the loop indexes want by got's length.
void ExpectBits(const char* what, const LstmCase& c, const std::vector<float>& got,
                const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size()) << c.name << " " << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(SameBits(got[i], want[i])) << c.name << " " << what << " index " << i
                                           << " expected " << want[i] << " actual " << got[i];
}

class LstmRecord : public testing::TestWithParam<LstmCase> {};

TEST_P(LstmRecord, MatchesReferenceAndTextbook) {
  const LstmCase& c = GetParam();
  // Must be in place before the model runs and stay until the reference is done, since Reference
  // calls the Sigmoid and Tanh kernels too.
  ScopedTier tier(c.tier);
  // Seeds depend on the dimensions, not the tier: f32_t1_b3 and f32_t1_b3_sse both seed with 100 +
  // 35 + 7 = 142 and so run on the same weights.
  std::mt19937 rng(100 + c.H * 7 + c.I);
  Matrix m = Matrix::Random(c.kind, 4 * c.H, c.I + c.H, rng, 0.6f);
  // Set before m is packed or read, so that the stored block and both references work with one
  // scale.
  m.w_scale = 0.6f / 128;
  const std::string weights = kivo_test::HeaderWeights({{"w", Block(m, c.S != 0, true, true)}});
  const std::vector<float> x = Random(size_t(c.B) * c.T * c.I, 1 + c.T, -2, 2);
  const std::vector<float> h0 = Random(size_t(c.B) * c.H, 2 + c.H, -1, 1);
  const std::vector<float> c0 = Random(size_t(c.B) * c.H, 3 + c.H, -1, 1);

  const Result got = RunModel(c, weights, x, h0, c0);
  const Result want = Reference(c, m, x, h0, c0);
  ExpectBits("y", c, got.y, want.y);
  ExpectBits("h", c, got.h, want.h);
  ExpectBits("c", c, got.c, want.c);
  // Output 1 is the last step of output 0.
  for (int b = 0; b < c.B; ++b)
    for (int k = 0; k < c.H; ++k)
      ASSERT_EQ(got.h[b * c.H + k], got.y[(size_t(b) * c.T + c.T - 1) * c.H + k]) << c.name;

  if (c.kind == kivo_test::kI8) return;  // quantised inputs: the exact reference covers it
  const Result book = Textbook(c, m, x, h0, c0);
  // The bound grows with T because each step feeds its rounding into the next: five steps allow
  // 1e-3.
  for (size_t i = 0; i < got.y.size(); ++i)
    ASSERT_NEAR(got.y[i], book.y[i], 2e-4 * c.T) << c.name << " y index " << i;
  // Twice as loose as for y: tanh and the output gate keep y within 1 in magnitude, while the cell
  // can grow by up to 1 per step.
  for (size_t i = 0; i < got.c.size(); ++i)
    ASSERT_NEAR(got.c[i], book.c[i], 4e-4 * c.T) << c.name << " c index " << i;
}

const LstmCase kLstmCases[] = {
    {"f32_b1_t5", kivo_test::kF32, 6, 8, 5, 1, 0, 0.0f, Tier::kAvx2},
    {"f32_b7_t3_h5", kivo_test::kF32, 3, 5, 3, 7, 0, 0.0f, Tier::kAvx2},
    {"f32_forget_bias", kivo_test::kF32, 4, 9, 4, 2, 0, 1.0f, Tier::kAvx2},
    {"f32_b6_sse", kivo_test::kF32, 5, 7, 3, 6, 0, 0.5f, Tier::kSse},
    {"f32_share2", kivo_test::kF32, 4, 6, 3, 4, 2, 0.0f, Tier::kAvx2},
    // The input part of all B x T rows ahead of the recurrence: T = 1,
    // B x T across row groups, 4H across panels with a tail, I below and
    // above the k block of the multiply, both tiers.
    {"f32_t1_b3", kivo_test::kF32, 7, 5, 1, 3, 0, 0.0f, Tier::kAvx2},
    {"f32_t1_b3_sse", kivo_test::kF32, 7, 5, 1, 3, 0, 0.0f, Tier::kSse},
    {"f32_b5_t7_sse", kivo_test::kF32, 9, 11, 7, 5, 0, 0.0f, Tier::kSse},
    {"f32_i600_b2_t3", kivo_test::kF32, 600, 13, 3, 2, 0, 0.0f, Tier::kAvx2},
    {"bf16_b1", kivo_test::kBF16, 5, 6, 4, 1, 0, 0.0f, Tier::kAvx2},
    {"bf16_b2", kivo_test::kBF16, 3, 7, 3, 2, 0, 0.0f, Tier::kAvx2},
    {"bf16_b5_share3", kivo_test::kBF16, 4, 5, 2, 5, 3, 0.0f, Tier::kAvx2},
    {"bf16_b3_sse", kivo_test::kBF16, 2, 9, 3, 3, 0, 0.0f, Tier::kSse},
    {"int8w_b1", kivo_test::kI8W, 5, 6, 3, 1, 0, 0.0f, Tier::kAvx2},
    {"int8w_b4_share2", kivo_test::kI8W, 3, 5, 2, 4, 2, 0.0f, Tier::kAvx2},
    {"int8_b1", kivo_test::kI8, 5, 6, 3, 1, 0, 0.0f, Tier::kAvx2},
    {"int8_b7_k_odd", kivo_test::kI8, 4, 7, 3, 7, 0, 0.0f, Tier::kAvx2},
    {"int8_share2", kivo_test::kI8, 3, 5, 2, 4, 2, 0.0f, Tier::kAvx2},
};

// The case name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, LstmRecord, testing::ValuesIn(kLstmCases),
                         [](const testing::TestParamInfo<LstmCase>& i) { return i.param.name; });

// Stored [4H][K] with S 0 and [K][4H] with S nonzero: the same results.
TEST(LstmLayer, BothOrientationsAgreeInEveryKind) {
  for (int kind : {kivo_test::kF32, kivo_test::kBF16, kivo_test::kI8W, kivo_test::kI8}) {
    LstmCase a{"rows", kind, 5, 6, 3, 3, 0, 0.0f, Tier::kAvx2};
    // b differs from a only in S, and both runs share one matrix and the same inputs, so any
    // difference comes from the storage path.
    LstmCase b = a;
    b.S = 3;
    std::mt19937 rng(9);
    Matrix m = Matrix::Random(kind, 4 * a.H, a.I + a.H, rng, 0.5f);
    const std::vector<float> x = Random(size_t(a.B) * a.T * a.I, 4, -1, 1);
    const std::vector<float> h0 = Random(size_t(a.B) * a.H, 5, -1, 1);
    const std::vector<float> c0 = Random(size_t(a.B) * a.H, 6, -1, 1);
    const Result ra =
        RunModel(a, kivo_test::HeaderWeights({{"w", Block(m, false, true, true)}}), x, h0, c0);
    const Result rb =
        RunModel(b, kivo_test::HeaderWeights({{"w", Block(m, true, true, true)}}), x, h0, c0);
    // Exact equality, no tolerance: the orientation may change how weights are read but not the
    // arithmetic.
    EXPECT_EQ(ra.y, rb.y) << "kind " << kind;
    EXPECT_EQ(ra.c, rb.c) << "kind " << kind;
  }
}

// Zero weights and a bias only: c = sigmoid(b_i) tanh(b_j), h = sigmoid(b_o)
// tanh(c) in every row; with forget_bias 1 and c0 = 1 the forget gate adds
// sigmoid(1).
TEST(LstmLayer, BiasOnlyCell) {
  const LstmCase c{"bias", kivo_test::kF32, 3, 4, 1, 2, 0, 1.0f, Tier::kAvx2};
  // 4H = 16 gate rows by I + H = 7 columns gives 112 zeros; the 16 biases appended below bring the
  // block to 128 floats.
  std::vector<float> w(size_t(16) * 7, 0.0f);
  const float bi = 0.3f, bj = -0.7f, bf = 0.0f, bo = 1.1f;
  for (int k = 0; k < 4; ++k) {
    // Biases follow the gate order i, j, f, o, each value repeated H = 4 times.
    w.push_back(bi);
  }
  for (float v : {bj, bf, bo})
    for (int k = 0; k < 4; ++k) w.push_back(v);
  // Inputs and h0 are nonzero on purpose: the zero weights must cancel them. The sizes are B * T *
  // I = 6 and B * H = 8.
  const Result r = RunModel(c, kivo_test::HeaderWeights({{"w", w}}), std::vector<float>(6, 0.5f),
                            std::vector<float>(8, 0.25f), std::vector<float>(8, 1.0f));
  // bf is 0, so the forget gate is Sig(0 + 1). In numbers: 0.5744 * -0.6044 + 0.7311 is about
  // 0.384, and h is then 0.7503 * tanh(0.384), about 0.275.
  const double cell = Sig(bi) * std::tanh(bj) + Sig(1.0) * 1.0;
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(r.c[i], cell, 1e-6) << i;
    EXPECT_NEAR(r.h[i], Sig(bo) * std::tanh(cell), 1e-6) << i;
  }
}

// ---- Parsing, sizes, failures ---------------------------------------------

std::unique_ptr<LSTMLayer> Parsed(const std::string& keys) {
  // Parses a record without running it; the refusal checks below expect nullptr for a rejected
  // one. The single input x is enough, as nothing is bound here.
  return kivo_test::ParsedAs<LSTMLayer>("1 l in(x) out(l) lstm " + keys);
}

TEST(LstmLayer, ParseStepsShapesAndRefusals) {
  // A missing, zero or negative time_step all parse as one step instead of being refused.
  for (const char* t : {"", "time_step(0)", "time_step(-3)"}) {
    auto l = Parsed(std::string("input(3) output(4) ") + t);
    ASSERT_NE(l, nullptr) << t;
    EXPECT_EQ(l->time_step, 1) << t;
    EXPECT_FALSE(l->single_io);
  }
  auto l = Parsed("input(3) output(4) time_step(5) share_layer(2) quant(int8)");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->concat_size, 7);
  EXPECT_EQ(l->quant, 4);
  ASSERT_EQ(l->input_shapes.size(), 3u);
  EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1, 5, 3})));
  // share_layer(2) adds a dimension of 2 after the batch. Output 0 keeps the time dimension of 5;
  // output 2, the final cell, drops it.
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 2, 5, 4})));
  EXPECT_TRUE(ShapeEqual(l->output_shapes[2], MakeShape({-1, 2, 4})));
  // n = 7 x 16 = 112: int8 (112 + 3) / 4 + 3 + 16.
  EXPECT_EQ(l->GetWeightsSize(), 28u + 3 + 16);
  // Sizes count floats: two bfloat16 weights share one, so 112 weights take 56, and the 16 biases
  // stay full floats.
  EXPECT_EQ(Parsed("input(3) output(4) quant(bfloat16)")->GetWeightsSize(), 56u + 16);
  // int8w gets no such reduction in the count: 112 for the weights, as many as there are weights.
  EXPECT_EQ(Parsed("input(3) output(4) quant(int8w)")->GetWeightsSize(), 112u + 16);
  // Each record breaks one rule: a size missing, a size of zero, or a negative share_layer.
  for (const char* bad : {"output(4)", "input(3)", "input(0) output(4)", "input(3) output(0)",
                          "input(3) output(4) share_layer(-1)"})
    EXPECT_EQ(Parsed(bad), nullptr) << bad;
}

TEST(LstmLayer, StateInputsAndTypesAreChecked) {
  const LstmCase c{"states", kivo_test::kF32, 2, 3, 2, 2, 0, 0.0f, Tier::kAvx2};
  // 4H = 12 rows by I + H = 5 columns, then 12 biases: 72 floats.
  std::vector<float> w(size_t(12) * 5 + 12, 0.1f);
  const std::string weights = kivo_test::HeaderWeights({{"w", w}});
  CNNForward model(1, 2);
  ASSERT_TRUE(model.LoadModelStructureBuf(LstmModel(c)));
  ASSERT_TRUE(model.LoadModelWeightsBuf(weights.data(), weights.size()));
  std::string err;
  std::vector<Tensor> outs;
  const Tensor x = ZeroTensor({2, 2, 2}, kDataTypeFloat32);
  // Well-formed first, so the failures below are the checks' doing.
  ASSERT_TRUE(
      kivo_test::PredictTensors(model, {"x", "h0", "c0"},
                    {x, ZeroTensor({2, 3}, kDataTypeFloat32), ZeroTensor({2, 3}, kDataTypeFloat32)},
                    {"l:1"}, outs, err))
      << err;
  outs.clear();
  // One row of state for two sequences.
  EXPECT_FALSE(
      kivo_test::PredictTensors(model, {"x", "h0", "c0"},
                    {x, ZeroTensor({1, 3}, kDataTypeFloat32), ZeroTensor({2, 3}, kDataTypeFloat32)},
                    {"l:1"}, outs, err));
  outs.clear();
  // Shapes are right and only c0's type is wrong, so a refusal here can only come from the type.
  EXPECT_FALSE(
      kivo_test::PredictTensors(model, {"x", "h0", "c0"},
                    {x, ZeroTensor({2, 3}, kDataTypeFloat32), ZeroTensor({2, 3}, kDataTypeInt32)},
                    {"l:1"}, outs, err));
  outs.clear();
  // The same check for the sequence input, with both states valid.
  EXPECT_FALSE(
      kivo_test::PredictTensors(model, {"x", "h0", "c0"},
                    {ZeroTensor({2, 2, 2}, kDataTypeInt32), ZeroTensor({2, 3}, kDataTypeFloat32),
                     ZeroTensor({2, 3}, kDataTypeFloat32)},
                    {"l:1"}, outs, err));
}

// The loads are asserted, so the refusal is pinned to the forward pass: a float16 record parses
// and binds its weights, and only Predict reports failure.
TEST(LstmLayer, Float16LoadsAndForwardFails) {
  LstmCase c{"f16", kivo_test::kF16, 2, 3, 1, 1, 0, 0.0f, Tier::kAvx2};
  std::vector<float> w(size_t(12) * 5 + 12, 0.1f);
  const std::string weights = kivo_test::HeaderWeights({{"w", w}});
  CNNForward model(1, 1);
  ASSERT_TRUE(model.LoadModelStructureBuf(LstmModel(c)));
  ASSERT_TRUE(model.LoadModelWeightsBuf(weights.data(), weights.size()));
  std::vector<std::vector<float>> out;
  std::string err;
  EXPECT_FALSE(
      model.Predict({std::vector<float>(2, 1), std::vector<float>(3), std::vector<float>(3)},
                    {"x", "h0", "c0"}, {"l:0"}, out, 1, &err));
}

// Uses Graph directly, so that SetWeights can be repeated on one layer and its private pool
// inspected.
TEST(LstmLayer, RebindingReusesThePrivatePackedBlock) {
  LstmCase c{"rebind", kivo_test::kF32, 2, 3, 1, 1, 0, 0.0f, Tier::kAvx2};
  std::vector<float> w(size_t(12) * 5 + 12, 0.1f);
  Graph g(1, 1);
  ASSERT_TRUE(g.LoadStructureBuf(LstmModel(c)));
  ASSERT_TRUE(g.SetWeights(w.data(), nullptr));
  auto* l = dynamic_cast<LSTMLayer*>(g.FindLayer("l"));
  ASSERT_NE(l, nullptr);
  // Taken after the first bind; the later binds must leave this same address in use.
  const float* packed = l->packed_weights;
  EXPECT_EQ(l->private_pool.block_count(), 1u);
  // Four more binds: a new block each time would leave a count of 5 instead of 1.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.SetWeights(w.data(), nullptr));
  EXPECT_EQ(l->private_pool.block_count(), 1u);
  EXPECT_EQ(l->packed_weights, packed);
}

// LstmModel writes either name depending on S, so both must create the same class.
TEST(LstmLayer, RegisteredUnderBothNames) {
  kivo_test::ExpectRegisteredAs<LSTMLayer>({"lstm", "lstm_share"});
}

}  // namespace
}  // namespace kivo

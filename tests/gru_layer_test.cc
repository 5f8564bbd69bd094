// The GRU layer: records of every storage kind through the registry and the
// graph against a scalar reference of the same operations (bit for bit) and
// the textbook cell in double, plus the two-slice sizes, the sub-block
// offsets, the orientations and the state checks.
#include "layers/gru_layer.h"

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
using kivo_test::Random;
using kivo_test::RefMultiply;
using kivo_test::ScopedTier;
using kivo_test::Tier;
using kivo_test::ZeroTensor;

// Checks the GRU layer from outside and from inside. For each case, random gate and candidate
// matrices are laid out as one weights block, run through a three-layer model, and compared with
// two references: a scalar one that repeats the layer's order of operations and must agree in
// every bit, and a double-precision cell that must be close. I, H, T and B are input size, state
// size, steps and batch rows; a nonzero S selects gru_share. The tier has to be forced before the
// model runs, since rounding depends on it. The remaining tests parse a layer directly to look at
// its sizes and pointers.
struct GruCase {
  const char* name;
  int kind;
  int I, H, T, B, S;
  Tier tier;
};

// gtest finds this overload by argument type and prints the name in failures instead of the raw
// bytes of the struct.
void PrintTo(const GruCase& c, std::ostream* os) {
  *os << c.name;
}

std::string GruModel(const GruCase& c) {
  // Ranges include their last element, so T = 4 and I = 5 give x:0:19, and H = 8 gives h0:0:7.
  std::string t = "0 x in(x) out(x) data input(" + std::to_string(c.T) + " " + std::to_string(c.I) +
                  ")\n1 h0 in(h0) out(h0) data input(" + std::to_string(c.H) + ")\n";
  t += "2 g in(x:0:" + std::to_string(c.T * c.I - 1) + ";h0:0:" + std::to_string(c.H - 1) +
       ") out(end) " + (c.S ? "gru_share" : "gru") + " input(" + std::to_string(c.I) + ") output(" +
       std::to_string(c.H) + ") time_step(" + std::to_string(c.T) + ") weight(w)";
  t += kivo_test::StorageKeys(c.kind, c.S);
  return t + "\n";
}

// y holds every step as B x T x H, and h holds the last state as B x H.
struct Result {
  std::vector<float> y, h;
};

// The layer reads one block: the gate matrix with its 2H biases, then the candidate with its H. In
// the gate matrix rows 0 to H-1 are the reset gate and rows H to 2H-1 the update gate. kn selects
// the orientation and must match the layer type.
std::vector<float> Weights(const Matrix& gate, const Matrix& cand, bool kn) {
  std::vector<float> w = Block(gate, kn, true, true);
  const std::vector<float> c = Block(cand, kn, true, true);
  w.insert(w.end(), c.begin(), c.end());
  return w;
}

// The layer's order: gates, two sigmoids of H, r applied in the row buffer,
// candidate multiply, tanh, h = fma(1 - u, n, u * h).
Result Reference(const GruCase& c, const Matrix& gm, const Matrix& cm, const std::vector<float>& x,
                 const std::vector<float>& h0) {
  const int I = c.I, H = c.H, K = I + H, B = c.B, T = c.T;
  const bool avx2 = c.tier == Tier::kAvx2;
  // The state starts as h0 and is overwritten at each step, so after the loop it is the final
  // state.
  Result r{std::vector<float>(size_t(B) * T * H), h0};
  for (int t = 0; t < T; ++t) {
    // Each of the B rows is the step's x followed by the current state, K = I + H values wide.
    std::vector<float> xh = kivo_test::StepRows(x, r.h, B, T, I, H, t);
    std::vector<float> G = RefMultiply(gm, B, xh, avx2);
    for (int b = 0; b < B; ++b) {
      float* g = &G[size_t(b) * 2 * H];
      for (int n = 0; n < 2 * H; ++n) g[n] += gm.bias[n];
      // Two calls of H and not one of 2H, split as in the layer: a vector function may treat the
      // tail of a call differently, and the comparison is in bits.
      Sigmoid(g, g, H, nullptr);
      Sigmoid(g + H, g + H, H, nullptr);
      // Only the state part of the row is scaled, and only after the gate multiply has read it
      // unscaled. r.h stays untouched because the update below needs the old state.
      for (int k = 0; k < H; ++k) xh[b * K + I + k] = xh[b * K + I + k] * g[k];
    }
    std::vector<float> C = RefMultiply(cm, B, xh, avx2);
    for (int b = 0; b < B; ++b) {
      float* n = &C[size_t(b) * H];
      for (int k = 0; k < H; ++k) n[k] += cm.bias[k];
      Tanh(n, n, H, nullptr);
      const float* u = &G[size_t(b) * 2 * H + H];
      for (int k = 0; k < H; ++k) {
        float& h = r.h[b * H + k];
        // u * h is rounded first, and the fused step then rounds once more. Writing it as a plain
        // sum, or swapping the two products, could change the last bit and fail the comparison.
        h = std::fma(1.0f - u[k], n[k], u[k] * h);
        r.y[(size_t(b) * T + t) * H + k] = h;
      }
    }
  }
  return r;
}

double Sig(double v) {
  return 1.0 / (1.0 + std::exp(-v));
}

// Textbook: r, u from [x, h]; n from [x, r * h]; h = u h + (1 - u) n.
std::vector<double> Textbook(const GruCase& c, const Matrix& gm, const Matrix& cm,
                             const std::vector<float>& x, const std::vector<float>& h0) {
  const int I = c.I, H = c.H, B = c.B, T = c.T;
  // For kI8W the matrix holds integers, so they are scaled here. kI8 does not reach this function
  // because its test returns earlier.
  const double ws = c.kind == kivo_test::kI8W ? gm.w_scale : 1.0;
  std::vector<double> h(h0.begin(), h0.end()), y(size_t(B) * T * H);
  for (int t = 0; t < T; ++t)
    for (int b = 0; b < B; ++b) {
      const float* xt = &x[(size_t(b) * T + t) * I];
      std::vector<double> r(H), u(H), n(H);
      for (int j = 0; j < H; ++j) {
        double sr = gm.bias[j], su = gm.bias[H + j];
        for (int k = 0; k < I; ++k) {
          sr += ws * gm.W(j, k) * xt[k];
          su += ws * gm.W(H + j, k) * xt[k];
        }
        for (int k = 0; k < H; ++k) {
          sr += ws * gm.W(j, I + k) * h[b * H + k];
          su += ws * gm.W(H + j, I + k) * h[b * H + k];
        }
        r[j] = Sig(sr);
        u[j] = Sig(su);
      }
      // This needs a loop of its own: each n[j] reads r for all k, so every reset gate must be
      // finished first.
      for (int j = 0; j < H; ++j) {
        double s = cm.bias[j];
        for (int k = 0; k < I; ++k) s += ws * cm.W(j, k) * xt[k];
        for (int k = 0; k < H; ++k) s += ws * cm.W(j, I + k) * r[k] * h[b * H + k];
        n[j] = std::tanh(s);
      }
      // The state is replaced only after r, u and n are complete, since all three are computed
      // from the old one.
      for (int j = 0; j < H; ++j) {
        h[b * H + j] = u[j] * h[b * H + j] + (1 - u[j]) * n[j];
        y[(size_t(b) * T + t) * H + j] = h[b * H + j];
      }
    }
  return y;
}

Result RunModel(const GruCase& c, const std::vector<float>& w, const std::vector<float>& x,
                const std::vector<float>& h0) {
  const std::string weights = kivo_test::HeaderWeights({{"w", w}});
  // The plan is made for exactly the batch of the case. g:0 is the whole sequence and g:1 the
  // final state.
  CNNForward model(1, c.B);
  EXPECT_TRUE(model.LoadModelStructureBuf(GruModel(c))) << GruModel(c);
  EXPECT_TRUE(model.LoadModelWeightsBuf(weights.data(), weights.size()));
  std::vector<std::vector<float>> out;
  std::string err;
  EXPECT_TRUE(model.Predict({x, h0}, {"x", "h0"}, {"g:0", "g:1"}, out, c.B, &err)) << err;
  // A failed prediction gives an empty Result, so the callers' comparisons fail without indexing
  // into missing outputs.
  if (out.size() != 2) return {};
  return {out[0], out[1]};
}

class GruRecord : public testing::TestWithParam<GruCase> {};

TEST_P(GruRecord, MatchesReferenceAndTextbook) {
  const GruCase& c = GetParam();
  ScopedTier tier(c.tier);
  // The seed depends only on the sizes, so a failing case can be run again with the same matrices.
  std::mt19937 rng(200 + c.H * 5 + c.I);
  Matrix gm = Matrix::Random(c.kind, 2 * c.H, c.I + c.H, rng, 0.6f);
  Matrix cm = Matrix::Random(c.kind, c.H, c.I + c.H, rng, 0.6f);
  // With this scale a stored weight of 64 counts as 0.3 and one of -128 as -0.6.
  gm.w_scale = cm.w_scale = 0.6f / 128;
  cm.act_scale = 0.04f;  // each sub-block has its own header
  const std::vector<float> x = Random(size_t(c.B) * c.T * c.I, 1 + c.T, -2, 2);
  const std::vector<float> h0 = Random(size_t(c.B) * c.H, 2 + c.H, -1, 1);

  const Result got = RunModel(c, Weights(gm, cm, c.S != 0), x, h0);
  const Result want = Reference(c, gm, cm, x, h0);
  ASSERT_EQ(got.y.size(), want.y.size()) << c.name;
  // Comparing bytes also tells 0 from -0, which == would treat as equal.
  for (size_t i = 0; i < got.y.size(); ++i)
    ASSERT_EQ(std::memcmp(&got.y[i], &want.y[i], 4), 0)
        << c.name << " y index " << i << " expected " << want.y[i] << " actual " << got.y[i];
  ASSERT_EQ(got.h, want.h) << c.name;
  // The final state must be the last step of the sequence. For B = 7 and T = 3, row 6 ends at step
  // index 6 * 3 + 2 = 20.
  for (int b = 0; b < c.B; ++b)
    for (int k = 0; k < c.H; ++k)
      ASSERT_EQ(got.h[b * c.H + k], got.y[(size_t(b) * c.T + c.T - 1) * c.H + k]) << c.name;

  // kI8 also rounds the activations, so the exact cell is no fair measure for it; the bit
  // comparison above has covered it.
  if (c.kind == kivo_test::kI8) return;
  const std::vector<double> book = Textbook(c, gm, cm, x, h0);
  // The allowance grows with T because each step builds on the error of the one before: 4 steps
  // allow 8e-4.
  for (size_t i = 0; i < got.y.size(); ++i)
    ASSERT_NEAR(got.y[i], book[i], 2e-4 * c.T) << c.name << " y index " << i;
}

// The numbers are I, H, T, B and S in that order. Odd H with even I, as in 2 and 3, gives an odd
// row width of 5 and an odd number of candidate rows, which reaches the leftover paths of kinds
// that store values in groups.
const GruCase kGruCases[] = {
    {"f32_b1_t4", kivo_test::kF32, 5, 8, 4, 1, 0, Tier::kAvx2},
    {"f32_b7_h5", kivo_test::kF32, 3, 5, 3, 7, 0, Tier::kAvx2},
    {"f32_i3_h16", kivo_test::kF32, 3, 16, 2, 2, 0, Tier::kAvx2},
    {"f32_b5_sse", kivo_test::kF32, 4, 6, 3, 5, 0, Tier::kSse},
    {"f32_share2", kivo_test::kF32, 4, 6, 2, 4, 2, Tier::kAvx2},
    // The input parts of all B x T rows ahead of the recurrence: T = 1,
    // B x T across row groups, 2H and H across panels with tails, I above
    // the k block of the multiply, both tiers.
    {"f32_t1_b3", kivo_test::kF32, 7, 5, 1, 3, 0, Tier::kAvx2},
    {"f32_t1_b3_sse", kivo_test::kF32, 7, 5, 1, 3, 0, Tier::kSse},
    {"f32_b5_t7_sse", kivo_test::kF32, 9, 11, 7, 5, 0, Tier::kSse},
    {"f32_i600_b2_t3", kivo_test::kF32, 600, 13, 3, 2, 0, Tier::kAvx2},
    {"bf16_b1_odd_cand", kivo_test::kBF16, 2, 3, 3, 1, 0, Tier::kAvx2},
    {"bf16_b2", kivo_test::kBF16, 4, 7, 2, 2, 0, Tier::kAvx2},
    {"bf16_b6_sse", kivo_test::kBF16, 3, 5, 2, 6, 0, Tier::kSse},
    {"int8w_b3", kivo_test::kI8W, 4, 6, 2, 3, 0, Tier::kAvx2},
    {"int8_b1", kivo_test::kI8, 5, 6, 3, 1, 0, Tier::kAvx2},
    {"int8_b7_odd", kivo_test::kI8, 2, 3, 2, 7, 0, Tier::kAvx2},
    {"int8_share3", kivo_test::kI8, 3, 4, 2, 3, 3, Tier::kAvx2},
};

INSTANTIATE_TEST_SUITE_P(Records, GruRecord, testing::ValuesIn(kGruCases),
                         [](const testing::TestParamInfo<GruCase>& i) { return i.param.name; });

TEST(GruLayer, BothOrientationsAgreeInEveryKind) {
  for (int kind : {kivo_test::kF32, kivo_test::kBF16, kivo_test::kI8W, kivo_test::kI8}) {
    GruCase a{"rows", kind, 3, 5, 3, 2, 0, Tier::kAvx2};
    GruCase b = a;
    // S = 2 switches to gru_share. B counts rows over all shares, so it must be a multiple of S,
    // because the output has the shape [-1, S, T, H].
    b.S = 2;
    std::mt19937 rng(4);
    Matrix gm = Matrix::Random(kind, 2 * a.H, a.I + a.H, rng, 0.5f);
    Matrix cm = Matrix::Random(kind, a.H, a.I + a.H, rng, 0.5f);
    const std::vector<float> x = Random(size_t(a.B) * a.T * a.I, 7, -1, 1);
    const std::vector<float> h0 = Random(size_t(a.B) * a.H, 8, -1, 1);
    // The same two matrices are written in each orientation, so any difference comes from how the
    // layer reads them. Equality is exact, without a tolerance.
    EXPECT_EQ(RunModel(a, Weights(gm, cm, false), x, h0).y,
              RunModel(b, Weights(gm, cm, true), x, h0).y)
        << "kind " << kind;
  }
}

// All weights zero: r = u = 0.5, n = 0, so h halves each step; a large
// update-gate bias keeps h0 through every step.
TEST(GruLayer, ZeroWeightsHalveAndSaturatedUpdateKeeps) {
  const GruCase c{"zero", kivo_test::kF32, 2, 3, 4, 2, 0, Tier::kAvx2};
  // K = 2 + 3 = 5, so the gate has 6 rows of 5 weights and 6 biases, and the candidate 3 rows and
  // 3 biases.
  const size_t gate = 6 * 5 + 6, cand = 3 * 5 + 3;
  std::vector<float> w(gate + cand, 0.0f);
  const std::vector<float> h0 = {1, -2, 0.5f, 4, 8, -16};
  const Result r = RunModel(c, w, std::vector<float>(16, 0.3f), h0);
  // Four halvings make 0.5^4 = 0.0625. Powers of two scale these values without rounding, so exact
  // equality is right.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.h[i], h0[i] * 0.0625f) << i;
  // The 30 gate weights and 3 reset biases come first, which puts the update biases at 33 to 35.
  // The sigmoid of 100 rounds to 1 in float, so 1 - u is 0 and the candidate drops out.
  for (int k = 0; k < 3; ++k) w[6 * 5 + 3 + k] = 100.0f;  // update bias
  const Result keep = RunModel(c, w, std::vector<float>(16, 0.3f), h0);
  EXPECT_EQ(keep.h, h0);
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(keep.y[t * 3 + k], h0[k]) << t;
}

// Gives null when the keys are refused, so callers that expect success must check before using the
// layer.
std::unique_ptr<GRULayer> Parsed(const std::string& keys) {
  return kivo_test::ParsedAs<GRULayer>("1 g in(x) out(g) gru " + keys);
}

TEST(GruLayer, TwoSlicesAndSubBlockOffsets) {
  // The packed sizes below depend on the panel width, which follows the tier, so it is fixed
  // first.
  ScopedTier tier(Tier::kAvx2);
  auto l = Parsed("input(3) output(16)");
  ASSERT_NE(l, nullptr);
  // K = 19: P1 = 32 + 32 * 19 + 16 = 656, P2 = 16 + 16 * 19 + 16 = 336.
  EXPECT_EQ(l->GetPackedSizeMNK(1, 32, 19), 656u);
  EXPECT_EQ(l->GetPackedSizeMNK(1, 16, 19), 336u);
  // The gate slice is rounded up to a multiple of 32, from 656 to 672, so that the candidate
  // starts aligned. The candidate's own 336 is left for the graph to round: 1008 becomes 1024.
  EXPECT_EQ(l->GetPackedWeightsSize(), 672u + 336u);
  // The graph reserves 1024 slots: the two slices of 672 and 352 fill them.
  std::vector<float> w(l->GetWeightsSize(), 0.0f);
  // The weights must be set before Init, because Init packs them.
  l->SetWeights(w.data());
  alignas(128) static float arena[1024];
  // The pool counts bytes, hence the factor 4. The arena's alignment of 128 bytes equals the
  // 32-slot rounding.
  ShareMemPool<float> pool(arena, 4 * RoundUp(l->GetPackedWeightsSize(), 32));
  l->share_pool = &pool;
  ASSERT_TRUE(l->Init());
  EXPECT_EQ(l->gate_packed, arena);
  EXPECT_EQ(l->cand_packed, arena + 672);
  EXPECT_EQ(pool.used, pool.capacity);
  // One slot less and the second slice does not fit.
  ShareMemPool<float> small(arena, 4 * 1024 - 128);
  l->share_pool = &small;
  // 3968 bytes minus the 2688 of the gate slice leaves 1280, but the candidate's 352 slots need
  // 1408.
  EXPECT_FALSE(l->Init());

  // Candidate sub-block offsets: 2H + m slots, m by kind.
  const struct {
    const char* quant;
    // m is the room of the 608 gate weights in float slots: one each for plain and int8w, two to a
    // slot for bfloat16 (304), and four to a slot plus 3 header slots for int8 (152 + 3 = 155).
    uint64_t m;
  } kinds[] = {{"", 2 * 16 * 19},
               {"bfloat16", 16 * 19},
               {"int8", (2 * 16 * 19 + 3) / 4 + 3},
               {"int8w", 2 * 16 * 19}};
  for (const auto& k : kinds) {
    auto g = Parsed(std::string("input(3) output(16)") +
                    (*k.quant ? std::string(" quant(") + k.quant + ")" : ""));
    std::vector<float> block(g->GetWeightsSize(), 0.0f);
    g->SetWeights(block.data());
    // Without a shared pool the layer packs into private memory, so Init must succeed here
    // regardless of any arena.
    g->share_pool = nullptr;
    ASSERT_TRUE(g->Init()) << k.quant;
    EXPECT_EQ(g->gate_bias - block.data(), int64_t(k.m)) << k.quant;
    // The 32 slots are the gate's 2H biases, which lie between its weights and the candidate
    // block.
    const char* cand = reinterpret_cast<const char*>(block.data() + 32 + k.m);
    // An int8 block starts with 3 header slots, and 3 x 4 = 12 bytes have to be passed to reach
    // the weights.
    const int header = std::string(k.quant) == "int8" ? 12 : 0;
    EXPECT_EQ(static_cast<const char*>(g->cand_weight_data), cand + header) << k.quant;
  }
}

TEST(GruLayer, ParseAndStateChecks) {
  // A missing, zero or negative time_step counts as 1, unlike the sizes below, where a bad value
  // refuses the layer.
  for (const char* t : {"", "time_step(0)", "time_step(-1)"})
    EXPECT_EQ(Parsed(std::string("input(2) output(3) ") + t)->time_step, 1) << t;
  for (const char* bad :
       {"output(3)", "input(2)", "input(2) output(-3)", "input(2) output(3) share_layer(-2)"})
    EXPECT_EQ(Parsed(bad), nullptr) << bad;
  auto l = Parsed("input(2) output(3) time_step(4) share_layer(5)");
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 5, 4, 3})));
  EXPECT_TRUE(ShapeEqual(l->output_shapes[1], MakeShape({-1, 5, 3})));

  const GruCase c{"states", kivo_test::kF32, 2, 3, 2, 2, 0, Tier::kAvx2};
  // 36 is 6 x 5 + 6 for the gate and 18 is 3 x 5 + 3 for the candidate.
  const std::string weights = kivo_test::HeaderWeights({{"w", std::vector<float>(36 + 18, 0.1f)}});
  CNNForward model(1, 2);
  ASSERT_TRUE(model.LoadModelStructureBuf(GruModel(c)));
  ASSERT_TRUE(model.LoadModelWeightsBuf(weights.data(), weights.size()));
  std::string err;
  std::vector<Tensor> outs;
  const Tensor x = ZeroTensor({2, 2, 2}, kDataTypeFloat32);
  ASSERT_TRUE(
      kivo_test::PredictTensors(model, {"x", "h0"}, {x, ZeroTensor({2, 3}, kDataTypeFloat32)}, {"g:1"}, outs, err))
      << err;
  outs.clear();
  // One state row for two batch rows is refused and not repeated for both.
  EXPECT_FALSE(
      kivo_test::PredictTensors(model, {"x", "h0"}, {x, ZeroTensor({1, 3}, kDataTypeFloat32)}, {"g:1"}, outs, err));
  outs.clear();
  EXPECT_FALSE(
      kivo_test::PredictTensors(model, {"x", "h0"}, {x, ZeroTensor({2, 3}, kDataTypeInt32)}, {"g:1"}, outs, err));
  outs.clear();
  EXPECT_FALSE(kivo_test::PredictTensors(model, 
      {"x", "h0"}, {ZeroTensor({2, 2, 2}, kDataTypeInt32), ZeroTensor({2, 3}, kDataTypeFloat32)},
      {"g:1"}, outs, err));
}

TEST(GruLayer, Float16LoadsAndForwardFails) {
  const GruCase c{"f16", kivo_test::kF16, 2, 3, 1, 1, 0, Tier::kAvx2};
  const std::string weights = kivo_test::HeaderWeights({{"w", std::vector<float>(36 + 18, 0.1f)}});
  CNNForward model(1, 1);
  ASSERT_TRUE(model.LoadModelStructureBuf(GruModel(c)));
  ASSERT_TRUE(model.LoadModelWeightsBuf(weights.data(), weights.size()));
  std::vector<std::vector<float>> out;
  std::string err;
  // The kind passes parsing and binding, so the failure shows only here. A caller cannot take a
  // successful load as proof that the kind can run.
  EXPECT_FALSE(model.Predict({std::vector<float>(2, 1), std::vector<float>(3)}, {"x", "h0"},
                             {"g:0"}, out, 1, &err));
}

TEST(GruLayer, RebindingKeepsPrivateBlocksAndCommitsReportFailure) {
  const GruCase c{"rebind", kivo_test::kF32, 2, 3, 1, 1, 0, Tier::kAvx2};
  std::vector<float> w(36 + 18, 0.1f);
  Graph g(1, 1);
  ASSERT_TRUE(g.LoadStructureBuf(GruModel(c)));
  ASSERT_TRUE(g.SetWeights(w.data(), nullptr));
  // The test needs the layer's own pool, so it works on Graph, which gives access to the layer,
  // and casts down from the base type.
  auto* l = dynamic_cast<GRULayer*>(g.FindLayer("g"));
  ASSERT_NE(l, nullptr);
  const uint64_t blocks = l->private_pool.block_count();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.SetWeights(w.data(), nullptr));
  // Each binding packs again, and the count must not grow with it: the blocks are reused. The 2
  // below are the packed gate and candidate.
  EXPECT_EQ(l->private_pool.block_count(), blocks);
  EXPECT_EQ(blocks, 2u);

  EXPECT_TRUE(g.CommitLayerWeights("g"));
  {
    // No tier can pack the matrices: the commit fails and says so.
    ScopedTier none(Tier::kNone);
    EXPECT_FALSE(g.CommitLayerWeights("g"));
  }
  // Once the tier is back the commit succeeds, so a failed one does not leave the layer stuck.
  EXPECT_TRUE(g.CommitLayerWeights("g"));
}

// Model texts pick one name or the other by S, and both must lead to this class.
TEST(GruLayer, RegisteredUnderBothNames) {
  kivo_test::ExpectRegisteredAs<GRULayer>({"gru", "gru_share"});
}

}  // namespace
}  // namespace kivo

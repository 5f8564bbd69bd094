// The "conv_transpose" type: records run through the registry and the graph
// against a plain reference (multiply, then col2im in a fixed order), plus
// parsing, refused records, weights commits and scratch.
#include "layers/conv_transpose_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "runtime/layer_factory.h"
#include "runtime/mempool.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::Random;

// A "conv_transpose" record through the harness; its geometry is read back
// from the record for the reference.
struct TransposeCase {
  const char* record;  // after "conv_transpose"; the test adds weight(tw)
  // Stays at or below 4, the MaxBatch the test gives the harness.
  int batch;
  double tol;  // 0: bit for bit
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// TransposeCase; a failure then shows the record instead of raw bytes.
void PrintTo(const TransposeCase& c, std::ostream* os) {
  *os << c.record;
}

// Only the top and left pads are kept: the output size comes from the record, so the bottom and
// right pads have no part in the reference.
struct Geometry {
  int C, H, W, N, kh, kw, sh, sw, pt, pl, OH, OW;
  bool bias;
  std::string act;
};

// Indexes the parsed lists without checking their lengths, so a table record needs three "input",
// "kernel" and "output" values, two strides and at least two pads.
Geometry Geo(const TransposeCase& c) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse(std::string("1 t in(x) out(t) conv_transpose ") + c.record)) << c.record;
  const std::vector<int> in = r.get_input(), k = r.get_kernel(), s = r.get_stride(),
                         p = r.get_padding(), o = r.get_output();
  Geometry g;
  g.C = in[0], g.H = in[1], g.W = in[2], g.N = k[0], g.kh = k[1], g.kw = k[2];
  // Two pads are (top, left), four are (top, bottom, left, right): padding(2 7 1 9) gives pt = 2
  // and pl = 1.
  g.sh = s[0], g.sw = s[1], g.pt = p[0], g.pl = p.size() < 3 ? p[1] : p[2];
  g.OH = o[1], g.OW = o[2], g.bias = r.get_bias(), g.act = r.get_activation();
  return g;
}

// Input channels come first in the product, and the bias adds one value per output channel:
// input(1 4 4) kernel(1 3 3) bias(true) needs 1 * 1 * 3 * 3 + 1 = 10.
int64_t WeightsCount(const Geometry& g) {
  return int64_t{g.C} * g.N * g.kh * g.kw + (g.bias ? g.N : 0);
}

// One item: col[(n, i, j)][y, x] = fma chain over c from 0 of
// w[c][n][i][j] * x[c][y][x]; the output item starts at 0 and receives the
// contributions for n, i, j, y, x in that order; then the bias, then the
// activation over [N, OH, OW].
std::vector<float> Reference(const Geometry& c, const float* x, const std::vector<float>& w) {
  const int OH = c.OH, OW = c.OW;
  // Positions that no tap reaches keep this 0 until the bias. With 3 input rows, stride 2 and
  // kernel 3 the taps end at row 6, so rows 7 to 9 of output(2 10 9) hold the bias alone before
  // tanh.
  std::vector<float> y(size_t(c.N) * OH * OW, 0.0f);
  // Weights per input channel. The block is laid out [C, N, kh, kw], so channel ch starts at ch *
  // M and the bias follows at M * C.
  const size_t M = size_t(c.N) * c.kh * c.kw;
  // Float addition is not associative, so another loop order could round differently and break the
  // cases with tolerance 0.
  for (int n = 0; n < c.N; ++n)
    for (int i = 0; i < c.kh; ++i)
      for (int j = 0; j < c.kw; ++j)
        for (int yy = 0; yy < c.H; ++yy)
          for (int xx = 0; xx < c.W; ++xx) {
            const size_t m = (size_t(n) * c.kh + i) * c.kw + j;
            float acc = 0.0f;
            // fma rounds once per step; a separate multiply and add would round twice and might
            // differ in the last bit.
            for (int ch = 0; ch < c.C; ++ch)
              acc = std::fma(w[ch * M + m], x[(size_t(ch) * c.H + yy) * c.W + xx], acc);
            // With stride 2 and pad 1, tap i = 0 of input row 0 lands on -1 and is dropped, while
            // the same tap of row 1 lands on 1.
            const int oy = yy * c.sh + i - c.pt, ox = xx * c.sw + j - c.pl;
            // The upper bounds matter too: for 5 input rows, kernel 3, stride 2, pad 1 and OH = 6,
            // the last tap lands on 4 * 2 + 2 - 1 = 9 and is cut.
            if (oy >= 0 && oy < OH && ox >= 0 && ox < OW) y[(size_t(n) * OH + oy) * OW + ox] += acc;
          }
  // Added after the last contribution, since starting the sums from the bias would round
  // differently.
  if (c.bias)
    for (int n = 0; n < c.N; ++n)
      for (int k = 0; k < OH * OW; ++k) y[size_t(n) * OH * OW + k] += w[M * c.C + n];
  if (!c.act.empty()) {
    ActivationParam p;
    // No batch dimension, as the reference handles one item at a time; softmax must not mix items.
    p.shape = MakeShape({c.N, OH, OW});
    GetActivationFunction(c.act)(y.data(), y.data(), 0, &p);
  }
  return y;
}

// clang-format off
const TransposeCase kCases[] = {
    // Taps that never overlap, then overlapping ones.
    {"input(1 2 2) kernel(1 2 2) stride(2 2) padding(0 0) output(1 4 4)",                                1, 0},
    {"input(1 4 4) kernel(1 3 3) stride(1 1) padding(1 1) output(1 4 4) bias(true)",                     2, 0},
    {"input(3 5 6) kernel(4 3 3) stride(2 2) padding(0 0) output(4 11 13) bias(true) activation(relu)",  2, 0},
    {"input(6 8 8) kernel(5 4 4) stride(2 2) padding(1 1) output(5 16 16) bias(true) activation(sigmoid)", 2, 0},
    // "output" cuts the reach short, or lies beyond it.
    {"input(2 5 5) kernel(3 3 3) stride(2 2) padding(1 1) output(3 6 7) bias(true)",                     1, 0},
    {"input(2 3 3) kernel(2 3 3) stride(2 2) padding(0 0) output(2 10 9) bias(true) activation(tanh)",   2, 0},
    // Only the top and left pads count.
    {"input(2 4 5) kernel(3 3 2) stride(1 2) padding(2 7 1 9) output(3 5 9) bias(true)",                 1, 0},
    {"input(3 4 4) kernel(2 2 2) stride(2 2) padding(0 0) output(2 8 8) bias(true) activation(softmax)", 3, 1e-6},
    // "output" with more values: the activation still covers one item.
    {"input(2 3 3) kernel(2 3 3) stride(1 1) padding(1 1) output(2 3 3 5) bias(true) activation(sigmoid)", 2, 0},
    {"input(2 3 3) kernel(2 3 3) stride(1 1) padding(1 1) output(2 3 3 4) activation(softmax)",          2, 1e-6},
};
// clang-format on

class ConvTransposeCase : public testing::TestWithParam<TransposeCase> {};

// The reference lambda captures w by reference, so it computes with whatever values w holds at the
// time of the call.
TEST_P(ConvTransposeCase, MatchesReference) {
  const TransposeCase& c = GetParam();
  const Geometry g = Geo(c);
  const int n = g.C * g.H * g.W;
  std::vector<float> w = Random(size_t(WeightsCount(g)), 3 + n);
  // The name in weight(tw) has to match the key given to HeaderWeights below.
  kivo_test::LayerHarness h(std::string("conv_transpose ") + c.record + " weight(tw)");
  h.Input({g.C, g.H, g.W}).Batch(c.batch).MaxBatch(4).Seed(50 + n).Tolerance(c.tol);
  h.WeightsBuffer(kivo_test::HeaderWeights({{"tw", w}}));
  kivo_test::CheckBoundAndCommitted(
      h, w, [](float x) { return 0.25f - x; },
      kivo_test::PerItem(c.batch, n, [&](const float* x) { return Reference(g, x, w); }));
}

INSTANTIATE_TEST_SUITE_P(Records, ConvTransposeCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TransposeCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names
                           // and needs them unique, so a record with its spaces and parentheses
                           // cannot serve as it is.
                           return kivo_test::CaseName(std::string("convt ") + info.param.record);
                         });

// Goes through the registry, as a graph would, and returns null when ParseParams refuses the
// record; callers check for that before using the layer.
std::unique_ptr<ConvTransposeLayer> Parsed(const std::string& rest) {
  ConfigParser record;
  EXPECT_TRUE(record.Parse("1 t in(x) out(t) conv_transpose " + rest)) << rest;
  std::unique_ptr<Layer> l(LayerFactory::CreateLayer("conv_transpose"));
  EXPECT_NE(l, nullptr);
  EXPECT_EQ(l->ParseSubLayer(record), nullptr);
  if (!l->ParseParams(record)) return nullptr;
  // The downcast is unchecked and relies on the registry giving this class for "conv_transpose";
  // release() hands ownership to the new pointer.
  return std::unique_ptr<ConvTransposeLayer>(static_cast<ConvTransposeLayer*>(l.release()));
}

// The four pads all differ, so a swapped pair would show. The output size is taken as declared: 5
// rows would reach only 4 * 2 + 2 - 1 - 2 = 7, yet 10 is kept, and the fourth "output" value is
// dropped.
TEST(ConvTransposeLayer, ParsesGeometry) {
  std::unique_ptr<ConvTransposeLayer> l = Parsed(
      "input(4 5 6) kernel(3 2 4) stride(2 3) padding(1 2 3 4) output(3 10 17 2) bias(true) "
      "activation(softmax)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->single_io);
  EXPECT_EQ(l->pad_top, 1);
  EXPECT_EQ(l->pad_bottom, 2);
  EXPECT_EQ(l->pad_left, 3);
  EXPECT_EQ(l->pad_right, 4);
  EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1, 4, 5, 6})));
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 3, 10, 17})));
  EXPECT_TRUE(ShapeEqual(l->act_param.shape, MakeShape({3, 10, 17})));
  EXPECT_EQ(l->GetWeightsSize(), 4u * 3 * 2 * 4 + 3);
}

TEST(ConvTransposeLayer, RefusesRecordsOutsideLimits) {
  const char* cases[] = {
      "input(2 4) kernel(3 3 3) stride(1 1) padding(1 1) output(3 4 4)",
      "input(2 4 4) kernel(3 3) stride(1 1) padding(1 1) output(3 4 4)",
      "input(2 4 4) kernel(3 3 3) stride(1) padding(1 1) output(3 4 4)",
      "input(2 4 4) kernel(3 3 3) stride(1 1) padding(1 1) output(3 4)",
      "input(2 4 4) kernel(3 3 3) stride(1 1) padding(1) output(3 4 4)",
      "input(2 4 4) kernel(3 3 3) stride(1 1) output(3 4 4)",
      "input(2 4 4) kernel(4 3 3) stride(1 1) padding(1 1) output(3 4 4)",
      "input(2 4 4) kernel(3 3 3) stride(0 1) padding(1 1) output(3 4 4)",
      "input(2 4 4) kernel(3 3 3) stride(1 -1) padding(1 1) output(3 4 4)",
      "input(2 4 4) kernel(3 3 3) stride(1 1) padding(1 1) output(3 0 4)",
      "input(2 4 4) kernel(3 3 3) stride(1 1) padding(1 1) output(3 4 -4)",
      "input(2 4 4) kernel(0 3 3) stride(1 1) padding(1 1) output(0 4 4)",
      "input(2 4 4) kernel(3 0 3) stride(1 1) padding(1 1) output(3 4 4)",
      "input(-2 4 4) kernel(3 3 3) stride(1 1) padding(1 1) output(3 4 4)",
      // Groups: the weights would be read past the block.
      "input(2 4 4) kernel(2 3 3) stride(1 1) padding(1 1) output(2 4 4) group(2)",
      "input(2 4 4) kernel(3 3 3) stride(1 1) padding(1 1) output(3 60000 60000)",
  };
  for (const char* rest : cases) {
    CNNForward model(1, 1);
    // The data layer supplies 32 values, the 2 * 4 * 4 item that most cases declare, so for those
    // the input size gives no reason to refuse.
    const std::string text =
        std::string("0 x in(x) out(x) data input(32)\n1 t in(x:0:31) out(end) conv_transpose ") +
        rest + "\n";
    EXPECT_FALSE(model.LoadModelStructureBuf(text)) << rest;
  }
}

TEST(ConvTransposeLayer, NonFloatInputIsRefused) {
  std::unique_ptr<ConvTransposeLayer> l =
      Parsed("input(2 4 4) kernel(3 3 3) stride(1 1) padding(1 1) output(3 4 4)");
  ASSERT_NE(l, nullptr);
  std::vector<float> w(l->GetWeightsSize(), 1.0f);
  l->SetWeights(w.data());
  // Weights and Init come first, so that the input type is what is left to refuse.
  ASSERT_TRUE(l->Init());
  kivo_test::ExpectInputTypeRefused(*l, {1, 2, 4, 4}, kDataTypeUInt8, 5);
}

// The scratch grows with kernel and input plane, not with the output, which is only 1 x 1 here: 64
// * 9 * 1048576 floats are 2415919104 bytes, past the int32 limit of 2147483647.
TEST(ConvTransposeLayer, ScratchPlannedIn64Bits) {
  std::unique_ptr<ConvTransposeLayer> l =
      Parsed("input(1 1024 1024) kernel(64 3 3) stride(1 1) padding(0 0) output(64 1 1)");
  ASSERT_NE(l, nullptr);
  kivo_test::ExpectPlannedScratch(*l, {1, 1, 1024, 1024}, uint64_t{64} * 9 * 1048576 * 4);
}

}  // namespace
}  // namespace kivo

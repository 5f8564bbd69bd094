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
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::Join;
using kivo_test::Random;

struct TransposeCase {
  const char* name;
  int C, H, W, N, kh, kw, sh, sw;
  std::vector<int> padding;
  std::vector<int> output;  // the "output" list as written; N, OH, OW first
  bool bias;
  const char* act;
  int batch;
  double tol;  // 0: bit for bit
};

void PrintTo(const TransposeCase& c, std::ostream* os) {
  *os << c.name;
}

int64_t WeightsCount(const TransposeCase& c) {
  return int64_t{c.C} * c.N * c.kh * c.kw + (c.bias ? c.N : 0);
}

std::string Model(const TransposeCase& c) {
  const int n = c.C * c.H * c.W;
  std::string r = "conv_transpose input(" + Join({c.C, c.H, c.W}) + ") kernel(" +
                  Join({c.N, c.kh, c.kw}) + ") stride(" + Join({c.sh, c.sw}) + ") padding(" +
                  Join(c.padding) + ") output(" + Join(c.output) + ")";
  if (c.bias) r += " bias(1)";
  if (*c.act) r += std::string(" activation(") + c.act + ")";
  return "0 x in(x) out(x) data input(" + std::to_string(n) +
         ")\n1 t in(x:0:" + std::to_string(n - 1) + ") out(end) " + r + " weight(tw)\n";
}

// One item: col[(n, i, j)][y, x] = fma chain over c from 0 of
// w[c][n][i][j] * x[c][y][x]; the output item starts at 0 and receives the
// contributions for n, i, j, y, x in that order; then the bias, then the
// activation over [N, OH, OW].
std::vector<float> Reference(const TransposeCase& c, const float* x, const std::vector<float>& w) {
  const int pt = c.padding[0], pl = c.padding.size() < 3 ? c.padding[1] : c.padding[2];
  const int OH = c.output[1], OW = c.output[2];
  std::vector<float> y(size_t(c.N) * OH * OW, 0.0f);
  const size_t M = size_t(c.N) * c.kh * c.kw;
  for (int n = 0; n < c.N; ++n)
    for (int i = 0; i < c.kh; ++i)
      for (int j = 0; j < c.kw; ++j)
        for (int yy = 0; yy < c.H; ++yy)
          for (int xx = 0; xx < c.W; ++xx) {
            const size_t m = (size_t(n) * c.kh + i) * c.kw + j;
            float acc = 0.0f;
            for (int ch = 0; ch < c.C; ++ch)
              acc = std::fma(w[ch * M + m], x[(size_t(ch) * c.H + yy) * c.W + xx], acc);
            const int oy = yy * c.sh + i - pt, ox = xx * c.sw + j - pl;
            if (oy >= 0 && oy < OH && ox >= 0 && ox < OW) y[(size_t(n) * OH + oy) * OW + ox] += acc;
          }
  if (c.bias)
    for (int n = 0; n < c.N; ++n)
      for (int k = 0; k < OH * OW; ++k) y[size_t(n) * OH * OW + k] += w[M * c.C + n];
  if (*c.act) {
    ActivationParam p;
    p.shape = MakeShape({c.N, OH, OW});
    GetActivationFunction(c.act)(y.data(), y.data(), 0, &p);
  }
  return y;
}

void RunAndCompare(const TransposeCase& c, CNNForward& model, const std::vector<float>& in,
                   const std::vector<float>& w, const char* stage) {
  const size_t item_in = size_t(c.C) * c.H * c.W;
  const size_t item_out = size_t(c.N) * c.output[1] * c.output[2];
  std::vector<std::vector<float>> out;
  std::string err;
  ASSERT_TRUE(model.Predict({in}, {"x"}, {"t"}, out, c.batch, &err)) << c.name << ": " << err;
  ASSERT_EQ(out.size(), 1u) << c.name;
  kivo_test::ExpectItems(std::string(c.name) + " " + stage, out[0], c.batch, item_out, c.tol,
                         [&](int b) { return Reference(c, in.data() + b * item_in, w); });
}

const TransposeCase kCases[] = {
    {"convt_k2_s2_no_overlap", 1, 2, 2, 1, 2, 2, 2, 2, {0, 0}, {1, 4, 4}, false, "", 1, 0},
    {"convt_k3_s1_p1", 1, 4, 4, 1, 3, 3, 1, 1, {1, 1}, {1, 4, 4}, true, "", 2, 0},
    {"convt_k3_s2_overlap", 3, 5, 6, 4, 3, 3, 2, 2, {0, 0}, {4, 11, 13}, true, "relu", 2, 0},
    {"convt_k4_s2_p1", 6, 8, 8, 5, 4, 4, 2, 2, {1, 1}, {5, 16, 16}, true, "sigmoid", 2, 0},
    {"convt_output_cut_short", 2, 5, 5, 3, 3, 3, 2, 2, {1, 1}, {3, 6, 7}, true, "", 1, 0},
    {"convt_output_beyond_reach", 2, 3, 3, 2, 3, 3, 2, 2, {0, 0}, {2, 10, 9}, true, "tanh", 2, 0},
    {"convt_pads_asym_only_top_left",
     2,
     4,
     5,
     3,
     3,
     2,
     1,
     2,
     {2, 7, 1, 9},
     {3, 5, 9},
     true,
     "",
     1,
     0},
    {"convt_softmax_per_item", 3, 4, 4, 2, 2, 2, 2, 2, {0, 0}, {2, 8, 8}, true, "softmax", 3, 1e-6},
    // "output" with more values: the activation still covers one item.
    {"convt_output_four_values_sigmoid",
     2,
     3,
     3,
     2,
     3,
     3,
     1,
     1,
     {1, 1},
     {2, 3, 3, 5},
     true,
     "sigmoid",
     2,
     0},
    {"convt_output_four_values_softmax",
     2,
     3,
     3,
     2,
     3,
     3,
     1,
     1,
     {1, 1},
     {2, 3, 3, 4},
     false,
     "softmax",
     2,
     1e-6},
};

class ConvTransposeCase : public testing::TestWithParam<TransposeCase> {};

TEST_P(ConvTransposeCase, MatchesReference) {
  const TransposeCase& c = GetParam();
  const int n = c.C * c.H * c.W;
  CNNForward model(1, 4);
  ASSERT_TRUE(model.LoadModelStructureBuf(Model(c))) << Model(c);
  std::vector<float> w = Random(size_t(WeightsCount(c)), 3 + n);
  const std::string bytes = kivo_test::HeaderWeights({{"tw", w}});
  ASSERT_TRUE(model.LoadModelWeightsBuf(bytes.data(), bytes.size()));
  const std::vector<float> in = Random(size_t(n) * c.batch, 50 + n);
  RunAndCompare(c, model, in, w, "bound");

  ASSERT_EQ(int64_t(w.size()), WeightsCount(c));
  ASSERT_NO_FATAL_FAILURE(
      kivo_test::EditAndCommit(model, "t", w, [](float x) { return 0.25f - x; }));
  RunAndCompare(c, model, in, w, "committed");
}

INSTANTIATE_TEST_SUITE_P(Records, ConvTransposeCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TransposeCase>& info) {
                           return std::string(info.param.name);
                         });

std::unique_ptr<ConvTransposeLayer> Parsed(const std::string& rest) {
  ConfigParser record;
  EXPECT_TRUE(record.Parse("1 t in(x) out(t) conv_transpose " + rest)) << rest;
  std::unique_ptr<Layer> l(LayerFactory::CreateLayer("conv_transpose"));
  EXPECT_NE(l, nullptr);
  EXPECT_EQ(l->ParseSubLayer(record), nullptr);
  if (!l->ParseParams(record)) return nullptr;
  return std::unique_ptr<ConvTransposeLayer>(static_cast<ConvTransposeLayer*>(l.release()));
}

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
  ASSERT_TRUE(l->Init());
  kivo_test::ExpectInputTypeRefused(*l, {1, 2, 4, 4}, kDataTypeUInt8, 5);
}

TEST(ConvTransposeLayer, ScratchPlannedIn64Bits) {
  std::unique_ptr<ConvTransposeLayer> l =
      Parsed("input(1 1024 1024) kernel(64 3 3) stride(1 1) padding(0 0) output(64 1 1)");
  ASSERT_NE(l, nullptr);
  kivo_test::ExpectPlannedScratch(*l, {1, 1, 1024, 1024}, uint64_t{64} * 9 * 1048576 * 4);
}

}  // namespace
}  // namespace kivo

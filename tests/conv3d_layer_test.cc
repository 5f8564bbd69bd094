// The "conv3d" type: records run through the registry and the graph against
// a plain reference, plus parsing, refused records, weights commits and
// scratch.
#include "layers/conv3d_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "layers/conv3d_normal_layer.h"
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

struct Conv3DCase {
  const char* name;
  int C, D, H, W, N, kd, kh, kw, sd, sh, sw;
  std::vector<int> pad;  // d, h, w begin/end pairs
  bool bias;
  const char* act;
  int batch;
  double tol;  // 0: bit for bit
};

void PrintTo(const Conv3DCase& c, std::ostream* os) {
  *os << c.name;
}

struct Out {
  int OD, OH, OW;
};

Out Sizes(const Conv3DCase& c) {
  return {(c.D + c.pad[0] + c.pad[1] - c.kd) / c.sd + 1,
          (c.H + c.pad[2] + c.pad[3] - c.kh) / c.sh + 1,
          (c.W + c.pad[4] + c.pad[5] - c.kw) / c.sw + 1};
}

int64_t WeightsCount(const Conv3DCase& c) {
  return int64_t{c.C} * c.N * c.kd * c.kh * c.kw + (c.bias ? c.N : 0);
}

std::string Model(const Conv3DCase& c) {
  const int n = c.C * c.D * c.H * c.W;
  std::string r = "conv3d input(" + Join({c.C, c.D, c.H, c.W}) + ") kernel(" +
                  Join({c.N, c.kd, c.kh, c.kw}) + ") stride(" + Join({c.sd, c.sh, c.sw}) +
                  ") padding(" + Join(c.pad) + ")";
  if (c.bias) r += " bias(true)";
  if (*c.act) r += std::string(" activation(") + c.act + ")";
  return "0 x in(x) out(x) data input(" + std::to_string(n) +
         ")\n1 v in(x:0:" + std::to_string(n - 1) + ") out(end) " + r + " weight(vw)\n";
}

// Per output element one fma chain over (c, a, i, j) ascending from 0
// (padding taps read 0), then the bias, then the activation per item.
std::vector<float> Reference(const Conv3DCase& c, const float* x, const std::vector<float>& w) {
  const Out o = Sizes(c);
  const size_t K = size_t(c.C) * c.kd * c.kh * c.kw;
  std::vector<float> y(size_t(c.N) * o.OD * o.OH * o.OW);
  for (int n = 0; n < c.N; ++n)
    for (int od = 0; od < o.OD; ++od)
      for (int oh = 0; oh < o.OH; ++oh)
        for (int ow = 0; ow < o.OW; ++ow) {
          float acc = 0.0f;
          for (int ch = 0; ch < c.C; ++ch)
            for (int a = 0; a < c.kd; ++a)
              for (int i = 0; i < c.kh; ++i)
                for (int j = 0; j < c.kw; ++j) {
                  const int z = od * c.sd + a - c.pad[0], yy = oh * c.sh + i - c.pad[2],
                            xx = ow * c.sw + j - c.pad[4];
                  const bool in = z >= 0 && z < c.D && yy >= 0 && yy < c.H && xx >= 0 && xx < c.W;
                  const float v = in ? x[((size_t(ch) * c.D + z) * c.H + yy) * c.W + xx] : 0.0f;
                  acc =
                      std::fma(w[n * K + ((size_t(ch) * c.kd + a) * c.kh + i) * c.kw + j], v, acc);
                }
          if (c.bias) acc = acc + w[c.N * K + n];
          y[((size_t(n) * o.OD + od) * o.OH + oh) * o.OW + ow] = acc;
        }
  if (*c.act) {
    ActivationParam p;
    p.shape = MakeShape({c.N, o.OD, o.OH, o.OW});
    GetActivationFunction(c.act)(y.data(), y.data(), 0, &p);
  }
  return y;
}

void RunAndCompare(const Conv3DCase& c, CNNForward& model, const std::vector<float>& in,
                   const std::vector<float>& w, const char* stage) {
  const Out o = Sizes(c);
  const size_t item_in = size_t(c.C) * c.D * c.H * c.W;
  const size_t item_out = size_t(c.N) * o.OD * o.OH * o.OW;
  std::vector<std::vector<float>> out;
  std::string err;
  ASSERT_TRUE(model.Predict({in}, {"x"}, {"v"}, out, c.batch, &err)) << c.name << ": " << err;
  ASSERT_EQ(out.size(), 1u) << c.name;
  kivo_test::ExpectItems(std::string(c.name) + " " + stage, out[0], c.batch, item_out, c.tol,
                         [&](int b) { return Reference(c, in.data() + b * item_in, w); });
}

const Conv3DCase kCases[] = {
    {"conv3d_k3_s1_p1_relu",
     2,
     4,
     5,
     5,
     3,
     3,
     3,
     3,
     1,
     1,
     1,
     {1, 1, 1, 1, 1, 1},
     true,
     "relu",
     2,
     0},
    {"conv3d_k3_s2_pads_asym", 3, 7, 6, 9, 4, 3, 3, 3, 2, 2, 2, {0, 1, 1, 0, 2, 1}, true, "", 2, 0},
    {"conv3d_k3_back_pad_only",
     2,
     4,
     4,
     4,
     2,
     3,
     1,
     1,
     1,
     1,
     1,
     {0, 1, 0, 0, 0, 0},
     false,
     "",
     1,
     0},
    {"conv3d_k2x3x1_s1x2x3",
     2,
     5,
     7,
     8,
     3,
     2,
     3,
     1,
     1,
     2,
     3,
     {1, 0, 1, 1, 0, 2},
     true,
     "sigmoid",
     2,
     0},
    {"conv3d_k1_volume32_direct",
     4,
     2,
     4,
     4,
     3,
     1,
     1,
     1,
     1,
     1,
     1,
     {0, 0, 0, 0, 0, 0},
     true,
     "",
     3,
     0},
    {"conv3d_k1_volume27_restrided",
     4,
     3,
     3,
     3,
     5,
     1,
     1,
     1,
     1,
     1,
     1,
     {0, 0, 0, 0, 0, 0},
     true,
     "tanh",
     3,
     0},
    {"conv3d_k3_chunks_split_rows",
     12,
     6,
     9,
     11,
     3,
     3,
     3,
     3,
     1,
     1,
     1,
     {1, 1, 1, 1, 1, 1},
     true,
     "",
     1,
     0},
    {"conv3d_k1_c300_chunks",
     300,
     3,
     9,
     10,
     2,
     1,
     1,
     1,
     1,
     1,
     1,
     {0, 0, 0, 0, 0, 0},
     false,
     "",
     2,
     0},
    {"conv3d_softmax_per_item",
     2,
     3,
     4,
     5,
     3,
     3,
     3,
     3,
     1,
     1,
     1,
     {1, 1, 1, 1, 1, 1},
     true,
     "softmax",
     2,
     1e-6},
};

class Conv3DLayerCase : public testing::TestWithParam<Conv3DCase> {};

TEST_P(Conv3DLayerCase, MatchesReference) {
  const Conv3DCase& c = GetParam();
  const int n = c.C * c.D * c.H * c.W;
  CNNForward model(1, 4);
  ASSERT_TRUE(model.LoadModelStructureBuf(Model(c))) << Model(c);
  std::vector<float> w = Random(size_t(WeightsCount(c)), 11 + n);
  const std::string bytes = kivo_test::BareWeights(w);
  ASSERT_TRUE(model.LoadModelWeightsBuf(bytes.data(), bytes.size()));
  const std::vector<float> in = Random(size_t(n) * c.batch, 70 + n);
  RunAndCompare(c, model, in, w, "bound");

  ASSERT_EQ(int64_t(w.size()), WeightsCount(c));
  ASSERT_NO_FATAL_FAILURE(
      kivo_test::EditAndCommit(model, "v", w, [](float x) { return -0.5f * x; }));
  RunAndCompare(c, model, in, w, "committed");
}

INSTANTIATE_TEST_SUITE_P(Records, Conv3DLayerCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Conv3DCase>& info) {
                           return std::string(info.param.name);
                         });

std::unique_ptr<Layer> Parsed(const std::string& rest) {
  ConfigParser record;
  EXPECT_TRUE(record.Parse("1 v in(x) out(v) conv3d " + rest)) << rest;
  std::unique_ptr<Layer> front(LayerFactory::CreateLayer("conv3d"));
  EXPECT_NE(dynamic_cast<Conv3DLayer*>(front.get()), nullptr);
  std::unique_ptr<Layer> l(front->ParseSubLayer(record));
  EXPECT_NE(dynamic_cast<Conv3DNormalLayer*>(l.get()), nullptr);
  if (!l || !l->ParseParams(record)) return nullptr;
  return l;
}

TEST(Conv3DLayer, DeclaredShapesAndWeightsSizes) {
  std::unique_ptr<Layer> l =
      Parsed("input(2 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->single_io);
  EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1, 2, 4, 5, 5})));
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 3, 4, 5, 5})));
  EXPECT_EQ(l->GetWeightsSize(), 162u);
  l = Parsed("input(2 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1) bias(true)");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->GetWeightsSize(), 165u);
  l = Parsed("input(2 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(0 1 0 0 0 0)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 3, 3, 3, 3})));
}

TEST(Conv3DLayer, RefusesRecordsOutsideLimits) {
  const char* cases[] = {
      "input(2 4 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)",
      "input(2 4 5 5 1) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)",
      "input(2 4 5 5) kernel(3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)",
      "input(2 4 5 5) kernel(3 3 3 3) stride(1 1) padding(1 1 1 1 1 1)",
      "input(2 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1)",
      "input(2 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1 1)",
      "input(2 4 5 5) kernel(3 3 3 3) stride(1 0 1) padding(1 1 1 1 1 1)",
      "input(2 4 5 5) kernel(3 3 3 3) stride(1 1 -1) padding(1 1 1 1 1 1)",
      "input(2 4 5 5) kernel(3 5 3 3) stride(1 1 1) padding(0 0 1 1 1 1)",
      "input(2 4 5 5) kernel(3 6 3 3) stride(2 1 1) padding(0 0 1 1 1 1)",
      "input(2 4 5 5) kernel(-3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)",
      "input(0 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)",
      "input(2 4 5 5) kernel(3 0 3 3) stride(1 1 1) padding(1 1 1 1 1 1)",
      "input(2 4 5 5) kernel(2 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1) group(2)",
      "input(2 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 2000000000)",
      "input(2 2000 2000 2000) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)",
      // No output channels: the output volume alone must still fit.
      "input(2 4 5 5) kernel(0 1 1 1) stride(1 1 1) "
      "padding(0 2000000000 0 2000000000 0 2000000000)",
  };
  for (const char* rest : cases) {
    CNNForward model(1, 1);
    const std::string text =
        std::string("0 x in(x) out(x) data input(200)\n1 v in(x:0:199) out(end) conv3d ") + rest +
        "\n";
    EXPECT_FALSE(model.LoadModelStructureBuf(text)) << rest;
  }
}

// A kernel whose first value is 0 is accepted: an output without channels.
TEST(Conv3DLayer, NoOutputChannels) {
  CNNForward model(1, 2);
  ASSERT_TRUE(model.LoadModelStructureBuf(
      "0 x in(x) out(x) data input(2 2 3 3)\n"
      "1 v in(x:0:35) out(end) conv3d input(2 2 3 3) kernel(0 1 2 2) stride(1 1 1) "
      "padding(0 0 0 0 0 0) bias(true)\n"));
  ASSERT_TRUE(model.SetModelWeights(nullptr, nullptr));
  std::vector<std::vector<float>> out;
  std::string err;
  ASSERT_TRUE(model.Predict({std::vector<float>(72, 1.0f)}, {"x"}, {"v"}, out, 2, &err)) << err;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].empty());
}

TEST(Conv3DLayer, NonFloatInputIsRefused) {
  std::unique_ptr<Layer> l =
      Parsed("input(2 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)");
  ASSERT_NE(l, nullptr);
  std::vector<float> w(l->GetWeightsSize(), 1.0f);
  l->SetWeights(w.data());
  ASSERT_TRUE(l->Init());
  kivo_test::ExpectInputTypeRefused(*l, {1, 2, 4, 5, 5}, kDataTypeInt32, 3);
}

TEST(Conv3DLayer, ScratchPlannedIn64Bits) {
  std::unique_ptr<Layer> l =
      Parsed("input(80 64 64 64) kernel(1 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)");
  ASSERT_NE(l, nullptr);
  kivo_test::ExpectPlannedScratch(*l, {1, 80, 64, 64, 64}, uint64_t{80} * 27 * 262144 * 4);
}

}  // namespace
}  // namespace kivo

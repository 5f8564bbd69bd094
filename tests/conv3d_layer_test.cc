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

#include "kernels/cblas_x86.h"
#include "layers/conv3d_normal_layer.h"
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

using kivo_test::PlannedBytes;
using kivo_test::Random;

// A "conv3d" record through the harness; its geometry is read back from the
// record for the reference.
struct Conv3DCase {
  const char* record;  // after "conv3d"
  int batch;
  double tol;  // 0: bit for bit
};

void PrintTo(const Conv3DCase& c, std::ostream* os) {
  *os << c.record;
}

struct Geometry {
  int C, D, H, W, N, kd, kh, kw, sd, sh, sw;
  std::vector<int> pad;  // d, h, w begin/end pairs
  bool bias;
  std::string act;
  int OD, OH, OW;
};

Geometry Geo(const Conv3DCase& c) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse(std::string("1 v in(x) out(v) conv3d ") + c.record)) << c.record;
  const std::vector<int> in = r.get_input(), k = r.get_kernel(), s = r.get_stride();
  Geometry g;
  g.C = in[0], g.D = in[1], g.H = in[2], g.W = in[3];
  g.N = k[0], g.kd = k[1], g.kh = k[2], g.kw = k[3];
  g.sd = s[0], g.sh = s[1], g.sw = s[2], g.pad = r.get_padding();
  g.bias = r.get_bias(), g.act = r.get_activation();
  g.OD = (g.D + g.pad[0] + g.pad[1] - g.kd) / g.sd + 1;
  g.OH = (g.H + g.pad[2] + g.pad[3] - g.kh) / g.sh + 1;
  g.OW = (g.W + g.pad[4] + g.pad[5] - g.kw) / g.sw + 1;
  return g;
}

int64_t WeightsCount(const Geometry& c) {
  return int64_t{c.C} * c.N * c.kd * c.kh * c.kw + (c.bias ? c.N : 0);
}

// Per output element one fma chain over (c, a, i, j) ascending from 0
// (padding taps read 0), then the bias, then the activation per item.
std::vector<float> Reference(const Geometry& c, const float* x, const std::vector<float>& w) {
  const size_t K = size_t(c.C) * c.kd * c.kh * c.kw;
  std::vector<float> y(size_t(c.N) * c.OD * c.OH * c.OW);
  for (int n = 0; n < c.N; ++n)
    for (int od = 0; od < c.OD; ++od)
      for (int oh = 0; oh < c.OH; ++oh)
        for (int ow = 0; ow < c.OW; ++ow) {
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
          y[((size_t(n) * c.OD + od) * c.OH + oh) * c.OW + ow] = acc;
        }
  if (!c.act.empty()) {
    ActivationParam p;
    p.shape = MakeShape({c.N, c.OD, c.OH, c.OW});
    GetActivationFunction(c.act)(y.data(), y.data(), 0, &p);
  }
  return y;
}

// clang-format off
const Conv3DCase kCases[] = {
    {"input(2 4 5 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1) bias(true) activation(relu)",     2, 0},
    {"input(3 7 6 9) kernel(4 3 3 3) stride(2 2 2) padding(0 1 1 0 2 1) bias(true)",                      2, 0},
    // Only the back pad.
    {"input(2 4 4 4) kernel(2 3 1 1) stride(1 1 1) padding(0 1 0 0 0 0)",                                 1, 0},
    {"input(2 5 7 8) kernel(3 2 3 1) stride(1 2 3) padding(1 0 1 1 0 2) bias(true) activation(sigmoid)",  2, 0},
    // 1x1x1: read in place (volume 32), and a volume of 27.
    {"input(4 2 4 4) kernel(3 1 1 1) stride(1 1 1) padding(0 0 0 0 0 0) bias(true)",                      3, 0},
    {"input(4 3 3 3) kernel(5 1 1 1) stride(1 1 1) padding(0 0 0 0 0 0) bias(true) activation(tanh)",     3, 0},
    // Several column chunks, split inside output rows.
    {"input(12 6 9 11) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1) bias(true)",                    1, 0},
    {"input(300 3 9 10) kernel(2 1 1 1) stride(1 1 1) padding(0 0 0 0 0 0)",                              2, 0},
    {"input(2 3 4 5) kernel(3 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1) bias(true) activation(softmax)",  2, 1e-6},
    // Unit strides from the padded copy: a different pad on each side, and
    // K = 540 split inside a channel.
    {"input(3 5 6 7) kernel(5 3 2 3) stride(1 1 1) padding(2 0 0 1 1 2) bias(true)",                     2, 0},
    {"input(20 4 5 6) kernel(7 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1) bias(true)",                    2, 0},
    // 16 output channels and more, tiles across rows and planes.
    {"input(3 4 5 7) kernel(17 3 3 3) stride(1 1 1) padding(1 0 2 1 1 1) bias(true)",                   2, 0},
};
// clang-format on

class Conv3DLayerCase : public testing::TestWithParam<Conv3DCase> {};

TEST_P(Conv3DLayerCase, MatchesReference) {
  const Conv3DCase& c = GetParam();
  const Geometry g = Geo(c);
  const int n = g.C * g.D * g.H * g.W;
  std::vector<float> w = Random(size_t(WeightsCount(g)), 11 + n);
  // The bare weights form, bound in layer order.
  kivo_test::LayerHarness h(std::string("conv3d ") + c.record);
  h.Input({g.C, g.D, g.H, g.W}).Batch(c.batch).MaxBatch(4).Seed(70 + n).Tolerance(c.tol);
  h.WeightsBuffer(kivo_test::BareWeights(w));
  kivo_test::CheckBoundAndCommitted(
      h, w, [](float x) { return -0.5f * x; },
      kivo_test::PerItem(c.batch, n, [&](const float* x) { return Reference(g, x, w); }));
}

INSTANTIATE_TEST_SUITE_P(Records, Conv3DLayerCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Conv3DCase>& info) {
                           return kivo_test::CaseName(std::string("conv3d ") + info.param.record);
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

// The column matrix (here one that would pass 2 GB) is never stored: unit
// strides plan the padded volume (and 8 floats), the output over the padded
// positions, the row offsets and the weights by k besides the panel
// buffer; other strides the panel buffer alone.
TEST(Conv3DLayer, ScratchHoldsNoColumnMatrix) {
  const uint64_t panel = uint64_t{kPanelFloats} * 4;
  std::unique_ptr<Layer> l =
      Parsed("input(80 64 64 64) kernel(1 3 3 3) stride(1 1 1) padding(1 1 1 1 1 1)");
  ASSERT_NE(l, nullptr);
  // 80 x 66^3 padded floats; (63 x 66 + 63) x 66 + 64 positions; K = 2160.
  kivo_test::ExpectPlannedScratch(
      *l, {1, 80, 64, 64, 64},
      PlannedBytes({panel, (uint64_t{80} * 66 * 66 * 66 + 8) * 4,
                    (uint64_t{63} * 66 + 63) * 66 * 4 + 64 * 4, 2160 * 8, 16 * 2160 * 4, 0}));
  l = Parsed("input(80 64 64 64) kernel(1 3 3 3) stride(1 2 1) padding(1 1 1 1 1 1)");
  ASSERT_NE(l, nullptr);
  kivo_test::ExpectPlannedScratch(*l, {1, 80, 64, 64, 64}, PlannedBytes({panel, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kivo

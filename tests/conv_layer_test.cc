// The "conv" type: records run through the registry and the graph against a
// plain reference in this file (normal, grouped and depthwise classes), plus
// specialisation, parsing, refused records, weights commits and scratch.
#include "layers/conv_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/cblas_x86.h"
#include "layers/conv_depthwise_layer.h"
#include "layers/conv_group_layer.h"
#include "layers/conv_normal_layer.h"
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

// Which class a record is expected to get. Geo derives it with a rule of its own, and Reference
// needs it because the depthwise class orders its weights differently from the other two.
enum Kind { kNormal, kGroup, kDepthwise };

// A "conv" record through the harness; its geometry is read back from the
// record for the reference.
struct ConvCase {
  const char* record;  // after "conv"; the test adds weight(cw)
  // Items per run. The harness is set up with MaxBatch(4), so a value above 4 would not fit; the
  // table uses 1 to 3.
  int batch;
  // The rows with 1e-6 are the softmax ones and the 3x3 stride-1 depthwise ones with both bias and
  // relu, where the kernel starts its chain from the bias and so rounds differently.
  double tol;  // 0: bit for bit
};

// googletest finds this overload by argument-dependent lookup, so a failing case prints its record
// instead of the raw bytes of the struct. It has to stay in the namespace of ConvCase.
void PrintTo(const ConvCase& c, std::ostream* os) {
  *os << c.record;
}

// What Reference needs to know about a record, in plain integers: the values parsed from the text
// plus the output size, the four pads and the class, which Geo works out.
struct Geometry {
  int C, H, W, N, kh, kw, sh, sw, g;
  bool bias;
  std::string act;
  float alpha;
  // Pads in the order top, bottom, left, right, then the output height and width. Only pt and pl
  // shift the taps; pb and pr merely enlarge the output.
  int pt, pb, pl, pr, OH, OW;
  Kind kind;
};

// Parses the record with the real ConfigParser, then works out the geometry independently of the
// layer. The vectors are indexed without size checks, so this is only for well-formed records:
// three input and kernel values, two strides, and two or at least four pads.
Geometry Geo(const ConvCase& c) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse(std::string("1 c in(x) out(c) conv ") + c.record)) << c.record;
  const std::vector<int> in = r.get_input(), k = r.get_kernel(), s = r.get_stride(),
                         p = r.get_padding();
  Geometry g;
  g.C = in[0], g.H = in[1], g.W = in[2], g.N = k[0], g.kh = k[1], g.kw = k[2];
  g.sh = s[0], g.sw = s[1], g.g = r.get_group(), g.bias = r.get_bias();
  g.act = r.get_activation(), g.alpha = r.get_alpha();
  // Two values are symmetric pads, height then width; four are top, bottom, left, right. For
  // example padding(1 2 3 4) gives pt 1, pb 2, pl 3, pr 4. Exactly three values would read past
  // the end here, so such a record belongs in the refusal test and not in kCases.
  if (p.size() < 3) {
    g.pt = g.pb = p[0];
    g.pl = g.pr = p[1];
  } else {
    g.pt = p[0], g.pb = p[1], g.pl = p[2], g.pr = p[3];
  }
  // The division drops positions where the kernel no longer fits. For input(4 9 11), a 3x3 kernel,
  // stride 2 and pads of 1: OH = (9 + 2 - 3) / 2 + 1 = 5 and OW = (11 + 2 - 3) / 2 + 1 = 6.
  g.OH = (g.H + g.pt + g.pb - g.kh) / g.sh + 1;
  g.OW = (g.W + g.pl + g.pr - g.kw) / g.sw + 1;
  // Depthwise needs the group count, the input channels and the output channels all equal and at
  // least 2. Four inputs and eight outputs in group(4) are therefore still kGroup, and a group of
  // 1 or less is kNormal.
  g.kind = g.g >= 2 && g.C == g.g && g.N == g.C ? kDepthwise : g.g <= 1 ? kNormal : kGroup;
  return g;
}

// Number of floats in the weights, biases included. Each output channel sees only C / g inputs:
// input(6 ..) kernel(9 3 3) group(3) bias(true) needs 6 * 9 * 9 / 3 + 9 = 171. The leading int64_t
// keeps the product from overflowing int, and max(g, 1) keeps a group of 0 from dividing by zero.
int64_t WeightsCount(const Geometry& g) {
  return int64_t{g.C} * g.N * g.kh * g.kw / std::max(g.g, 1) + (g.bias ? g.N : 0);
}

// The convolution of one item before the activation: per output element one
// fused multiply-add chain over (c, i, j) ascending from 0 (padding taps
// read 0), then the bias. Weights in the layout of the case's class.
std::vector<float> Reference(const Geometry& g, const float* x, const std::vector<float>& w) {
  // A group value below 1 means one group, matching the kNormal choice in Geo. The two divisions
  // below are exact only when the group count divides both channel counts, which a record must
  // satisfy to be accepted.
  const int groups = std::max(g.g, 1);
  const int Cg = g.C / groups, Ng = g.N / groups;
  std::vector<float> y(size_t(g.N) * g.OH * g.OW);
  for (int n = 0; n < g.N; ++n) {
    // gi is the group that output channel n belongs to and nl its place inside that group. With 9
    // outputs in 3 groups, n = 7 gives gi = 2 and nl = 1.
    const int gi = n / Ng, nl = n % Ng;
    const float* k;
    float b = 0;
    if (g.kind == kDepthwise) {
      // Depthwise layout: all C kernels come first, one plane of kh * kw each, followed by all the
      // biases together.
      k = &w[size_t(n) * g.kh * g.kw];
      if (g.bias) b = w[size_t(g.C) * g.kh * g.kw + n];
    } else {
      // Normal and grouped layout: one block per group, its kernels followed directly by its own
      // biases. For 6 inputs, 9 outputs, 3x3, 3 groups and a bias, a block is 2 * 3 * 9 + 3 = 57
      // floats; channel 7 has its kernel at 2 * 57 + 18 = 132 and its bias at 2 * 57 + 54 + 1 =
      // 169. A normal record is a single such block.
      const size_t block = size_t(Cg) * Ng * g.kh * g.kw + (g.bias ? Ng : 0);
      k = &w[gi * block + size_t(nl) * Cg * g.kh * g.kw];
      if (g.bias) b = w[gi * block + size_t(Cg) * Ng * g.kh * g.kw + nl];
    }
    for (int oh = 0; oh < g.OH; ++oh)
      for (int ow = 0; ow < g.OW; ++ow) {
        float acc = 0.0f;
        for (int cl = 0; cl < Cg; ++cl)
          for (int i = 0; i < g.kh; ++i)
            for (int j = 0; j < g.kw; ++j) {
              // Position of the tap in the unpadded image. It is negative, or at least H or W,
              // when the tap falls into the padding; with pt = 1 the first kernel row at oh = 0
              // gives yy = -1.
              const int yy = oh * g.sh + i - g.pt, xx = ow * g.sw + j - g.pl;
              const int ch = gi * Cg + cl;
              const float v = (yy >= 0 && yy < g.H && xx >= 0 && xx < g.W)
                                  ? x[(size_t(ch) * g.H + yy) * g.W + xx]
                                  : 0.0f;
              // std::fma rounds once per step. A separate multiply and add, or another loop order,
              // could change the last bits and break the rows that are compared with a tolerance
              // of 0.
              acc = std::fma(k[(size_t(cl) * g.kh + i) * g.kw + j], v, acc);
            }
        // The bias is a rounded addition of its own at the end. Starting acc from b would round
        // differently and no longer match bit for bit.
        if (g.bias) acc = acc + b;
        y[(size_t(n) * g.OH + oh) * g.OW + ow] = acc;
      }
  }
  // The activation runs once over the finished item, with all channels in place, since softmax
  // needs more than one element to compute a value. The shape passed here has no batch dimension
  // because y holds a single item.
  if (!g.act.empty()) {
    ActivationParam p;
    p.alpha = g.alpha;
    p.shape = MakeShape({g.N, g.OH, g.OW});
    ActivationFunc fn = GetActivationFunction(g.act);
    // An activation name that is not known gives a null function, and the values then stay as the
    // convolution left them.
    if (fn) fn(y.data(), y.data(), 0, &p);
  }
  return y;
}

// clang-format off
const ConvCase kCases[] = {
    // Column matrix, ungrouped.
    {"input(3 8 8) kernel(5 3 3) stride(1 1) padding(1 1) bias(true) activation(relu)",             2, 0},
    {"input(4 9 11) kernel(6 3 3) stride(2 2) padding(1 1) group(1) bias(true) activation(sigmoid)", 2, 0},
    {"input(2 6 6) kernel(3 3 3) stride(2 2) padding(0 0)",                                         1, 0},
    // 1x1: read in place (plane of 64), and a plane of 49.
    {"input(8 8 8) kernel(4 1 1) stride(1 1) padding(0 0) bias(true)",                              3, 0},
    {"input(8 7 7) kernel(5 1 1) stride(1 1) padding(0 0) bias(true) activation(tanh)",             3, 0},
    {"input(3 5 5) kernel(2 1 1) stride(1 1) padding(1 1) bias(true)",                              2, 0},
    {"input(3 12 10) kernel(4 5 3) stride(2 1) padding(1 2 3 4) bias(true) activation(leaky_relu) alpha(0.1)", 2, 0},
    // A fifth padding value is ignored.
    {"input(2 7 6) kernel(3 3 3) stride(1 2) padding(2 0 1 0 9) bias(true)",                        1, 0},
    {"input(2 8 8) kernel(3 2 2) stride(2 2) padding(0 0)",                                         2, 0},
    {"input(3 6 5) kernel(4 3 3) stride(1 1) padding(1 1) bias(true) activation(softmax)",          2, 1e-6},
    {"input(17 13 29) kernel(20 3 3) stride(1 1) padding(1 1) bias(true) activation(relu)",         1, 0},
    // Several column chunks, split inside output rows.
    {"input(32 20 23) kernel(7 3 3) stride(1 1) padding(1 1) bias(true) activation(relu)",          2, 0},
    {"input(32 41 37) kernel(5 3 3) stride(2 2) padding(1 0 2 1) bias(true)",                       1, 0},
    {"input(256 24 25) kernel(5 1 1) stride(1 1) padding(0 0) bias(true)",                          2, 0},
    // Unit strides, multiplied from the padded copy: pads of every size on
    // each side (none, kernel wider than the image), 1 to 13 output rows
    // (tiles of 32, 24 and 16 columns), K = 450 split inside a channel, a
    // last partial tile, more rows than the group table (390).
    {"input(5 9 10) kernel(7 3 4) stride(1 1) padding(2 0 1 3) bias(true)",                        2, 0},
    {"input(2 3 4) kernel(3 5 5) stride(1 1) padding(2 2) bias(true)",                              2, 0},
    {"input(6 7 9) kernel(9 3 2) stride(1 1) padding(0 0)",                                         2, 0},
    {"input(6 10 9) kernel(1 3 3) stride(1 1) padding(1 1) bias(true)",                             2, 0},
    {"input(6 10 9) kernel(2 3 3) stride(1 1) padding(0 1 1 0)",                                    1, 0},
    {"input(6 10 9) kernel(3 3 3) stride(1 1) padding(1 0 0 1)",                                    1, 0},
    {"input(6 10 9) kernel(5 3 3) stride(1 1) padding(1 1) bias(true)",                             1, 0},
    {"input(50 11 12) kernel(13 3 3) stride(1 1) padding(1 1) bias(true) activation(relu)",        2, 0},
    {"input(2 5 6) kernel(390 3 3) stride(1 1) padding(1 1) bias(true)",                            1, 0},
    // 16 output channels and more: vectors along the channels, tiles of six
    // positions over one, two or three output rows (rows of 11, 3, 2).
    {"input(5 9 10) kernel(23 3 4) stride(1 1) padding(2 0 1 3) bias(true)",                       2, 0},
    {"input(4 4 3) kernel(16 3 3) stride(1 1) padding(1 1) bias(true) activation(relu)",           2, 0},
    {"input(3 5 2) kernel(18 2 2) stride(1 1) padding(1 0 0 1)",                                    1, 0},
    {"input(40 7 8) kernel(33 3 3) stride(1 1) padding(1 1) bias(true)",                            1, 0},
    // Two k blocks over two groups of tiles, the relu stored with the tiles.
    {"input(30 13 17) kernel(24 3 3) stride(1 1) padding(1 1) bias(true) activation(relu)",        2, 0},
    // Strided: panels gathered from the image, K = 405 split inside a
    // channel, more rows than the group table.
    {"input(45 9 9) kernel(7 3 3) stride(2 1) padding(1 1) bias(true)",                             2, 0},
    {"input(2 6 6) kernel(385 3 3) stride(2 2) padding(1 1)",                                       1, 0},
    {"input(3 8 9) kernel(2 3 3) stride(1 3) padding(2 0 1 2)",                                     2, 0},
    // Grouped.
    {"input(6 11 13) kernel(9 3 3) stride(1 1) padding(1 2 0 1) group(3) bias(true)",              2, 0},
    {"input(8 9 9) kernel(12 3 3) stride(2 2) padding(1 1) group(4) bias(true) activation(relu)",   2, 0},
    {"input(4 6 6) kernel(6 3 3) stride(1 1) padding(1 1) group(2) bias(true)",                     3, 0},
    {"input(4 6 6) kernel(6 3 3) stride(1 1) padding(1 1) group(2)",                                1, 0},
    {"input(4 5 7) kernel(4 3 3) stride(1 1) padding(1 1) group(2) bias(true)",                     1, 0},
    {"input(4 7 7) kernel(8 1 1) stride(1 1) padding(0 0) group(4) bias(true) activation(sigmoid)", 2, 0},
    {"input(4 5 6) kernel(6 3 3) stride(1 1) padding(1 1) group(2) bias(true) activation(softmax)", 2, 1e-6},
    // Depthwise: the 3x3 stride-1 kernels (their own chain, from 0, matches
    // the reference exactly; the bias-and-relu form starts from the bias).
    {"input(8 12 13) kernel(8 3 3) stride(1 1) padding(1 1) group(8) bias(true) activation(relu)",  2, 1e-6},
    {"input(8 12 13) kernel(8 3 3) stride(1 1) padding(1 1) group(8) bias(true) activation(sigmoid)", 2, 0},
    {"input(8 9 7) kernel(8 3 3) stride(1 1) padding(1 1) group(8) activation(relu)",               2, 0},
    {"input(4 1 3) kernel(4 3 3) stride(1 1) padding(1 1) group(4) bias(true) activation(relu)",    2, 1e-6},
    {"input(3 2 5) kernel(3 3 3) stride(1 1) padding(1 1) group(3) bias(true)",                     2, 0},
    // Depthwise: the general path.
    {"input(8 14 15) kernel(8 3 3) stride(2 2) padding(1 1) group(8) bias(true) activation(relu)",  2, 0},
    {"input(6 10 10) kernel(6 3 3) stride(2 2) padding(0 1 0 1) group(6) bias(true)",               2, 0},
    {"input(4 8 9) kernel(4 3 3) stride(1 1) padding(0 0) group(4) bias(true) activation(relu)",    2, 0},
    {"input(4 6 5) kernel(4 3 3) stride(1 1) padding(2 2) group(4)",                                1, 0},
    {"input(5 9 8) kernel(5 5 5) stride(1 1) padding(2 2) group(5) bias(true) activation(sigmoid)", 2, 0},
    {"input(3 6 9) kernel(3 3 1) stride(1 2) padding(1 0) group(3) bias(true)",                     1, 0},
};
// clang-format on

class ConvLayerCase : public testing::TestWithParam<ConvCase> {};

// Runs one row of kCases. The same random weights go to the layer through the harness and to
// Reference, and the outputs are compared within the row's tolerance. Geo and WeightsCount size
// those weights, so an error in either shows up here as well.
TEST_P(ConvLayerCase, MatchesReference) {
  const ConvCase& c = GetParam();
  const Geometry g = Geo(c);
  // Floats in one input item. It also varies the seeds, so rows of different input sizes draw
  // different weights and inputs.
  const int n = g.C * g.H * g.W;
  std::vector<float> w = Random(size_t(WeightsCount(g)), 7 + n);
  // The name given in weight(cw) has to match the entry name in HeaderWeights below, because that
  // is how the layer's weights are identified in the buffer.
  kivo_test::LayerHarness h(std::string("conv ") + c.record + " weight(cw)");
  h.Input({g.C, g.H, g.W}).Batch(c.batch).MaxBatch(4).Seed(100 + n).Tolerance(c.tol);
  h.WeightsBuffer(kivo_test::HeaderWeights({{"cw", w}}));
  // The inner lambda captures g and w by reference, so both must outlive this call, and Reference
  // reads w as it stands when the lambda runs.
  kivo_test::CheckBoundAndCommitted(
      h, w, [](float x) { return 0.5f - x; },
      kivo_test::PerItem(c.batch, n, [&](const float* x) { return Reference(g, x, w); }));
}

// googletest requires the names in a suite to be unique and free of spaces and brackets. They are
// built from the record text, so two rows must not repeat the same record.
INSTANTIATE_TEST_SUITE_P(Records, ConvLayerCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ConvCase>& info) {
                           return kivo_test::CaseName(std::string("conv ") + info.param.record);
                         });

// ---- Specialisation and parsing ----------------------------------------

std::unique_ptr<Layer> Specialise(const std::string& rest) {
  // Takes the same first steps as loading: the factory creates a ConvLayer from the type name, and
  // its ParseSubLayer picks the class from the record. The result is owned separately from the
  // front layer, which is destroyed on return. No parameters are parsed yet.
  ConfigParser record;
  EXPECT_TRUE(record.Parse("1 c in(x) out(c) " + rest)) << rest;
  std::unique_ptr<Layer> front(LayerFactory::CreateLayer("conv"));
  EXPECT_NE(dynamic_cast<ConvLayer*>(front.get()), nullptr);
  std::unique_ptr<Layer> sub(front->ParseSubLayer(record));
  if (sub) {
    // The chosen class must not specialise again: a second call has to return null.
    EXPECT_EQ(sub->ParseSubLayer(record), nullptr) << rest;
  }
  return sub;
}

// Checks only the class chosen by ParseSubLayer. The temporary unique_ptr lives until the end of
// each full expression, so the cast pointer is still valid when it is compared.
TEST(ConvLayer, SpecialisationRule) {
  const char* geo = " stride(1 1) padding(1 1)";
  EXPECT_NE(dynamic_cast<ConvNormalLayer*>(
                Specialise(std::string("conv input(4 8 8) kernel(4 3 3)") + geo).get()),
            nullptr);
  // Zero, one and negative groups all mean an ungrouped convolution, the rule that Geo mirrors
  // with g <= 1.
  for (const char* g : {"group(0)", "group(1)", "group(-3)"})
    EXPECT_NE(dynamic_cast<ConvNormalLayer*>(
                  Specialise(std::string("conv input(4 8 8) kernel(4 3 3) ") + g + geo).get()),
              nullptr)
        << g;
  EXPECT_NE(dynamic_cast<ConvDepthwiseLayer*>(
                Specialise(std::string("conv input(4 8 8) kernel(4 3 3) group(4)") + geo).get()),
            nullptr);
  // Strided depthwise records also get the depthwise class.
  EXPECT_NE(
      dynamic_cast<ConvDepthwiseLayer*>(
          Specialise("conv input(4 8 8) kernel(4 3 3) group(4) stride(2 2) padding(1 1)").get()),
      nullptr);
  EXPECT_NE(dynamic_cast<ConvGroupLayer*>(
                Specialise(std::string("conv input(4 8 8) kernel(4 3 3) group(2)") + geo).get()),
            nullptr);
  // One input channel per group, but two outputs each: 8 outputs differ from the 4 inputs, so this
  // is grouped and not depthwise.
  EXPECT_NE(dynamic_cast<ConvGroupLayer*>(
                Specialise(std::string("conv input(4 8 8) kernel(8 3 3) group(4)") + geo).get()),
            nullptr);
}

// Goes one step further than Specialise: it also runs ParseParams, so shapes and sizes are filled
// in. It returns null when the record is refused, so callers check the result before using it.
std::unique_ptr<Layer> Parsed(const std::string& rest) {
  ConfigParser record;
  EXPECT_TRUE(record.Parse("1 c in(x) out(c) " + rest)) << rest;
  std::unique_ptr<Layer> l(LayerFactory::CreateLayer("conv"));
  std::unique_ptr<Layer> sub(l->ParseSubLayer(record));
  if (!sub || !sub->ParseParams(record)) return nullptr;
  return sub;
}

// The sizes follow from the record. For 4 inputs, 8 outputs, 3x3 and group(2) the weights are 4 *
// 8 * 9 / 2 = 144, or 152 with 8 biases. padding(1 2 3 4) on a 10x10 image gives 10 + 3 - 3 + 1 =
// 11 rows and 10 + 7 - 3 + 1 = 15 columns.
TEST(ConvLayer, DeclaredShapesAndWeightsSizes) {
  const struct {
    const char* rest;
    // The leading -1 stands in the batch position, which a record does not fix.
    ShapeType out;
    uint64_t weights;
  } cases[] = {
      {"conv input(3 32 32) kernel(16 3 3) stride(1 1) padding(1 1)", MakeShape({-1, 16, 32, 32}),
       432},
      {"conv input(3 32 32) kernel(16 3 3) stride(2 2) padding(1 1) bias(true)",
       MakeShape({-1, 16, 16, 16}), 448},
      {"conv input(4 9 9) kernel(8 3 3) stride(1 1) padding(1 1) group(2) bias(true)",
       MakeShape({-1, 8, 9, 9}), 152},
      {"conv input(4 9 9) kernel(8 3 3) stride(1 1) padding(1 1) group(2)",
       MakeShape({-1, 8, 9, 9}), 144},
      {"conv input(4 6 6) kernel(6 3 3) stride(1 1) padding(1 1) group(2) bias(true)",
       MakeShape({-1, 6, 6, 6}), 114},
      {"conv input(8 6 6) kernel(8 3 3) stride(1 1) padding(1 1) group(8) bias(true)",
       MakeShape({-1, 8, 6, 6}), 80},
      // "True" is not true.
      {"conv input(8 6 6) kernel(8 3 3) stride(1 1) padding(1 1) group(8) bias(True)",
       MakeShape({-1, 8, 6, 6}), 72},
      {"conv input(2 10 10) kernel(3 3 3) stride(1 1) padding(1 2)", MakeShape({-1, 3, 10, 12}),
       54},
      {"conv input(2 10 10) kernel(3 3 3) stride(1 1) padding(1 2 3 4)", MakeShape({-1, 3, 11, 15}),
       54},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Layer> l = Parsed(c.rest);
    ASSERT_NE(l, nullptr) << c.rest;
    EXPECT_TRUE(l->single_io);
    ASSERT_EQ(l->output_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l->output_shapes[0], c.out))
        << c.rest << ": " << to_string(l->output_shapes[0]);
    EXPECT_EQ(l->GetWeightsSize(), c.weights) << c.rest;
  }
  // An unknown activation name is no activation and no error.
  std::unique_ptr<Layer> l =
      Parsed("conv input(2 4 4) kernel(2 3 3) stride(1 1) padding(1 1) activation(Relu)");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(static_cast<ConvLayer*>(l.get())->act_fn, nullptr);
}

// Records outside the limits: each is refused while loading, cleanly.
TEST(ConvLayer, RefusesRecordsOutsideLimits) {
  // The last group overflows in different places. A 50000 x 50000 image has 2.5e9 elements against
  // an int32 limit of 2147483647; 50000 outputs of 404 x 404 exceed it only in the output volume;
  // 30000 x 30000 channels of 3x3 exceed it only in the weights, at 8.1e9.
  const char* cases[] = {
      "conv input(3 8) kernel(4 3 3) stride(1 1) padding(1 1)",
      "conv input(3 8 8) kernel(4 3) stride(1 1) padding(1 1)",
      "conv input(3 8 8) kernel(4 3 3) stride(1) padding(1 1)",
      "conv input(3 8 8) kernel(4 3 3) stride(1 1)",
      "conv input(3 8 8) kernel(4 3 3) stride(1 1) padding(1)",
      "conv input(3 8 8) kernel(4 3 3) stride(1 1) padding(1 1 1)",
      "conv input(3 8 8) kernel(4 3 3) stride(0 1) padding(1 1)",
      "conv input(3 8 8) kernel(4 3 3) stride(1 -2) padding(1 1)",
      "conv input(3 8 8) kernel(0 3 3) stride(1 1) padding(1 1)",
      "conv input(3 8 8) kernel(-4 3 3) stride(1 1) padding(1 1)",
      "conv input(3 8 8) kernel(4 0 3) stride(1 1) padding(1 1)",
      "conv input(0 8 8) kernel(4 3 3) stride(1 1) padding(1 1)",
      "conv input(3 -8 8) kernel(4 3 3) stride(1 1) padding(1 1)",
      // Padded input smaller than the kernel: an output size of 0 ...
      "conv input(3 8 1) kernel(4 3 3) stride(1 1) padding(0 0)",
      // ... or of 1 only through truncating a negative span.
      "conv input(3 8 1) kernel(4 3 3) stride(2 2) padding(0 0)",
      "conv input(3 8 8) kernel(4 3 3) stride(1 1) padding(-3 -3)",
      // Channels the group count does not divide.
      "conv input(6 8 8) kernel(4 3 3) stride(1 1) padding(1 1) group(4)",
      "conv input(8 8 8) kernel(6 3 3) stride(1 1) padding(1 1) group(4)",
      "conv input(4 8 8) kernel(2 3 3) stride(1 1) padding(1 1) group(4)",
      // Sizes beyond int32.
      "conv input(3 8 8) kernel(4 3 3) stride(1 1) padding(1 1000000000)",
      "conv input(1 50000 50000) kernel(1 1 1) stride(1 1) padding(0 0)",
      "conv input(1 4 4) kernel(50000 1 1) stride(1 1) padding(200 200)",
      "conv input(30000 4 4) kernel(30000 3 3) stride(1 1) padding(1 1)",
  };
  // Each record gets a fresh model, so a refused load cannot influence the next one.
  for (const char* rest : cases) {
    CNNForward model(1, 1);
    const std::string text =
        std::string("0 x in(x) out(x) data input(4)\n1 c in(x:0:3) out(end) ") + rest + "\n";
    EXPECT_FALSE(model.LoadModelStructureBuf(text)) << rest;
  }
}

// Group parsing splits one record into equal normal convolutions. The test fixes the per-group
// sizes, the changes made to the caller's record, and which of the two levels keeps the
// activation.
TEST(ConvGroupLayer, SubLayersAndRewrittenRecord) {
  ConvGroupLayer fresh;
  EXPECT_TRUE(fresh.sub_layers.empty());

  ConfigParser record;
  ASSERT_TRUE(record.Parse(
      "1 c in(x) out(c) conv input(4 6 6) kernel(6 3 3) stride(1 1) padding(1 1) group(2) "
      "bias(true) activation(sigmoid)"));
  ConvGroupLayer l;
  // ParseParams changes the record it is given: afterwards it describes a single group, with 2 of
  // the 4 inputs, 3 of the 6 outputs, group 1 and no activation. Code that needs the original
  // values must read them before this call.
  ASSERT_TRUE(l.ParseParams(record));
  ASSERT_EQ(l.sub_layers.size(), 2u);
  EXPECT_EQ(l.group_in_c, 2);
  EXPECT_EQ(l.group_out_c, 3);
  // Weights and biases of one group: 2 * 3 * 3 * 3 + 3 = 57, so the two groups together need 114.
  EXPECT_EQ(l.group_weights_size, 57);
  // Floats per group and item, used to step between groups: 2 * 6 * 6 = 72 on the input side and 3
  // * 6 * 6 = 108 on the output side.
  EXPECT_EQ(l.in_group_size, 72);
  EXPECT_EQ(l.out_group_size, 108);
  EXPECT_EQ(l.GetWeightsSize(), 114u);
  EXPECT_EQ(record.get_group(), 1);
  EXPECT_EQ(record.get_input(), (std::vector<int>{2, 6, 6}));
  EXPECT_EQ(record.get_kernel(), (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(record.get_activation(), "");
  // The activation stays with the group layer while the sub-layers have none. If they kept it too
  // it would be applied twice, and a softmax would see only one group's channels.
  EXPECT_NE(l.act_fn, nullptr);
  for (const auto& sub : l.sub_layers) {
    EXPECT_EQ(sub->in_c, 2);
    EXPECT_EQ(sub->out_c, 3);
    EXPECT_EQ(sub->act_fn, nullptr);
    EXPECT_TRUE(sub->has_bias);
  }
  // A refused record leaves a layer that can be destroyed.
  ConfigParser bad;
  // The 4 inputs divide by 4 but the 6 outputs do not, so parsing has to fail.
  ASSERT_TRUE(bad.Parse(
      "1 c in(x) out(c) conv input(4 6 6) kernel(6 3 3) stride(1 1) padding(1 1) group(4)"));
  std::unique_ptr<ConvGroupLayer> refused(new ConvGroupLayer);
  EXPECT_FALSE(refused->ParseParams(bad));
  EXPECT_TRUE(refused->sub_layers.empty());
}

// ---- Direct calls: element types, scratch ------------------------------

class ConvDirect : public testing::Test {
 protected:
  // Builds a layer ready for direct calls: parse, set weights, then Init, in that order. The
  // weights sit in the fixture so that the buffer outlives this function. Each call refills that
  // one vector, so finish with one layer before making the next.
  std::unique_ptr<Layer> Make(const std::string& rest) {
    std::unique_ptr<Layer> l = Parsed(rest);
    EXPECT_NE(l, nullptr) << rest;
    if (l) {
      weights.assign(l->GetWeightsSize(), 0.25f);
      l->SetWeights(weights.data());
      EXPECT_TRUE(l->Init());
    }
    return l;
  }
  kivo_test::DirectRun run;
  std::vector<float> weights;
};

// The three records cover the normal, grouped and depthwise classes in turn.
TEST_F(ConvDirect, NonFloatInputIsRefusedAndOutputKept) {
  for (const char* rest : {"conv input(2 4 4) kernel(2 3 3) stride(1 1) padding(1 1)",
                           "conv input(4 4 4) kernel(4 3 3) stride(1 1) padding(1 1) group(2)",
                           "conv input(4 4 4) kernel(4 3 3) stride(1 1) padding(1 1) group(4)"}) {
    std::unique_ptr<Layer> l = Make(rest);
    ASSERT_NE(l, nullptr) << rest;
    kivo_test::ExpectInputTypeRefused(*l, {1, static_cast<ConvLayer*>(l.get())->in_c, 4, 4},
                                      kDataTypeInt8, 7, rest);
  }
}

// The column matrix: row (c*kh + i)*kw + j holds the tap of every output
// position, 0 in the padding, rows col_stride apart.
TEST_F(ConvDirect, ColumnMatrix) {
  // Expected geometry written out by hand, so the matrix is checked without relying on Geo. pitch
  // is the row length in floats: the OH * OW positions rounded up to a multiple of 16, so 25
  // becomes 32, 49 becomes 64, and 48 stays.
  const struct {
    const char* rest;
    int C, H, W, kh, kw, sh, sw, pt, pl, OH, OW, pitch;
  } cases[] = {
      {"conv input(2 5 5) kernel(1 3 3) stride(1 1) padding(1 1)", 2, 5, 5, 3, 3, 1, 1, 1, 1, 5, 5,
       32},
      {"conv input(1 6 6) kernel(1 3 3) stride(2 2) padding(0 0)", 1, 6, 6, 3, 3, 2, 2, 0, 0, 2, 2,
       16},
      {"conv input(2 7 9) kernel(1 2 3) stride(2 3) padding(1 0 2 1)", 2, 7, 9, 2, 3, 2, 3, 1, 2, 4,
       4, 16},
      {"conv input(1 8 6) kernel(1 1 1) stride(1 1) padding(0 0)", 1, 8, 6, 1, 1, 1, 1, 0, 0, 8, 6,
       48},
      {"conv input(1 7 7) kernel(1 1 1) stride(1 1) padding(0 0)", 1, 7, 7, 1, 1, 1, 1, 0, 0, 7, 7,
       64},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Layer> l = Make(c.rest);
    auto* n = dynamic_cast<ConvNormalLayer*>(l.get());
    ASSERT_NE(n, nullptr) << c.rest;
    EXPECT_EQ(n->col_stride, c.pitch) << c.rest;
    const std::vector<float> in = Random(size_t(c.C) * c.H * c.W, 9);
    const size_t rows = size_t(c.C) * c.kh * c.kw;
    // The filler marks what Img2Col leaves alone. In the first case columns 25 to 31 of each row
    // must still hold it at the end.
    std::vector<float> col(rows * c.pitch, -7.0f);
    EXPECT_TRUE(n->Img2Col(col.data(), in.data()));
    for (int ch = 0; ch < c.C; ++ch)
      for (int i = 0; i < c.kh; ++i)
        for (int j = 0; j < c.kw; ++j)
          for (int oh = 0; oh < c.OH; ++oh)
            for (int ow = 0; ow < c.OW; ++ow) {
              // In the first case, channel 1, i = 0, j = 2 is row (1 * 3 + 0) * 3 + 2 = 11. At oh
              // = 1, ow = 1 it reads y = 0, x = 2, which is in[27], and expects that value at
              // col[11 * 32 + 6].
              const int y = i + oh * c.sh - c.pt, x = j + ow * c.sw - c.pl;
              const float want =
                  y >= 0 && y < c.H && x >= 0 && x < c.W ? in[(ch * c.H + y) * c.W + x] : 0.0f;
              const size_t r = (size_t(ch) * c.kh + i) * c.kw + j;
              ASSERT_EQ(col[r * c.pitch + oh * c.OW + ow], want)
                  << c.rest << ": row " << r << " oh " << oh << " ow " << ow;
            }
    // The row pads are not written.
    for (size_t r = 0; r < rows; ++r)
      for (int k = c.OH * c.OW; k < c.pitch; ++k) ASSERT_EQ(col[r * c.pitch + k], -7.0f) << c.rest;
  }
}

// A batch of 0: nothing is computed, the output is shaped, true.
TEST_F(ConvDirect, EmptyBatch) {
  // One record per class, plus a strided depthwise one, since 3x3 stride-1 depthwise has its own
  // kernels while other shapes take the general path.
  for (const char* rest : {"conv input(2 4 4) kernel(3 3 3) stride(1 1) padding(1 1) bias(true)",
                           "conv input(4 4 4) kernel(6 3 3) stride(1 1) padding(1 1) group(2)",
                           "conv input(4 4 4) kernel(4 3 3) stride(1 1) padding(1 1) group(4) "
                           "bias(true) activation(relu)",
                           "conv input(4 4 4) kernel(4 3 3) stride(2 2) padding(1 1) group(4)"}) {
    std::unique_ptr<Layer> l = Make(rest);
    const int C = static_cast<ConvLayer*>(l.get())->in_c;
    Tensor planned, in, out;
    // The output is planned for a batch of 2 before the empty batch is run. Forward then has to
    // shrink the first dimension to 0 instead of leaving the planned shape.
    ASSERT_TRUE(planned.Create(nullptr, MakeShape({2, C, 4, 4}), kDataTypeFloat32));
    ASSERT_TRUE(l->InitMaxOutput(planned, out, run.opt)) << rest;
    ASSERT_TRUE(in.Create(nullptr, MakeShape({0, C, 4, 4}), kDataTypeFloat32));
    EXPECT_TRUE(l->Forward(in, out, run.opt)) << rest;
    EXPECT_EQ(out.shape.dims[0], 0) << rest;
    EXPECT_EQ(out.numel(), 0) << rest;
  }
}

// The column matrix is never stored, even for images whose matrix would
// pass 2 GB: a strided kernel plans one panel buffer; a unit-stride one the
// padded image (and 8 floats), the row offsets, the weights by k, and the
// output over the padded positions (below 16 output channels) or the
// positions' offsets (16 and more). Sizes in 64 bits.
TEST_F(ConvDirect, ScratchHoldsNoColumnMatrix) {
  // The 64-bit type comes first in each product, so that the expected sizes are not computed in
  // int.
  const uint64_t panel = uint64_t{kPanelFloats} * 4;
  // 64 x 1026 x 1026 padded floats; 1023 x 1026 + 1024 positions; K = 576.
  const uint64_t padded = (uint64_t{64} * 1026 * 1026 + 8) * 4;
  // 1026 is the 1024 image plus a pad on both sides, and K = 64 * 3 * 3. The output spans 1023
  // full padded rows and 1024 positions of the last. For comparison, the column matrix would take
  // 576 * 1024 * 1024 * 4 bytes, about 2.4 GB.
  const uint64_t one_channel =
      PlannedBytes({panel, padded, (uint64_t{1023} * 1026 + 1024) * 4, 576 * 8, 16 * 576 * 4, 0});
  // A zero entry is a buffer that the path does not plan. The grouped rows expect the same bytes
  // as the ungrouped ones because each group again has 64 inputs and 1 output, so scratch is sized
  // for one group and not for the sum.
  const struct {
    const char* rest;
    std::vector<int32_t> in;
    uint64_t bytes;
  } cases[] = {
      {"conv input(64 1024 1024) kernel(1 3 3) stride(2 2) padding(1 1)",
       {1, 64, 1024, 1024},
       PlannedBytes({panel, 0, 0, 0, 0, 0})},
      {"conv input(128 1024 1024) kernel(2 3 3) stride(1 2) padding(1 1) group(2)",
       {1, 128, 1024, 1024},
       PlannedBytes({panel, 0, 0, 0, 0, 0})},
      {"conv input(64 1024 1024) kernel(1 3 3) stride(1 1) padding(1 1)",
       {1, 64, 1024, 1024},
       one_channel},
      {"conv input(128 1024 1024) kernel(2 3 3) stride(1 1) padding(1 1) group(2)",
       {1, 128, 1024, 1024},
       one_channel},
      // The channel path's weights are packed at load, outside the scratch.
      {"conv input(64 1024 1024) kernel(16 3 3) stride(1 1) padding(1 1)",
       {1, 64, 1024, 1024},
       PlannedBytes({panel, padded, 0, 576 * 8, 0, uint64_t{1024} * 1024 * 8})},
  };
  for (const auto& c : cases) {
    // Parsed is used here instead of Make, so the test binds no weights itself; the expected bytes
    // depend on the record and the input shape.
    std::unique_ptr<Layer> l = Parsed(c.rest);
    ASSERT_NE(l, nullptr) << c.rest;
    kivo_test::ExpectPlannedScratch(*l, c.in, c.bytes, c.rest);
  }
}

// The arena is allocated last while binding: when that allocation fails,
// so does the load.
TEST(ConvLayer, ArenaAllocationFailureFailsTheLoad) {
  // The slice x:0:767 has inclusive ends and covers the whole 3 * 16 * 16 = 768 input.
  const std::string text =
      "0 x in(x) out(x) data input(3 16 16)\n"
      "1 c in(x:0:767) out(end) conv input(3 16 16) kernel(8 3 3) stride(1 1) padding(1 1) "
      "bias(true)\n";
  const std::string bytes = kivo_test::BareWeights(std::vector<float>(3 * 8 * 9 + 8, 0.5f));
  uint64_t calls;
  {
    // A first load counts the allocations made while binding. The counter starts after the
    // structure is loaded, so only those of LoadModelWeightsBuf are included. The runs below
    // repeat the same steps on fresh models so that the count carries over.
    CNNForward model(1, 2);
    ASSERT_TRUE(model.LoadModelStructureBuf(text));
    kivo_test::MallocCounter counter;
    ASSERT_TRUE(model.LoadModelWeightsBuf(bytes.data(), bytes.size()));
    calls = counter.count();
  }
  // With at least two, calls - 1 still lets an earlier allocation succeed, so the failure below
  // hits a late step and not the very first. It also keeps the subtraction from wrapping at 0.
  ASSERT_GE(calls, 2u);
  {
    CNNForward model(1, 2);
    ASSERT_TRUE(model.LoadModelStructureBuf(text));
    // The argument is the number of allocations allowed before one fails, so only the last is
    // denied here.
    kivo_test::MallocFailer fail(calls - 1);
    EXPECT_FALSE(model.LoadModelWeightsBuf(bytes.data(), bytes.size()));
  }
  {
    CNNForward model(1, 2);
    ASSERT_TRUE(model.LoadModelStructureBuf(text));
    // The control run: with all counted allocations allowed the load succeeds, which shows that
    // the failure above came from the last allocation alone.
    kivo_test::MallocFailer fail(calls);
    EXPECT_TRUE(model.LoadModelWeightsBuf(bytes.data(), bytes.size()));
  }
}

}  // namespace
}  // namespace kivo

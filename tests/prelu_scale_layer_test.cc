// The "prelu" and "scale" types: records run through the registry and the
// graph against a plain per-element reference (bit for bit; NaN and -0 in
// the input reach both the vector body and the tail), blocks per channel
// and one element per channel, parsing, and the refused records and runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "layers/prelu_layer.h"
#include "layers/scale_layer.h"
#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "tests/support/element_ref.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"

namespace kivo {
namespace {

using kivo_test::LayerHarness;
using kivo_test::Values;

// Uniform values with NaN, -0 and 0 in about one element of eight.
std::vector<float> WithSpecials(size_t n, uint32_t seed) {
  std::vector<float> v = kivo_test::Random(n, seed, -3.0f, 3.0f);
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f};
  std::mt19937 rng(seed);
  for (float& x : v)
    if (rng() % 8 == 0) x = special[rng() % 3];
  return v;
}

struct ChannelCase {
  const char* record;
  std::vector<int> item;
  int batch;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
  *os << c.record;
}

// Output element i of an item of `per_item` elements in `channels` blocks
// maps with the parameters of channel (i % per_item) / (per_item / channels).
Values PerChannel(const Values& in, size_t per_item, size_t channels,
                  float (*f)(float x, size_t c, const std::vector<float>& w),
                  const std::vector<float>& w) {
  Values out(1);
  const size_t per = per_item / channels;
  for (size_t i = 0; i < in[0].size(); ++i) out[0].push_back(f(in[0][i], (i % per_item) / per, w));
  return out;
}

// ---- PReLU -----------------------------------------------------------------

float Prelu(float x, float s) {
  return std::fma(std::min(x, 0.0f), s, std::max(x, 0.0f));
}

// clang-format off
const ChannelCase kPreluCases[] = {
    {"prelu channels(3) input(3 2)",               {3, 2},     2},
    {"prelu channels(16) input(16 9)",             {16, 9},    2},
    {"prelu channels(4) input(4 5 7)",             {4, 5, 7},  1},
    // One element per channel: across the slopes.
    {"prelu channels(64) input(64 1 1)",           {64, 1, 1}, 2},
    {"prelu channels(13) input(13)",               {13},       3},
    {"prelu channels(5)",                          {5},        3},
    {"prelu channel_shared(true) input(5 7)",      {5, 7},     2},
    {"prelu channels(2) channel_shared(true)",     {2, 9},     2},
};
// clang-format on

class PreluRecord : public testing::TestWithParam<ChannelCase> {};

TEST_P(PreluRecord, AgainstTheReference) {
  const ChannelCase& c = GetParam();
  auto l = kivo_test::ParsedAs<PreluLayer>(std::string("1 L in(x) out(L) ") + c.record);
  ASSERT_NE(l, nullptr);
  const size_t per_item = static_cast<size_t>(kivo_test::ItemCount(c.item));
  const size_t channels = l->channel_shared ? 1 : static_cast<size_t>(l->channels);
  const std::vector<float> w = kivo_test::Random(l->GetWeightsSize(), 5, -2.0f, 2.0f);
  LayerHarness h(c.record);
  h.Input(c.item).Batch(c.batch).Weights(w).InputValues(0, WithSpecials(per_item * c.batch, 7));
  h.Check(c.record, [&](const Values& in) {
    return PerChannel(
        in, per_item, channels,
        [](float x, size_t ch, const std::vector<float>& s) { return Prelu(x, s[ch]); }, w);
  });
}

INSTANTIATE_TEST_SUITE_P(Records, PreluRecord, testing::ValuesIn(kPreluCases),
                         [](const testing::TestParamInfo<ChannelCase>& info) {
                           return kivo_test::CaseName(info.param.record);
                         });

TEST(PreluLayer, WorkedValues) {
  LayerHarness h("prelu channels(3) input(3 2)");
  h.Input({3, 2}).Batch(1).Weights({0.5f, 0.25f, 2.0f}).InputValues(0, {-1, 2, -4, 4, 0, -6});
  h.Check("slopes per channel", [](const Values&) {
    return Values{{-0.5f, 2.0f, -1.0f, 4.0f, 0.0f, -12.0f}};
  });
  LayerHarness shared("prelu channel_shared(true) input(4)");
  shared.Input({4}).Batch(1).Weights({0.1f}).InputValues(0, {-1, 2, -30, 0.5f});
  shared.Check("one slope", [](const Values&) {
    return Values{{0.1f * -1, 2.0f, 0.1f * -30, 0.5f}};
  });
}

TEST(PreluLayer, ParseParams) {
  auto l = kivo_test::ParsedAs<PreluLayer>("1 p in(x) out(p) prelu channels(6) input(6 2)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->single_io);
  EXPECT_EQ(l->GetWeightsSize(), 6u);
  EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1, 6, 2})));
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 6, 2})));
  l = kivo_test::ParsedAs<PreluLayer>("1 p in(x) out(p) prelu channel_shared(true)");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->GetWeightsSize(), 1u);
  ASSERT_EQ(l->input_shapes.size(), 1u);
  EXPECT_EQ(l->input_shapes[0].ndim, 0u);
  ASSERT_EQ(l->output_shapes.size(), 1u);
  EXPECT_EQ(l->output_shapes[0].ndim, 0u);
  // Neither a count nor a shared slope; a negative count (its weights size
  // would wrap) even with a shared slope.
  kivo_test::ExpectRecordsRefused({"prelu", "prelu channels(0)", "prelu channels(-3)",
                                   "prelu channels(-3) channel_shared(true)",
                                   "prelu channel_shared(false) input(4)"});
}

// An item of fewer elements than channels, or of a count they do not
// divide, has elements without a channel: the run is refused instead of
// leaving them unwritten.
TEST(PreluLayer, ItemsThatChannelsDoNotDivideAreRefused) {
  const std::vector<float> w = {0.5f, 0.25f, 2.0f, -1.0f};
  for (int n : {3, 6, 8}) {
    LayerHarness h("prelu channels(4)");
    h.Input({n}).Batch(2).Weights(w);
    if (n % 4 == 0) {
      h.Check("8 elements", [&](const Values& in) {
        return PerChannel(
            in, 8, 4, [](float x, size_t c, const std::vector<float>& s) { return Prelu(x, s[c]); },
            w);
      });
      continue;
    }
    ASSERT_TRUE(h.Load());
    std::vector<std::vector<float>> out;
    std::string err;
    EXPECT_FALSE(h.model().Predict(h.inputs(), {"x0"}, {"L"}, out, 2, &err)) << n;
    EXPECT_NE(err.find("layer L forward error"), std::string::npos) << err;
  }
}

// Called directly: a rank-0 input is one item of one element.
TEST(PreluLayer, RankZeroIsOneElement) {
  auto l = kivo_test::ParsedAs<PreluLayer>("1 p in(x) out(p) prelu channels(1)");
  ASSERT_NE(l, nullptr);
  float slope = 0.25f, x = -2.0f;
  l->SetWeights(&slope);
  kivo_test::DirectRun run;
  Tensor in, out;
  ASSERT_TRUE(in.Create(&x, MakeShape({}), kDataTypeFloat32));
  ASSERT_TRUE(l->InitMaxOutput(in, out, run.opt));
  ASSERT_TRUE(l->Forward(in, out, run.opt));
  EXPECT_EQ(out.shape.ndim, 0u);
  EXPECT_EQ(out.ptr<float>()[0], -0.5f);
}

// ---- Scale -----------------------------------------------------------------

// clang-format off
const ChannelCase kScaleCases[] = {
    {"scale input(3 5)",        {3, 5},     2},
    {"scale input(16 9)",       {16, 9},    2},
    {"scale input(4 5 7)",      {4, 5, 7},  2},
    // One element per channel: across the channels.
    {"scale input(13)",         {13},       3},
    {"scale input(64 1 1)",     {64, 1, 1}, 2},
};
// clang-format on

class ScaleRecord : public testing::TestWithParam<ChannelCase> {};

TEST_P(ScaleRecord, AgainstTheReference) {
  const ChannelCase& c = GetParam();
  const size_t per_item = static_cast<size_t>(kivo_test::ItemCount(c.item));
  const size_t channels = static_cast<size_t>(c.item[0]);
  // channels multipliers, then channels offsets.
  const std::vector<float> w = kivo_test::Random(2 * channels, 5, -2.0f, 2.0f);
  LayerHarness h(c.record);
  h.Input(c.item).Batch(c.batch).Weights(w).InputValues(0, WithSpecials(per_item * c.batch, 7));
  h.Check(c.record, [&](const Values& in) {
    return PerChannel(
        in, per_item, channels,
        [](float x, size_t ch, const std::vector<float>& p) {
          return std::fma(p[ch], x, p[p.size() / 2 + ch]);
        },
        w);
  });
}

INSTANTIATE_TEST_SUITE_P(Records, ScaleRecord, testing::ValuesIn(kScaleCases),
                         [](const testing::TestParamInfo<ChannelCase>& info) {
                           return kivo_test::CaseName(info.param.record);
                         });

// With "use_const" the two constants apply to every element and the layer
// takes no weights: the prelu after it reads its slopes from the start of
// the array.
TEST(ScaleLayer, ConstantsTakeNoWeights) {
  CNNForward model(1, 2);
  ASSERT_TRUE(
      model.LoadModelStructureBuf("0 x in(x) out(x) data input(3 5)\n"
                                  "1 s in(x:0:14) out(s) scale input(3 5) use_const(true) "
                                  "const(2 1)\n"
                                  "2 p in(s:0:14) out(end) prelu channels(3) input(3 5)\n"));
  std::vector<float> slopes = {0.5f, 0.25f, 2.0f};
  ASSERT_TRUE(model.SetModelWeights(slopes.data(), nullptr));
  const std::vector<float> x = WithSpecials(30, 3);
  std::vector<std::vector<float>> out;
  std::string err;
  ASSERT_TRUE(model.Predict({x}, {"x"}, {"p", "s"}, out, 2, &err)) << err;
  for (size_t i = 0; i < x.size(); ++i) {
    const float s = std::fma(2.0f, x[i], 1.0f);
    EXPECT_TRUE(kivo_test::SameFloat(out[1][i], s)) << i << ": " << out[1][i];
    EXPECT_TRUE(kivo_test::SameFloat(out[0][i], Prelu(s, slopes[(i % 15) / 5]))) << i;
  }
}

TEST(ScaleLayer, ParseParams) {
  auto l = kivo_test::ParsedAs<ScaleLayer>("1 s in(x) out(s) scale input(3 5)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->single_io);
  EXPECT_EQ(l->channels, 3);
  EXPECT_EQ(l->GetWeightsSize(), 6u);
  EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1, 3, 5})));
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 3, 5})));
  std::vector<float> w(6);
  l->SetWeights(w.data());
  ASSERT_TRUE(l->Init());
  EXPECT_EQ(l->scale, w.data());
  EXPECT_EQ(l->bias, w.data() + 3);
  l = kivo_test::ParsedAs<ScaleLayer>("1 s in(x) out(s) scale input(3 5) use_const(true) const(2)");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->GetWeightsSize(), 0u);
  EXPECT_EQ(l->const_values, std::vector<float>{2.0f});
  // No "input", or no channel in it.
  kivo_test::ExpectRecordsRefused(
      {"scale", "scale use_const(true) const(2 1)", "scale input(0 5)", "scale input(-2 5)"});
}

// Called directly, planned as the graph would: inputs of rank below 2, or
// with another second dim, are refused; so is "use_const" without two
// constants, which has neither constants nor weights to apply.
TEST(ScaleLayer, RefusedRuns) {
  const struct {
    const char* rest;
    std::vector<int32_t> dims;
  } cases[] = {
      {"scale input(3 5)", {1, 5, 3}},
      {"scale input(3 5)", {15}},
      {"scale input(3 5)", {}},
      {"scale input(3 5) use_const(true)", {1, 3, 5}},
      {"scale input(3 5) use_const(true) const(2)", {1, 3, 5}},
  };
  for (const auto& c : cases) {
    auto l = kivo_test::ParsedAs<ScaleLayer>(std::string("1 s in(x) out(s) ") + c.rest);
    ASSERT_NE(l, nullptr) << c.rest;
    ASSERT_TRUE(l->Init());
    kivo_test::DirectRun run;
    Tensor in, out;
    ASSERT_TRUE(in.Create(MakeShape(c.dims), kDataTypeFloat32, nullptr));
    ASSERT_TRUE(l->InitMaxOutput(in, out, run.opt));
    const ShapeType planned = out.shape;
    EXPECT_FALSE(l->Forward(in, out, run.opt)) << c.rest;
    EXPECT_TRUE(ShapeEqual(out.shape, planned)) << c.rest;
  }
}

TEST(PreluScaleLayer, RegisteredAndFloatOnly) {
  kivo_test::ExpectRegisteredAs<PreluLayer>({"prelu"});
  kivo_test::ExpectRegisteredAs<ScaleLayer>({"scale"});
  std::vector<float> w(8, 0.5f);
  auto p = kivo_test::ParsedAs<PreluLayer>("1 p in(x) out(p) prelu channels(4)");
  p->SetWeights(w.data());
  auto s = kivo_test::ParsedAs<ScaleLayer>("1 s in(x) out(s) scale input(4)");
  s->SetWeights(w.data());
  ASSERT_TRUE(s->Init());
  for (DataType type : {kDataTypeInt8, kDataTypeInt32, kDataTypeFloat64}) {
    kivo_test::ExpectInputTypeRefused(*p, {2, 4}, type, 8);
    kivo_test::ExpectInputTypeRefused(*s, {2, 4}, type, 8);
  }
}

}  // namespace
}  // namespace kivo

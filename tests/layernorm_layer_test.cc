// The "layernorm" type: records run through the registry and the graph
// against the kernel's step-by-step scalar reference row by row (bit for
// bit), gamma and beta from the weights; parsing; eps 0
// on a constant row; counts that are not whole rows refused.
#include "layers/layernorm_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "tests/support/element_ref.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/norm_ref.h"

namespace kivo {
namespace {

using kivo_test::LayerHarness;
using kivo_test::Values;

struct NormCase {
  const char* record;
  std::vector<int> item;
  int batch;
};

void PrintTo(const NormCase& c, std::ostream* os) {
  *os << c.record;
}

struct Settings {
  size_t norm;
  float eps;
};

Settings Read(const std::string& record) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse("1 L in(x) out(L) " + record)) << record;
  return {static_cast<size_t>(r.get_input().back()), r.get_const_e()};
}

// Every row of `norm` values normalised with gamma = w[0 .. norm) and
// beta = w[norm .. 2 norm).
kivo_test::Reference RowsReference(const Settings& s, const std::vector<float>& w) {
  return [s, &w](const Values& in) {
    Values out(1);
    for (size_t r = 0; r * s.norm < in[0].size(); ++r) {
      const std::vector<float> row(in[0].begin() + r * s.norm, in[0].begin() + (r + 1) * s.norm);
      const std::vector<float> y = kivo_test::RefLayerNorm(row, w.data(), w.data() + s.norm, s.eps);
      out[0].insert(out[0].end(), y.begin(), y.end());
    }
    return out;
  };
}

// Rows of 3 (no vector body), 8 (no tail), 9 and 1000; several rows per
// item.
// clang-format off
const NormCase kCases[] = {
    {"layernorm input(3) const_e(1e-05)",       {3},        4},
    {"layernorm input(8) const_e(1e-05)",       {8},        3},
    {"layernorm input(9) const_e(0.001)",       {9},        2},
    {"layernorm input(1000) const_e(1e-05)",    {1000},     2},
    {"layernorm input(4 8) const_e(1e-05)",     {4, 8},     2},
    {"layernorm input(2 3 5)",                  {2, 3, 5},  2},
};
// clang-format on

class LayerNormRecord : public testing::TestWithParam<NormCase> {};

TEST_P(LayerNormRecord, AgainstTheReference) {
  const NormCase& c = GetParam();
  const Settings s = Read(c.record);
  std::vector<float> w = kivo_test::Random(2 * s.norm, 3, -2.0f, 2.0f);
  LayerHarness h(c.record);
  h.Input(c.item, -3.0f, 3.0f).Batch(c.batch).MaxBatch(4).Weights(w);
  h.Check(c.record, RowsReference(s, w));
}

INSTANTIATE_TEST_SUITE_P(Records, LayerNormRecord, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NormCase>& info) {
                           return kivo_test::CaseName(info.param.record);
                         });

// A constant row has variance 0: with the default eps of 0 every output is
// NaN; with an eps each output is its beta.
TEST(LayerNormLayer, ConstantRow) {
  const std::vector<float> w = {1, 2, 3, 4, 0.5f, -1.5f, 2.5f, 7};
  for (const char* record : {"layernorm input(4)", "layernorm input(4) const_e(1e-05)"}) {
    LayerHarness h(record);
    h.Input({4}).Batch(1).Weights(w).InputValues(0, {2.5f, 2.5f, 2.5f, 2.5f});
    const bool eps = Read(record).eps > 0;
    h.Check(record, [&](const Values&) {
      std::vector<float> want(4, NAN);
      if (eps) want.assign(w.begin() + 4, w.end());
      return Values{want};
    });
  }
}

TEST(LayerNormLayer, ParseParams) {
  auto l =
      kivo_test::ParsedAs<LayerNormLayer>("1 n in(x) out(n) layernorm input(4 8) const_e(0.001)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->single_io);
  EXPECT_EQ(l->norm_size, 8u);
  EXPECT_EQ(l->eps, 0.001f);
  EXPECT_EQ(l->GetWeightsSize(), 16u);
  ASSERT_EQ(l->input_shapes.size(), 1u);
  EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1, 4, 8})));
  ASSERT_EQ(l->output_shapes.size(), 1u);
  EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, 4, 8})));
  // eps defaults to 0; six values declare [-1].
  l = kivo_test::ParsedAs<LayerNormLayer>("1 n in(x) out(n) layernorm input(1 1 1 1 2 3)");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->eps, 0.0f);
  EXPECT_EQ(l->norm_size, 3u);
  EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1})));

  std::vector<float> w(16);
  l = kivo_test::ParsedAs<LayerNormLayer>("1 n in(x) out(n) layernorm input(4 8)");
  l->SetWeights(w.data());
  ASSERT_TRUE(l->Init());
  EXPECT_EQ(l->gamma, w.data());
  EXPECT_EQ(l->beta, w.data() + 8);

  kivo_test::ExpectRecordsRefused({"layernorm", "layernorm input(4 0)", "layernorm input(0)",
                                   "layernorm input(-8)", "layernorm input(8 -1)",
                                   "layernorm input(65536 65536)"});
}

// With six or more "input" values the graph checks no item shape, so a
// count that is not whole rows can arrive: refused, instead of leaving the
// part row unwritten.
TEST(LayerNormLayer, PartRowIsRefused) {
  const std::vector<float> w = kivo_test::Random(6, 9);
  {
    LayerHarness h("layernorm input(1 1 1 1 1 3)");
    h.Input({7}).Batch(1).Weights(w);
    ASSERT_TRUE(h.Load());
    std::vector<std::vector<float>> out;
    std::string err;
    EXPECT_FALSE(h.model().Predict(h.inputs(), {"x0"}, {"L"}, out, 1, &err));
    EXPECT_NE(err.find("layer L forward error"), std::string::npos) << err;
  }
  LayerHarness h("layernorm input(1 1 1 1 1 3)");
  h.Input({6}).Batch(2).Weights(w);
  h.Check("two rows per item", RowsReference({3, 0.0f}, w));
}

TEST(LayerNormLayer, RegisteredAndFloatOnly) {
  kivo_test::ExpectRegisteredAs<LayerNormLayer>({"layernorm"});
  auto l = kivo_test::ParsedAs<LayerNormLayer>("1 n in(x) out(n) layernorm input(4)");
  std::vector<float> w(8);
  l->SetWeights(w.data());
  ASSERT_TRUE(l->Init());
  for (DataType type : {kDataTypeInt8, kDataTypeInt32, kDataTypeFloat64})
    kivo_test::ExpectInputTypeRefused(*l, {2, 4}, type, 8);
}

}  // namespace
}  // namespace kivo

// The nine activation layer types: records run through the registry and the
// graph in all three Predict forms against a plain per-item reference, plus
// parsing, planning and the failing cases.
#include "layers/activation_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "runtime/layer_factory.h"
#include "runtime/mempool.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {


// ---- Plain references, one item at a time -------------------------------

double Sigmoid1(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

// Softmax (or log-softmax) over rows of `len` of one item, in double.
std::vector<double> SoftmaxRows(const std::vector<float>& x, int len, bool log) {
  std::vector<double> y(x.size());
  // The length of x must be a multiple of len, otherwise the last row would read past its end.
  for (size_t r = 0; r * len < x.size(); ++r) {
    double m = -INFINITY, s = 0;
    // Subtracting the row's maximum keeps each exponential at 1 or below, so large inputs cannot
    // overflow. It cancels out in the result.
    for (int i = 0; i < len; ++i) m = std::max<double>(m, x[r * len + i]);
    for (int i = 0; i < len; ++i) s += std::exp(x[r * len + i] - m);
    for (int i = 0; i < len; ++i) {
      // The logarithm is computed first and exponentiated for plain softmax, which avoids taking
      // the log of a value that has underflowed to 0.
      const double v = x[r * len + i] - m - std::log(s);
      y[r * len + i] = log ? v : std::exp(v);
    }
  }
  return y;
}

// Projection of the first k values onto the simplex; the rest of the item 0.
std::vector<double> SparsemaxItem(const std::vector<float>& x, int k) {
  // Sorting a copy in descending order lets the loop find how many values stay above zero. The
  // last j that passes the test sets the threshold tau. For 3, 1, 0.2: j = 1 passes as 4 > 3 and
  // gives tau = 2; j = 2 fails as 3 < 4; j = 3 fails as 1.6 < 4.2. The result is 1, 0, 0.
  std::vector<double> z(x.begin(), x.begin() + k);
  std::sort(z.begin(), z.end(), std::greater<double>());
  double cum = 0, tau = 0;
  for (int j = 1; j <= k; ++j) {
    cum += z[j - 1];
    if (1 + j * z[j - 1] > cum) tau = (cum - 1) / j;
  }
  std::vector<double> y(x.size(), 0.0);
  for (int i = 0; i < k; ++i) y[i] = std::max(0.0, x[i] - tau);
  return y;
}

// A record run through the harness: the data input declares `item`, the
// layer gets it as [batch, item...].
struct ActCase {
  // The layer type and its settings, as they stand in a model line after the in and out parts.
  const char* record;
  std::vector<int> item;
  int batch;
  double tol;  // 0: bit for bit
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the parameter in
// its messages, in place of a dump of the struct's bytes.
void PrintTo(const ActCase& c, std::ostream* os) {
  *os << c.record;
}

// The record's settings as the layer reads them.
struct Settings {
  std::string type;
  float alpha, beta;
  bool declared;
};

// Puts an id, a name and the in and out parts before the record to make a full line. Reading alpha
// and beta through ConfigParser gives the reference the same defaults as the parser. EXPECT is
// used because ASSERT cannot return from a function with a result.
Settings Read(const ActCase& c) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse(std::string("1 L in(x) out(L) ") + c.record)) << c.record;
  return {r.get_LAYER_TYPE_E(), r.get_alpha(), r.get_beta(), !r.get_input().empty()};
}

// Reference of one item.
std::vector<double> Reference(const ActCase& c, const std::vector<float>& x) {
  const Settings s = Read(c);
  const std::string& t = s.type;
  std::vector<double> y(x.size());
  // Softmax works on rows of the last dim, so an item of [3, 2, 9] is six rows of nine.
  if (t == "softmax" || t == "log_softmax") return SoftmaxRows(x, c.item.back(), t == "log_softmax");
  // With a declared shape the projected vector is the first dim: item [3, 4] projects 3 values and
  // expects zeros for the other 9. Without one, the whole item is the vector.
  if (t == "sparsemax") return SparsemaxItem(x, s.declared ? c.item[0] : static_cast<int>(x.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    // The value stays a float, and elu uses expf, because the cases with tolerance 0 must match
    // bit for bit. Sigmoid and tanh go through double and carry a tolerance.
    const float v = x[i];
    if (t == "relu") y[i] = v > 0 ? v : 0.0f;
    if (t == "elu") y[i] = v > 0 ? v : expf(v) - 1.0f;  // alpha is not used
    if (t == "leaky_relu") y[i] = v > 0 ? v : s.alpha * v;
    if (t == "clip_value") y[i] = std::max(std::min(v, s.beta), s.alpha);
    if (t == "sigmoid") y[i] = Sigmoid1(v);
    if (t == "tanh") y[i] = std::tanh(double(v));
  }
  return y;
}

// clang-format off
const ActCase kCases[] = {
    {"relu",                              {6},        3, 0},
    {"relu input(2 3)",                   {2, 3},     2, 0},
    {"elu input(11) alpha(5)",            {11},       2, 0},
    {"leaky_relu input(4 5) alpha(0.2)",  {4, 5},     3, 0},
    {"clip_value alpha(-0.5) beta(0.7)",  {13},       2, 0},
    {"sigmoid input(2 3)",                {2, 3},     4, 4e-7},
    {"sigmoid",                           {100},      1, 4e-7},
    {"tanh input(3 7)",                   {3, 7},     2, 4e-7},
    {"softmax input(2 3)",                {2, 3},     3, 1e-6},
    {"softmax",                           {6},        3, 1e-6},
    {"softmax input(1000)",               {1000},     2, 1e-7},
    {"softmax input(3 2 9)",              {3, 2, 9},  2, 1e-6},
    {"log_softmax input(4 5)",            {4, 5},     2, 2e-6},
    {"log_softmax",                       {17},       3, 2e-6},
    {"sparsemax",                         {5},        3, 2e-6},
    // Rank 2 and up: the rest of each item beyond the first vector is zeroed.
    {"sparsemax input(3 4)",              {3, 4},     2, 2e-6},
};
// clang-format on

class ActivationLayerCase : public testing::TestWithParam<ActCase> {};

TEST_P(ActivationLayerCase, AllPredictForms) {
  const ActCase& c = GetParam();
  // Elements per item; the batch holds its items one after another, so item b starts at b * n.
  const size_t n = static_cast<size_t>(kivo_test::ItemCount(c.item));
  kivo_test::LayerHarness h(c.record);
  h.Input(c.item, -3.0f, 3.0f).Batch(c.batch).MaxBatch(8).Seed(100 + n).Tolerance(c.tol);
  h.Check(c.record, [&](const kivo_test::Values& in) {
    kivo_test::Values out(1);
    // The reference sees one item at a time, so an effect of one item on another in the layer
    // would show up as a difference.
    for (int b = 0; b < c.batch; ++b) {
      const std::vector<float> x(in[0].begin() + b * n, in[0].begin() + (b + 1) * n);
      // Results are narrowed to float last, after the reference has done its own arithmetic.
      for (double v : Reference(c, x)) out[0].push_back(static_cast<float>(v));
    }
    return out;
  });
}

// GoogleTest requires the generated names to be unique and made of letters, digits and
// underscores, which a raw record with spaces and brackets is not.
INSTANTIATE_TEST_SUITE_P(Records, ActivationLayerCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ActCase>& info) {
                           return kivo_test::CaseName(info.param.record);
                         });

// ---- Registry, parsing, planning ----------------------------------------

const char* const kTypes[] = {"relu", "elu",     "leaky_relu",  "clip_value", "sigmoid",
                              "tanh", "softmax", "log_softmax", "sparsemax"};

TEST(ActivationLayer, RegisteredUnderNineNames) {
  for (const char* type : kTypes) {
    // The caller owns the layer that the factory returns, hence the delete below.
    Layer* l = LayerFactory::CreateLayer(type);
    ASSERT_NE(l, nullptr) << type;
    EXPECT_NE(dynamic_cast<ActivationLayer*>(l), nullptr) << type;
    delete l;
  }
  // Lookup is by exact name: a capital letter, a trailing space or an empty string gives null.
  for (const char* type : {"Relu", "gelu", "abs", "none", "", "softmax "})
    EXPECT_EQ(LayerFactory::CreateLayer(type), nullptr) << "\"" << type << "\"";
}

// A declared input gets a leading -1 for the batch, and a missing one gives rank 0. Five declared
// dims thus fill the six a shape can hold. Six would need seven, and the expected shape is then
// [-1] alone.
TEST(ActivationLayer, ParseParams) {
  const struct {
    const char* line;
    ACTIVATION_TYPE type;
    ShapeType declared;
    float alpha, beta;
  } cases[] = {
      {"1 a in(x) out(a) relu", ACTIVATION_RELU, ShapeType{}, 0, 0},
      {"1 a in(x) out(a) softmax input(2 3)", ACTIVATION_SOFTMAX, MakeShape({-1, 2, 3}), 0, 0},
      {"1 a in(x) out(a) leaky_relu input(7) alpha(0.25)", ACTIVATION_LEAKY_RELU,
       MakeShape({-1, 7}), 0.25f, 0},
      {"1 a in(x) out(a) clip_value input(1 2 3 4 5) alpha(-1) beta(2)", ACTIVATION_CLIP_VALUE,
       MakeShape({-1, 1, 2, 3, 4, 5}), -1, 2},
      {"1 a in(x) out(a) sigmoid input(1 2 3 4 5 6)", ACTIVATION_SIGMOID, MakeShape({-1}), 0, 0},
  };
  for (const auto& c : cases) {
    ConfigParser record;
    ASSERT_TRUE(record.Parse(c.line)) << c.line;
    ActivationLayer l;
    EXPECT_TRUE(l.ParseParams(record)) << c.line;
    EXPECT_TRUE(l.single_io);
    EXPECT_EQ(l.act_type, c.type) << c.line;
    EXPECT_NE(l.act_fn, nullptr) << c.line;
    // ASSERT stops the test here, since indexing an empty vector below would be undefined.
    ASSERT_EQ(l.input_shapes.size(), 1u) << c.line;
    EXPECT_TRUE(ShapeEqual(l.input_shapes[0], c.declared))
        << c.line << ": " << to_string(l.input_shapes[0]);
    ASSERT_EQ(l.output_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l.output_shapes[0], c.declared)) << c.line;
    // Exact comparison works because 0.25, -1 and 2 have exact float values.
    EXPECT_EQ(l.alpha, c.alpha) << c.line;
    EXPECT_EQ(l.beta, c.beta) << c.line;
    EXPECT_EQ(l.layer_name, "a");
  }
}

// Called directly: planning creates the output like the input, Forward
// reshapes it and refuses what it cannot run.
class ActivationLayerDirect : public testing::Test {
 protected:
  // Each call replaces the fixture's layer, so a pointer from an earlier call is dangling
  // afterwards. The fixture keeps ownership.
  ActivationLayer* Make(const std::string& line) {
    ConfigParser record;
    EXPECT_TRUE(record.Parse(line)) << line;
    layer.reset(new ActivationLayer);
    // The result is not checked, which lets a test carry on with an unknown type name and look at
    // the layer's state.
    layer->ParseParams(record);
    opt.pool = &pool;
    return layer.get();
  }
  Tensor Input(const ShapeType& shape, std::vector<float> values) {
    Tensor t;
    EXPECT_TRUE(t.Create(shape, kDataTypeFloat32, nullptr));
    // An empty list leaves the elements unset. A longer list than the shape's count would write
    // past the block.
    if (!values.empty()) std::memcpy(t.data, values.data(), values.size() * 4);
    return t;
  }

  // Declared first and so destroyed last: opt holds a pointer to the pool, and the layer goes
  // before both.
  PoolAllocator pool;
  LayerOption opt;
  std::unique_ptr<ActivationLayer> layer;
};

TEST_F(ActivationLayerDirect, RankOneIsOneElementPerItem) {
  Tensor in = Input(MakeShape({4}), {-1.0f, 2.0f, -3.0f, 0.5f});
  // Both types work element by element, so shape [4] can run as four items of one value. The
  // output must keep rank 1.
  for (const char* type : {"relu", "sigmoid"}) {
    Make(std::string("1 a in(x) out(a) ") + type);
    Tensor out;
    ASSERT_TRUE(layer->InitMaxOutput(in, out, opt));
    ASSERT_TRUE(layer->Forward(in, out, opt)) << type;
    ASSERT_EQ(out.shape.ndim, 1u);
    ASSERT_EQ(out.shape.dims[0], 4);
    for (int i = 0; i < 4; ++i) {
      const float x = in.ptr<float>()[i];
      const double want = std::string(type) == "relu" ? std::max(x, 0.0f) : Sigmoid1(x);
      EXPECT_NEAR(out.ptr<float>()[i], want, 1e-7) << type << " index " << i;
    }
  }
}

TEST_F(ActivationLayerDirect, RankZeroIsOneItemOfOneElement) {
  // An empty shape still holds one element, because InitStrides gives it the single stride 1. Its
  // value -2.5 lies below alpha, so -1 is expected.
  Tensor in = Input(MakeShape({}), {-2.5f});
  Make("1 a in(x) out(a) clip_value alpha(-1) beta(1)");
  Tensor out;
  ASSERT_TRUE(layer->InitMaxOutput(in, out, opt));
  ASSERT_TRUE(layer->Forward(in, out, opt));
  EXPECT_EQ(out.shape.ndim, 0u);
  EXPECT_EQ(out.ptr<float>()[0], -1.0f);
}

TEST_F(ActivationLayerDirect, RowWiseTypesNeedRankTwo) {
  for (const char* type : {"softmax", "log_softmax", "sparsemax"}) {
    Make(std::string("1 a in(x) out(a) ") + type);
    for (const ShapeType& shape : {MakeShape({5}), MakeShape({})}) {
      // The vector's length comes from ShapeCount, so one line serves both the five-element and
      // the rank-0 input.
      Tensor in = Input(shape, std::vector<float>(ShapeCount(shape), 1.0f));
      Tensor out;
      ASSERT_TRUE(layer->InitMaxOutput(in, out, opt));
      // This snapshot shows that a refused Forward leaves the output alone. Nothing has filled the
      // block yet, so the check compares bytes: as floats, a leftover NaN would differ from
      // itself.
      std::vector<float> before(out.ptr<float>(), out.ptr<float>() + out.numel());
      EXPECT_FALSE(layer->Forward(in, out, opt)) << type << " rank " << shape.ndim;
      EXPECT_EQ(0, std::memcmp(before.data(), out.data, before.size() * 4)) << type;
    }
    // Rank 2 runs.
    Tensor in = Input(MakeShape({2, 3}), {1, 2, 3, 4, 5, 6});
    Tensor out;
    ASSERT_TRUE(layer->InitMaxOutput(in, out, opt));
    EXPECT_TRUE(layer->Forward(in, out, opt)) << type;
  }
}

// Rank 3 and up: sparsemax projects the first dims[1] values of each item
// and zeroes the rest of the item instead of leaving the block's old data.
TEST_F(ActivationLayerDirect, SparsemaxZeroesTheRestOfEachItem) {
  Make("1 a in(x) out(a) sparsemax");
  // Two items of 3 * 2 values, of which the first three are projected. The 9s are larger than the
  // values before them, so reading even one into the projection would change the result.
  const std::vector<float> x = {3, 1, 0.2f, 9, 9, 9, 0.5f, 0.5f, 0, 9, 9, 9};
  Tensor in = Input(MakeShape({2, 3, 2}), x);
  Tensor out;
  ASSERT_TRUE(layer->InitMaxOutput(in, out, opt));
  // NaN compares unequal to every number, so an element that Forward fails to write cannot pass
  // the checks below.
  for (int i = 0; i < 12; ++i) out.ptr<float>()[i] = NAN;
  ASSERT_TRUE(layer->Forward(in, out, opt));
  const std::vector<float> want = {1, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out.ptr<float>()[i], want[i]) << "index " << i;
}

TEST_F(ActivationLayerDirect, RefusesOtherTypesAndNames) {
  Make("1 a in(x) out(a) relu");
  Tensor in;
  ASSERT_TRUE(in.Create(MakeShape({2, 3}), kDataTypeInt32, nullptr));
  Tensor out;
  // Planning accepts int32 and gives the output the same type; the refusal is expected from
  // Forward.
  ASSERT_TRUE(layer->InitMaxOutput(in, out, opt));
  EXPECT_EQ(out.dtype, kDataTypeInt32);
  EXPECT_FALSE(layer->Forward(in, out, opt));
  // A type name outside the table selects no function.
  Make("1 a in(x) out(a) gelux");
  EXPECT_EQ(layer->act_fn, nullptr);
  Tensor f = Input(MakeShape({2, 3}), {1, 2, 3, 4, 5, 6});
  // Planning also succeeds when act_fn is null, so Forward has to catch this case too.
  ASSERT_TRUE(layer->InitMaxOutput(f, out, opt));
  EXPECT_FALSE(layer->Forward(f, out, opt));
}

TEST_F(ActivationLayerDirect, PlanningFailsWhenTheOutputBlockCannotBeMade) {
  Make("1 a in(x) out(a) relu");
  Tensor in = Input(MakeShape({2, 3}), {1, 2, 3, 4, 5, 6});
  Tensor out;
  {
    // The inner braces end the failer's life before the second planning, which must then succeed
    // with the same layer and output.
    kivo_test::MallocFailer fail(0);
    EXPECT_FALSE(layer->InitMaxOutput(in, out, opt));
  }
  EXPECT_EQ(out.data, nullptr);
  ASSERT_TRUE(layer->InitMaxOutput(in, out, opt));
  EXPECT_TRUE(layer->Forward(in, out, opt));
}

// Through the graph: the failures come back from Predict with a message.
TEST(ActivationLayer, PredictFailures) {
  CNNForward model(1, 4);
  ASSERT_TRUE(model.LoadModelStructureBuf(
      "0 x in(x) out(x) data\n1 a in(x) out(end) softmax\n2 b in(x) out(end) relu\n"));
  ASSERT_TRUE(model.SetModelWeights(nullptr, nullptr));
  Tensor t;
  // Rank 1 is what makes softmax refuse in layer a. The same tensor runs through relu further
  // down, which shows that the input itself is usable.
  ASSERT_TRUE(t.Create(MakeShape({3}), kDataTypeFloat32, nullptr));
  for (int i = 0; i < 3; ++i) t.ptr<float>()[i] = i - 1.0f;
  std::vector<Tensor> outs;
  std::string err;
  EXPECT_FALSE(kivo_test::PredictTensors(model, {"x"}, {t}, {"a"}, outs, err));
  EXPECT_NE(err.find("layer a forward error"), std::string::npos) << err;

  CNNForward relu_only(1, 4);
  ASSERT_TRUE(relu_only.LoadModelStructureBuf("0 x in(x) out(x) data\n1 b in(x) out(end) relu\n"));
  ASSERT_TRUE(relu_only.SetModelWeights(nullptr, nullptr));
  // Drops the first model's message, so text printed by a later failure belongs to the second
  // model.
  err.clear();
  ASSERT_TRUE(kivo_test::PredictTensors(relu_only, {"x"}, {t}, {"b"}, outs, err)) << err;
  ASSERT_EQ(outs.size(), 1u);
  // The inputs are -1, 0 and 1, and relu turns the first into 0.
  EXPECT_EQ(std::vector<float>(outs[0].ptr<float>(), outs[0].ptr<float>() + 3),
            (std::vector<float>{0.0f, 0.0f, 1.0f}));
  // outs was declared before relu_only and would be destroyed after it. Clearing it here releases
  // the tensors while that model still exists, in case their blocks came from an allocator it
  // owns.
  outs.clear();

  // A misspelt type already fails while the structure is loaded, before weights or input are
  // involved.
  CNNForward bad(1, 4);
  EXPECT_FALSE(bad.LoadModelStructureBuf("0 x in(x) out(x) data\n1 b in(x) out(end) Relu\n"));
}

// A chain of activations: each layer reads the previous one's output. An
// activation without "input" declares a rank-0 output, one element long by
// the element-range rule, so the next layer names it without a range.
TEST(ActivationLayer, Chain) {
  CNNForward model(1, 2);
  ASSERT_TRUE(
      model.LoadModelStructureBuf("0 x in(x) out(x) data input(4)\n"
                                  "1 r in(x:0:3) out(r) relu\n"
                                  "2 c in(r) out(c) clip_value alpha(0) beta(1.5)\n"
                                  "3 s in(c) out(end) softmax input(2 2)\n"));
  ASSERT_TRUE(model.SetModelWeights(nullptr, nullptr));
  std::vector<std::vector<float>> out;
  std::string err;
  // Results follow the order of the requested names, so out[0] is s and out[1] is r. Asking for r
  // as well checks a value from the middle of the chain.
  ASSERT_TRUE(model.Predict({{-1.0f, 0.5f, 3.0f, 1.0f}}, {"x"}, {"s", "r"}, out, 1, &err)) << err;
  ASSERT_EQ(out.size(), 2u);
  // Exact, as relu only copies values or writes 0. The 3 is still there because the limit of 1.5
  // applies in the next layer.
  EXPECT_EQ(out[1], (std::vector<float>{0.0f, 0.5f, 3.0f, 1.0f}));
  // Rows [0, 0.5] and [1.5, 1].
  const double e = std::exp(-0.5);
  // Both rows have a gap of 0.5 between their values, so one factor e serves both: the smaller
  // value gets e / (e + 1), about 0.378, and the larger 1 / (e + 1), about 0.622. The larger value
  // comes second in the first row and first in the second row.
  EXPECT_NEAR(out[0][0], e / (e + 1.0), 1e-6);
  EXPECT_NEAR(out[0][1], 1.0 / (e + 1.0), 1e-6);
  EXPECT_NEAR(out[0][2], 1.0 / (e + 1.0), 1e-6);
  EXPECT_NEAR(out[0][3], e / (e + 1.0), 1e-6);
}

}  // namespace
}  // namespace kivo

// The "pooling" type: float32 records through the registry and the graph in
// every Predict form, int8 records through the tensor form, both bit for
// bit against a plain window loop in this file; then parsing (kinds, the
// caffe switch, pads), the refused records and the failing runs.
#include "layers/pooling_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"

namespace kivo {
namespace {

enum Kind { kAveCaffe = 0, kMaxCaffe = 1, kAvg = 2, kMax = 3 };

// A "pooling" record, the kind it runs as and its output plane.
struct PoolCase {
  const char* record;  // after "pooling"
  int batch;
  Kind kind;
  int OH, OW;
};

void PrintTo(const PoolCase& c, std::ostream* os) {
  *os << c.record;
}

struct Window {
  int C, H, W, kh, kw, sh, sw, pt, pl;
};

Window Read(const PoolCase& c) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse(std::string("1 L in(x) out(L) pooling ") + c.record)) << c.record;
  const std::vector<int> in = r.get_input(), k = r.get_kernel(), s = r.get_stride(),
                         p = r.get_padding();
  Window w{in[0], in[1], in[2], k[0], k[1], s[0], s[1], 0, 0};
  if (p.size() == 4) {
    w.pt = p[0], w.pl = p[2];
  } else {
    w.pt = p.empty() ? 0 : p[0];
    w.pl = p.size() < 2 ? 0 : p[1];
  }
  return w;
}

// The window rule, one output at a time: taps row by row; "max" starts at
// the lowest value and takes 0 for a tap outside the plane; "avg" sums the
// inside taps from 0 and scales by 1 / (kh kw) (int8: divides by kh kw);
// "ave_caffe" divides by the inside count (int8: 0 without one).
template <typename T>
std::vector<T> Reference(const PoolCase& c, const T* x) {
  const Window w = Read(c);
  std::vector<T> y;
  for (int ch = 0; ch < w.C; ++ch)
    for (int oh = 0; oh < c.OH; ++oh)
      for (int ow = 0; ow < c.OW; ++ow) {
        double best = std::is_same<T, float>::value ? -3.40282347e38 : -128.0;
        float fsum = 0.0f;
        long isum = 0, inside = 0;
        for (int i = 0; i < w.kh; ++i)
          for (int j = 0; j < w.kw; ++j) {
            const int yy = oh * w.sh - w.pt + i, xx = ow * w.sw - w.pl + j;
            const bool in = yy >= 0 && yy < w.H && xx >= 0 && xx < w.W;
            const T v = in ? x[(size_t(ch) * w.H + yy) * w.W + xx] : T(0);
            if (double(v) > best) best = double(v);
            if (!in) continue;
            ++inside;
            if constexpr (std::is_same<T, float>::value) {
              fsum += v;
            } else {
              isum += long(v);
            }
          }
        T out;
        if (c.kind == kMax || c.kind == kMaxCaffe) {
          out = T(best);
        } else if (std::is_same<T, float>::value) {
          out = T(c.kind == kAvg ? fsum * (1.0f / float(w.kh * w.kw)) : fsum / float(inside));
        } else {
          const long d = c.kind == kAvg ? long(w.kh) * w.kw : inside;
          out = T(d == 0 ? 0 : isum / d);
        }
        y.push_back(out);
      }
  return y;
}

// clang-format off
const PoolCase kCases[] = {
    {"pooling_type(max) input(1 4 4) kernel(2 2) stride(2 2) padding(0 0)",          1, kMax, 2, 2},
    {"pooling_type(max) input(64 20 28) kernel(3 3) stride(2 2) padding(1 1)",       2, kMax, 10, 14},
    {"pooling_type(max) input(3 13 41) kernel(3 3) stride(1 1) padding(1 1)",        2, kMax, 13, 41},
    {"pooling_type(max) input(2 5 70) kernel(3 3) stride(2 2) padding(1 1)",         2, kMax, 3, 35},
    {"pooling_type(max) input(1 4 130) kernel(2 4) stride(1 2) padding(0 1)",        2, kMax, 3, 65},
    {"pooling_type(max) input(1 3 80) kernel(3 2) stride(1 1) padding(1 0 1 2)",     2, kMax, 2, 82},
    {"pooling_type(max) input(2 11 50) kernel(2 3) stride(3 3) padding(1 0 2 1)",    2, kMax, 4, 17},
    {"pooling_type(max) input(2 9 30) kernel(3 2) stride(1 2) padding(2 2 1 3)",     1, kMax, 11, 17},
    // Borders of three outputs and more: zero-padded copies of the columns.
    {"pooling_type(max) input(2 6 30) kernel(5 7) stride(1 1) padding(2 3)",         2, kMax, 6, 30},
    {"pooling_type(ave_caffe) input(2 10 40) kernel(11 11) stride(2 2) padding(5 5)", 2, kAveCaffe, 6, 21},
    {"pooling_type(max) input(1 5 5) kernel(5 5) stride(1 1)",                       1, kMax, 1, 1},
    {"pooling_type(avg) input(16 12 56) kernel(2 2) stride(2 2) padding(0 0)",       2, kAvg, 6, 28},
    {"pooling_type(avg) input(2 10 33) kernel(3 3) stride(1 1) padding(1 0)",        2, kAvg, 10, 31},
    {"pooling_type(avg) input(2 9 40) kernel(3 5) stride(2 3) padding(1 2 0 0)",     2, kAvg, 5, 12},
    {"type(avg) input(3 6 6) kernel(3 3) stride(3 3)",                               1, kAvg, 2, 2},
    {"pooling_type(ave_caffe) input(2 6 6) kernel(3 3) stride(2 2) padding(0 0)",    3, kAveCaffe, 3, 3},
    {"pooling_type(ave_caffe) input(2 14 40) kernel(3 3) stride(2 2) padding(1 1)",  2, kAveCaffe, 8, 21},
    {"pooling_type(ave_caffe) input(1 2 2) kernel(1 1) stride(3 3) padding(0 4 0 4)", 2, kAveCaffe, 3, 3},
    {"pooling_type(max_caffe) input(2 6 38) kernel(3 3) stride(2 2) padding(0 0)",   3, kMaxCaffe, 3, 19},
    {"pooling_type(max_caffe) input(2 6 70) kernel(3 3) stride(2 2)",                2, kMaxCaffe, 3, 35},
    {"pooling_type(max_caffe) input(2 7 7) kernel(3 3) stride(2 2)",                 2, kMax, 3, 3},
    {"pooling_type(max_caffe) input(1 6 7) kernel(3 3) stride(2 2)",                 2, kMax, 2, 3},
};
// clang-format on

class PoolingCase : public testing::TestWithParam<PoolCase> {};

TEST_P(PoolingCase, Float32MatchesReference) {
  const PoolCase& c = GetParam();
  const Window w = Read(c);
  const size_t n = size_t(w.C) * w.H * w.W;
  kivo_test::LayerHarness h(std::string("pooling ") + c.record);
  // All-negative planes show the 0 of the outside taps of "max".
  const bool negative = c.kind == kMax || c.kind == kMaxCaffe;
  h.Input({w.C, w.H, w.W}, negative ? -3.0f : -1.0f, negative ? -0.5f : 1.0f)
      .Batch(c.batch)
      .Seed(uint32_t(11 + n));
  h.Check(c.record,
          kivo_test::PerItem(c.batch, n, [&](const float* x) { return Reference(c, x); }));
}

TEST_P(PoolingCase, Int8MatchesReference) {
  const PoolCase& c = GetParam();
  const Window w = Read(c);
  const size_t n = size_t(w.C) * w.H * w.W;
  kivo_test::LayerHarness h(std::string("pooling ") + c.record);
  h.Input({w.C, w.H, w.W}).Batch(c.batch);
  Tensor in;
  ASSERT_TRUE(in.Create(MakeShape({c.batch, w.C, w.H, w.W}), kDataTypeInt8, nullptr));
  std::mt19937 rng(uint32_t(5 + n));
  std::uniform_int_distribution<int> byte(-128, 127);
  for (size_t i = 0; i < n * c.batch; ++i) in.ptr<int8_t>()[i] = int8_t(byte(rng));
  h.CheckTensors(c.record, {in}, [&](const std::vector<Tensor>& ins) {
    Tensor out;
    EXPECT_TRUE(out.Create(MakeShape({c.batch, w.C, c.OH, c.OW}), kDataTypeInt8, nullptr));
    const size_t per = size_t(w.C) * c.OH * c.OW;
    for (int b = 0; b < c.batch; ++b) {
      const std::vector<int8_t> y = Reference(c, ins[0].ptr<int8_t>() + b * n);
      EXPECT_EQ(y.size(), per);
      std::memcpy(out.ptr<int8_t>() + b * per, y.data(), per);
    }
    return std::vector<Tensor>{out};
  });
}

INSTANTIATE_TEST_SUITE_P(Records, PoolingCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PoolCase>& info) {
                           return kivo_test::CaseName(std::string("pooling ") + info.param.record);
                         });

// Zeros of both signs, NaNs and infinities: "max" keeps the first of equal
// taps and passes over NaN taps (m = v > m ? v : m), sums run in window
// order, in the vector columns as in the scalar ones.
TEST(PoolingLayer, Float32SpecialValuesKeepTheWindowOrder) {
  const float kValues[] = {-0.0f, 0.0f, NAN, -INFINITY, INFINITY, -1.0f, 1.0f};
  for (const PoolCase& c : kCases) {
    const Window w = Read(c);
    const size_t n = size_t(w.C) * w.H * w.W;
    std::mt19937 rng(3);
    std::vector<float> x(n * c.batch);
    for (float& v : x) v = kValues[rng() % 7];
    kivo_test::LayerHarness h(std::string("pooling ") + c.record);
    h.Input({w.C, w.H, w.W}).Batch(c.batch).InputValues(0, x);
    h.Check(c.record,
            kivo_test::PerItem(c.batch, n, [&](const float* x) { return Reference(c, x); }));
  }
}

// ---- Parsing -------------------------------------------------------------

std::unique_ptr<PoolingLayer> Parsed(const std::string& rest) {
  return kivo_test::ParsedAs<PoolingLayer>("1 p in(x) out(p) pooling " + rest);
}

TEST(PoolingLayer, Registered) {
  kivo_test::ExpectRegisteredAs<PoolingLayer>({"pooling"});
}

TEST(PoolingLayer, KindsPadsAndDeclaredShapes) {
  const struct {
    const char* rest;
    int kind;
    const char* subtype;
    int pt, pb, pl, pr;
    ShapeType out;
  } cases[] = {
      // "pooling_type" first, "type" when it is empty; "subtype" is replaced.
      {"pooling_type(max) type(avg) subtype(x) input(2 8 8) kernel(2 2) stride(2 2)", kMax, "max",
       0, 0, 0, 0, MakeShape({-1, 2, 4, 4})},
      {"pooling_type() type(avg) input(2 8 8) kernel(2 2) stride(2 2)", kAvg, "avg", 0, 0, 0, 0,
       MakeShape({-1, 2, 4, 4})},
      // Two values, one value, four values; a fifth makes it the two-value form.
      {"pooling_type(max) input(1 8 8) kernel(3 3) stride(1 1) padding(1 2)", kMax, "max", 1, 1, 2,
       2, MakeShape({-1, 1, 8, 10})},
      {"pooling_type(max) input(1 8 8) kernel(3 3) stride(1 1) padding(1)", kMax, "max", 1, 1, 0, 0,
       MakeShape({-1, 1, 8, 6})},
      {"pooling_type(max) input(1 8 8) kernel(3 3) stride(1 1) padding(1 2 3 4)", kMax, "max", 1, 2,
       3, 4, MakeShape({-1, 1, 9, 13})},
      {"pooling_type(max) input(1 8 8) kernel(3 3) stride(1 1) padding(1 2 3 4 5)", kMax, "max", 1,
       1, 2, 2, MakeShape({-1, 1, 8, 10})},
      // Top and bottom pads of "avg" are accepted.
      {"pooling_type(avg) input(1 8 8) kernel(3 3) stride(1 1) padding(1 0)", kAvg, "avg", 1, 1, 0,
       0, MakeShape({-1, 1, 8, 6})},
      // Ceiling sizes where floor and ceiling differ in both dimensions ...
      {"pooling_type(ave_caffe) input(3 6 6) kernel(3 3) stride(2 2)", kAveCaffe, "ave_caffe", 0, 0,
       0, 0, MakeShape({-1, 3, 3, 3})},
      {"pooling_type(max_caffe) input(3 6 8) kernel(3 3) stride(2 2)", kMaxCaffe, "max_caffe", 0, 0,
       0, 0, MakeShape({-1, 3, 3, 4})},
      // ... else the plain kind (in subtype too) with the floor sizes, even
      // when only one dimension agrees.
      {"pooling_type(max_caffe) input(3 7 7) kernel(3 3) stride(2 2)", kMax, "max", 0, 0, 0, 0,
       MakeShape({-1, 3, 3, 3})},
      {"pooling_type(max_caffe) input(3 6 7) kernel(3 3) stride(2 2)", kMax, "max", 0, 0, 0, 0,
       MakeShape({-1, 3, 2, 3})},
      {"pooling_type(ave_caffe) input(3 7 6) kernel(3 3) stride(2 2)", kAvg, "avg", 0, 0, 0, 0,
       MakeShape({-1, 3, 3, 2})},
      // A window larger than the padded plane: its truncated size is still 1.
      {"pooling_type(max) input(1 2 2) kernel(3 3) stride(2 2)", kMax, "max", 0, 0, 0, 0,
       MakeShape({-1, 1, 1, 1})},
  };
  for (const auto& c : cases) {
    std::unique_ptr<PoolingLayer> l = Parsed(c.rest);
    ASSERT_NE(l, nullptr) << c.rest;
    EXPECT_TRUE(l->single_io);
    EXPECT_EQ(l->pool_kind, c.kind) << c.rest;
    EXPECT_EQ(l->subtype, c.subtype) << c.rest;
    EXPECT_EQ(l->GetSubtype(), c.subtype) << c.rest;
    EXPECT_EQ(l->pad_top, c.pt) << c.rest;
    EXPECT_EQ(l->pad_bottom, c.pb) << c.rest;
    EXPECT_EQ(l->pad_left, c.pl) << c.rest;
    EXPECT_EQ(l->pad_right, c.pr) << c.rest;
    ASSERT_EQ(l->output_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l->output_shapes[0], c.out))
        << c.rest << ": " << to_string(l->output_shapes[0]);
    ASSERT_EQ(l->input_shapes.size(), 1u);
    EXPECT_EQ(l->input_shapes[0].ndim, 4u);
    EXPECT_EQ(l->GetWeightsSize(), 0u);
  }
}

// Each is refused while loading, cleanly.
TEST(PoolingLayer, RefusesRecordsOutsideLimits) {
  const char* cases[] = {
      // Kind names are exact.
      "input(1 8 8) kernel(2 2) stride(2 2)",
      "pooling_type(Max) input(1 8 8) kernel(2 2) stride(2 2)",
      "pooling_type(mean) input(1 8 8) kernel(2 2) stride(2 2)",
      // "avg" with left or right pads, also when reached from "ave_caffe".
      "pooling_type(avg) input(1 8 8) kernel(3 3) stride(1 1) padding(0 1)",
      "pooling_type(avg) input(1 8 8) kernel(3 3) stride(1 1) padding(0 0 0 1)",
      "pooling_type(ave_caffe) input(1 7 7) kernel(3 3) stride(2 2) padding(0 0 1 1)",
      // Short lists.
      "pooling_type(max) input(8 8) kernel(2 2) stride(2 2)",
      "pooling_type(max) input(1 8 8) kernel(2) stride(2 2)",
      "pooling_type(max) input(1 8 8) kernel(2 2) stride(2)",
      "pooling_type(max) input(1 8 8) stride(2 2)",
      // Kernel sizes and strides below 1.
      "pooling_type(max) input(1 8 8) kernel(0 2) stride(2 2)",
      "pooling_type(avg) input(1 8 8) kernel(2 -1) stride(2 2)",
      "pooling_type(avg) input(1 8 8) kernel(2 2) stride(0 2)",
      "pooling_type(max_caffe) input(1 8 8) kernel(2 2) stride(2 0)",
      "pooling_type(ave_caffe) input(1 8 8) kernel(2 2) stride(-1 1)",
      // Output sizes below 1.
      "pooling_type(max) input(1 2 2) kernel(5 5) stride(1 1)",
      "pooling_type(max) input(1 8 8) kernel(2 2) stride(1 1) padding(-4 -4)",
      // Sizes beyond int32.
      "pooling_type(max) input(1 50000 50000) kernel(2 2) stride(2 2)",
      "pooling_type(max) input(100000 100 1000) kernel(1 1) stride(1 1)",
      "pooling_type(max) input(1 8 8) kernel(2 2) stride(1 1) padding(2000000000 2000000000)",
      "pooling_type(max) input(1 1 8) kernel(1 1) stride(1 1) padding(0 0 0 2147483647)",
      "pooling_type(max) input(-1 8 8) kernel(2 2) stride(2 2)",
      "pooling_type(max) input(1 8 8) kernel(65536 65536) stride(1 1) padding(40000 40000)",
  };
  for (const char* rest : cases) {
    CNNForward model(1, 1);
    const std::string text =
        std::string("0 x in(x) out(x) data input(4)\n1 p in(x:0:3) out(end) pooling ") + rest +
        "\n";
    EXPECT_FALSE(model.LoadModelStructureBuf(text)) << rest;
  }
}

// ---- Direct calls ----------------------------------------------------------

TEST(PoolingLayer, RefusesOtherElementTypes) {
  std::unique_ptr<PoolingLayer> l =
      Parsed("pooling_type(max) input(2 4 4) kernel(2 2) stride(2 2)");
  ASSERT_NE(l, nullptr);
  for (DataType t : {kDataTypeInt32, kDataTypeUInt8, kDataTypeFloat16})
    kivo_test::ExpectInputTypeRefused(*l, {1, 2, 4, 4}, t, 8, std::to_string(t));
}

// An input of another rank or channel count than declared is refused
// (the planes would be read past their block).
TEST(PoolingLayer, RefusesInputsOfAnotherShape) {
  std::unique_ptr<PoolingLayer> l =
      Parsed("pooling_type(max) input(2 4 4) kernel(2 2) stride(2 2)");
  ASSERT_NE(l, nullptr);
  kivo_test::DirectRun run;
  Tensor planned, out;
  ASSERT_TRUE(planned.Create(nullptr, MakeShape({4, 2, 4, 4}), kDataTypeFloat32));
  ASSERT_TRUE(l->InitMaxOutput(planned, out, run.opt));
  for (const ShapeType& shape :
       {MakeShape({1, 3, 4, 4}), MakeShape({2, 32}), MakeShape({1, 2, 4, 4, 1})}) {
    Tensor in;
    ASSERT_TRUE(in.Create(shape, kDataTypeFloat32, nullptr));
    EXPECT_FALSE(l->Forward(in, out, run.opt)) << to_string(shape);
  }
}

// The planned output capacity bounds the batch of a run.
TEST(PoolingLayer, RunBeyondThePlanIsRefused) {
  std::unique_ptr<PoolingLayer> l =
      Parsed("pooling_type(avg) input(2 4 4) kernel(2 2) stride(2 2)");
  ASSERT_NE(l, nullptr);
  kivo_test::DirectRun run;
  Tensor planned, in, out;
  ASSERT_TRUE(planned.Create(nullptr, MakeShape({2, 2, 4, 4}), kDataTypeFloat32));
  ASSERT_TRUE(l->InitMaxOutput(planned, out, run.opt));
  ASSERT_TRUE(in.Create(MakeShape({3, 2, 4, 4}), kDataTypeFloat32, nullptr));
  EXPECT_FALSE(l->Forward(in, out, run.opt));
  ASSERT_TRUE(in.Create(MakeShape({2, 2, 4, 4}), kDataTypeFloat32, nullptr));
  std::memset(in.data, 0, 2 * 32 * 4);
  EXPECT_TRUE(l->Forward(in, out, run.opt));
  EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({2, 2, 2, 2})));
}

}  // namespace
}  // namespace kivo

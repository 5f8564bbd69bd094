// The random, dropout, multinomial and sample layers: their runs bit for
// bit against references on the standard library's engines (run in fresh
// threads, whose generators start at state 1), the sequences they share or
// keep apart, frequencies against the probabilities, the refused records,
// the failing runs and the rows that could never finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "layers/activation_table.h"
#include "layers/dropout_layer.h"
#include "layers/multinomial_layer.h"
#include "layers/random_draws.h"
#include "layers/random_layer.h"
#include "layers/sample_layer.h"
#include "runtime/cnnforward.h"
#include "tests/support/element_ref.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"
#include "tests/support/new_counter.h"

namespace kivo {
namespace {

using kivo_test::SameBits;
using kivo_test::Values;

// ---- References ---------------------------------------------------------------

float RefCanonical(std::minstd_rand0& e) {
  return std::generate_canonical<float, std::numeric_limits<float>::digits>(e);
}

// Dropout of n elements of `size` bytes: element i kept when prob > the
// i-th canonical draw.
std::vector<unsigned char> RefDropout(const unsigned char* x, int64_t n, size_t size, float prob,
                                      std::minstd_rand0& e) {
  std::vector<unsigned char> y(static_cast<size_t>(n) * size, 0);
  for (int64_t i = 0; i < n; ++i)
    if (prob > RefCanonical(e)) std::memcpy(&y[i * size], &x[i * size], size);
  return y;
}

// Multinomial of B rows of K logits, S draws a row: the table's softmax,
// running sums, and the first j with u < cdf[j] by a linear scan.
std::vector<float> RefMultinomial(const std::vector<float>& x, int B, int K, int S,
                                  std::minstd_rand0& e) {
  std::vector<float> y;
  for (int b = 0; b < B; ++b) {
    std::vector<float> row(x.begin() + b * K, x.begin() + (b + 1) * K), p(K);
    ActivationParam param;
    param.shape = MakeShape({1, K});
    Softmax(row.data(), p.data(), 0, &param);
    for (int j = 1; j < K; ++j) p[j] = p[j] + p[j - 1];
    for (int s = 0; s < S; ++s) {
      const float u = RefCanonical(e) * 0.99999994f;
      int index = K - 1;
      for (int j = 0; j < K; ++j)
        if (u < p[j]) {
          index = j;
          break;
        }
      y.push_back(static_cast<float>(index));
    }
  }
  return y;
}

// The sample layer's random choice of one row, from `e`.
int RefChoice(const float* w, int k, std::mt19937_64& e) {
  const uint64_t limit = 3 * ((uint64_t{1} << 62) + 1);
  uint64_t x;
  do {
    x = e();
  } while (x >= limit);
  float total = 0;
  for (int j = 0; j < k; ++j) total += w[j];
  const float t = static_cast<float>(static_cast<double>(x / 3) *
                                     (static_cast<double>(total) / 4611686018427387904.0));
  float s = 0;
  for (int j = 0; j < k; ++j) {
    s = j == 0 ? w[0] : s + w[j];
    if (s >= t) return j;
  }
  return k - 1;
}

// Random mode: per row, choices until mask 1.0 and weight >= const_e.
std::vector<float> RefSample(const std::vector<float>& w, const std::vector<float>& m, int K,
                             float const_e, std::mt19937_64& e) {
  std::vector<float> y;
  for (size_t r = 0; r * K < w.size(); ++r) {
    int j;
    do {
      j = RefChoice(&w[r * K], K, e);
    } while (!(m[r * K + j] == 1.0f && w[r * K + j] >= const_e));
    y.push_back(static_cast<float>(j));
  }
  return y;
}

double ChiSquare(const std::vector<int64_t>& counts, const std::vector<double>& p) {
  double total = 0, x2 = 0;
  for (int64_t c : counts) total += static_cast<double>(c);
  for (size_t j = 0; j < counts.size(); ++j) {
    const double want = p[j] * total;
    x2 += (counts[j] - want) * (counts[j] - want) / want;
  }
  return x2;
}

void ExpectSameFloats(const std::vector<float>& got, const std::vector<float>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_TRUE(SameBits(got[i], want[i]))
        << what << ": index " << i << " expected " << want[i] << " actual " << got[i];
}

// ---- Model runs in fresh threads ----------------------------------------------

// `runs` flat-form predictions of `text` (one "data" input x0 of [batch,
// item]) in one new thread, whose generators start at state 1:
// result[run][k] for the outputs `outs`.
std::vector<Values> FreshThreadRuns(const std::string& text, const std::vector<float>& x, int batch,
                                    int runs, const std::vector<std::string>& outs) {
  CNNForward model(1, batch);
  EXPECT_TRUE(model.LoadModelStructureBuf(text)) << text;
  EXPECT_TRUE(model.SetModelWeights(nullptr, nullptr)) << text;
  std::vector<Values> result(runs);
  bool ok = true;
  std::string err;
  std::thread([&] {
    for (int r = 0; r < runs && ok; ++r)
      ok = model.Predict({x}, {"x0"}, outs, result[r], static_cast<uint64_t>(batch), &err);
  }).join();
  EXPECT_TRUE(ok) << err;
  return ok ? result : std::vector<Values>();
}

// A model of one data input of `item` values and the record L.
std::string OneLayer(int item, const std::string& record) {
  return "0 x0 in(x0) out(x0) data input(" + std::to_string(item) +
         ")\n1 L in(x0:0:" + std::to_string(item - 1) + ") out(end) " + record + "\n";
}

// ---- random -------------------------------------------------------------------

TEST(RandomLayer, UniformIsCanonicalTimesTheFloatBelowOne) {
  const int batch = 2, P = 20;
  const std::vector<float> x(batch * 3, 0.5f);
  const auto runs =
      FreshThreadRuns(OneLayer(3, "random subtype(uniform) output(4 5)"), x, batch, 2, {"L:0"});
  ASSERT_EQ(runs.size(), 2u);
  // The first value: state 16807 after the first step from 1.
  EXPECT_EQ(runs[0][0][0], 16806.0f * 0x1p-31f * 0.99999994f);
  // The second run continues the thread's sequence.
  std::minstd_rand0 e;
  for (int r = 0; r < 2; ++r) {
    std::vector<float> want;
    for (int i = 0; i < batch * P; ++i) want.push_back(RefCanonical(e) * 0.99999994f);
    ExpectSameFloats(runs[r][0], want, "run " + std::to_string(r));
  }
  // Another fresh thread repeats the first run.
  const auto again =
      FreshThreadRuns(OneLayer(3, "random subtype(uniform) output(4 5)"), x, batch, 1, {"L:0"});
  ASSERT_EQ(again.size(), 1u);
  ExpectSameFloats(again[0][0], runs[0][0], "second thread");
}

TEST(RandomLayer, NormalTakesOneDistributionObjectPerCall) {
  // Seven values a call: the fourth pair's second value is dropped, and the
  // next call starts a new pair.
  const std::vector<float> x = {0};
  const auto runs =
      FreshThreadRuns(OneLayer(1, "random subtype(normal) output(7)"), x, 1, 3, {"L:0"});
  ASSERT_EQ(runs.size(), 3u);
  std::minstd_rand0 e;
  for (int r = 0; r < 3; ++r) {
    std::normal_distribution<float> ref;
    std::vector<float> want;
    for (int i = 0; i < 7; ++i) want.push_back(ref(e));
    ExpectSameFloats(runs[r][0], want, "call " + std::to_string(r));
  }
}

TEST(RandomLayer, GammaRepeatsTheInputRowsAlphas) {
  // Input [2, 3] and P = 6: two draws per alpha in each row, in order.
  const std::vector<float> alpha = {0.5f, 1.0f, 2.5f, 0.1f, 4.0f, 0.999f};
  const auto runs =
      FreshThreadRuns(OneLayer(3, "random subtype(gamma) output(6)"), alpha, 2, 1, {"L:0"});
  ASSERT_EQ(runs.size(), 1u);
  std::minstd_rand0 e;
  std::vector<float> want;
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < 6; ++i) {
      std::gamma_distribution<float> ref(alpha[b * 3 + i % 3], 1.0f);
      want.push_back(ref(e));
    }
  ExpectSameFloats(runs[0][0], want, "gamma");
}

TEST(RandomLayer, LayersOfOneClassShareTheThreadsGenerator) {
  // A and B (random) draw one sequence in file order; D (dropout) and M
  // (multinomial) each draw their own, from state 1.
  const std::string text =
      "0 x0 in(x0) out(x0) data input(3)\n"
      "1 A in(x0:0:2) out(end) random subtype(uniform) output(5)\n"
      "2 D in(x0:0:2) out(end) dropout input(3) prob(0.5)\n"
      "3 B in(x0:0:2) out(end) random subtype(uniform) output(4)\n"
      "4 M in(x0:0:2) out(end) multinomial input(3) output(2)\n";
  const int batch = 2;
  const std::vector<float> x = {0.5f, -1, 2, 3, 0.25f, -4};
  const auto runs = FreshThreadRuns(text, x, batch, 1, {"A:0", "D:0", "B:0", "M:0"});
  ASSERT_EQ(runs.size(), 1u);
  std::minstd_rand0 random_e, dropout_e, multinomial_e;
  std::vector<float> a, b;
  for (int i = 0; i < batch * 5; ++i) a.push_back(RefCanonical(random_e) * 0.99999994f);
  for (int i = 0; i < batch * 4; ++i) b.push_back(RefCanonical(random_e) * 0.99999994f);
  const auto d =
      RefDropout(reinterpret_cast<const unsigned char*>(x.data()), 6, 4, 0.5f, dropout_e);
  std::vector<float> dv(6);
  std::memcpy(dv.data(), d.data(), d.size());
  ExpectSameFloats(runs[0][0], a, "A");
  ExpectSameFloats(runs[0][1], dv, "D");
  ExpectSameFloats(runs[0][2], b, "B");
  ExpectSameFloats(runs[0][3], RefMultinomial(x, batch, 3, 2, multinomial_e), "M");
}

TEST(RandomLayer, RefusedRecords) {
  // clang-format off
  kivo_test::ExpectRecordsRefused({
      "random output(4)",
      "random subtype(poisson) output(4)",
      "random subtype(uniform)",
      "random subtype(uniform) output(0)",
      "random subtype(uniform) output(3 -2)",
      // Row sizes past int32, formed in 64 bits (2^32 wraps to 0 in 32).
      "random subtype(normal) output(65536 32768)",
      "random subtype(normal) output(65536 65536)",
      "random subtype(gamma) output(65536 65536 65536 65536)",
  });
  // clang-format on
}

TEST(RandomLayer, GammaNeedsWholeRowsOfAlphas) {
  // P = 5 over rows of 3 alphas would leave a row's tail unwritten.
  CNNForward model(1, 2);
  ASSERT_TRUE(model.LoadModelStructureBuf(OneLayer(3, "random subtype(gamma) output(5)")));
  EXPECT_FALSE(model.SetModelWeights(nullptr, nullptr));
  // Direct calls: planning and the run refuse; an int32 input, two inputs
  // or none fail the run (planning has no rows to check then).
  auto l = kivo_test::ParsedAs<RandomLayer>("1 L in(x) out(L) random subtype(gamma) output(6)");
  ASSERT_NE(l, nullptr);
  kivo_test::DirectRun run;
  Tensor four, three, ints, out;
  ASSERT_TRUE(four.Create(MakeShape({2, 4}), kDataTypeFloat32, &run.pool));
  ASSERT_TRUE(three.Create(MakeShape({2, 3}), kDataTypeFloat32, &run.pool));
  ASSERT_TRUE(ints.Create(MakeShape({2, 3}), kDataTypeInt32, &run.pool));
  std::fill(three.ptr<float>(), three.ptr<float>() + 6, 1.0f);
  std::vector<Tensor*> outs = {&out}, in4 = {&four}, in3 = {&three}, in_int = {&ints}, none,
                       two = {&three, &three};
  EXPECT_FALSE(l->InitMaxOutput(in4, outs, run.opt));
  Tensor unplanned;
  std::vector<Tensor*> unplanned_outs = {&unplanned};
  EXPECT_TRUE(l->InitMaxOutput(two, unplanned_outs, run.opt));
  ASSERT_TRUE(l->InitMaxOutput(in3, outs, run.opt));
  EXPECT_FALSE(l->Forward(in4, outs, run.opt));
  EXPECT_FALSE(l->Forward(in_int, outs, run.opt));
  EXPECT_FALSE(l->Forward(none, outs, run.opt));
  EXPECT_FALSE(l->Forward(two, outs, run.opt));
  EXPECT_TRUE(l->Forward(in3, outs, run.opt));
}

TEST(RandomLayer, RankZeroInputFails) {
  auto l = kivo_test::ParsedAs<RandomLayer>("1 L in(x) out(L) random subtype(uniform) output(3)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->GetInputShapes().empty());
  EXPECT_TRUE(ShapeEqual(l->GetOutputShapes()[0], MakeShape({-1, 3})));
  kivo_test::DirectRun run;
  Tensor scalar, batch, out;
  float one = 1;
  ASSERT_TRUE(scalar.Create(&one, ShapeType{}, kDataTypeFloat32));
  ASSERT_TRUE(batch.Create(MakeShape({4, 2}), kDataTypeFloat32, &run.pool));
  std::vector<Tensor*> outs = {&out}, in0 = {&scalar}, in = {&batch}, none;
  EXPECT_FALSE(l->InitMaxOutput(in0, outs, run.opt));
  ASSERT_TRUE(l->InitMaxOutput(in, outs, run.opt));
  EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({4, 3})));
  EXPECT_FALSE(l->Forward(in0, outs, run.opt));
  // Without one input the batch is 1.
  EXPECT_TRUE(l->Forward(none, outs, run.opt));
  EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({1, 3})));
}

// ---- dropout ------------------------------------------------------------------

TEST(DropoutLayer, KeepsBitsWhereProbExceedsTheDraw) {
  // Every element size, raw bytes (NaN patterns in the float types kept
  // bit for bit); two runs in one thread continue the sequence.
  for (DataType type : {kDataTypeInt8, kDataTypeFloat16, kDataTypeFloat32, kDataTypeUInt32}) {
    const Tensor x = kivo_test::RandomBytes({3, 50}, type, 17);
    auto l = kivo_test::ParsedAs<DropoutLayer>("1 L in(x) out(L) dropout input(50) prob(0.3)");
    ASSERT_NE(l, nullptr);
    std::vector<unsigned char> got[2];
    bool ok = true;
    std::thread([&] {
      kivo_test::DirectRun run;
      Tensor out;
      ok = l->InitMaxOutput(x, out, run.opt);
      for (int r = 0; r < 2 && ok; ++r) {
        ok = l->Forward(x, out, run.opt) && out.dtype == type && ShapeEqual(out.shape, x.shape);
        const auto* p = static_cast<const unsigned char*>(out.data);
        got[r].assign(p, p + 150 * x.element_size());
      }
    }).join();
    ASSERT_TRUE(ok) << type;
    std::minstd_rand0 e;
    for (int r = 0; r < 2; ++r)
      EXPECT_EQ(got[r], RefDropout(static_cast<const unsigned char*>(x.data), 150, x.element_size(),
                                   0.3f, e))
          << type << " run " << r;
  }
}

TEST(DropoutLayer, ProbIsTheKeepProbabilityWithoutRescaling) {
  for (float prob : {0.0f, 1.0f}) {
    kivo_test::LayerHarness h("dropout input(4 3) prob(" + std::to_string(prob) + ")");
    h.Input({4, 3}).Batch(2);
    h.Check("prob " + std::to_string(prob), [prob](const Values& in) {
      return Values{prob > 0 ? in[0] : std::vector<float>(in[0].size(), 0.0f)};
    });
  }
  // About prob of them kept, each unchanged.
  const int n = 100000;
  const std::vector<float> x(n, 3.0f);
  const auto runs =
      FreshThreadRuns(OneLayer(n, "dropout input(100000) prob(0.25)"), x, 1, 1, {"L:0"});
  ASSERT_EQ(runs.size(), 1u);
  int64_t kept = 0;
  for (float v : runs[0][0]) {
    ASSERT_TRUE(v == 3.0f || v == 0.0f) << v;
    kept += v == 3.0f;
  }
  EXPECT_LT(ChiSquare({kept, n - kept}, {0.25, 0.75}), 10.83);
}

TEST(DropoutLayer, ElementsOfEightBytesFail) {
  kivo_test::ExpectRunFails("dropout input(3) prob(0.5)", {{3}}, {kDataTypeFloat64});
  kivo_test::ExpectRunFails("dropout input(3) prob(0.5)", {{3}}, {kDataTypeUnknown});
}

// ---- multinomial --------------------------------------------------------------

TEST(MultinomialLayer, DrawsRowByRowFromTheRunningSums) {
  // 4 x 16 logits, one of them -inf (a zero probability).
  const int B = 4, K = 16, S = 5;
  std::vector<float> x = kivo_test::Random(B * K, 21, -3, 3);
  x[K + 2] = -INFINITY;
  const auto runs = FreshThreadRuns(
      OneLayer(K, "multinomial input(16) output(" + std::to_string(S) + ")"), x, B, 2, {"L:0"});
  ASSERT_EQ(runs.size(), 2u);
  std::minstd_rand0 e;
  for (int r = 0; r < 2; ++r)
    ExpectSameFloats(runs[r][0], RefMultinomial(x, B, K, S, e), "run " + std::to_string(r));
}

TEST(MultinomialLayer, WorkedExamples) {
  // [0, -1000]: always 0. [0, 0]: 0 or 1, each about half the time.
  kivo_test::LayerHarness h("multinomial input(2) output(3)");
  h.Input({2}).InputValues(0, {0, -1000, 0, -1000}).Batch(2);
  h.Check("certain", [](const Values&) { return Values{{0, 0, 0, 0, 0, 0}}; });
  const int rows = 20000;
  const std::vector<float> x(rows * 2, 0.0f);
  const auto runs =
      FreshThreadRuns(OneLayer(2, "multinomial input(2) output(3)"), x, rows, 1, {"L:0"});
  ASSERT_EQ(runs.size(), 1u);
  std::vector<int64_t> counts(2, 0);
  for (float v : runs[0][0]) {
    ASSERT_TRUE(v == 0.0f || v == 1.0f) << v;
    ++counts[static_cast<int>(v)];
  }
  EXPECT_LT(ChiSquare(counts, {0.5, 0.5}), 10.83);
}

TEST(MultinomialLayer, FrequenciesFollowTheSoftmax) {
  // log(1), log(2), log(3), log(4): probabilities 0.1 to 0.4.
  const std::vector<float> x = {0, std::log(2.0f), std::log(3.0f), std::log(4.0f)};
  const auto runs =
      FreshThreadRuns(OneLayer(4, "multinomial input(4) output(100000)"), x, 1, 1, {"L:0"});
  ASSERT_EQ(runs.size(), 1u);
  std::vector<int64_t> counts(4, 0);
  for (float v : runs[0][0]) ++counts[static_cast<int>(v)];
  EXPECT_LT(ChiSquare(counts, {0.1, 0.2, 0.3, 0.4}), 16.27);
}

TEST(MultinomialLayer, SearchMatchesTheLinearScan) {
  // Plateaus (zero probabilities), u on an entry, past the last sum, NaN
  // suffixes and whole NaN rows.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> cdf;
    std::vector<float> us;
  };
  // clang-format off
  const Case cases[] = {
      {{0.25f, 0.5f, 0.75f, 0.9f},          {0, 0.25f, 0.3f, 0.75f, 0.89f, 0.9f, 0.95f}},
      {{0, 0, 0.5f, 0.5f, 0.5f, 1},         {0, 0.1f, 0.5f, 0.6f, 0.99999994f}},
      {{0.1f, 0.5f, nan, nan},              {0.05f, 0.1f, 0.3f, 0.5f, 0.7f}},
      {{nan, nan, nan},                     {0, 0.5f}},
      {{1},                                 {0, 0.99999994f}},
      {{0.2f, 0.2f, 0.2f},                  {0.1f, 0.2f, 0.5f}},
  };
  // clang-format on
  for (const Case& c : cases) {
    const int K = static_cast<int>(c.cdf.size());
    for (float u : c.us) {
      int want = K - 1;
      for (int j = 0; j < K; ++j)
        if (u < c.cdf[j]) {
          want = j;
          break;
        }
      EXPECT_EQ(MultinomialIndex(c.cdf.data(), K, u), want) << "K " << K << " u " << u;
    }
  }
  // Random rows with ties, against the scan.
  std::mt19937 rng(5);
  for (int t = 0; t < 2000; ++t) {
    const int K = 1 + static_cast<int>(rng() % 40);
    std::vector<float> cdf(K);
    for (int j = 0; j < K; ++j) cdf[j] = (j ? cdf[j - 1] : 0) + static_cast<float>(rng() % 3) / 8;
    if (rng() % 4 == 0) std::fill(cdf.begin() + rng() % K, cdf.end(), nan);
    const float u = static_cast<float>(rng() % 64) / 32;
    int want = K - 1;
    for (int j = 0; j < K; ++j)
      if (u < cdf[j]) {
        want = j;
        break;
      }
    ASSERT_EQ(MultinomialIndex(cdf.data(), K, u), want) << t;
  }
}

TEST(MultinomialLayer, NaNRowFallsBackToTheLastCategory) {
  const std::vector<float> x = {0, NAN, 1, 2, 0.5f, 1, 0, 0};
  const auto runs =
      FreshThreadRuns(OneLayer(4, "multinomial input(4) output(6)"), x, 2, 1, {"L:0"});
  ASSERT_EQ(runs.size(), 1u);
  std::minstd_rand0 e;
  const std::vector<float> want = RefMultinomial(x, 2, 4, 6, e);
  ExpectSameFloats(runs[0][0], want, "NaN row");
  for (int s = 0; s < 6; ++s) EXPECT_EQ(runs[0][0][s], 3.0f);
}

TEST(MultinomialLayer, PlansTheScratchTensorItTakes) {
  auto l =
      kivo_test::ParsedAs<MultinomialLayer>("1 L in(x) out(L) multinomial input(16) output(3)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(ShapeEqual(l->GetInputShapes()[0], MakeShape({-1, 16})));
  EXPECT_TRUE(ShapeEqual(l->GetOutputShapes()[0], MakeShape({-1, 3})));
  // 4 B K + 4 bytes (the count word), in 64-byte steps.
  kivo_test::ExpectPlannedScratch(*l, {4, 16}, 320);
  kivo_test::ExpectPlannedScratch(*l, {3, 16}, 256);
  kivo_test::ExpectInputTypeRefused(*l, {4, 16}, kDataTypeInt32, 12);
}

TEST(MultinomialLayer, RefusedRecordsAndRuns) {
  // clang-format off
  kivo_test::ExpectRecordsRefused({
      "multinomial output(3)",
      "multinomial input(6)",
      "multinomial input(0) output(3)",
      "multinomial input(-6) output(3)",
      "multinomial input(6) output(0)",
  });
  // clang-format on
  kivo_test::ExpectRunFails("multinomial input(3) output(2)", {{3}}, {kDataTypeInt32});
  // A rank other than 2 is refused.
  auto l = kivo_test::ParsedAs<MultinomialLayer>("1 L in(x) out(L) multinomial input(3) output(2)");
  ASSERT_NE(l, nullptr);
  kivo_test::DirectRun run;
  Tensor x3, out;
  ASSERT_TRUE(x3.Create(MakeShape({1, 1, 3}), kDataTypeFloat32, &run.pool));
  EXPECT_FALSE(l->InitMaxOutput(x3, out, run.opt));
  EXPECT_FALSE(l->Forward(x3, out, run.opt));
}

// ---- sample -------------------------------------------------------------------

// The sample layer planned and run directly on weights and mask of [N, K].
struct SampleRun {
  std::unique_ptr<SampleLayer> layer;
  kivo_test::DirectRun run;
  Tensor w, m, out;
  std::vector<Tensor*> ins = {&w, &m}, outs = {&out};

  SampleRun(const std::string& keys, const std::vector<float>& weights,
            const std::vector<float>& mask, int K) {
    layer = kivo_test::ParsedAs<SampleLayer>("1 L in(w;m) out(L) sample input(" +
                                             std::to_string(K) + ") " + keys);
    const int32_t N = static_cast<int32_t>(weights.size() / K);
    EXPECT_TRUE(w.Create(MakeShape({N, K}), kDataTypeFloat32, &run.pool));
    EXPECT_TRUE(m.Create(MakeShape({static_cast<int32_t>(mask.size() / K), K}), kDataTypeFloat32,
                         &run.pool));
    std::copy(weights.begin(), weights.end(), w.ptr<float>());
    std::copy(mask.begin(), mask.end(), m.ptr<float>());
    EXPECT_TRUE(layer && layer->InitMaxOutput(ins, outs, run.opt));
  }
  bool Forward() { return layer && layer->Forward(ins, outs, run.opt); }
  std::vector<float> Result() const {
    return std::vector<float>(out.ptr<float>(), out.ptr<float>() + out.numel());
  }
};

TEST(SampleLayer, GreedyTakesTheFirstLargest) {
  const float inf = INFINITY;
  kivo_test::LayerHarness h("sample input(3)");
  h.Input({3}).Input({3}).Batch(4);
  h.InputValues(0, {1, 3, 3, NAN, NAN, NAN, -inf, -inf, -inf, -3.40282347e38f, -inf, 2});
  h.Check("greedy", [](const Values&) { return Values{{1, -1, -1, 2}}; });
}

TEST(SampleLayer, RandomChoiceUnderMaskAndThreshold) {
  // Mask [0, 1, 1], weights [5, 1, 1], const_e 0.5: 1 or 2, never 0.
  const int rows = 4000;
  std::vector<float> w, m;
  for (int r = 0; r < rows; ++r) {
    w.insert(w.end(), {5, 1, 1});
    m.insert(m.end(), {0, 1, 1});
  }
  SampleRun run("type(random) const_e(0.5)", w, m, 3);
  internal::SeedSampleEngine(123);
  ASSERT_TRUE(run.Forward());
  std::mt19937_64 e(123);
  ExpectSameFloats(run.Result(), RefSample(w, m, 3, 0.5f, e), "masked");
  std::vector<int64_t> counts(3, 0);
  for (float v : run.Result()) ++counts[static_cast<int>(v)];
  EXPECT_EQ(counts[0], 0);
  EXPECT_LT(ChiSquare({counts[1], counts[2]}, {0.5, 0.5}), 10.83);
}

TEST(SampleLayer, RandomModeIsRepeatableFromTheSeed) {
  // Random weights and masks (each row with one index that qualifies),
  // const_e 0.2, through the graph: bit for bit against the reference
  // from the same seed.
  const int N = 300, K = 7;
  std::vector<float> w = kivo_test::Random(N * K, 31, 0, 1), m(N * K);
  std::mt19937 rng(8);
  for (int r = 0; r < N; ++r) {
    for (int k = 0; k < K; ++k) m[r * K + k] = rng() % 2 ? 1.0f : 0.0f;
    m[r * K + r % K] = 1.0f;
    w[r * K + r % K] = 0.5f;
  }
  kivo_test::LayerHarness h("sample input(7) type(random) const_e(0.2)");
  h.Input({K}).Input({K}).Batch(N).InputValues(0, w).InputValues(1, m);
  ASSERT_TRUE(h.Load());
  std::vector<std::vector<float>> out;
  std::string err;
  internal::SeedSampleEngine(99);
  ASSERT_TRUE(h.model().Predict({w, m}, {"x0", "x1"}, {"L:0"}, out, N, &err)) << err;
  std::mt19937_64 e(99);
  ExpectSameFloats(out[0], RefSample(w, m, K, 0.2f, e), "graph");
  // Frequencies over unmasked rows follow the weights.
  const std::vector<float> row = {1, 2, 3, 4};
  std::vector<float> ws, ms;
  for (int r = 0; r < 40000; ++r) {
    ws.insert(ws.end(), row.begin(), row.end());
    ms.insert(ms.end(), 4, 1.0f);
  }
  SampleRun run("type(random)", ws, ms, 4);
  ASSERT_TRUE(run.Forward());
  std::vector<int64_t> counts(4, 0);
  for (float v : run.Result()) ++counts[static_cast<int>(v)];
  EXPECT_LT(ChiSquare(counts, {0.1, 0.2, 0.3, 0.4}), 16.27);
}

TEST(SampleLayer, RowsThatCannotFinishFail) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* why;
    int K;
    std::vector<float> w, m;
    float const_e;
    int64_t draws;  // taken from the shared generator before the failure
  };
  const int64_t cap = SampleLayer::kMaxDraws;
  // clang-format off
  const Case cases[] = {
      // No index qualifies: refused by the scan of the row, before a draw.
      {"all masked",                     3, {1, 1, 1},    {0, 0, 0},     0,    0},
      {"below const_e",                  2, {0.1f, 0.2f}, {1, 1},        0.5f, 0},
      {"mask not exactly 1",             2, {1, 1},       {0.5f, 0.99f}, 0,    0},
      {"only a zero weight qualifies",   2, {0, 5},       {1, 0},        0,    0},
      {"the second row",                 2, {4, 4, 1, 1}, {1, 1, 0, 0},  0,    1},
      // These pass the scan and would draw for ever: the draws are capped.
      {"NaN weight: the last index",     3, {nan, 1, 1},  {0, 1, 0},     0,    cap},
      {"too small to move the sum",      2, {1e8f, 1},    {0, 1},        0,    cap},
  };
  // clang-format on
  for (const Case& c : cases) {
    SampleRun run("type(random) const_e(" + std::to_string(c.const_e) + ")", c.w, c.m, c.K);
    internal::SeedSampleEngine(5);
    EXPECT_FALSE(run.Forward()) << c.why;
    // The next choice is the one after exactly `draws` choices.
    const float w[2] = {1, 1};
    std::mt19937_64 e(5);
    for (int64_t i = 0; i < c.draws; ++i) RefChoice(c.w.data(), c.K, e);
    EXPECT_EQ(RandomChoice(w, 2), RefChoice(w, 2, e)) << c.why;
  }
}

TEST(SampleLayer, DrawsOfOneRunStayTogether) {
  // Two threads sample at once: each run's draws are one stretch of the
  // shared sequence, so the two results are the reference in one order or
  // the other.
  const int N = 50000;
  std::vector<float> w(N * 4), m(N * 4, 1.0f);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(1 + i % 4);
  SampleRun a("type(random)", w, m, 4), b("type(random)", w, m, 4);
  internal::SeedSampleEngine(2024);
  std::atomic<int> ready{0};
  bool ok_a = false, ok_b = false;
  auto go = [&ready](SampleRun& r, bool& ok) {
    ++ready;
    while (ready.load() < 2) {
    }
    ok = r.Forward();
  };
  std::thread ta(go, std::ref(a), std::ref(ok_a)), tb(go, std::ref(b), std::ref(ok_b));
  ta.join();
  tb.join();
  ASSERT_TRUE(ok_a && ok_b);
  std::mt19937_64 e(2024);
  const std::vector<float> first = RefSample(w, m, 4, 0, e), second = RefSample(w, m, 4, 0, e);
  const bool a_first = a.Result() == first && b.Result() == second;
  const bool b_first = b.Result() == first && a.Result() == second;
  EXPECT_TRUE(a_first || b_first);
}

TEST(SampleLayer, RefusedRecordsAndRuns) {
  kivo_test::ExpectRecordsRefused({"sample", "sample input(0)", "sample input(-2)"});
  auto l = kivo_test::ParsedAs<SampleLayer>("1 L in(w;m) out(L) sample input(3) const_e(0.5)");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->mode, 1);
  EXPECT_EQ(l->const_e, 0.5f);
  ASSERT_EQ(l->GetInputShapes().size(), 2u);
  EXPECT_TRUE(ShapeEqual(l->GetInputShapes()[1], MakeShape({-1, 3})));
  EXPECT_TRUE(ShapeEqual(l->GetOutputShapes()[0], MakeShape({-1, 1})));
  // A mask of another element count, an int32 input, a mode out of range.
  SampleRun short_mask("type(random)", {1, 2, 3, 4, 5, 6}, {1, 1, 1}, 3);
  EXPECT_FALSE(short_mask.Forward());
  SampleRun greedy_short("type(greedy)", {1, 2, 3, 4, 5, 6}, {1, 1, 1}, 3);
  EXPECT_FALSE(greedy_short.Forward());
  SampleRun typed("", {1, 2, 3}, {1, 1, 1}, 3);
  typed.m.dtype = kDataTypeInt32;
  EXPECT_FALSE(typed.Forward());
  SampleRun bad_mode("", {1, 2, 3}, {1, 1, 1}, 3);
  bad_mode.layer->mode = 2;
  EXPECT_FALSE(bad_mode.Forward());
  kivo_test::ExpectRegisteredAs<SampleLayer>({"sample"});
  kivo_test::ExpectRegisteredAs<RandomLayer>({"random"});
  kivo_test::ExpectRegisteredAs<DropoutLayer>({"dropout"});
  kivo_test::ExpectRegisteredAs<MultinomialLayer>({"multinomial"});
}

// ---- The steady loop ------------------------------------------------------

// Once planned, runs allocate nothing: no output or scratch block, and no
// heap object (their shapes are built in place).
TEST(RandomLayers, SteadyRunsAllocateNothing) {
  const char* const records[] = {
      "multinomial input(4) output(3)",
      "random subtype(normal) output(5)",
      "dropout input(4) prob(0.5)",
      "sample input(4) type(random)",
      "sample input(4)",
  };
  for (const char* record : records) {
    kivo_test::DirectLayer d(record);
    ASSERT_TRUE(d.parsed) << record;
    // x (weights or logits) and, for sample, a mask of ones.
    Tensor x, mask, out;
    ASSERT_TRUE(x.Create(MakeShape({2, 4}), kDataTypeFloat32, &d.run.pool));
    ASSERT_TRUE(mask.Create(MakeShape({2, 4}), kDataTypeFloat32, &d.run.pool));
    const float values[] = {0.5f, -1.0f, 2.0f, 0.25f, 1.0f, 1.0f, 3.0f, 0.75f};
    std::copy(values, values + 8, x.ptr<float>());
    std::fill(mask.ptr<float>(), mask.ptr<float>() + 8, 1.0f);
    std::vector<Tensor*> ins = {&x}, outs = {&out};
    if (std::string(record).rfind("sample", 0) == 0) ins.push_back(&mask);
    ASSERT_TRUE(d.Plan(ins, outs)) << record;
    ASSERT_TRUE(d.Run(ins, outs)) << record;
    kivo_test::MallocCounter blocks;
    kivo_test::NewCounter news;
    bool ok = true;
    for (int i = 0; i < 3; ++i) ok = d.Run(ins, outs) && ok;
    EXPECT_TRUE(ok) << record;
    EXPECT_EQ(news.count(), 0u) << record;
    EXPECT_EQ(blocks.count(), 0u) << record;
  }
}

}  // namespace
}  // namespace kivo

// The sort and argsort layers: records run through the registry and the
// graph against a plain per-line sort, ties and NaN checked as sorted lines
// and permutations, then the refused plans, the failing runs and direct
// calls (work arrays, positions past 2^24).
#include "layers/sort_layer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "runtime/layer_factory.h"
#include "tests/support/element_ref.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::Values;

// The lines of a row-major tensor of `dims` along `axis`: the offsets of
// each line's elements, in order.
std::vector<std::vector<int64_t>> LinesOf(const std::vector<int>& dims, int axis) {
  int64_t outer = 1, inner = 1;
  for (int d = 0; d < axis; ++d) outer *= dims[d];
  for (size_t d = axis + 1; d < dims.size(); ++d) inner *= dims[d];
  const int64_t L = dims[axis];
  std::vector<std::vector<int64_t>> lines;
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j = 0; j < inner; ++j) {
      std::vector<int64_t> line;
      for (int64_t k = 0; k < L; ++k) line.push_back((o * L + k) * inner + j);
      lines.push_back(line);
    }
  return lines;
}

// np.sort along the axis (the values hold no NaN).
std::vector<float> SortRef(const std::vector<float>& x, const std::vector<int>& dims, int axis) {
  std::vector<float> y(x.size());
  for (const auto& line : LinesOf(dims, axis)) {
    std::vector<float> v;
    for (int64_t i : line) v.push_back(x[i]);
    std::sort(v.begin(), v.end());
    for (size_t k = 0; k < line.size(); ++k) y[line[k]] = v[k];
  }
  return y;
}

// np.argsort along the axis, for lines of distinct values.
std::vector<float> ArgSortRef(const std::vector<float>& x, const std::vector<int>& dims, int axis) {
  std::vector<float> y(x.size());
  for (const auto& line : LinesOf(dims, axis)) {
    std::vector<int64_t> idx(line.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(),
              [&](int64_t a, int64_t b) { return x[line[a]] < x[line[b]]; });
    for (size_t k = 0; k < line.size(); ++k) y[line[k]] = static_cast<float>(idx[k]);
  }
  return y;
}

// n distinct values in a seeded order, so that argsort has one answer.
std::vector<float> DistinctValues(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (static_cast<float>(i) - static_cast<float>(n) / 2) * 0.25f;
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

// Every line of `got` (argsort output) is a permutation of 0 .. L - 1 whose
// gather from `x` is sorted (NaN last), and `sorted` (sort output) holds
// the gathered values (compared with ==; NaN matching NaN).
void ExpectSortedLines(const std::vector<float>& x, const std::vector<float>& sorted,
                       const std::vector<float>& positions, const std::vector<int>& dims, int axis,
                       const std::string& what) {
  for (const auto& line : LinesOf(dims, axis)) {
    const size_t L = line.size();
    std::vector<bool> seen(L, false);
    for (size_t k = 0; k < L; ++k) {
      const float p = positions[line[k]];
      ASSERT_TRUE(p >= 0 && p < static_cast<float>(L) && p == std::floor(p)) << what << " " << p;
      const size_t pos = static_cast<size_t>(p);
      ASSERT_FALSE(seen[pos]) << what << ": position " << pos << " twice";
      seen[pos] = true;
      const float v = x[line[pos]], s = sorted[line[k]];
      ASSERT_TRUE(v == s || (std::isnan(v) && std::isnan(s)))
          << what << ": line element " << k << " sorted " << s << " gathered " << v;
      if (k > 0) {
        const float prev = sorted[line[k - 1]];
        ASSERT_TRUE(std::isnan(s) || prev <= s)
            << what << ": element " << k << " (" << s << ") after " << prev;
      }
    }
  }
}

struct SortCase {
  const char* geometry;  // "input(...) axis(...)": the whole shape, batch first
  std::vector<int> item;
  int batch;
  int max_batch;  // 0: the batch
};

void PrintTo(const SortCase& c, std::ostream* os) {
  *os << c.geometry;
}

// clang-format off
const SortCase kCases[] = {
    {"input(2 3 4) axis(1)",         {3, 4},          2, 0},
    {"input(2 3 4) axis(2)",         {3, 4},          2, 0},
    {"input(2 3 4) axis(0)",         {3, 4},          2, 0},
    {"input(3 1) axis(1)",           {1},             3, 0},
    {"input(2 2 1 3 2 5) axis(3)",   {2, 1, 3, 2, 5}, 2, 0},
    {"input(2 2 1 3 2 5) axis(5)",   {2, 1, 3, 2, 5}, 2, 0},
    {"input(2 2 1 3 2 5) axis(0)",   {2, 1, 3, 2, 5}, 2, 0},
    {"input(1 5000) axis(1)",        {5000},          1, 0},
    {"input(64 40) axis(0)",         {40},            64, 0},
    // Planned for 4 items, run on 2: the output has the run's batch.
    {"input(4 3) axis(1)",           {3},             2, 4},
    {"input(4 3) axis(0)",           {3},             2, 4},
};
// clang-format on

class SortRecord : public testing::TestWithParam<SortCase> {};

std::vector<int> FullDims(const SortCase& c) {
  std::vector<int> dims = {c.batch};
  dims.insert(dims.end(), c.item.begin(), c.item.end());
  return dims;
}

int AxisOf(const SortCase& c) {
  return kivo_test::ParseRecord(std::string("sort ") + c.geometry).get_axis();
}

// Distinct values, so that argsort has one answer (ties: below).
TEST_P(SortRecord, MatchesNumpy) {
  const SortCase& c = GetParam();
  const std::vector<int> dims = FullDims(c);
  const int axis = AxisOf(c);
  for (const std::string type : {"sort", "argsort"}) {
    kivo_test::LayerHarness h(type + " " + c.geometry);
    h.Input(c.item).Batch(c.batch).MaxBatch(c.max_batch);
    h.InputValues(0, DistinctValues(static_cast<size_t>(kivo_test::ItemCount(dims)), 3));
    h.Check(type, [&](const Values& in) {
      return Values{type == "sort" ? SortRef(in[0], dims, axis) : ArgSortRef(in[0], dims, axis)};
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Records, SortRecord, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SortCase>& info) {
                           return kivo_test::CaseName(std::string("sort ") + info.param.geometry);
                         });

TEST(SortLayer, WorkedExamples) {
  struct Example {
    const char* record;
    std::vector<int> item;
    int batch;
    std::vector<float> in, want;
  };
  // clang-format off
  const Example examples[] = {
      {"sort input(1 3) axis(1)",    {3}, 1, {3, 1, 2},    {1, 2, 3}},
      {"argsort input(1 3) axis(1)", {3}, 1, {3, 1, 2},    {1, 2, 0}},
      {"sort input(2 2) axis(0)",    {2}, 2, {2, 5, 1, 7}, {1, 5, 2, 7}},
      {"argsort input(2 2) axis(0)", {2}, 2, {2, 5, 1, 7}, {1, 0, 0, 1}},
      {"argsort input(1 1) axis(1)", {1}, 1, {4},          {0}},
  };
  // clang-format on
  for (const Example& e : examples) {
    kivo_test::LayerHarness h(e.record);
    h.Input(e.item).Batch(e.batch).InputValues(0, e.in);
    h.Check(e.record, [&](const Values&) { return Values{e.want}; });
  }
}

// ---- Ties and NaN ----------------------------------------------------------

// Runs sort and argsort of `x` ([dims], the whole shape) along `axis`
// through the flat form of Predict.
void RunBoth(const std::vector<float>& x, const std::vector<int>& dims, int axis,
             std::vector<float>& sorted, std::vector<float>& positions) {
  const std::vector<int> item(dims.begin() + 1, dims.end());
  const std::string geometry =
      "input(" + kivo_test::Join(dims) + ") axis(" + std::to_string(axis) + ")";
  for (const char* type : {"sort", "argsort"}) {
    kivo_test::LayerHarness h(std::string(type) + " " + geometry);
    h.Input(item).Batch(dims[0]).InputValues(0, x);
    ASSERT_TRUE(h.Load());
    std::vector<std::vector<float>> out;
    std::string err;
    ASSERT_TRUE(h.model().Predict({x}, {"x0"}, {"L:0"}, out, dims[0], &err)) << err;
    (std::string(type) == "sort" ? sorted : positions) = out[0];
  }
}

TEST(SortLayer, ManyTiesGiveSortedLinesAndPermutations) {
  // Values from {0, 1, 2, 3}, -0.0 among the zeros; contiguous and strided
  // lines, long enough for the sort's partitions.
  for (int axis : {1, 0}) {
    const std::vector<int> dims = {300, 70};
    std::mt19937 rng(9);
    std::vector<float> x(300 * 70);
    for (float& v : x) {
      const int r = static_cast<int>(rng() % 5);
      v = r == 4 ? -0.0f : static_cast<float>(r);
    }
    std::vector<float> sorted, positions;
    ASSERT_NO_FATAL_FAILURE(RunBoth(x, dims, axis, sorted, positions));
    const std::vector<float> want = SortRef(x, dims, axis);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(sorted[i], want[i]) << i;
    ASSERT_NO_FATAL_FAILURE(
        ExpectSortedLines(x, sorted, positions, dims, axis, "ties axis " + std::to_string(axis)));
  }
}

TEST(SortLayer, NaNGoesLast) {
  // A plain less-than is no order with NaN present: the runs between NaNs
  // would come out sorted separately. Contiguous and strided lines.
  for (int axis : {1, 0}) {
    const std::vector<int> dims = {2000, 3};
    std::mt19937 rng(11);
    std::vector<float> x = kivo_test::Random(6000, 4, -100, 100);
    for (float& v : x)
      if (rng() % 8 == 0) v = rng() % 2 ? NAN : -NAN;
    const std::vector<int> line_dims = axis == 1 ? std::vector<int>{3, 2000} : dims;
    std::vector<float> sorted, positions;
    ASSERT_NO_FATAL_FAILURE(RunBoth(x, line_dims, axis, sorted, positions));
    ASSERT_NO_FATAL_FAILURE(ExpectSortedLines(x, sorted, positions, line_dims, axis, "NaN"));
    for (const auto& line : LinesOf(line_dims, axis)) {
      size_t nans = 0;
      for (int64_t i : line) nans += std::isnan(x[i]);
      for (size_t k = 0; k < line.size(); ++k)
        ASSERT_EQ(std::isnan(sorted[line[k]]), k >= line.size() - nans) << k;
    }
  }
}

// ---- Planning and runs -----------------------------------------------------

std::unique_ptr<SortLayer> Parsed(const std::string& record) {
  return kivo_test::ParsedAs<SortLayer>("1 L in(x) out(L) " + record);
}

TEST(SortLayer, ParsesTheWholeShape) {
  auto l = Parsed("argsort input(2 3 4 5 6 7 8) axis(3)");
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->single_io);
  EXPECT_EQ(l->sort_fn, &DoArgSort);
  EXPECT_EQ(l->axis, 3);
  // No -1 in front; the first six values only.
  ASSERT_EQ(l->GetInputShapes().size(), 1u);
  EXPECT_TRUE(ShapeEqual(l->GetInputShapes()[0], MakeShape({2, 3, 4, 5, 6, 7})));
  EXPECT_TRUE(ShapeEqual(l->GetOutputShapes()[0], MakeShape({2, 3, 4, 5, 6, 7})));
  auto bare = Parsed("sort");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->sort_fn, &DoSort);
  ASSERT_EQ(bare->GetInputShapes().size(), 1u);
  EXPECT_EQ(bare->GetInputShapes()[0].ndim, 0u);
  kivo_test::ExpectRegisteredAs<SortLayer>({"sort", "argsort"});
}

TEST(SortLayer, AxisOutsideTheRankIsRefusedAtPlanning) {
  for (const char* record : {"sort input(2 3) axis(2)", "argsort input(2 3) axis(-1)",
                             "sort input(2 3) axis(6)", "argsort input(2 3) axis(7)"}) {
    CNNForward model(1, 2);
    const std::string text =
        std::string("0 x in(x) out(x) data input(3)\n1 L in(x:0:2) out(end) ") + record + "\n";
    ASSERT_TRUE(model.LoadModelStructureBuf(text)) << record;
    EXPECT_FALSE(model.SetModelWeights(nullptr, nullptr)) << record;
  }
  // Direct calls: planning and the run both refuse.
  auto l = Parsed("sort axis(2)");
  ASSERT_NE(l, nullptr);
  kivo_test::DirectRun run;
  Tensor in, out;
  ASSERT_TRUE(in.Create(MakeShape({2, 3}), kDataTypeFloat32, &run.pool));
  EXPECT_FALSE(l->InitMaxOutput(in, out, run.opt));
  l->axis = 1;
  ASSERT_TRUE(l->InitMaxOutput(in, out, run.opt));
  l->axis = 2;
  EXPECT_FALSE(l->Forward(in, out, run.opt));
  l->axis = -1;
  EXPECT_FALSE(l->Forward(in, out, run.opt));
}

TEST(SortLayer, LineLongerThanPlannedFails) {
  // Planned with lines of 3 along the batch; the same element count in
  // lines of 6 would overflow the work arrays.
  for (const char* record : {"sort axis(0)", "argsort axis(0)", "argsort axis(1)"}) {
    auto l = Parsed(record);
    ASSERT_NE(l, nullptr);
    kivo_test::DirectRun run;
    Tensor planned, in, out;
    ASSERT_TRUE(planned.Create(MakeShape({3, 2}), kDataTypeFloat32, &run.pool));
    ASSERT_TRUE(l->InitMaxOutput(planned, out, run.opt)) << record;
    ASSERT_TRUE(
        in.Create(MakeShape(l->axis == 0 ? std::vector<int32_t>{6, 1} : std::vector<int32_t>{1, 6}),
                  kDataTypeFloat32, &run.pool));
    std::fill(in.ptr<float>(), in.ptr<float>() + 6, 1.0f);
    EXPECT_FALSE(l->Forward(in, out, run.opt)) << record;
    EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({3, 2}))) << record;
    // A shorter line runs.
    Tensor small;
    ASSERT_TRUE(small.Create(MakeShape({2, 2}), kDataTypeFloat32, &run.pool));
    std::fill(small.ptr<float>(), small.ptr<float>() + 4, 1.0f);
    EXPECT_TRUE(l->Forward(small, out, run.opt)) << record;
  }
}

TEST(SortLayer, RePlanningReusesOrReplacesTheWorkArrays) {
  auto l = Parsed("argsort axis(1)");
  ASSERT_NE(l, nullptr);
  kivo_test::DirectRun run;
  Tensor in, out;
  ASSERT_TRUE(in.Create(nullptr, MakeShape({2, 8}), kDataTypeFloat32));
  ASSERT_TRUE(l->InitMaxOutput(in, out, run.opt));
  EXPECT_EQ(l->private_pool.block_count(), 2u);
  const float* values = l->value_buf;
  // Shorter lines keep the arrays; longer ones replace them.
  for (int32_t L : {4, 8, 100, 3}) {
    Tensor again_in, again_out;
    ASSERT_TRUE(again_in.Create(nullptr, MakeShape({2, L}), kDataTypeFloat32));
    const int64_t before = l->line_capacity;
    ASSERT_TRUE(l->InitMaxOutput(again_in, again_out, run.opt)) << L;
    EXPECT_EQ(l->private_pool.block_count(), 2u) << L;
    if (L <= before) {
      EXPECT_EQ(l->value_buf, values) << L;
    } else {
      values = l->value_buf;
    }
    EXPECT_GE(l->line_capacity, L);
  }
  EXPECT_EQ(l->line_capacity, 100);
}

TEST(SortLayer, OutputIsFloat32WhateverTheInput) {
  auto l = Parsed("argsort axis(1)");
  ASSERT_NE(l, nullptr);
  kivo_test::DirectRun run;
  Tensor in, out;
  ASSERT_TRUE(in.Create(MakeShape({2, 3}), kDataTypeInt32, &run.pool));
  ASSERT_TRUE(l->InitMaxOutput(in, out, run.opt));
  EXPECT_EQ(out.dtype, kDataTypeFloat32);
  // The run refuses the int32 input, the output's type set to float32
  // first and its shape left.
  out.dtype = kDataTypeInt32;
  EXPECT_FALSE(l->Forward(in, out, run.opt));
  EXPECT_EQ(out.dtype, kDataTypeFloat32);
  EXPECT_TRUE(ShapeEqual(out.shape, MakeShape({2, 3})));
  // Through the graph, an int32 tensor fails the run with the layer's name.
  kivo_test::LayerHarness h("sort input(1 3) axis(1)");
  h.Input({3});
  std::vector<Tensor> outs;
  std::string err;
  EXPECT_FALSE(kivo_test::PredictTensors(
      h.model(), {"x0"}, {kivo_test::ZeroTensor({1, 3}, kDataTypeInt32)}, {"L:0"}, outs, err));
  EXPECT_NE(err.find("layer L forward error"), std::string::npos) << err;
}

TEST(SortLayer, RoutinesWriteNothingWithoutLines) {
  float values[4], out_data[4] = {9, 9, 9, 9};
  uint32_t indices[4];
  const float in_data[4] = {3, 2, 1, 0};
  Tensor in, out;
  // A rank-0 tensor, an axis outside the rank, a dim of 0.
  ASSERT_TRUE(in.Create(const_cast<float*>(in_data), ShapeType{}, kDataTypeFloat32));
  ASSERT_TRUE(out.Create(out_data, ShapeType{}, kDataTypeFloat32));
  DoSort(in, out, values, indices, 0);
  DoArgSort(in, out, values, indices, 0);
  ASSERT_TRUE(in.Create(const_cast<float*>(in_data), MakeShape({4}), kDataTypeFloat32));
  DoSort(in, out, values, indices, 1);
  DoArgSort(in, out, values, indices, -1);
  ASSERT_TRUE(in.Create(const_cast<float*>(in_data), MakeShape({4, 0}), kDataTypeFloat32));
  DoSort(in, out, values, indices, 0);
  DoArgSort(in, out, values, indices, 1);
  for (float v : out_data) EXPECT_EQ(v, 9.0f);
}

// A line of more than 2^24 elements: positions are sorted as integers, so
// none is rounded into a neighbour's or past the line, which here ends at
// an inaccessible page.
TEST(SortLayer, ArgSortOfALineLongerThan2To24) {
  const int64_t L = (int64_t{1} << 24) + 4;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = (static_cast<size_t>(L) * 4 + page - 1) / page * page;
  char* map = static_cast<char*>(
      mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + bytes, page, PROT_NONE), 0);
  float* x = reinterpret_cast<float*>(map + bytes) - L;
  // Distinct and descending (positive floats order as their bits):
  // position L - 1 holds the smallest value.
  for (int64_t k = 0; k < L; ++k)
    x[k] = kivo_test::BitsFloat(0x3F800000u + static_cast<uint32_t>(L - 1 - k));
  std::vector<float> y(static_cast<size_t>(L));
  std::vector<uint32_t> indices(static_cast<size_t>(L));
  Tensor in, out;
  ASSERT_TRUE(in.Create(x, MakeShape({1, static_cast<int32_t>(L)}), kDataTypeFloat32));
  ASSERT_TRUE(out.Create(y.data(), MakeShape({1, static_cast<int32_t>(L)}), kDataTypeFloat32));
  DoArgSort(in, out, nullptr, indices.data(), 1);
  for (int64_t k = 0; k < L; k += 997) ASSERT_EQ(y[k], static_cast<float>(L - 1 - k)) << k;
  EXPECT_EQ(y[0], static_cast<float>(L - 1));
  EXPECT_EQ(y[L - 1], 0.0f);
  munmap(map, bytes + page);
}

}  // namespace
}  // namespace kivo

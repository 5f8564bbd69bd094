// The element-wise binary layer in output elements per second: add, mul and
// div on one shape, a channel broadcast, the all-tail case (runs of one
// element) and pow on positive bases. bench/binary_torch.py measures
// PyTorch and numpy on the same cases and, given the build directory, runs
// this binary between its own rounds for the ratio table:
//   taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/binary_torch.py build/release
// or alone:
//   taskset -c 3 build/release/bench/binary_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

using Dims = std::array<int32_t, 4>;

// The cases of bench/binary_torch.py, with the same value ranges.
struct Case {
  const char* name;
  const char* op;
  Dims a, b;
  float a_lo, a_hi, b_lo, b_hi;
};
const Case kCases[] = {
    {"add/same_8x64x56x56", "add", {8, 64, 56, 56}, {8, 64, 56, 56}, -1, 1, -1, 1},
    {"mul/same_8x64x56x56", "mul", {8, 64, 56, 56}, {8, 64, 56, 56}, -1, 1, -1, 1},
    {"div/same_8x64x56x56", "div", {8, 64, 56, 56}, {8, 64, 56, 56}, -1, 1, 0.5f, 2},
    {"add/channel_8x64x56x56_1x64x1x1", "add", {8, 64, 56, 56}, {1, 64, 1, 1}, -1, 1, -1, 1},
    {"mul/channel_8x64x56x56_1x64x1x1", "mul", {8, 64, 56, 56}, {1, 64, 1, 1}, -1, 1, -1, 1},
    // add walks the rows of 56 as runs (its body and tail agree); div
    // keeps runs of one element, all tail.
    {"add/alltail_8x64x56x1_8x1x56x1", "add", {8, 64, 56, 1}, {8, 1, 56, 1}, -1, 1, -1, 1},
    {"div/alltail_8x64x56x1_8x1x56x1", "div", {8, 64, 56, 1}, {8, 1, 56, 1}, -1, 1, 0.5f, 2},
    {"pow/positive_1M", "pow", {1, 1, 1, 1 << 20}, {1, 1, 1, 1 << 20}, 0.1f, 10, -2, 2},
};

kivo::ShapeType Shape(const Dims& d) {
  return kivo::MakeShape({d[0], d[1], d[2], d[3]});
}

// The layer planned and run as the graph calls it.
void BM_Binary(benchmark::State& state, Case c) {
  kivo::Tensor a, b;
  a.Create(Shape(c.a), kivo::kDataTypeFloat32, nullptr);
  b.Create(Shape(c.b), kivo::kDataTypeFloat32, nullptr);
  const std::vector<float> av = kivo_bench::RandomFloats(size_t(a.numel()), 1, c.a_lo, c.a_hi);
  const std::vector<float> bv = kivo_bench::RandomFloats(size_t(b.numel()), 2, c.b_lo, c.b_hi);
  std::memcpy(a.data, av.data(), av.size() * sizeof(float));
  std::memcpy(b.data, bv.data(), bv.size() * sizeof(float));
  kivo_bench::PlannedLayer k(std::string("binary_op subtype(") + c.op + ")", {&a, &b});
  if (!k.ok || !k.Run()) {
    state.SkipWithError("layer refused the case");
    return;
  }
  for (auto _ : state) {
    k.Run();
    benchmark::DoNotOptimize(k.outs[0].data);
    benchmark::ClobberMemory();
  }
  state.counters["elem/s"] = benchmark::Counter(static_cast<double>(k.outs[0].numel()),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void PrintTable(const kivo_bench::BestOfReporter& r) {
  std::printf("\n%-36s %12s\n", "case", "kivo Gelem/s");
  for (const Case& c : kCases)
    std::printf("%-36s %12.3f\n", c.name, r.Get(std::string("kivo_") + c.name) * 1e-9);
  std::printf("(best of the repetitions; PyTorch and numpy: binary_torch.py)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark((std::string("kivo_") + c.name).c_str(), BM_Binary, c)
        ->MinTime(0.2)
        ->UseRealTime();
  kivo_bench::BestOfReporter reporter("elem/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

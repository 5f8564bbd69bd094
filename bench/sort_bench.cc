// The sort and argsort layers in elements per second: [64, 4096] along its
// rows, [4096, 64] along the batch (lines of 4096, 64 apart) and one line
// of 2^20, on uniform values and on values with many ties (16 distinct).
// bench/sort_random_torch.py measures numpy's quicksort and PyTorch at one
// thread on the same cases and, given the build directory, runs this
// binary between its own rounds for the ratio table:
//   taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/sort_random_torch.py build/release
// or alone:
//   taskset -c 3 build/release/bench/sort_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

// The cases of bench/sort_random_torch.py.
struct Case {
  const char* name;
  int32_t rows, cols;
  int axis;
  bool ties;
};
const Case kCases[] = {
    {"64x4096_axis1", 64, 4096, 1, false},     {"64x4096_axis1_ties", 64, 4096, 1, true},
    {"4096x64_axis0", 4096, 64, 0, false},     {"4096x64_axis0_ties", 4096, 64, 0, true},
    {"1x1048576_axis1", 1, 1 << 20, 1, false}, {"1x1048576_axis1_ties", 1, 1 << 20, 1, true},
};

std::vector<float> Values(const Case& c) {
  std::vector<float> v = kivo_bench::RandomFloats(size_t(c.rows) * c.cols, 1);
  if (c.ties)
    for (float& x : v) x = std::floor(x * 8);
  return v;
}

void BM_Sort(benchmark::State& state, const char* type, Case c) {
  const std::string record = std::string(type) + " input(" + std::to_string(c.rows) + " " +
                             std::to_string(c.cols) + ") axis(" + std::to_string(c.axis) + ")";
  kivo::Tensor in;
  in.Create(kivo::MakeShape({c.rows, c.cols}), kivo::kDataTypeFloat32, nullptr);
  const std::vector<float> v = Values(c);
  std::copy(v.begin(), v.end(), in.ptr<float>());
  kivo_bench::PlannedLayer l(record, {&in});
  if (!l.ok || !l.Run()) return state.SkipWithError("layer setup or run failed");
  for (auto _ : state) {
    if (!l.Run()) return state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  state.counters["elem/s"] =
      benchmark::Counter(double(c.rows) * c.cols, benchmark::Counter::kIsIterationInvariantRate);
}

void PrintTable(const kivo_bench::BestOfReporter& r) {
  std::printf("\n%-30s %12s %12s\n", "case (Melem/s)", "sort", "argsort");
  for (const Case& c : kCases)
    std::printf("%-30s %12.1f %12.1f\n", c.name, r.Get(std::string("kivo_sort/") + c.name) * 1e-6,
                r.Get(std::string("kivo_argsort/") + c.name) * 1e-6);
  std::printf("(best of the repetitions; numpy and PyTorch: sort_random_torch.py)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* type : {"sort", "argsort"})
    for (const Case& c : kCases)
      benchmark::RegisterBenchmark((std::string("kivo_") + type + "/" + c.name).c_str(), BM_Sort,
                                   type, c)
          ->MinTime(0.2)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  kivo_bench::BestOfReporter reporter("elem/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

// The "unary_op" layer, every function over 1M elements and over 16K (in
// cache), in elements per second: one Forward of a planned layer per
// iteration, in three repetitions (a peer's rate is the best of three
// batches). bench/unary_torch.py prints torch's and numpy's functions on the
// same sizes and ranges, runs this binary between its rounds and prints the
// ratios:
//   OMP_NUM_THREADS=1 taskset -c 3 /usr/bin/python3 bench/unary_torch.py build/release
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/tensor.h"

namespace {

// Subtypes and input ranges, as bench/unary_torch.py has them.
struct Fn {
  const char* name;
  float lo, hi;
};

const Fn kFns[] = {
    {"rsqrt", 1e-3f, 100}, {"sqrt", 1e-3f, 100}, {"square", -10, 10}, {"abs", -10, 10},
    {"log", 1e-3f, 100},   {"log1p", -0.5f, 10}, {"exp", -10, 10},    {"erf", -3, 3},
    {"neg", -10, 10},      {"not", -10, 10},     {"floor", -10, 10},  {"round", -10, 10},
    {"sin", -10, 10},      {"cos", -10, 10},     {"tan", -10, 10},    {"asin", -1, 1},
    {"acos", -1, 1},       {"atan", -10, 10},    {"bool", -10, 10},   {"sign", -10, 10},
};

void BM_Unary(benchmark::State& state, const Fn& fn) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  kivo::Tensor in;
  in.Create(kivo::MakeShape({n}), kivo::kDataTypeFloat32, nullptr);
  const std::vector<float> x = kivo_bench::RandomFloats(size_t(n), 42, fn.lo, fn.hi);
  std::copy(x.begin(), x.end(), in.ptr<float>());
  kivo_bench::PlannedLayer k(std::string("unary_op subtype(") + fn.name + ")", {&in});
  if (!k.ok || !k.Run()) {
    state.SkipWithError("layer refused the case");
    return;
  }
  for (auto _ : state) {
    k.Run();
    benchmark::DoNotOptimize(k.outs[0].data);
    benchmark::ClobberMemory();
  }
  state.counters["elem/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

const bool registered = [] {
  for (const Fn& fn : kFns)
    benchmark::RegisterBenchmark((std::string("kivo_") + fn.name).c_str(), BM_Unary, fn)
        ->Arg(1 << 20)
        ->Arg(16 * 1024)
        ->MinTime(0.1)
        ->Repetitions(3)
        ->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();

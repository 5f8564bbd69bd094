// The bare eight-lane exponential, logarithm, sine and cosine of
// layers/math8.h over 16K floats (in cache), in elements per second.
// bench/math8_torch.py prints torch.exp, log, sin and cos (and numpy) on the
// same sizes and ranges at one thread:
//   taskset -c 3 build/release/bench/math8_bench --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
//   OMP_NUM_THREADS=1 taskset -c 3 /usr/bin/python3 bench/math8_torch.py
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/bench_util.h"
#include "layers/math8.h"

namespace {

constexpr int64_t kCount = 16 * 1024;

// fn(x, y) maps x[0..7] to y[0..7] (and, for two results, y[n..n+7]).
template <typename Fn>
void Run(benchmark::State& state, float lo, float hi, Fn fn) {
  const int64_t n = state.range(0);
  const std::vector<float> in = kivo_bench::RandomFloats(size_t(n), 42, lo, hi);
  std::vector<float> out(2 * size_t(n));
  for (auto _ : state) {
    for (int64_t i = 0; i < n; i += 8) fn(in.data() + i, out.data() + i);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["elem/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// The ranges of bench/math8_torch.py: exp and the trigonometric functions
// on [-10, 10], log on (0, 100].
void BM_Exp8(benchmark::State& state) {
  Run(state, -10.0f, 10.0f,
      [](const float* x, float* y) { _mm256_storeu_ps(y, kivo::exp8(_mm256_loadu_ps(x))); });
}
void BM_Log8(benchmark::State& state) {
  Run(state, 1e-3f, 100.0f,
      [](const float* x, float* y) { _mm256_storeu_ps(y, kivo::log8(_mm256_loadu_ps(x))); });
}
void BM_Sin8(benchmark::State& state) {
  Run(state, -10.0f, 10.0f,
      [](const float* x, float* y) { _mm256_storeu_ps(y, kivo::sin8(_mm256_loadu_ps(x))); });
}
void BM_Cos8(benchmark::State& state) {
  Run(state, -10.0f, 10.0f,
      [](const float* x, float* y) { _mm256_storeu_ps(y, kivo::cos8(_mm256_loadu_ps(x))); });
}
// Both results of each element; the rate counts elements, not results.
void BM_SinCos8(benchmark::State& state) {
  const int64_t n = state.range(0);
  Run(state, -10.0f, 10.0f, [n](const float* x, float* y) {
    __m256 s, c;
    kivo::sincos8(_mm256_loadu_ps(x), &s, &c);
    _mm256_storeu_ps(y, s);
    _mm256_storeu_ps(y + n, c);
  });
}

double Max(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

// Wall-clock rates, as the Python side measures them; with repetitions the
// "max" row is the best one, as the Python side reports its best batch.
void Setup(benchmark::internal::Benchmark* b) {
  b->Arg(kCount)->UseRealTime()->ComputeStatistics("max", Max);
}

BENCHMARK(BM_Exp8)->Name("exp8")->Apply(Setup);
BENCHMARK(BM_Log8)->Name("log8")->Apply(Setup);
BENCHMARK(BM_Sin8)->Name("sin8")->Apply(Setup);
BENCHMARK(BM_Cos8)->Name("cos8")->Apply(Setup);
BENCHMARK(BM_SinCos8)->Name("sincos8")->Apply(Setup);

}  // namespace

BENCHMARK_MAIN();

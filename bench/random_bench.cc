// The random layers in elements per second: "uniform" and "normal" over
// 2^20 values, "gamma" over 2^20 with alpha 0.5 and 2, dropout over 2^20
// float32 values, and multinomial over [32, 50000] logits with 1 and 64
// samples a row (elements: the logits). bench/sort_random_torch.py
// measures torch.rand, torch.randn, torch._standard_gamma, F.dropout and
// torch.multinomial (after softmax) at one thread and, given the build
// directory, runs this binary between its own rounds for the ratio table:
//   taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/sort_random_torch.py build/release
// or alone:
//   taskset -c 3 build/release/bench/random_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

// The cases of bench/sort_random_torch.py.
struct Case {
  const char* name;
  const char* record;
  std::vector<int32_t> input;
  std::vector<float> values;  // repeated over the input; empty: random
  double elements;
};
const Case kCases[] = {
    {"uniform_1M", "random subtype(uniform) output(1048576)", {1, 1}, {0}, 1 << 20},
    {"normal_1M", "random subtype(normal) output(1048576)", {1, 1}, {0}, 1 << 20},
    {"gamma_1M_a0.5", "random subtype(gamma) output(1048576)", {1, 1}, {0.5f}, 1 << 20},
    {"gamma_1M_a2", "random subtype(gamma) output(1048576)", {1, 1}, {2.0f}, 1 << 20},
    {"dropout_1M", "dropout input(1048576) prob(0.5)", {1, 1 << 20}, {}, 1 << 20},
    {"multinomial_32x50000_s1", "multinomial input(50000) output(1)", {32, 50000}, {}, 1.6e6},
    {"multinomial_32x50000_s64", "multinomial input(50000) output(64)", {32, 50000}, {}, 1.6e6},
};

void BM_Random(benchmark::State& state, const Case* c) {
  kivo::Tensor in;
  in.Create(kivo::MakeShape(c->input), kivo::kDataTypeFloat32, nullptr);
  const int64_t n = in.numel();
  const std::vector<float> v =
      c->values.empty() ? kivo_bench::RandomFloats(size_t(n), 1) : c->values;
  for (int64_t i = 0; i < n; ++i) in.ptr<float>()[i] = v[size_t(i) % v.size()];
  kivo_bench::PlannedLayer l(c->record, {&in});
  if (!l.ok || !l.Run()) return state.SkipWithError("layer setup or run failed");
  for (auto _ : state) {
    if (!l.Run()) return state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  state.counters["elem/s"] =
      benchmark::Counter(c->elements, benchmark::Counter::kIsIterationInvariantRate);
}

void PrintTable(const kivo_bench::BestOfReporter& r) {
  std::printf("\n%-30s %12s\n", "case", "Melem/s");
  for (const Case& c : kCases)
    std::printf("%-30s %12.1f\n", c.name, r.Get(std::string("kivo_") + c.name) * 1e-6);
  std::printf("(best of the repetitions; PyTorch: sort_random_torch.py)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark((std::string("kivo_") + c.name).c_str(), BM_Random, &c)
        ->MinTime(0.2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  kivo_bench::BestOfReporter reporter("elem/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

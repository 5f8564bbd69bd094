// The index layers called as the graph calls them (planned once, then run
// in a steady loop): gather of [1, 1000, 256] by 128 indices on axis 1,
// scatter_nd of 10k updates (rows of 64 into [1000, 64], and single
// elements into [4096]), where on [1, 256, 256] half non-zero, one_hot of
// [1, 512] with depth 1000. GB/s of the bytes named per case; the PyTorch
// peers (index_select, index_put_ with accumulate, nonzero, F.one_hot) are
// timed on the same byte counts by bench/index_torch.py, which runs this
// binary between its rounds and prints the ratios:
//   taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/index_torch.py build/release
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

using kivo_bench::RandomFloats;

// Integer index values in [0, limit) as float32.
std::vector<float> Indices(size_t n, int limit, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(rng() % static_cast<unsigned>(limit));
  return v;
}

kivo::Tensor Floats(const std::vector<int32_t>& dims, const std::vector<float>& v) {
  kivo::Tensor t;
  t.Create(kivo::MakeShape(dims), kivo::kDataTypeFloat32, nullptr);
  std::memcpy(t.data, v.data(), v.size() * sizeof(float));
  return t;
}

struct Case {
  const char* name;
  const char* record;
  double bytes;  // counted per call, the same for the peers
  std::vector<kivo::Tensor> (*inputs)();
};

std::vector<kivo::Tensor> GatherInputs() {
  return {Floats({1, 1000, 256}, RandomFloats(1000 * 256, 1)), Floats({128}, Indices(128, 1000, 2))};
}
std::vector<kivo::Tensor> ScatterRowsInputs() {
  return {Floats({10000, 1}, Indices(10000, 1000, 3)),
          Floats({10000, 64}, RandomFloats(10000 * 64, 4))};
}
std::vector<kivo::Tensor> ScatterElementsInputs() {
  return {Floats({10000, 1}, Indices(10000, 4096, 5)), Floats({10000}, RandomFloats(10000, 6))};
}
std::vector<kivo::Tensor> WhereInputs() {
  std::vector<float> x = RandomFloats(256 * 256, 7);
  std::mt19937 rng(8);
  for (float& v : x)
    if (rng() & 1) v = 0.0f;
  return {Floats({1, 256, 256}, x)};
}
std::vector<kivo::Tensor> OneHotInputs() {
  return {Floats({1, 512}, Indices(512, 1000, 9))};
}

// clang-format off
const Case kCases[] = {
    {"gather/1x1000x256_axis1_by128", "gather axis(1) shape_x(1 1000 256) shape_y(128)",
     128.0 * 256 * 4, GatherInputs},
    {"scatter_nd/10k_rows64_into1000", "scatter_nd shape_x(10000 1) shape_y(10000 64) output(1000 64)",
     10000.0 * 64 * 4, ScatterRowsInputs},
    {"scatter_nd/10k_elements_into4096", "scatter_nd shape_x(10000 1) shape_y(10000) output(4096)",
     10000.0 * 4, ScatterElementsInputs},
    {"where/1x256x256_half", "where input(1 256 256)", 256.0 * 256 * 4, WhereInputs},
    {"one_hot/1x512_depth1000", "one_hot input(1000) length(512)", 512.0 * 1000 * 4, OneHotInputs},
};
// clang-format on

void BM_Layer(benchmark::State& state, const Case* c) {
  std::vector<kivo::Tensor> inputs = c->inputs();
  std::vector<kivo::Tensor*> ins;
  for (kivo::Tensor& t : inputs) ins.push_back(&t);
  kivo_bench::PlannedLayer run(c->record, ins);
  if (!run.ok) {
    state.SkipWithError("planning failed");
    return;
  }
  for (auto _ : state) {
    if (!run.Run()) {
      state.SkipWithError("Forward failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["GB/s"] =
      benchmark::Counter(c->bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void PrintTable(const kivo_bench::BestOfReporter& r) {
  std::printf("\n%-36s %10s\n", "case", "kivo GB/s");
  for (const Case& c : kCases)
    std::printf("%-36s %10.2f\n", c.name, r.Get(std::string("kivo_") + c.name));
  std::printf("(best of the repetitions; PyTorch: bench/index_torch.py)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark((std::string("kivo_") + c.name).c_str(), BM_Layer, &c)
        ->MinTime(0.1);
  kivo_bench::BestOfReporter reporter("GB/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

// The copy, shape, pad and slice layers called as the graph calls them
// (planned, then Forward on float32 tensors), in GB/s of bytes read and
// written, and the view layers in ns per call.
// bench/shape_torch.py measures PyTorch at one thread on the same shapes
// and, given the build directory, runs this binary for the ratio table.
// Run pinned, repetitions interleaved (the table keeps the best of each):
//   taskset -c 3 env OMP_NUM_THREADS=1 ./shape_bench
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

struct Case {
  const char* name;
  const char* record;
  std::vector<std::vector<int32_t>> inputs;  // full shapes, batch first
  bool view;                                 // reported in ns per call
  int outputs = 1;
};

const Case kCases[] = {
    {"concat_2x64x256", "concat input(512)", {{64, 256}, {64, 256}}, false},
    {"concat_2x64x256_g4", "concat input(512) group(4)", {{64, 256}, {64, 256}}, false},
    {"split_64x512", "split input(512) axis(0) splits(256 256)", {{64, 512}}, false, 2},
    {"tile_64x56x56_1x2x2", "tile input(64 56 56) axes(1 2 2)", {{1, 64, 56, 56, 1}}, false},
    {"transpose_64x56x56_120", "transpose input(64 56 56) axes(1 2 0)", {{1, 64, 56, 56}}, false},
    {"pad_64x56x56_hw1", "pad input(64 56 56) padding(0 0 1 1 1 1)", {{1, 64, 56, 56}}, false},
    {"slice_64x56x56_1to55",
     "strided_slice input(64 56 56) begin(0 1 1) end(64 55 55) stride(1 1 1) output(64 54 54)",
     {{1, 64, 56, 56}},
     false},
    {"slice_64x56x56_step2",
     "strided_slice input(64 56 56) begin(0 0 0) end(64 56 56) stride(1 2 2) output(64 28 28)",
     {{1, 64, 56, 56}},
     false},
    {"view_reshape", "reshape output(3136 64)", {{1, 64, 56, 56}}, true},
    {"view_concat", "concat input(64 56 56)", {{1, 64, 56, 56}}, true},
    {"view_split", "split input(64 56 56) axis(0) splits(64)", {{1, 64, 56, 56}}, true},
    {"view_tile", "tile input(64 56 56) axes(1 1 1)", {{1, 64, 56, 56, 1}}, true},
    {"view_transpose", "transpose input(64 56 56) axes(0 1 2)", {{1, 64, 56, 56}}, true},
};

// Seeded float32 inputs of a case.
std::vector<kivo::Tensor> Inputs(const Case& c) {
  std::vector<kivo::Tensor> v(c.inputs.size());
  for (size_t k = 0; k < v.size(); ++k) {
    if (!v[k].Create(kivo::MakeShape(c.inputs[k]), kivo::kDataTypeFloat32, nullptr)) return {};
    const std::vector<float> x = kivo_bench::RandomFloats(size_t(v[k].numel()), 1 + k);
    std::copy(x.begin(), x.end(), v[k].ptr<float>());
  }
  return v;
}

void BM_Kivo(benchmark::State& state, const Case& c) {
  std::vector<kivo::Tensor> inputs = Inputs(c);
  std::vector<kivo::Tensor*> ins;
  for (kivo::Tensor& t : inputs) ins.push_back(&t);
  kivo_bench::PlannedLayer k(c.record, ins, c.outputs);
  if (inputs.size() != c.inputs.size() || !k.ok || !k.Run())
    return state.SkipWithError("layer setup or run failed");
  for (auto _ : state) {
    if (!k.Run()) return state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  // Bytes read and written by one call.
  double n = 0;
  for (const kivo::Tensor& t : inputs) n += double(t.numel());
  for (const kivo::Tensor& t : k.outs) n += double(t.numel());
  if (!c.view)
    state.counters["GB/s"] =
        benchmark::Counter(n * 4 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void PrintTable(const kivo_bench::BestOfReporter& r) {
  std::printf("\n%-28s %10s\n", "case", "kivo");
  for (const Case& c : kCases)
    if (!c.view) std::printf("%-28s %10.2f GB/s\n", c.name, r.Get(std::string("kivo_") + c.name));
  std::printf("(best of the repetitions; PyTorch: shape_torch.py; views: see the ns column)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark((std::string("kivo_") + c.name).c_str(), BM_Kivo, c)->MinTime(0.1);
  kivo_bench::BestOfReporter reporter("GB/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

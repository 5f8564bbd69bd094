// The pooling layer on the shapes of a network's stem and of a later stage,
// float32 and int8, in GB/s of input and output. The PyTorch peer runs in
// the same rounds through bench/pooling_torch.py, which prints the ratios:
//
//   taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/pooling_torch.py build/release
//
// or alone:
//
//   taskset -c 3 build/release/bench/pooling_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

struct Case {
  const char* name;
  const char* keys;  // the record after "pooling"
  int C, H, W, OH, OW;
  kivo::DataType type;
};

// clang-format off
const Case kCases[] = {
    {"max_k3s2p1_1x64x112x112",      "pooling_type(max) input(64 112 112) kernel(3 3) stride(2 2) padding(1 1)", 64, 112, 112, 56, 56, kivo::kDataTypeFloat32},
    {"avg_k2s2_1x64x56x56",          "pooling_type(avg) input(64 56 56) kernel(2 2) stride(2 2) padding(0 0)",   64, 56, 56, 28, 28,   kivo::kDataTypeFloat32},
    {"int8_max_k3s2p1_1x64x112x112", "pooling_type(max) input(64 112 112) kernel(3 3) stride(2 2) padding(1 1)", 64, 112, 112, 56, 56, kivo::kDataTypeInt8},
};
// clang-format on

void BM_Pooling(benchmark::State& state, const Case& c) {
  kivo::Tensor in;
  in.Create(kivo::MakeShape({1, c.C, c.H, c.W}), c.type, nullptr);
  const size_t n = size_t(c.C) * c.H * c.W;
  const std::vector<float> x = kivo_bench::RandomFloats(n, 1, -100.0f, 100.0f);
  for (size_t i = 0; i < n; ++i) {
    if (c.type == kivo::kDataTypeInt8)
      in.ptr<int8_t>()[i] = static_cast<int8_t>(x[i]);
    else
      in.ptr<float>()[i] = x[i];
  }
  kivo_bench::PlannedLayer k(std::string("pooling ") + c.keys, {&in});
  // One untimed run first: the output's pages are touched once.
  if (!k.ok || !k.Run()) return state.SkipWithError("layer setup failed");
  for (auto _ : state) {
    if (!k.Run()) return state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  const double bytes = double(in.element_size()) * (n + size_t(c.C) * c.OH * c.OW);
  state.counters["GB/s"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark((std::string("kivo_") + c.name).c_str(), BM_Pooling, c)
        ->MinTime(0.2)
        ->Unit(benchmark::kMicrosecond);
  kivo_bench::BestOfReporter reporter("GB/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

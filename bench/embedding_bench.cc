// The embedding lookup layer: 64k ids into tables of 1k and 1M rows of 16,
// 128 and 1024 float32 or int8 elements, in GB/s of output. numpy.take and
// F.embedding run in the same rounds through bench/embedding_torch.py,
// which prints the ratios:
//
//   taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 bench/embedding_torch.py build/release
//
// or alone:
//
//   taskset -c 3 build/release/bench/embedding_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

constexpr int kIds = 65536;

struct Case {
  int V, D;
  const char* type;
  std::string Name() const {
    return "V" + std::to_string(V) + "_D" + std::to_string(D) + "_" + type;
  }
};

// The weights of the last table asked for: one table of up to 4 GB at a
// time, every byte written so that no row is a shared zero page.
std::vector<float>& TableFor(const Case& c, size_t esize) {
  static std::vector<float> table;
  static std::string key;
  if (key != c.Name()) {
    table.clear();
    table.shrink_to_fit();
    table.resize((size_t(c.V) * c.D * esize + 3) / 4);
    for (size_t i = 0; i < table.size(); ++i) table[i] = float(i & 1023) * 0.5f;
    key = c.Name();
  }
  return table;
}

void BM_Kivo(benchmark::State& state, Case c) {
  const size_t esize = std::string(c.type) == "int8" ? 1 : 4;
  std::vector<float>& table = TableFor(c, esize);
  std::mt19937 rng(7);
  kivo::Tensor ids;
  ids.Create(kivo::MakeShape({kIds, 1}), kivo::kDataTypeFloat32, nullptr);
  for (int i = 0; i < kIds; ++i) ids.ptr<float>()[i] = float(rng() % uint32_t(c.V));
  const std::string record = "embedding_lookup input(" + std::to_string(c.V) + ") output(" +
                             std::to_string(c.D) + ") weight_dtype(" + c.type + ")";
  kivo_bench::PlannedLayer k(record, {&ids}, 1, table.data());
  // One untimed run first: the output's pages are touched once.
  if (!k.ok || !k.Run()) return state.SkipWithError("layer setup failed");
  for (auto _ : state) {
    if (!k.Run()) return state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  state.counters["GB/s"] = benchmark::Counter(double(kIds) * c.D * esize * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (int V : {1000, 1000000})
    for (const char* type : {"float32", "int8"})
      for (int D : {16, 128, 1024}) {
        const Case c{V, D, type};
        benchmark::RegisterBenchmark(("kivo_" + c.Name()).c_str(), BM_Kivo, c)
            ->MinTime(0.2)
            ->Unit(benchmark::kMicrosecond);
      }
  kivo_bench::BestOfReporter reporter("GB/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

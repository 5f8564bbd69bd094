// The matmul layer, packing included, in its four storage forms against
// OpenBLAS's cblas_sgemm looped over the items at one thread with the same
// transpositions, in GFLOPS. torch.bmm runs in the same rounds through
// bench/matmul_torch.py, which prints the ratios:
//
//   taskset -c 3 env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
//     /usr/bin/python3 bench/matmul_torch.py build/release
//
// or alone:
//
//   taskset -c 3 env OPENBLAS_NUM_THREADS=1 build/release/bench/matmul_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

struct Case {
  int batch, M, K, N;
  int ta, tb;
  std::string Name() const {
    return "b" + std::to_string(batch) + "_m" + std::to_string(M) + "_k" + std::to_string(K) +
           "_n" + std::to_string(N) + "_" + (ta ? "t" : "n") + (tb ? "t" : "n");
  }
};

const int kBatches[] = {1, 8, 64};
const int kShapes[][3] = {
    {1, 64, 64}, {16, 256, 256}, {128, 64, 128}, {512, 64, 512}, {256, 1024, 1024}};

// Operands of a case, stored as its flags ask.
struct Operands {
  explicit Operands(const Case& c)
      : a(kivo_bench::RandomFloats(size_t(c.batch) * c.M * c.K, 1)),
        b(kivo_bench::RandomFloats(size_t(c.batch) * c.K * c.N, 2)),
        c(size_t(c.batch) * c.M * c.N) {}
  std::vector<float> a, b, c;
};

void SetRate(benchmark::State& state, const Case& c) {
  kivo_bench::SetGflops(state, 2.0 * c.batch * c.M * c.K * c.N);
}

void BM_Kivo(benchmark::State& state, Case c) {
  Operands op(c);
  kivo::Tensor a, b;
  a.Create(op.a.data(), kivo::MakeShape({c.batch, c.ta ? c.K : c.M, c.ta ? c.M : c.K}),
           kivo::kDataTypeFloat32);
  b.Create(op.b.data(), kivo::MakeShape({c.batch, c.tb ? c.N : c.K, c.tb ? c.K : c.N}),
           kivo::kDataTypeFloat32);
  const std::string record = "matmul input(" + std::to_string(c.M) + " " + std::to_string(c.K) +
                             " " + std::to_string(c.N) + ") is_transpose(" + std::to_string(c.ta) +
                             " " + std::to_string(c.tb) + ")";
  kivo_bench::PlannedLayer k(record, {&a, &b});
  // One untimed run first: the output's pages are touched once.
  if (!k.ok || !k.Run()) return state.SkipWithError("layer setup failed");
  for (auto _ : state) {
    if (!k.Run()) return state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  SetRate(state, c);
}

#ifdef KIVO_HAVE_OPENBLAS
void BM_OpenBlas(benchmark::State& state, Case c) {
  Operands op(c);
  const size_t ai = size_t(c.M) * c.K, bi = size_t(c.K) * c.N, ci = size_t(c.M) * c.N;
  for (auto _ : state) {
    for (int i = 0; i < c.batch; ++i)
      cblas_sgemm(CblasRowMajor, c.ta ? CblasTrans : CblasNoTrans, c.tb ? CblasTrans : CblasNoTrans,
                  c.M, c.N, c.K, 1.0f, op.a.data() + i * ai, c.ta ? c.M : c.K, op.b.data() + i * bi,
                  c.tb ? c.K : c.N, 0.0f, op.c.data() + i * ci, c.N);
    benchmark::ClobberMemory();
  }
  SetRate(state, c);
}
#endif

double Max(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  for (int batch : kBatches)
    for (const auto& s : kShapes)
      for (int ta : {0, 1})
        for (int tb : {0, 1}) {
          const Case c{batch, s[0], s[1], s[2], ta, tb};
          benchmark::RegisterBenchmark(("kivo_" + c.Name()).c_str(), BM_Kivo, c)
              ->MinTime(0.1)
              ->ComputeStatistics("max", Max)
              ->Unit(benchmark::kMicrosecond);
#ifdef KIVO_HAVE_OPENBLAS
          benchmark::RegisterBenchmark(("openblas_" + c.Name()).c_str(), BM_OpenBlas, c)
              ->MinTime(0.1)
              ->ComputeStatistics("max", Max)
              ->Unit(benchmark::kMicrosecond);
#endif
        }
  kivo_bench::BestOfReporter reporter("GFLOPS");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

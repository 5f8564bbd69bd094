// Prepacked bfloat16-weight multiply against prepack_sgemm (same weights in
// float32) and OpenBLAS at one thread, with the bfloat16 packing timed on its
// own. The closing table gives GFLOPS, the share of the single-core FMA peak,
// the ratios against the other multiplies of this run and, for a few shapes,
// the GFLOPS of the sse tier.
//
//   taskset -c 3 env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
//     build/release/bench/bgemm_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/bgemm.h"
#include "kernels/cpu_isa.h"
#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "kernels/sgemm.h"

namespace {

using kivo_bench::Ratio;
using kivo_bench::SetGemmGflops;

// Operands per (N, K), built once: bfloat16 B (K x N) and its packed copy,
// and the same values as float32 weights.
struct Weights : kivo_bench::SgemmWeights {
  std::vector<unsigned short> b16, packed16;
};

Weights& WeightsFor(int n, int k) {
  static std::map<std::pair<int, int>, std::unique_ptr<Weights>> cache;
  auto& slot = cache[{n, k}];
  if (!slot) {
    slot = std::make_unique<Weights>();
    const size_t nk = size_t(n) * k;
    std::vector<float> values = kivo_bench::RandomFloats(nk, n * 31 + k);
    slot->b16.resize(nk);
    for (size_t i = 0; i < nk; ++i) {
      uint32_t u;
      std::memcpy(&u, &values[i], 4);
      slot->b16[i] = static_cast<unsigned short>(u >> 16);
      u &= 0xFFFF0000u;
      std::memcpy(&values[i], &u, 4);
    }
    slot->packed16.resize(size_t(kivo::GetPackBSize(1, n, k)));
    kivo::PrepackB<unsigned short>(1, k, n, slot->b16.data(), n, slot->packed16.data());
    slot->Set(std::move(values), n, k);
  }
  return *slot;
}

Weights& WeightsFor(const benchmark::State& state) {
  return WeightsFor(state.range(1), state.range(2));
}

void BM_prepack_bgemm(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  const std::vector<float> a = kivo_bench::GemmA(m, k);
  std::vector<float> packa(size_t(kivo::GetPackASize(m, n, k))), c(size_t(m) * n);
  for (auto _ : state) {
    kivo::prepack_bgemm(m, n, k, 1.0f, a.data(), packa.data(), k, w.b16.data(), w.packed16.data(),
                        n, 0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  SetGemmGflops(state, m, n, k);
}

// The 128-bit tier on this machine, through the test-only processor override
// (B packed in 8-column panels under the same record).
void BM_prepack_bgemm_sse(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  kivo::CPU_ISA sse_only{};
  sse_only.sse = sse_only.avx = sse_only.fma3 = true;
  kivo::internal::ForceCpuIsa(&sse_only);
  std::vector<unsigned short> packed(size_t(kivo::GetPackBSize(m, n, k)));
  kivo::PrepackB<unsigned short>(m, k, n, w.b16.data(), n, packed.data());
  const std::vector<float> a = kivo_bench::GemmA(m, k);
  std::vector<float> packa(size_t(kivo::GetPackASize(m, n, k))), c(size_t(m) * n);
  for (auto _ : state) {
    kivo::prepack_bgemm(m, n, k, 1.0f, a.data(), packa.data(), k, w.b16.data(), packed.data(), n,
                        0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  kivo::internal::ForceCpuIsa(nullptr);
  SetGemmGflops(state, m, n, k);
}

void BM_prepack_sgemm(benchmark::State& state) {
  kivo_bench::RunPrepackSgemm(state, WeightsFor(state));
}

void BM_PrepackB_bf16(benchmark::State& state) {
  const int n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  std::vector<unsigned short> out(w.packed16.size());
  for (auto _ : state) {
    kivo::PrepackB<unsigned short>(1, k, n, w.b16.data(), n, out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(n) * k * 2);
}

#ifdef KIVO_HAVE_OPENBLAS
void BM_openblas_sgemm(benchmark::State& state) {
  kivo_bench::RunOpenBlasSgemm(state, WeightsFor(state));
}

// y = W a with W stored N x K (dot products along rows, OpenBLAS's faster
// form at M = 1).
void BM_openblas_sgemv(benchmark::State& state) {
  kivo_bench::RunOpenBlasSgemv(state, WeightsFor(state), false);
}
#endif

// (M, N, K): the layer shapes, then the convolution shapes.
std::vector<std::tuple<int, int, int>> Shapes() {
  return kivo_bench::LayerThenConvShapes();
}

void GemmShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K"});
  for (auto [m, n, k] : Shapes()) b->Args({m, n, k});
}
void VectorShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K"});
  for (auto [m, n, k] : Shapes())
    if (m == 1) b->Args({1, n, k});
}

BENCHMARK(kivo_bench::BM_FmaPeak)
    ->Name("BM_fma_peak")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepackB_bf16)->Apply(VectorShapes)->MinTime(0.1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_prepack_bgemm)->Apply(GemmShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_prepack_bgemm_sse)
    ->ArgNames({"M", "N", "K"})
    ->Args({1, 1024, 1024})
    ->Args({1, 4096, 4096})
    ->Args({16, 1024, 1024})
    ->Args({256, 1024, 1024})
    ->MinTime(0.1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_prepack_sgemm)->Apply(GemmShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
#ifdef KIVO_HAVE_OPENBLAS
BENCHMARK(BM_openblas_sgemm)->Apply(GemmShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openblas_sgemv)->Apply(VectorShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(kivo_bench::BM_FmaPeak)
    ->Name("BM_fma_peak_end")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Prints the ratio table at the end, from the best GFLOPS of the repetitions.
class TableReporter : public kivo_bench::BestOfReporter {
 public:
  void Finalize() override {
    const double peak = FinishWithPeak();
    for (const auto& [args, ms] : pack_ms_)
      std::printf("PrepackB<unsigned short> %s: %.3f ms\n", args.c_str(), ms);
    std::printf("%5s %5s %5s | %8s %6s | %8s %8s %8s | %8s\n", "M", "N", "K", "GFLOPS", "%peak",
                "/sgemm", "/oblas", "/sgemv", "sse");
    for (auto [m, n, k] : Shapes()) {
      const std::string args =
          "M:" + std::to_string(m) + "/N:" + std::to_string(n) + "/K:" + std::to_string(k);
      const double kivo = Get("BM_prepack_bgemm", args);
      if (kivo <= 0) continue;
      const double sse = Get("BM_prepack_bgemm_sse", args);
      char sse_text[32] = "-";
      if (sse > 0) std::snprintf(sse_text, sizeof sse_text, "%.1f", sse);
      std::printf("%5d %5d %5d | %8.1f %5.1f%% | %8s %8s %8s | %8s\n", m, n, k, kivo,
                  100.0 * kivo / peak, Ratio(kivo, Get("BM_prepack_sgemm", args)).c_str(),
                  Ratio(kivo, Get("BM_openblas_sgemm", args)).c_str(),
                  Ratio(kivo, Get("BM_openblas_sgemv", args)).c_str(), sse_text);
    }
    // M = 1 streams the 2-byte weights: GB/s = GFLOPS / M.
    const double m1 = Get("BM_prepack_bgemm", "M:1/N:4096/K:4096");
    const double read = kivo_bench::MeasureReadGBps(32);
    std::printf("M 1 N 4096 K 4096: weights at %.1f GB/s; a read loop over 32 MiB %.1f GB/s (%s)\n",
                m1, read, Ratio(m1, read).c_str());
  }

 protected:
  void Keep(const Run& r) override {
    if (r.run_name.function_name != "BM_PrepackB_bf16") return;
    double& ms = pack_ms_[r.run_name.args];
    const double t = r.GetAdjustedRealTime();
    if (ms == 0 || t < ms) ms = t;
  }

 private:
  std::map<std::string, double> pack_ms_;
};

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

// Prepacked float32 multiply against OpenBLAS and oneDNN at one thread, with
// B packing timed on its own. The closing table gives GFLOPS, the share of
// the single-core FMA peak and the ratios against the peers of this run (best
// of the repetitions for each).
//
//   taskset -c 11 env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 \
//     build/release/bench/gemm_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/cpu_isa.h"
#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "kernels/sgemm.h"

namespace {

using kivo_bench::Ratio;
using kivo_bench::SetGemmGflops;

using Weights = kivo_bench::SgemmWeights;

// Operands per (N, K), built once.
Weights& WeightsFor(int n, int k) {
  // Google Benchmark may enter a benchmark function several times, for calibration and for
  // repetitions. The static map lets those entries, and the benchmarks that share a shape, reuse
  // one operand set. Entries are never erased, so a returned reference stays valid until the
  // process exits.
  static std::map<std::pair<int, int>, std::unique_ptr<Weights>> cache;
  auto& slot = cache[{n, k}];
  if (!slot) {
    slot = std::make_unique<Weights>();
    // The second argument depends just on the shape, so a given (N, K) gets the same value in
    // every run: 1024 x 1024 gives 1024 * 31 + 1024 = 32768.
    slot->Set(kivo_bench::RandomFloats(size_t(n) * k, n * 31 + k), n, k);
  }
  return *slot;
}

Weights& WeightsFor(const benchmark::State& state) {
  // Ranges 1 and 2 are N and K. Range 0, M, is left out because the weights do not depend on it,
  // so all M values of one layer share an entry.
  return WeightsFor(state.range(1), state.range(2));
}

void BM_prepack_sgemm(benchmark::State& state) {
  kivo_bench::RunPrepackSgemm(state, WeightsFor(state));
}

// The sse tier (8-column panels, 128-bit vectors) on this machine, for
// reference: B is packed under a forced sse-only processor record.
void BM_prepack_sgemm_sse(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  kivo::CPU_ISA sse_only{};
  sse_only.sse = true;
  // The size query and the packing both sit between the two ForceCpuIsa calls, so the buffer is
  // sized under the same processor record that decides how it is filled.
  kivo::internal::ForceCpuIsa(&sse_only);
  std::vector<float> packed(size_t(kivo::GetPackBSize(m, n, k)));
  kivo::PrepackB<float>(m, k, n, w.b.data(), n, packed.data());
  // The forced record is a local whose address was handed over, so null is passed before the
  // function returns. The timed loop names the sse kernel directly and needs no forced record.
  kivo::internal::ForceCpuIsa(nullptr);
  const std::vector<float> a = kivo_bench::GemmA(m, k);
  std::vector<float> packa(size_t(kivo::GetPackASize(m, n, k))), c(size_t(m) * n);
  for (auto _ : state) {
    kivo::prepack_sgemm_sse(m, n, k, 1.0f, a.data(), packa.data(), k, w.b.data(), packed.data(), n,
                            0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  SetGemmGflops(state, m, n, k);
}

void BM_PrepackB(benchmark::State& state) {
  const int n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  // A buffer of its own, sized like the cached packed copy: the loop can overwrite it without
  // touching operands that other benchmarks share, and its allocation stays out of the timing.
  std::vector<float> out(w.packed.size());
  for (auto _ : state) {
    kivo::PrepackB<float>(1, k, n, w.b.data(), n, out.data());
    benchmark::ClobberMemory();
  }
  // An iteration-invariant rate is multiplied by the iteration count and divided by the time. For
  // 1024 x 1024 one call reads 0.00419 GB, so 1 ms per call shows as 4.19 GB/s.
  state.counters["GBps"] =
      benchmark::Counter(4.0 * n * k / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  // A plain size rather than a rate. TableReporter::Keep divides it by GBps to recover the
  // milliseconds per call, so the two counters have to be set together.
  state.counters["MB"] = 4.0 * n * k / 1e6;
}

#ifdef KIVO_HAVE_OPENBLAS
void BM_openblas_sgemm(benchmark::State& state) {
  kivo_bench::RunOpenBlasSgemm(state, WeightsFor(state));
}

// y = B^T a with B stored K x N (the layout prepack_sgemm starts from).
void BM_openblas_sgemv_t(benchmark::State& state) {
  kivo_bench::RunOpenBlasSgemv(state, WeightsFor(state), true);
}

// y = W a with W stored N x K (dot products along rows).
void BM_openblas_sgemv_n(benchmark::State& state) {
  kivo_bench::RunOpenBlasSgemv(state, WeightsFor(state), false);
}
#endif

#ifdef KIVO_HAVE_DNNL
void BM_dnnl_sgemm(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  const std::vector<float> a = kivo_bench::GemmA(m, k);
  std::vector<float> c(size_t(m) * n);
  kivo_bench::DnnlSgemmLoop(state, m, n, k, a.data(), w.b.data(), false, c.data());
  SetGemmGflops(state, m, n, k);
}
#endif

// The same lists drive registration and the closing table, so a shape added there appears in both.
const std::vector<std::pair<int, int>>& kNK = kivo_bench::kLayerNK;
const std::vector<int>& kM = kivo_bench::kLayerM;

// Needs at least one value, since the end iterator of an empty vector is dereferenced.
double Max(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

// ArgNames and the order of Args produce the suffix "M:1/N:1024/K:1024". Finalize rebuilds that
// string for its lookups, so a change to names or order has to be made in both places.
void GemmShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K"})->ComputeStatistics("max", Max);
  for (auto [n, k] : kNK)
    for (int m : kM) b->Args({m, n, k});
}
// M is fixed at 1: the vector routines take a single input row, and BM_PrepackB does not read M.
void VectorShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K"})->ComputeStatistics("max", Max);
  for (auto [n, k] : kNK) b->Args({1, n, k});
}

BENCHMARK(kivo_bench::BM_FmaPeak)
    ->Name("BM_fma_peak")
    ->Iterations(1)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);
// The read bandwidth over the 64 MiB of the 4096 x 4096 weights.
BENCHMARK(kivo_bench::BM_ReadBandwidth)->Arg(64)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepackB)->Apply(VectorShapes)->MinTime(0.1)->Unit(benchmark::kMillisecond);
// These three shapes are the ones the sse lines in Finalize look up, so the two lists have to
// change together.
BENCHMARK(BM_prepack_sgemm_sse)
    ->ArgNames({"M", "N", "K"})
    ->ComputeStatistics("max", Max)
    ->Args({1, 1024, 1024})
    ->Args({6, 1024, 1024})
    ->Args({64, 1024, 1024})
    ->MinTime(0.1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_prepack_sgemm)->Apply(GemmShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
#ifdef KIVO_HAVE_OPENBLAS
BENCHMARK(BM_openblas_sgemm)->Apply(GemmShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openblas_sgemv_t)->Apply(VectorShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openblas_sgemv_n)->Apply(VectorShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
#endif
#ifdef KIVO_HAVE_DNNL
BENCHMARK(BM_dnnl_sgemm)->Apply(GemmShapes)->MinTime(0.1)->Unit(benchmark::kMicrosecond);
#endif
// The peak function registered first runs again here under a second name, so the run has a peak
// reading from both its start and its end.
BENCHMARK(kivo_bench::BM_FmaPeak)
    ->Name("BM_fma_peak_end")
    ->Iterations(1)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);

// Prints the ratio table at the end, from the best GFLOPS of the repetitions.
class TableReporter : public kivo_bench::BestOfReporter {
 public:
  // The library calls this after the last run has been reported, when Keep has already filled
  // pack_ and read_gbps_.
  void Finalize() override {
    const double peak = FinishWithPeak();
    for (int m : {1, 6, 64}) {
      const std::string args = "M:" + std::to_string(m) + "/N:1024/K:1024";
      const double sse = Get("BM_prepack_sgemm_sse", args);
      // No line is printed without a positive sse result, for example when a filter left that
      // benchmark out. The 1e-9 floor keeps the division finite.
      if (sse > 0)
        std::printf("sse tier %s: %.1f GFLOPS, %.2fx the avx2 tier\n", args.c_str(), sse,
                    sse / std::max(Get("BM_prepack_sgemm", args), 1e-9));
    }
    // The map sorts its keys as text, so N:1024 comes before N:256.
    for (const auto& [key, p] : pack_)
      std::printf("PrepackB<float> %s: %.3f ms, %.1f GB/s\n", p.args.c_str(), p.ms, p.gbps);
    const double read = read_gbps_;
    std::printf("read loop over 64 MiB (best of the runs): %.1f GB/s\n", read);
    std::printf("%5s %5s %5s | %8s %6s | %8s %8s %8s | %7s %6s\n", "M", "N", "K", "GFLOPS", "%peak",
                "/oblas", "/dnnl", "/sgemv", "wGB/s", "/read");
    for (auto [n, k] : kNK)
      for (int m : kM) {
        const std::string args =
            "M:" + std::to_string(m) + "/N:" + std::to_string(n) + "/K:" + std::to_string(k);
        const double kivo = Get("BM_prepack_sgemm", args);
        // The faster of the two storage orders is the peer. Both are registered at M = 1 alone, so
        // rows with a larger M have no sgemv result to compare with.
        const double gemv =
            std::max(Get("BM_openblas_sgemv_t", args), Get("BM_openblas_sgemv_n", args));
        // Weights streamed per second: 4 N K bytes per 2 M N K flops.
        const double wgbps = 2.0 * kivo / m;
        // The streaming rate shrinks with M because one pass over the weights serves M rows: 120
        // GFLOPS means 240 GB/s at M = 1 but 40 GB/s at M = 6.
        std::printf("%5d %5d %5d | %8.1f %5.1f%% | %8s %8s %8s | %7.1f %6s\n", m, n, k, kivo,
                    100.0 * kivo / peak, Ratio(kivo, Get("BM_openblas_sgemm", args)).c_str(),
                    Ratio(kivo, Get("BM_dnnl_sgemm", args)).c_str(), Ratio(kivo, gemv).c_str(),
                    wgbps, Ratio(wgbps, read).c_str());
      }
  }

 protected:
  void Keep(const Run& r) override {
    if (auto rb = r.counters.find("read_GBps"); rb != r.counters.end())
      read_gbps_ = std::max(read_gbps_, double(rb->second));
    auto bw = r.counters.find("GBps");
    // The GBps counter is what marks a packing run. A benchmark that reports it must report MB as
    // well, because at() throws on a missing key.
    if (bw == r.counters.end()) return;
    PackRun& p = pack_[{r.run_name.function_name, r.run_name.args}];
    const double mb = r.counters.at("MB");
    // A new entry starts at zero, so the first positive rate replaces it. MB over GB/s gives
    // milliseconds: 67.1 MB at 10 GB/s is 6.71 ms. Time and rate are stored together and so come
    // from the same run.
    if (bw->second > p.gbps) p = {r.run_name.args, mb / bw->second, bw->second};
  }

 private:
  struct PackRun {
    std::string args;
    double ms = 0, gbps = 0;
  };
  std::map<std::pair<std::string, std::string>, PackRun> pack_;
  double read_gbps_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

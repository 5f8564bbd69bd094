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
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/fma_peak.h"
#include "kernels/bgemm.h"
#include "kernels/cpu_isa.h"
#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "kernels/sgemm.h"

#ifdef KIVO_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

// Operands per (N, K), built once: bfloat16 B (K x N) and its packed copy,
// the same values as float32 (K x N, packed, and N x K for the dot-product
// form of sgemv).
struct Weights {
  std::vector<unsigned short> b16, packed16;
  std::vector<float> b, packed, b_nk;
};

Weights& WeightsFor(int n, int k) {
  static std::map<std::pair<int, int>, std::unique_ptr<Weights>> cache;
  auto& slot = cache[{n, k}];
  if (!slot) {
    slot = std::make_unique<Weights>();
    std::mt19937 rng(n * 31 + k);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const size_t nk = size_t(n) * k;
    slot->b16.resize(nk);
    slot->b.resize(nk);
    for (size_t i = 0; i < nk; ++i) {
      float x = dist(rng);
      uint32_t u;
      std::memcpy(&u, &x, 4);
      slot->b16[i] = static_cast<unsigned short>(u >> 16);
      u &= 0xFFFF0000u;
      std::memcpy(&slot->b[i], &u, 4);
    }
    slot->b_nk.resize(nk);
    for (int kk = 0; kk < k; ++kk)
      for (int j = 0; j < n; ++j) slot->b_nk[size_t(j) * k + kk] = slot->b[size_t(kk) * n + j];
    slot->packed16.resize(size_t(kivo::GetPackBSize(1, n, k)));
    kivo::PrepackB<unsigned short>(1, k, n, slot->b16.data(), n, slot->packed16.data());
    slot->packed.resize(size_t(kivo::GetPackBSize(1, n, k)));
    kivo::PrepackB<float>(1, k, n, slot->b.data(), n, slot->packed.data());
  }
  return *slot;
}

std::vector<float> RandomA(int m, int k) {
  std::mt19937 rng(m * 7 + k);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> a(size_t(m) * k);
  for (float& x : a) x = dist(rng);
  return a;
}

void SetFlops(benchmark::State& state, int m, int n, int k) {
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * m * n * k / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_prepack_bgemm(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  auto a = RandomA(m, k);
  std::vector<float> packa(size_t(kivo::GetPackASize(m, n, k))), c(size_t(m) * n);
  for (auto _ : state) {
    kivo::prepack_bgemm(m, n, k, 1.0f, a.data(), packa.data(), k, w.b16.data(), w.packed16.data(),
                        n, 0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  SetFlops(state, m, n, k);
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
  auto a = RandomA(m, k);
  std::vector<float> packa(size_t(kivo::GetPackASize(m, n, k))), c(size_t(m) * n);
  for (auto _ : state) {
    kivo::prepack_bgemm(m, n, k, 1.0f, a.data(), packa.data(), k, w.b16.data(), packed.data(), n,
                        0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  kivo::internal::ForceCpuIsa(nullptr);
  SetFlops(state, m, n, k);
}

void BM_prepack_sgemm(benchmark::State& state) {
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  auto a = RandomA(m, k);
  std::vector<float> packa(size_t(kivo::GetPackASize(m, n, k))), c(size_t(m) * n);
  for (auto _ : state) {
    kivo::prepack_sgemm(m, n, k, 1.0f, a.data(), packa.data(), k, w.b.data(), w.packed.data(), n,
                        0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  SetFlops(state, m, n, k);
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
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  auto a = RandomA(m, k);
  std::vector<float> c(size_t(m) * n);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, w.b.data(),
                n, 0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  SetFlops(state, m, n, k);
}

// y = W a with W stored N x K (dot products along rows, OpenBLAS's faster
// form at M = 1).
void BM_openblas_sgemv(benchmark::State& state) {
  const int n = state.range(1), k = state.range(2);
  Weights& w = WeightsFor(n, k);
  auto a = RandomA(1, k);
  std::vector<float> y(n);
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, w.b_nk.data(), k, a.data(), 1, 0.0f,
                y.data(), 1);
    benchmark::ClobberMemory();
  }
  SetFlops(state, 1, n, k);
}
#endif

// The FMA peak, measured among the other runs (the clock of one core depends
// on what the rest of the machine is doing).
void BM_fma_peak(benchmark::State& state) {
  double g = 0;
  for (auto _ : state) g = kivo_bench::MeasureFmaPeakGflopsOnce();
  state.counters["peak"] = g;
}

// (M, N, K): the layer shapes, then the convolution shapes.
std::vector<std::tuple<int, int, int>> Shapes() {
  std::vector<std::tuple<int, int, int>> v;
  for (auto [n, k] : {std::pair{1024, 1024}, {4096, 4096}, {2048, 768}})
    for (int m : {1, 4, 6, 16, 64, 256}) v.emplace_back(m, n, k);
  v.emplace_back(64, 3136, 576);
  v.emplace_back(256, 196, 2304);
  v.emplace_back(512, 49, 4608);
  return v;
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

BENCHMARK(BM_fma_peak)->Iterations(1)->Unit(benchmark::kMillisecond);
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
BENCHMARK(BM_fma_peak)->Name("BM_fma_peak_end")->Iterations(1)->Unit(benchmark::kMillisecond);

// Collects GFLOPS per (benchmark, shape), the best of the repetitions, and
// prints the ratio table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("GFLOPS");
      if (it != r.counters.end()) {
        double& best = gflops_[{r.run_name.function_name, r.run_name.args}];
        best = std::max(best, double(it->second));
      }
      auto pk = r.counters.find("peak");
      if (pk != r.counters.end()) peak_ = std::max(peak_, double(pk->second));
      if (r.run_name.function_name == "BM_PrepackB_bf16") {
        double& ms = pack_ms_[r.run_name.args];
        const double t = r.GetAdjustedRealTime();
        if (ms == 0 || t < ms) ms = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const double peak = peak_ > 0 ? peak_ : kivo_bench::MeasureFmaPeakGflops();
    std::printf("\nsingle-core FMA peak (best of the runs): %.1f GFLOPS\n", peak);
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
  }

 private:
  double Get(const std::string& fn, const std::string& args) const {
    auto it = gflops_.find({fn, args});
    return it == gflops_.end() ? 0.0 : it->second;
  }
  static std::string Ratio(double a, double b) {
    if (a <= 0 || b <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", a / b);
    return buf;
  }
  std::map<std::pair<std::string, std::string>, double> gflops_;
  std::map<std::string, double> pack_ms_;
  double peak_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef KIVO_HAVE_OPENBLAS
  openblas_set_num_threads(1);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

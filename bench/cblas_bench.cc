// cblas_sgemm against OpenBLAS's cblas_sgemm (one thread) on convolution
// shapes and weight-by-activation shapes, in both transB forms.
// Run pinned, repetitions interleaved (the table keeps the best of each):
//   taskset -c 3 env OPENBLAS_NUM_THREADS=1 ./cblas_bench
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/fma_peak.h"
#include "kernels/cblas_x86.h"

#ifdef KIVO_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

struct Shape {
  int m, n, k;
};

// Convolutions as column-matrix multiplies (weights M x K by columns K x N),
// then weight-by-activation shapes.
const Shape kShapes[] = {
    {64, 3136, 576},  {256, 196, 2304}, {512, 49, 4608},  {1, 1024, 1024},   {4, 1024, 1024},
    {6, 1024, 1024},  {16, 1024, 1024}, {64, 1024, 1024}, {256, 1024, 1024}, {1, 4096, 4096},
    {4, 4096, 4096},  {6, 4096, 4096},  {16, 4096, 4096}, {64, 4096, 4096},  {256, 4096, 4096},
    {1, 2048, 768},   {4, 2048, 768},   {6, 2048, 768},   {16, 2048, 768},   {64, 2048, 768},
    {256, 2048, 768},
};

struct Operands {
  std::vector<float> a, b, c;
};

Operands& GetOperands(const Shape& s) {
  static std::map<std::tuple<int, int, int>, Operands> cache;
  auto key = std::make_tuple(s.m, s.n, s.k);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() > 2) cache.clear();  // keep memory modest: the shapes run in order
  Operands& ops = cache[key];
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  ops.a.resize(size_t(s.m) * s.k);
  ops.b.resize(size_t(s.k) * s.n);
  ops.c.assign(size_t(s.m) * s.n, 0.0f);
  for (float& x : ops.a) x = dist(rng);
  for (float& x : ops.b) x = dist(rng);
  return ops;
}

// Best GFLOPS per (shape, form, implementation), for the closing table.
std::map<std::tuple<int, int, int, bool>, std::map<std::string, double>>& Results() {
  static std::map<std::tuple<int, int, int, bool>, std::map<std::string, double>> r;
  return r;
}

enum class Impl { kKivo, kOpenBlas };

void BM_Sgemm(benchmark::State& state, Shape s, bool trans_b, Impl impl) {
  Operands& ops = GetOperands(s);
  // transB: B is stored N x K (ldb = K); otherwise K x N (ldb = N).
  const int ldb = trans_b ? s.k : s.n;
  for (auto _ : state) {
    if (impl == Impl::kKivo) {
      kivo::cblas_sgemm(kivo::CblasRowMajor, kivo::CblasNoTrans,
                        trans_b ? kivo::CblasTrans : kivo::CblasNoTrans, s.m, s.n, s.k, 1.0f,
                        ops.a.data(), s.k, ops.b.data(), ldb, 0.0f, ops.c.data(), s.n);
    } else {
#ifdef KIVO_HAVE_OPENBLAS
      ::cblas_sgemm(::CblasRowMajor, ::CblasNoTrans, trans_b ? ::CblasTrans : ::CblasNoTrans, s.m,
                    s.n, s.k, 1.0f, ops.a.data(), s.k, ops.b.data(), ldb, 0.0f, ops.c.data(), s.n);
#endif
    }
    benchmark::ClobberMemory();
  }
  const double flops = 2.0 * s.m * s.n * s.k;
  state.counters["GFLOPS"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The FMA peak, measured among the other runs (one core's clock depends on
// what the rest of the machine is doing); the table takes the best.
void BM_FmaPeak(benchmark::State& state) {
  double g = 0;
  for (auto _ : state) g = kivo_bench::MeasureFmaPeakGflopsOnce();
  state.counters["peak"] = g;
}

double& BestPeak() {
  static double peak = 0;
  return peak;
}

// Console output; keeps each run's rate for the ratio table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto pk = run.counters.find("peak");
      if (pk != run.counters.end()) BestPeak() = std::max(BestPeak(), double(pk->second));
      auto it = run.counters.find("GFLOPS");
      if (it == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      int m, n, k, tb;
      char impl[32];
      if (std::sscanf(name.c_str(), "%31[^/]/M%d_N%d_K%d_tb%d", impl, &m, &n, &k, &tb) != 5)
        continue;
      double& best = Results()[std::make_tuple(m, n, k, tb != 0)][impl];
      best = std::max(best, double(it->second));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void PrintTable() {
  const double peak = BestPeak() > 0 ? BestPeak() : kivo_bench::MeasureFmaPeakGflops();
  std::printf("\nFMA peak (one core, best of the runs): %.1f GFLOPS\n", peak);
  std::printf("%-18s %-7s %10s %7s %10s %8s\n", "MxNxK", "form", "kivo", "peak%", "OpenBLAS",
              "ratio");
  for (const auto& [key, impls] : Results()) {
    const auto [m, n, k, tb] = key;
    char shape[40];
    std::snprintf(shape, sizeof shape, "%dx%dx%d", m, n, k);
    auto kv = impls.find("kivo");
    auto ob = impls.find("openblas");
    const double kg = kv == impls.end() ? 0 : kv->second;
    const double og = ob == impls.end() ? 0 : ob->second;
    std::printf("%-18s %-7s %10.1f %7.1f %10.1f %8.2f\n", shape, tb ? "transB" : "notrans", kg,
                100.0 * kg / peak, og, og > 0 ? kg / og : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KIVO_HAVE_OPENBLAS
  openblas_set_num_threads(1);
#endif
  benchmark::RegisterBenchmark("fma_peak", BM_FmaPeak)->Iterations(1);
  for (const Shape& s : kShapes) {
    for (bool tb : {false, true}) {
      char suffix[64];
      std::snprintf(suffix, sizeof suffix, "M%d_N%d_K%d_tb%d", s.m, s.n, s.k, tb ? 1 : 0);
      benchmark::RegisterBenchmark((std::string("kivo/") + suffix).c_str(), BM_Sgemm, s, tb,
                                   Impl::kKivo)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2);
#ifdef KIVO_HAVE_OPENBLAS
      benchmark::RegisterBenchmark((std::string("openblas/") + suffix).c_str(), BM_Sgemm, s, tb,
                                   Impl::kOpenBlas)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2);
#endif
    }
  }
  benchmark::RegisterBenchmark("fma_peak_end", BM_FmaPeak)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable();
  benchmark::Shutdown();
  return 0;
}

// cblas_sgemm against OpenBLAS's cblas_sgemm (one thread) on convolution
// shapes and weight-by-activation shapes, in both transB forms.
// Run pinned, repetitions interleaved (the table keeps the best of each):
//   taskset -c 3 env OPENBLAS_NUM_THREADS=1 ./cblas_bench
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/cblas_x86.h"

namespace {

struct Shape {
  int m, n, k;
};

// Convolutions as column-matrix multiplies (weights M x K by columns K x N),
// then weight-by-activation shapes.
const std::vector<Shape> kShapes = [] {
  std::vector<Shape> v;
  for (auto [m, n, k] : kivo_bench::kConvMNK) v.push_back({m, n, k});
  for (auto [n, k] : kivo_bench::kLayerNK)
    for (int m : kivo_bench::kLayerM) v.push_back({m, n, k});
  return v;
}();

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
  // A and B from one sequence: A's values first, then B's.
  const std::vector<float> ab = kivo_bench::RandomFloats(size_t(s.m) * s.k + size_t(s.k) * s.n, 1);
  ops.a.assign(ab.begin(), ab.begin() + size_t(s.m) * s.k);
  ops.b.assign(ab.begin() + size_t(s.m) * s.k, ab.end());
  ops.c.assign(size_t(s.m) * s.n, 0.0f);
  return ops;
}

// "M64_N3136_K576_tb0": the part of a run's name after the implementation.
std::string Suffix(const Shape& s, bool trans_b) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "M%d_N%d_K%d_tb%d", s.m, s.n, s.k, trans_b ? 1 : 0);
  return suffix;
}

enum class Impl { kKivo, kOpenBlas };

void BM_Sgemm(benchmark::State& state, Shape s, bool trans_b, Impl impl) {
  Operands& ops = GetOperands(s);
  // transB: B is stored N x K (ldb = K); otherwise K x N (ldb = N).
  if (impl == Impl::kKivo) {
    for (auto _ : state) {
      kivo::cblas_sgemm(kivo::CblasRowMajor, kivo::CblasNoTrans,
                        trans_b ? kivo::CblasTrans : kivo::CblasNoTrans, s.m, s.n, s.k, 1.0f,
                        ops.a.data(), s.k, ops.b.data(), trans_b ? s.k : s.n, 0.0f, ops.c.data(),
                        s.n);
      benchmark::ClobberMemory();
    }
  } else {
#ifdef KIVO_HAVE_OPENBLAS
    kivo_bench::OpenBlasSgemmLoop(state, s.m, s.n, s.k, ops.a.data(), ops.b.data(), trans_b,
                                  ops.c.data());
#endif
  }
  kivo_bench::SetGemmGflops(state, s.m, s.n, s.k);
}

// Rows in (M, N, K, form) order, for the shapes that ran.
void PrintTable(const kivo_bench::BestOfReporter& r) {
  const double peak = r.Peak();
  std::printf("\nFMA peak (one core, best of the runs): %.1f GFLOPS\n", peak);
  std::printf("%-18s %-7s %10s %7s %10s %8s\n", "MxNxK", "form", "kivo", "peak%", "OpenBLAS",
              "ratio");
  std::map<std::tuple<int, int, int, bool>, std::string> rows;
  for (const Shape& s : kShapes)
    for (bool tb : {false, true}) rows[{s.m, s.n, s.k, tb}] = Suffix(s, tb);
  for (const auto& [key, suffix] : rows) {
    const auto [m, n, k, tb] = key;
    const double kg = r.Get("kivo/" + suffix), og = r.Get("openblas/" + suffix);
    if (kg <= 0 && og <= 0) continue;
    char shape[40];
    std::snprintf(shape, sizeof shape, "%dx%dx%d", m, n, k);
    std::printf("%-18s %-7s %10.1f %7.1f %10.1f %8.2f\n", shape, tb ? "transB" : "notrans", kg,
                100.0 * kg / peak, og, og > 0 ? kg / og : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("fma_peak", kivo_bench::BM_FmaPeak)->Iterations(1);
  for (const Shape& s : kShapes) {
    for (bool tb : {false, true}) {
      const std::string suffix = Suffix(s, tb);
      benchmark::RegisterBenchmark(("kivo/" + suffix).c_str(), BM_Sgemm, s, tb, Impl::kKivo)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2);
#ifdef KIVO_HAVE_OPENBLAS
      benchmark::RegisterBenchmark(("openblas/" + suffix).c_str(), BM_Sgemm, s, tb, Impl::kOpenBlas)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2);
#endif
    }
  }
  benchmark::RegisterBenchmark("fma_peak_end", kivo_bench::BM_FmaPeak)->Iterations(1);
  kivo_bench::BestOfReporter reporter;
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

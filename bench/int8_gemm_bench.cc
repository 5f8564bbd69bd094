// int8 multiplies: prepack_u8s8gemm and prepack_ss8gemm in GOPS, against the
// float32 FMA peak and oneDNN's dnnl_gemm_u8s8s32 (one thread) in the same
// run; a ratio table is printed after the benchmarks.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/fma_peak.h"
#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "kernels/ss8gemm.h"
#include "kernels/u8s8gemm.h"
#if __has_include("kernels/sgemm.h")
#include "kernels/sgemm.h"
#define KIVO_BENCH_HAVE_SGEMM 1
#endif
#ifdef KIVO_HAVE_DNNL
#include <oneapi/dnnl/dnnl.h>
#endif

namespace {

using Shape = std::tuple<int, int, int>;

// The float32 peak with ten named accumulators kept in registers. The shared
// helper in bench/fma_peak.h keeps its chains in a stack array that GCC
// stores back on every iteration, so it reads about a third of the real
// peak on this machine; both figures are printed.
__attribute__((noinline)) double FmaPeakInRegisters() {
  static double cached = 0;
  if (cached > 0) return cached;
  const long iters = 20000000;
  __m256 a0 = _mm256_set1_ps(1.0f), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0,
         a8 = a0, a9 = a0;
  const __m256 b = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iters; ++i) {
      a0 = _mm256_fmadd_ps(a0, b, c);
      a1 = _mm256_fmadd_ps(a1, b, c);
      a2 = _mm256_fmadd_ps(a2, b, c);
      a3 = _mm256_fmadd_ps(a3, b, c);
      a4 = _mm256_fmadd_ps(a4, b, c);
      a5 = _mm256_fmadd_ps(a5, b, c);
      a6 = _mm256_fmadd_ps(a6, b, c);
      a7 = _mm256_fmadd_ps(a7, b, c);
      a8 = _mm256_fmadd_ps(a8, b, c);
      a9 = _mm256_fmadd_ps(a9, b, c);
      __asm__ volatile(""
                       : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6),
                         "+x"(a7), "+x"(a8), "+x"(a9));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cached = std::max(cached, iters * 10.0 * 16.0 / s / 1e9);
  }
  return cached;
}
std::map<std::string, std::map<Shape, double>> g_gops;

template <typename T>
std::vector<T> RandomBytes(size_t n, int lo, int hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(rng));
  return v;
}

void Finish(benchmark::State& state, const char* who, int M, int N, int K) {
  const double ops = 2.0 * M * N * K;
  state.counters["GOPS"] =
      benchmark::Counter(ops * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["x_fp32_peak"] = benchmark::Counter(
      ops * 1e-9 * state.iterations() / FmaPeakInRegisters(), benchmark::Counter::kIsRate);
  (void)who;
}

void Record(const benchmark::State& state, const char* who, int M, int N, int K, double seconds) {
  // Best of the repetitions: the machine is shared, so slow outliers are
  // other load rather than the kernel.
  if (seconds <= 0) return;
  double& best = g_gops[who][{M, N, K}];
  const double gops = 2.0 * M * N * K * state.iterations() / seconds * 1e-9;
  if (gops > best) best = gops;
}

template <typename F>
double TimeLoop(benchmark::State& state, F&& f) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total;
}

void BM_prepack_u8s8gemm(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  auto a = RandomBytes<unsigned char>(size_t(M) * K, 0, 255, 1);
  auto w = RandomBytes<signed char>(size_t(K) * N, -128, 127, 2);
  std::vector<signed char> packed(kivo::GetPackBSizeU8S8(M, N, K));
  kivo::PrepackBU8S8(M, K, N, w.data(), N, packed.data());
  std::vector<int> c(size_t(M) * N);
  const double s = TimeLoop(state, [&] {
    kivo::prepack_u8s8gemm(M, N, K, a.data(), nullptr, K, w.data(), packed.data(), N, c.data(), N);
    benchmark::DoNotOptimize(c.data());
  });
  Finish(state, "u8s8", M, N, K);
  Record(state, "u8s8", M, N, K, s);
}

void BM_prepack_ss8gemm(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  auto a = RandomBytes<float>(size_t(M) * K, -3, 3, 1);
  auto w = RandomBytes<signed char>(size_t(K) * N, -128, 127, 2);
  std::vector<signed char> packed(kivo::GetPackBSize(M, N, K));
  kivo::PrepackB<signed char>(M, K, N, w.data(), N, packed.data());
  std::vector<float> pack_a(kivo::GetPackASize(M, N, K)), c(size_t(M) * N);
  const double s = TimeLoop(state, [&] {
    kivo::prepack_ss8gemm(M, N, K, 1.0f, a.data(), pack_a.data(), K, w.data(), packed.data(), 0.01f,
                          0.0f, N, 0.0f, c.data(), N);
    benchmark::DoNotOptimize(c.data());
  });
  Finish(state, "ss8", M, N, K);
  Record(state, "ss8", M, N, K, s);
}

#ifdef KIVO_BENCH_HAVE_SGEMM
void BM_prepack_sgemm(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  auto a = RandomBytes<float>(size_t(M) * K, -3, 3, 1);
  auto w = RandomBytes<float>(size_t(K) * N, -3, 3, 2);
  std::vector<float> packed(kivo::GetPackBSize(M, N, K));
  kivo::PrepackB<float>(M, K, N, w.data(), N, packed.data());
  std::vector<float> pack_a(kivo::GetPackASize(M, N, K)), c(size_t(M) * N);
  const double s = TimeLoop(state, [&] {
    kivo::prepack_sgemm(M, N, K, 1.0f, a.data(), pack_a.data(), K, w.data(), packed.data(), N, 0.0f,
                        c.data(), N);
    benchmark::DoNotOptimize(c.data());
  });
  Finish(state, "sgemm", M, N, K);
  Record(state, "sgemm", M, N, K, s);
}
#endif

#ifdef KIVO_HAVE_DNNL
void BM_dnnl_gemm_u8s8s32(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  auto a = RandomBytes<uint8_t>(size_t(M) * K, 0, 255, 1);
  auto w = RandomBytes<int8_t>(size_t(K) * N, -128, 127, 2);
  std::vector<int32_t> c(size_t(M) * N);
  const int32_t co = 0;
  const double s = TimeLoop(state, [&] {
    dnnl_gemm_u8s8s32('N', 'N', 'F', M, N, K, 1.0f, a.data(), K, 0, w.data(), N, 0, 0.0f, c.data(),
                      N, &co);
    benchmark::DoNotOptimize(c.data());
  });
  Finish(state, "dnnl", M, N, K);
  Record(state, "dnnl", M, N, K, s);
}
#endif

// Packing of the weights, timed apart from the multiplies.
void BM_PrepackBU8S8(benchmark::State& state) {
  const int N = state.range(1), K = state.range(2);
  auto w = RandomBytes<signed char>(size_t(K) * N, -128, 127, 2);
  std::vector<signed char> packed(kivo::GetPackBSizeU8S8(1, N, K));
  for (auto _ : state) {
    kivo::PrepackBU8S8(1, K, N, w.data(), N, packed.data());
    benchmark::DoNotOptimize(packed.data());
  }
  state.counters["bytes/s"] =
      benchmark::Counter(double(N) * K * state.iterations(), benchmark::Counter::kIsRate);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (auto nk : {std::pair{1024, 1024}, {4096, 4096}, {2048, 768}})
    for (int m : {1, 4, 6, 16, 64, 256}) b->Args({m, nk.first, nk.second});
  b->Args({64, 3136, 576})->Args({256, 196, 2304})->Args({512, 49, 4608});
  b->MinTime(0.1)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_prepack_u8s8gemm)->Apply(Shapes);
#ifdef KIVO_HAVE_DNNL
BENCHMARK(BM_dnnl_gemm_u8s8s32)->Apply(Shapes);
#endif
BENCHMARK(BM_prepack_ss8gemm)->Apply(Shapes);
#ifdef KIVO_BENCH_HAVE_SGEMM
BENCHMARK(BM_prepack_sgemm)->Apply(Shapes);
#endif
BENCHMARK(BM_PrepackBU8S8)
    ->Args({1, 1024, 1024})
    ->Args({1, 4096, 4096})
    ->Args({1, 2048, 768})
    ->Unit(benchmark::kMicrosecond);

void PrintTable() {
  const double peak = FmaPeakInRegisters();
  std::printf("\nfloat32 FMA peak: %.1f GFLOPS in registers (bench/fma_peak.h reads %.1f)\n", peak,
              kivo_bench::MeasureFmaPeakGflops());
  std::printf("%5s %5s %5s | %8s %6s %8s %8s | %8s %6s %9s\n", "M", "N", "K", "u8s8", "xpeak",
              "dnnl", "xdnnl", "ss8", "xpeak", "xsgemm");
  std::map<Shape, bool> shapes;
  for (const auto& [who, m] : g_gops)
    for (const auto& [shape, v] : m) shapes[shape] = true;
  for (const auto& [shape, unused] : shapes) {
    const auto [M, N, K] = shape;
    const double u8 = g_gops["u8s8"].count(shape) ? g_gops["u8s8"][shape] : 0;
    const double dn = g_gops["dnnl"].count(shape) ? g_gops["dnnl"][shape] : 0;
    const double ss = g_gops["ss8"].count(shape) ? g_gops["ss8"][shape] : 0;
    const double sg = g_gops["sgemm"].count(shape) ? g_gops["sgemm"][shape] : 0;
    std::printf("%5d %5d %5d | %8.1f %6.2f %8.1f %8.2f | %8.1f %6.2f %9s\n", M, N, K, u8, u8 / peak,
                dn, dn > 0 ? u8 / dn : 0.0, ss, ss / peak,
                sg > 0 ? std::to_string(ss / sg).substr(0, 5).c_str() : "n/a");
    (void)unused;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FmaPeakInRegisters();
  benchmark::RunSpecifiedBenchmarks();
  PrintTable();
  benchmark::Shutdown();
  return 0;
}

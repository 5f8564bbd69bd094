// int8 multiplies: prepack_u8s8gemm and prepack_ss8gemm in GOPS, against the
// float32 FMA peak and oneDNN's dnnl_gemm_u8s8s32 (one thread) in the same
// run; a ratio table is printed after the benchmarks.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "kernels/ss8gemm.h"
#include "kernels/u8s8gemm.h"
#if __has_include("kernels/sgemm.h")
#include "kernels/sgemm.h"
// Defined when the header can be found. It gates both the float32 benchmark and its registration;
// without them the table prints "n/a" in the xsgemm column.
#define KIVO_BENCH_HAVE_SGEMM 1
#endif

namespace {

using Shape = std::tuple<int, int, int>;

// Best GOPS by kernel tag, then by (M, N, K). Record fills it during the runs and PrintTable reads
// it afterwards, so the tags have to be spelled alike in both.
std::map<std::string, std::map<Shape, double>> g_gops;

// Both bounds are inclusive. Values are drawn as int and then cast, because the standard
// distribution does not accept character types, and so that T can also be float, which yields
// whole numbers such as -3 to 3.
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
  // kIsRate divides by time but does not scale by iterations, so the count is multiplied in here.
  // The time is the manual one that TimeLoop reports.
  state.counters["GOPS"] =
      benchmark::Counter(ops * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
  // Dividing by the peak turns the rate into a ratio: 200 GOPS against a 100 GFLOPS peak shows as
  // 2.
  state.counters["x_fp32_peak"] =
      benchmark::Counter(ops * 1e-9 * state.iterations() / kivo_bench::MeasureFmaPeakGflops(),
                         benchmark::Counter::kIsRate);
  (void)who;
}

void Record(const benchmark::State& state, const char* who, int M, int N, int K, double seconds) {
  // Best of the repetitions: the machine is shared, so slow outliers are
  // other load rather than the kernel.
  if (seconds <= 0) return;
  double& best = g_gops[who][{M, N, K}];
  // Runs after the loop, when the iteration count is complete. At M = 1, N = K = 4096 a call is
  // 33.55 million operations, so 100 calls in 0.05 s give 67.1 GOPS. A new map entry starts at 0
  // and takes the first positive result.
  const double gops = 2.0 * M * N * K * state.iterations() / seconds * 1e-9;
  if (gops > best) best = gops;
}

template <typename F>
double TimeLoop(benchmark::State& state, F&& f) {
  // Thread CPU time: other jobs share this machine's cores, and time spent
  // descheduled is not the kernel's. Every peer runs on this one thread.
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
  };
  double total = 0;
  for (auto _ : state) {
    const double t0 = now();
    f();
    const double t = now() - t0;
    // Benchmarks using this loop must be registered with UseManualTime, as Shapes does, or the
    // library reports its own clock instead. The sum of the same times is returned for Record, so
    // both figures rest on one measurement.
    state.SetIterationTime(t);
    total += t;
  }
  return total;
}

void BM_prepack_u8s8gemm(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  // Inputs cover the full uint8 and int8 ranges. The fixed seeds 1 and 2 give the oneDNN benchmark
  // identical operands.
  auto a = RandomBytes<unsigned char>(size_t(M) * K, 0, 255, 1);
  auto w = RandomBytes<signed char>(size_t(K) * N, -128, 127, 2);
  // The U8S8 size function belongs with PrepackBU8S8; the ss8 and float32 paths use GetPackBSize
  // with PrepackB.
  std::vector<signed char> packed(kivo::GetPackBSizeU8S8(M, N, K));
  kivo::PrepackBU8S8(M, K, N, w.data(), N, packed.data());
  std::vector<int> c(size_t(M) * N);
  const double s = TimeLoop(state, [&] {
    kivo::prepack_u8s8gemm(M, N, K, a.data(), nullptr, K, w.data(), packed.data(), N, c.data(), N);
    // Makes the result pointer escape, so the compiler cannot drop the work as unused.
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
  // Same size, range and seed as the input of the ss8 benchmark, so the xsgemm ratio compares both
  // kernels on the same A.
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
  const double s = TimeLoop(state, [&] {
    // The plain weights are passed and nothing is packed beforehand, so whatever rearranging the
    // library does falls inside the timed call.
    kivo_bench::DnnlGemmU8S8S32(M, N, K, a.data(), w.data(), false, c.data());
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
  // One byte per weight, so N * K is the number of source bytes per call.
  state.counters["bytes/s"] =
      benchmark::Counter(double(N) * K * state.iterations(), benchmark::Counter::kIsRate);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (auto [m, n, k] : kivo_bench::LayerThenConvShapes()) b->Args({m, n, k});
  // Manual time is required here because these benchmarks report their times through TimeLoop.
  b->MinTime(0.1)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_prepack_u8s8gemm)->Apply(Shapes);
#ifdef KIVO_HAVE_DNNL
BENCHMARK(BM_dnnl_gemm_u8s8s32)->Apply(Shapes);
#endif
BENCHMARK(BM_prepack_ss8gemm)->Apply(Shapes);
#ifdef KIVO_BENCH_HAVE_SGEMM
BENCHMARK(BM_prepack_sgemm)->Apply(Shapes);
#endif
// No UseManualTime: BM_PrepackBU8S8 runs a plain loop and never sets an iteration time.
void PackShapes(benchmark::internal::Benchmark* b) {
  for (auto [n, k] : kivo_bench::kLayerNK) b->Args({1, n, k});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_PrepackBU8S8)->Apply(PackShapes);

void PrintTable() {
  const double peak = kivo_bench::MeasureFmaPeakGflops();
  std::printf("\nfloat32 FMA peak: %.1f GFLOPS (one core)\n", peak);
  std::printf("%5s %5s %5s | %8s %6s %8s %8s | %8s %6s %9s\n", "M", "N", "K", "u8s8", "xpeak",
              "dnnl", "xdnnl", "ss8", "xpeak", "xsgemm");
  // Used as an ordered set: the union of shapes over all kernels, sorted by M, then N, then K. A
  // shape keeps its row even if some kernels did not run on it.
  std::map<Shape, bool> shapes;
  for (const auto& [who, m] : g_gops)
    for (const auto& [shape, v] : m) shapes[shape] = true;
  for (const auto& [shape, unused] : shapes) {
    const auto [M, N, K] = shape;
    // count() comes first because operator[] on the inner map would insert a zero result for a
    // shape that was never measured.
    const double u8 = g_gops["u8s8"].count(shape) ? g_gops["u8s8"][shape] : 0;
    const double dn = g_gops["dnnl"].count(shape) ? g_gops["dnnl"][shape] : 0;
    const double ss = g_gops["ss8"].count(shape) ? g_gops["ss8"][shape] : 0;
    const double sg = g_gops["sgemm"].count(shape) ? g_gops["sgemm"][shape] : 0;
    // A missing peer prints 0.00 or "n/a" instead of dividing by zero. substr cuts rather than
    // rounds, so 3.456789 prints as 3.456; the temporary string lives until printf returns.
    std::printf("%5d %5d %5d | %8.1f %6.2f %8.1f %8.2f | %8.1f %6.2f %9s\n", M, N, K, u8, u8 / peak,
                dn, dn > 0 ? u8 / dn : 0.0, ss, ss / peak,
                sg > 0 ? std::to_string(ss / sg).substr(0, 5).c_str() : "n/a");
    (void)unused;
  }
  // M = 1 streams the 1-byte weights: GB/s = GOPS / (2 M).
  const Shape m1{1, 4096, 4096};
  // 16 MiB is exactly the 4096 x 4096 one-byte weights, so the read loop covers the same amount of
  // memory as the kernels it is compared with.
  const double read = kivo_bench::MeasureReadGBps(16);
  for (const char* who : {"u8s8", "ss8"})
    if (g_gops[who].count(m1))
      std::printf("%s M 1 N 4096 K 4096: weights at %.1f GB/s; a read loop over 16 MiB %.1f GB/s "
                  "(%.2fx)\n",
                  who, g_gops[who][m1] / 2, read, g_gops[who][m1] / 2 / read);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kivo_bench::MeasureFmaPeakGflops();
  benchmark::RunSpecifiedBenchmarks();
  // Has to follow the run, since g_gops is filled by the benchmark functions themselves.
  PrintTable();
  benchmark::Shutdown();
  return 0;
}

// The machine's single-core float32 FMA peak, measured with independent
// 256-bit FMA chains, so that multiply benchmarks can report a percentage.
#pragma once

#include <immintrin.h>

#include <chrono>

namespace kivo_bench {

// GFLOPS of one core: 10 independent accumulators (enough to cover the FMA
// latency on two ports), 2 flops x 8 lanes per FMA.
__attribute__((target("avx2,fma"), noinline)) inline double MeasureFmaPeakGflops() {
  static double cached = 0;
  if (cached > 0) return cached;
  const long iters = 20000000;
  __m256 a[10];
  for (int i = 0; i < 10; ++i) a[i] = _mm256_set1_ps(1.0f + i * 1e-3f);
  const __m256 b = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < iters; ++i) {
      for (int j = 0; j < 10; ++j) a[j] = _mm256_fmadd_ps(a[j], b, c);
      __asm__ volatile("" : "+x"(a[0]), "+x"(a[1]), "+x"(a[2]), "+x"(a[3]), "+x"(a[4]));
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double g = iters * 10.0 * 16.0 / s / 1e9;
    if (g > best) best = g;
  }
  volatile float sink = 0;
  for (int j = 0; j < 10; ++j) sink = sink + _mm256_cvtss_f32(a[j]);
  cached = best;
  return best;
}

}  // namespace kivo_bench

// The machine's single-core float32 FMA peak, measured with independent
// 256-bit FMA chains, so that multiply benchmarks can report a percentage.
#pragma once

#include <immintrin.h>

#include <chrono>

namespace kivo_bench {

// GFLOPS of one core: 12 independent accumulators (enough to cover the FMA
// latency on two ports), 2 flops x 8 lanes per FMA. The accumulators are named
// registers tied to an empty asm each turn, so the compiler can neither fold
// the chains nor keep them in memory (an array forced a store of every
// accumulator per turn and measured a third of the peak).
// One measurement (best of three), uncached.
__attribute__((target("avx2,fma"), noinline)) inline double MeasureFmaPeakGflopsOnce() {
  const long iters = 20000000;
  __m256 a0 = _mm256_set1_ps(1.000f), a1 = _mm256_set1_ps(1.001f), a2 = _mm256_set1_ps(1.002f);
  __m256 a3 = _mm256_set1_ps(1.003f), a4 = _mm256_set1_ps(1.004f), a5 = _mm256_set1_ps(1.005f);
  __m256 a6 = _mm256_set1_ps(1.006f), a7 = _mm256_set1_ps(1.007f), a8 = _mm256_set1_ps(1.008f);
  __m256 a9 = _mm256_set1_ps(1.009f), a10 = _mm256_set1_ps(1.010f), a11 = _mm256_set1_ps(1.011f);
  __m256 b = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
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
      a10 = _mm256_fmadd_ps(a10, b, c);
      a11 = _mm256_fmadd_ps(a11, b, c);
      __asm__ volatile(""
                       : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6),
                         "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11), "+x"(b), "+x"(c));
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double g = iters * 12.0 * 16.0 / s / 1e9;
    if (g > best) best = g;
  }
  __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                             _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  sum = _mm256_add_ps(sum, _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
  volatile float sink = _mm256_cvtss_f32(sum);
  (void)sink;
  return best;
}

// Measured on the first call, cached afterwards.
inline double MeasureFmaPeakGflops() {
  static const double cached = MeasureFmaPeakGflopsOnce();
  return cached;
}

}  // namespace kivo_bench

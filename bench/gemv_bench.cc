// Matrix-vector kernels y = W x in every form and tier this machine runs,
// against OpenBLAS cblas_sgemv (one thread) and prepack_sgemm at M = 1 in
// the same run, with the packers timed on their own. The closing table
// gives GFLOPS (GOPS for uint8 x int8), weight GB/s and the speed against
// cblas_sgemv (its time over the kernel's, best of the repetitions).
//
//   taskset -c 11 env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
//     build/release/bench/gemv_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/bgemv.h"
#include "kernels/common.h"
#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "kernels/sgemm.h"
#include "kernels/sgemv.h"
#include "kernels/ss8gemv.h"
#include "kernels/u8s8gemv.h"

namespace {

// (K, N): a square layer in cache, a wide one in cache, and 64 MB of
// float32 weights, beyond the last-level cache.
const std::vector<std::pair<int, int>> kShapes = {{1024, 1024}, {256, 4096}, {4096, 4096}};

// The operands of one shape in every form, built once.
struct Operands {
  // K is the length of x and N the length of y. The kernels here take them in the order K, N.
  int K, N;
  std::vector<float> x, w, w8;  // w: N x K; w8: (1, 8) layout
  // b holds the bfloat16 form of w in the same N x K order, and b8 the same values after
  // gemv_pack8_naive.
  std::vector<unsigned short> b, b8;
  // s is the plain N x K int8 matrix. The others are packed copies of it: s8 by gemv_pack8_naive,
  // s48 by gemv_prepack with (4, 8), s132 with (1, 32).
  std::vector<signed char> s, s8, s48, s132;
  std::vector<unsigned char> xu;
  std::vector<float> kn_packed;  // W^T (K x N) through PrepackB, for prepack_sgemm

  Operands(int k, int n) : K(k), N(n) {
    x = kivo_bench::RandomFloats(K, K * 3 + 1);
    w = kivo_bench::RandomFloats(size_t(N) * K, N * 31 + K);
    std::mt19937 rng(K + N);
    std::uniform_int_distribution<int> byte(0, 255);
    for (float v : w) {
      // memcpy reads the bit pattern without breaking the aliasing rules that a pointer cast
      // would.
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      // Keeping the upper 16 bits turns a float32 into bfloat16 by truncation, without rounding:
      // 1.0f is 0x3F800000 and becomes 0x3F80.
      b.push_back(static_cast<unsigned short>(bits >> 16));
      // The draw from 0 to 255 wraps into the full signed range, so 200 becomes -56. These bytes
      // are independent of w, not a quantised copy of it.
      s.push_back(static_cast<signed char>(byte(rng)));
    }
    for (int i = 0; i < K; ++i) xu.push_back(static_cast<unsigned char>(byte(rng)));
    // The packers receive bare pointers and cannot grow a vector, so the outputs are sized first.
    // The sizes equal the source sizes. N is 1024 or 4096 in kShapes, a multiple of 8 and of 32; a
    // shape with another N needs these sizes checked against what the packers write.
    w8.resize(w.size());
    b8.resize(b.size());
    s8.resize(s.size());
    kivo::gemv_pack8_naive(K, N, w.data(), w8.data());
    kivo::gemv_pack8_naive(K, N, b.data(), b8.data());
    kivo::gemv_pack8_naive(K, N, s.data(), s8.data());
    // K is rounded up to a multiple of 4 for the groups of four: 1022 would become 1024, while the
    // K values in kShapes are multiples already and stay as they are.
    s48.resize(size_t(N) * ((K + 3) / 4 * 4));
    kivo::gemv_prepack(K, N, 4, 8, s.data(), s48.data());
    s132.resize(s.size());
    kivo::gemv_prepack(K, N, 1, 32, s.data(), s132.data());
    std::vector<float> kn(w.size());
    // Transposes N x K into K x N. With K = 256 and N = 4096, row 2, column 3 moves from w[2 * 256
    // + 3 = 515] to kn[3 * 4096 + 2 = 12290]. The loop variable n hides the constructor parameter,
    // so the bound is the member N.
    for (int n = 0; n < N; ++n)
      for (int kk = 0; kk < K; ++kk) kn[size_t(kk) * N + n] = w[size_t(n) * K + kk];
    // The size query, the packing and the multiply in BM_prepack_sgemm_m1 all pass M = 1, so they
    // agree on the problem the buffer is meant for.
    kn_packed.resize(size_t(kivo::GetPackBSize(1, N, K)));
    kivo::PrepackB<float>(1, K, N, kn.data(), N, kn_packed.data());
  }
};

Operands& For(const benchmark::State& state) {
  static std::map<std::pair<int, int>, std::unique_ptr<Operands>> cache;
  const int k = state.range(0), n = state.range(1);
  auto& slot = cache[{k, n}];
  // Building happens on the first request for a shape, before the caller enters its timed loop.
  // Later benchmarks get the same object through a non-const reference and must leave its contents
  // unchanged.
  if (!slot) slot = std::make_unique<Operands>(k, n);
  return *slot;
}

// GFLOPS (or GOPS) and weight GB/s of one y = W x.
void Rates(benchmark::State& state, const Operands& o, int weight_bytes, bool integer = false) {
  // One multiply and one add per weight: 1024 x 1024 gives 2,097,152 operations per call.
  const double ops = 2.0 * o.K * o.N;
  state.counters[integer ? "GOPS" : "GFLOPS"] =
      benchmark::Counter(ops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  // Bytes per weight over two operations link the two rates: float32 GB/s is twice the GFLOPS,
  // bfloat16 GB/s equals it, and int8 GB/s is half of it.
  state.counters["GBps"] = benchmark::Counter(double(weight_bytes) * o.K * o.N * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// Takes the kernel call as a callable so that the benchmarks here share one timed loop. Buffers
// are allocated by the caller beforehand, and ClobberMemory makes the compiler treat the writes to
// memory as observed.
template <typename F>
void Loop(benchmark::State& state, F&& f) {
  for (auto _ : state) {
    f();
    benchmark::ClobberMemory();
  }
}

// ---------------------------------------------------------------- float32

void BM_prepack_sgemv_avx2(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<float> y(o.N);
  Loop(state, [&] { kivo::prepack_sgemv_avx2(o.K, o.N, o.x.data(), o.w8.data(), y.data(), 0); });
  Rates(state, o, 4);
}

void BM_sgemv_avx2(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<float> y(o.N);
  // Reads w in its plain row order, so this result includes no benefit from an earlier packing
  // step.
  Loop(state, [&] { kivo::sgemv_avx2(o.K, o.N, o.x.data(), o.w.data(), y.data(), 0); });
  Rates(state, o, 4);
}

// The multiply at M = 1 on the same weights as K x N panels.
void BM_prepack_sgemm_m1(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<float> packa(size_t(kivo::GetPackASize(1, o.N, o.K))), y(o.N);
  Loop(state, [&] {
    // The plain B pointer is null because the K x N weights survive just as kn_packed; the
    // unpacked transpose was a local of the constructor.
    kivo::prepack_sgemm(1, o.N, o.K, 1.0f, o.x.data(), packa.data(), o.K, nullptr,
                        o.kn_packed.data(), o.N, 0.0f, y.data(), o.N);
  });
  Rates(state, o, 4);
}

#ifdef KIVO_HAVE_OPENBLAS
// y = W x with W stored N x K, the layout sgemv_avx2 reads.
void BM_openblas_sgemv(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<float> y(o.N);
  // The order is rows then columns, N before K, the reverse of the kernels above.
  kivo_bench::OpenBlasSgemvLoop(state, o.N, o.K, o.w.data(), false, o.x.data(), y.data());
  Rates(state, o, 4);
}
#endif

// ---------------------------------------------------------------- bfloat16

template <void (*Kernel)(int, int, float*, unsigned short*, float*, int)>
void BM_bgemv(benchmark::State& state) {
  // The kernel is a template argument, so the avx2, sse and naive tiers run the same body on the
  // same b8 buffer and differ in the kernel alone.
  Operands& o = For(state);
  std::vector<float> y(o.N);
  Loop(state, [&] { Kernel(o.K, o.N, o.x.data(), o.b8.data(), y.data(), 0); });
  Rates(state, o, 2);
}

// ---------------------------------------------------------------- int8

void BM_prepack_ss8gemv_avx2(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<float> y(o.N);
  Loop(state, [&] {
    kivo::prepack_ss8gemv_avx2(o.K, o.N, o.x.data(), o.s8.data(), 0.01f, 0.0f, y.data(), 0);
  });
  // Input and output are float although the weights are int8, so the result counts as GFLOPS, with
  // one byte per weight.
  Rates(state, o, 1);
}

void BM_prepack_u8s8gemv_avx2(benchmark::State& state) {
  Operands& o = For(state);
  // Sums of uint8 x int8 products fit 32 bits at these sizes: the largest magnitude is 255 * 128 *
  // 4096 = 133,693,440.
  std::vector<int> y(o.N);
  Loop(state,
       [&] { kivo::prepack_u8s8gemv_avx2(o.K, o.N, o.xu.data(), o.s48.data(), y.data(), 0); });
  Rates(state, o, 1, true);
}

void BM_prepack_u8s8gemv_naive(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<int> y(o.N);
  // This kernel is given the (1, 32) copy, while the avx2 one is given the (4, 8) copy. The
  // buffers are not interchangeable.
  Loop(state,
       [&] { kivo::prepack_u8s8gemv_naive(o.K, o.N, o.xu.data(), o.s132.data(), y.data(), 0); });
  Rates(state, o, 1, true);
}

// ---------------------------------------------------------------- packers

template <typename T>
void PackRates(benchmark::State& state, const Operands& o) {
  // Counts the K x N source weights, so padding added to the packed output does not raise the
  // rate.
  state.counters["GBps"] = benchmark::Counter(double(sizeof(T)) * o.K * o.N * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_gemv_pack8_naive_float(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<float> out(o.w.size());
  Loop(state, [&] { kivo::gemv_pack8_naive(o.K, o.N, o.w.data(), out.data()); });
  PackRates<float>(state, o);
}

void BM_gemv_pack8_naive_bf16(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<unsigned short> out(o.b.size());
  Loop(state, [&] { kivo::gemv_pack8_naive(o.K, o.N, o.b.data(), out.data()); });
  PackRates<unsigned short>(state, o);
}

void BM_gemv_pack8_naive_s8(benchmark::State& state) {
  Operands& o = For(state);
  std::vector<signed char> out(o.s.size());
  Loop(state, [&] { kivo::gemv_pack8_naive(o.K, o.N, o.s.data(), out.data()); });
  PackRates<signed char>(state, o);
}

void BM_gemv_prepack_4x8(benchmark::State& state) {
  Operands& o = For(state);
  // Sized from s48, which includes the rounding of K, rather than from s.
  std::vector<signed char> out(o.s48.size());
  Loop(state, [&] { kivo::gemv_prepack(o.K, o.N, 4, 8, o.s.data(), out.data()); });
  PackRates<signed char>(state, o);
}

double Max(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"K", "N"})->ComputeStatistics("max", Max)->MinTime(0.2);
  // PrintTable reads the stored times as microseconds, so this unit and the conversions there
  // belong together. The names K and N likewise form the lookup key "K:1024/N:1024".
  b->Unit(benchmark::kMicrosecond);
  for (auto [k, n] : kShapes) b->Args({k, n});
}

#ifdef KIVO_HAVE_OPENBLAS
BENCHMARK(BM_openblas_sgemv)->Apply(Shapes);
#endif
BENCHMARK(BM_prepack_sgemm_m1)->Apply(Shapes);
BENCHMARK(BM_prepack_sgemv_avx2)->Apply(Shapes);
BENCHMARK(BM_sgemv_avx2)->Apply(Shapes);
// The explicit names replace ones that would carry the template argument, and kRows looks the
// results up by them.
BENCHMARK(BM_bgemv<kivo::prepack_bgemv_avx2>)->Name("BM_prepack_bgemv_avx2")->Apply(Shapes);
BENCHMARK(BM_bgemv<kivo::prepack_bgemv_sse>)->Name("BM_prepack_bgemv_sse")->Apply(Shapes);
BENCHMARK(BM_bgemv<kivo::prepack_bgemv_naive>)->Name("BM_prepack_bgemv_naive")->Apply(Shapes);
BENCHMARK(BM_prepack_ss8gemv_avx2)->Apply(Shapes);
BENCHMARK(BM_prepack_u8s8gemv_avx2)->Apply(Shapes);
BENCHMARK(BM_prepack_u8s8gemv_naive)->Apply(Shapes);
BENCHMARK(BM_gemv_pack8_naive_float)->Apply(Shapes);
BENCHMARK(BM_gemv_pack8_naive_bf16)->Apply(Shapes);
BENCHMARK(BM_gemv_pack8_naive_s8)->Apply(Shapes);
BENCHMARK(BM_gemv_prepack_4x8)->Apply(Shapes);

// The rows of the closing table: benchmark name, bytes per weight, whether
// it counts integer operations.
struct Row {
  // Must match the registered name exactly, including the "BM_" prefix that PrintTable skips with
  // + 3 when printing.
  const char* name;
  int bytes;
  bool integer;
};
const Row kRows[] = {{"BM_openblas_sgemv", 4, false},       {"BM_prepack_sgemm_m1", 4, false},
                     {"BM_prepack_sgemv_avx2", 4, false},   {"BM_sgemv_avx2", 4, false},
                     {"BM_prepack_bgemv_avx2", 2, false},   {"BM_prepack_bgemv_sse", 2, false},
                     {"BM_prepack_bgemv_naive", 2, false},  {"BM_prepack_ss8gemv_avx2", 1, false},
                     {"BM_prepack_u8s8gemv_avx2", 1, true}, {"BM_prepack_u8s8gemv_naive", 1, true}};
const char* const kPackers[] = {"BM_gemv_pack8_naive_float", "BM_gemv_pack8_naive_bf16",
                                "BM_gemv_pack8_naive_s8", "BM_gemv_prepack_4x8"};
// Parallel to kPackers, index by index. The packer loop in PrintTable has a fixed count of 4, so a
// new packer needs an entry in both arrays and a higher bound.
const int kPackerBytes[] = {4, 2, 1, 1};

void PrintTable(const kivo_bench::BestOfReporter& r) {
  for (auto [k, n] : kShapes) {
    const std::string args = "K:" + std::to_string(k) + "/N:" + std::to_string(n);
    const double ops = 2.0 * k * n, oblas = r.Get("BM_openblas_sgemv", args);
    std::printf("\nK %d x N %d (%.0f MB of float32 weights)\n", k, n, 4.0 * k * n / 1e6);
    std::printf("  %-28s %10s %12s %8s %8s\n", "kernel", "us", "GFLOPS/GOPS", "GB/s", "x oblas");
    for (const Row& row : kRows) {
      const double us = r.Get(row.name, args);  // adjusted real time, microseconds
      // Leaves out kernels with no result, such as ones removed by a filter, and avoids dividing
      // by zero below.
      if (us <= 0) continue;
      // Operations per microsecond times 1e-3 gives 1e9 per second: 2,097,152 operations in 100 us
      // are 20.97 GFLOPS, and 4-byte weights then stream at 41.9 GB/s. The ratio is the OpenBLAS
      // time over this one, so above 1 means faster than OpenBLAS.
      std::printf("  %-28s %10.1f %12.2f %8.2f %8s\n", row.name + 3, us, ops / us * 1e-3,
                  double(row.bytes) * k * n / us * 1e-3, kivo_bench::Ratio(oblas, us).c_str());
    }
    for (int p = 0; p < 4; ++p) {
      const double us = r.Get(kPackers[p], args);
      if (us > 0)
        std::printf("  pack %-23s %10.1f %12s %8.2f\n", kPackers[p] + 3, us, "",
                    double(kPackerBytes[p]) * k * n / us * 1e-3);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kivo_bench::BestOfReporter reporter("");  // lowest time of the repetitions
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

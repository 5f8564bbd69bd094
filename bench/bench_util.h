// Helpers shared by the benchmark binaries: seeded operands, rate counters,
// the reporter behind the closing ratio tables, the peers' calls at one
// thread (OpenBLAS, oneDNN), the float32 runs that the multiply
// benchmarks compare against, and a layer planned as the graph plans it.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/fma_peak.h"
#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "kernels/sgemm.h"
#include "runtime/config_parser.h"
#include "runtime/layer.h"
#include "runtime/layer_factory.h"
#include "runtime/mempool.h"

#ifdef KIVO_HAVE_OPENBLAS
#include <cblas.h>
#endif
#ifdef KIVO_HAVE_DNNL
#include <oneapi/dnnl/dnnl.hpp>
#endif

namespace kivo_bench {

// n uniform floats in [lo, hi) from a fixed seed, the same in every run.
inline std::vector<float> RandomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// "GFLOPS": `flops` per iteration as a rate.
inline void SetGflops(benchmark::State& state, double flops) {
  state.counters["GFLOPS"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// An M x N x K multiply: 2 M N K flops.
inline void SetGemmGflops(benchmark::State& state, int m, int n, int k) {
  SetGflops(state, 2.0 * m * n * k);
}

// a / b as "1.23x", "-" when either is missing.
inline std::string Ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

// The FMA peak, measured among the other runs (the clock of one core depends
// on what the rest of the machine is doing); register it with Iterations(1).
inline void BM_FmaPeak(benchmark::State& state) {
  double g = 0;
  for (auto _ : state) g = MeasureFmaPeakGflopsOnce();
  state.counters["peak"] = g;
}

// A plain read loop over v (four 256-bit sums, so the loop is bound by the
// loads alone); returns the sum so that it is not optimised away.
inline float ReadAll(const std::vector<float>& v) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i + 32 <= v.size(); i += 32) {
    s0 = _mm256_add_ps(s0, _mm256_loadu_ps(&v[i]));
    s1 = _mm256_add_ps(s1, _mm256_loadu_ps(&v[i + 8]));
    s2 = _mm256_add_ps(s2, _mm256_loadu_ps(&v[i + 16]));
    s3 = _mm256_add_ps(s3, _mm256_loadu_ps(&v[i + 24]));
  }
  alignas(32) float out[8];
  _mm256_store_ps(out, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  return out[0];
}

// The read bandwidth over `mib` MiB, as "read_GBps": what a multiply
// streaming weights of that size can hope for, measured among the other
// runs. state.range(0) is the size in MiB.
inline void BM_ReadBandwidth(benchmark::State& state) {
  const std::vector<float> v = RandomFloats(size_t(state.range(0)) << 18, 9);
  float sink = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sink += ReadAll(v));
  state.counters["read_GBps"] =
      benchmark::Counter(4.0 * v.size() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// The same measured now: the best GB/s of a few reads of `mib` MiB.
inline double MeasureReadGBps(int mib) {
  const std::vector<float> v = RandomFloats(size_t(mib) << 18, 9);
  double best = 0;
  float sink = 0;
  for (int rep = 0; rep < 8; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sink += ReadAll(v));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 4.0 * v.size() / s / 1e9);
  }
  return best;
}

// Console output that also keeps, per (function name, args), the best value
// of one counter over the repetitions (highest wins: other work on the
// machine only ever slows a run down), or with no counter named the lowest
// adjusted real time; and the best "peak" of BM_FmaPeak. A "max" aggregate
// counts as a run, so --benchmark_report_aggregates_only still fills it.
class BestOfReporter : public benchmark::ConsoleReporter {
 public:
  explicit BestOfReporter(std::string counter = "GFLOPS") : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration && (counter_.empty() || r.aggregate_name != "max"))
        continue;
      const Key key{r.run_name.function_name, r.run_name.args};
      if (counter_.empty()) {
        const double t = r.GetAdjustedRealTime();
        auto [it, fresh] = best_.emplace(key, t);
        if (!fresh) it->second = std::min(it->second, t);
      } else if (auto it = r.counters.find(counter_); it != r.counters.end()) {
        double& best = best_[key];
        best = std::max(best, double(it->second));
      }
      if (auto pk = r.counters.find("peak"); pk != r.counters.end())
        peak_ = std::max(peak_, double(pk->second));
      Keep(r);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The kept value of a run, 0 when it did not run.
  double Get(const std::string& fn, const std::string& args = "") const {
    auto it = best_.find({fn, args});
    return it == best_.end() ? 0.0 : it->second;
  }

  // The best peak of the runs, measured now when none ran.
  double Peak() const { return peak_ > 0 ? peak_ : MeasureFmaPeakGflops(); }

  // Closes the console output and prints the peak, which it returns: the
  // start of a closing table.
  double FinishWithPeak() {
    ConsoleReporter::Finalize();
    const double peak = Peak();
    std::printf("\nsingle-core FMA peak (best of the runs): %.1f GFLOPS\n", peak);
    return peak;
  }

 protected:
  // Every kept run, for what a table needs besides the counter.
  virtual void Keep(const Run& r) { (void)r; }

 private:
  using Key = std::pair<std::string, std::string>;
  std::string counter_;
  std::map<Key, double> best_;
  double peak_ = 0;
};

// The main of a binary with a closing table: peers at one thread, then the
// registered benchmarks through `reporter`, then `after` (a table printed
// once the runs are done), if any.
inline int RunBenchmarks(int argc, char** argv, BestOfReporter* reporter,
                         void (*after)(const BestOfReporter&) = nullptr) {
#ifdef KIVO_HAVE_OPENBLAS
  openblas_set_num_threads(1);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(reporter);
  if (after) after(*reporter);
  benchmark::Shutdown();
  return 0;
}

#ifdef KIVO_HAVE_OPENBLAS
// C (M x N, ldc N) = A (M x K, lda K) x B with OpenBLAS, B stored K x N, or
// N x K when trans_b.
inline void OpenBlasSgemmLoop(benchmark::State& state, int m, int n, int k, const float* a,
                              const float* b, bool trans_b, float* c) {
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, a,
                k, b, trans_b ? k : n, 0.0f, c, n);
    benchmark::ClobberMemory();
  }
}

// y (N) = W x (K) with OpenBLAS: W stored N x K (dot products along rows),
// or K x N when kn (y = B^T x, the layout the prepacked multiplies start from).
inline void OpenBlasSgemvLoop(benchmark::State& state, int n, int k, const float* w, bool kn,
                              const float* x, float* y) {
  for (auto _ : state) {
    if (kn)
      cblas_sgemv(CblasRowMajor, CblasTrans, k, n, 1.0f, w, n, x, 1, 0.0f, y, 1);
    else
      cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, w, k, x, 1, 0.0f, y, 1);
    benchmark::ClobberMemory();
  }
}
#endif

#ifdef KIVO_HAVE_DNNL
// The same multiply as OpenBlasSgemmLoop through oneDNN's dnnl_sgemm.
inline void DnnlSgemmLoop(benchmark::State& state, int m, int n, int k, const float* a,
                          const float* b, bool trans_b, float* c) {
  for (auto _ : state) {
    dnnl_sgemm('N', trans_b ? 'T' : 'N', m, n, k, 1.0f, a, k, b, trans_b ? k : n, 0.0f, c, n);
    benchmark::ClobberMemory();
  }
}

// C (M x N, int32) = A (M x K, uint8) x B (int8, K x N, or N x K when
// trans_b), no offsets, with oneDNN's dnnl_gemm_u8s8s32.
inline void DnnlGemmU8S8S32(int m, int n, int k, const uint8_t* a, const int8_t* b, bool trans_b,
                            int32_t* c) {
  const int32_t co = 0;
  dnnl_gemm_u8s8s32('N', trans_b ? 'T' : 'N', 'F', m, n, k, 1.0f, a, k, 0, b, trans_b ? k : n, 0,
                    0.0f, c, n, &co);
}

// Random floats in a oneDNN memory, whatever its layout (values only need to
// be ordinary numbers, so the order of the fill does not matter).
inline void FillRandom(dnnl::memory& m, uint32_t seed) {
  const std::vector<float> v = RandomFloats(m.get_desc().get_size() / sizeof(float), seed);
  std::copy(v.begin(), v.end(), static_cast<float*>(m.get_data_handle()));
}
#endif

// One layer from a record (its type and keys) bound to `weights` and planned
// on `inputs` with its own pool and scratch arena, as the graph would hold
// it; Run is one Forward as the graph calls it. ok is false when any step
// is refused.
struct PlannedLayer {
  PlannedLayer(const std::string& record, std::vector<kivo::Tensor*> inputs, int outputs = 1,
               float* weights = nullptr)
      : ins(std::move(inputs)), outs(outputs) {
    kivo::ConfigParser r;
    opt.pool = &pool;
    opt.pre = &pre;
    for (kivo::Tensor& t : outs) out_ptrs.push_back(&t);
    if (!r.Parse("1 l in(x) out(l) " + record)) return;
    layer.reset(kivo::LayerFactory::CreateLayer(r.get_LAYER_TYPE_E()));
    if (!layer) return;
    while (kivo::Layer* sub = layer->ParseSubLayer(r)) layer.reset(sub);
    if (!layer->ParseParams(r)) return;
    layer->SetWeights(weights);
    ok = layer->Init() && layer->InitMaxOutput(ins, out_ptrs, opt) && pre.InitAlloc() == 0;
  }
  bool Run() {
    pre.Reset();
    pre.BeginLayer(0);
    if (layer->single_io) return layer->Forward(*ins[0], outs[0], opt);
    return layer->Forward(ins, out_ptrs, opt);
  }

  // The allocators first: the outputs' blocks go back to the pool.
  kivo::PoolAllocator pool;
  kivo::PreAllocator pre;
  kivo::LayerOption opt;
  std::vector<kivo::Tensor*> ins;
  std::vector<kivo::Tensor> outs;
  std::vector<kivo::Tensor*> out_ptrs;
  std::unique_ptr<kivo::Layer> layer;
  bool ok = false;
};

// Shapes shared by the multiply benchmarks: (N, K) of layer weights, each
// with M rows of batch, and (M, N, K) of convolutions as column-matrix
// multiplies (weights M x K by columns K x N).
inline const std::vector<std::pair<int, int>> kLayerNK = {{1024, 1024}, {4096, 4096}, {2048, 768}};
inline const std::vector<int> kLayerM = {1, 4, 6, 16, 64, 256};
inline const std::vector<std::tuple<int, int, int>> kConvMNK = {
    {64, 3136, 576}, {256, 196, 2304}, {512, 49, 4608}};

// (M, N, K): the layer shapes ((N, K) major, M minor), then the convolutions.
inline std::vector<std::tuple<int, int, int>> LayerThenConvShapes() {
  std::vector<std::tuple<int, int, int>> v;
  for (auto [n, k] : kLayerNK)
    for (int m : kLayerM) v.emplace_back(m, n, k);
  v.insert(v.end(), kConvMNK.begin(), kConvMNK.end());
  return v;
}

// Float32 weights of an M x N x K multiply: B (K x N), its packed copy, and
// B as N x K for the dot-product form of sgemv.
struct SgemmWeights {
  std::vector<float> b, packed, b_nk;

  void Set(std::vector<float> kn, int n, int k) {
    b = std::move(kn);
    b_nk.resize(size_t(n) * k);
    for (int kk = 0; kk < k; ++kk)
      for (int j = 0; j < n; ++j) b_nk[size_t(j) * k + kk] = b[size_t(kk) * n + j];
    packed.resize(size_t(kivo::GetPackBSize(1, n, k)));
    kivo::PrepackB<float>(1, k, n, b.data(), n, packed.data());
  }
};

// A (M x K) of a multiply, seeded by its shape.
inline std::vector<float> GemmA(int m, int k) {
  return RandomFloats(size_t(m) * k, m * 7 + k);
}

// Benchmark bodies for state.range() = (M, N, K) on weights of that N, K.

inline void RunPrepackSgemm(benchmark::State& state, SgemmWeights& w) {
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  const std::vector<float> a = GemmA(m, k);
  std::vector<float> packa(size_t(kivo::GetPackASize(m, n, k))), c(size_t(m) * n);
  for (auto _ : state) {
    kivo::prepack_sgemm(m, n, k, 1.0f, a.data(), packa.data(), k, w.b.data(), w.packed.data(), n,
                        0.0f, c.data(), n);
    benchmark::ClobberMemory();
  }
  SetGemmGflops(state, m, n, k);
}

#ifdef KIVO_HAVE_OPENBLAS
inline void RunOpenBlasSgemm(benchmark::State& state, const SgemmWeights& w) {
  const int m = state.range(0), n = state.range(1), k = state.range(2);
  const std::vector<float> a = GemmA(m, k);
  std::vector<float> c(size_t(m) * n);
  OpenBlasSgemmLoop(state, m, n, k, a.data(), w.b.data(), false, c.data());
  SetGemmGflops(state, m, n, k);
}

// M = 1 through sgemv: on B (K x N) when kn, else on the N x K copy.
inline void RunOpenBlasSgemv(benchmark::State& state, const SgemmWeights& w, bool kn) {
  const int n = state.range(1), k = state.range(2);
  const std::vector<float> a = GemmA(1, k);
  std::vector<float> y(n);
  OpenBlasSgemvLoop(state, n, k, kn ? w.b.data() : w.b_nk.data(), kn, a.data(), y.data());
  SetGemmGflops(state, 1, n, k);
}
#endif

}  // namespace kivo_bench

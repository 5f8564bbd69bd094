// Layer normalisation rows and axis reductions in GB/s of input, the rows
// beside oneDNN's layer normalisation primitive (one thread).
// bench/norm_reduce_torch.py measures PyTorch and numpy on the same shapes
// and, given the build directory, runs this binary for the ratio table.
// Run pinned, repetitions interleaved (the table keeps the best of each):
//   taskset -c 3 env OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 ./norm_reduce_bench
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/norm.h"
#include "kernels/reduce_avx2.h"

namespace {

using kivo_bench::RandomFloats;

// LayerNorm(L) over `rows` rows, gamma and beta given.
struct NormShape {
  // len is the number of values normalised together, and also the length of gamma and beta.
  int64_t len, rows;
};
// 262144 floats (1 MiB) in long rows, and 1048576 floats (4 MiB) in short ones.
const NormShape kNormShapes[] = {{1024, 256}, {64, 16384}};

// [outer][axis][inner]: [1, 256, 1024] over dim 1 and dim 2, [1024, 256]
// over its last axis, one row of 2^20.
struct ReduceShape {
  // Dims before the reduced one are multiplied into outer and those after it into inner, so the
  // input has outer * axis * inner values and the result outer * inner.
  const char* name;
  int64_t outer, axis, inner;
};
// Reducing dim 1 of [1, 256, 1024] leaves inner = 1024, while reducing dim 2 folds the 256 into
// outer and leaves inner = 1.
const ReduceShape kReduceShapes[] = {{"1x256x1024_dim1", 1, 256, 1024},
                                     {"1x256x1024_dim2", 256, 1024, 1},
                                     {"1024x256_last", 1024, 256, 1},
                                     {"row_2^20", 1, 1 << 20, 1}};

// The position is the op code tested in BM_Reduce, and main loops over exactly five of them, so
// all three places change together.
const char* const kOps[] = {"sum", "mean", "max", "min", "prod"};

// Gives for example "L1024_rows256". Registration and PrintTable both build their names from it,
// which keeps the lookups matching.
std::string NormKey(const NormShape& s) {
  return "L" + std::to_string(s.len) + "_rows" + std::to_string(s.rows);
}

void SetBytes(benchmark::State& state, int64_t floats) {
  // Four bytes per float, scaled to 1e9 bytes: 262144 floats count as about 0.00105 GB per
  // iteration, which the library multiplies by iterations and divides by time.
  state.counters["GB/s"] =
      benchmark::Counter(double(floats) * 4e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LayerNorm(benchmark::State& state, NormShape s) {
  // One gamma and one beta of row length serve all rows.
  const std::vector<float> in = RandomFloats(size_t(s.len * s.rows), 1),
                           gamma = RandomFloats(size_t(s.len), 2),
                           beta = RandomFloats(size_t(s.len), 3);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    // The kernel handles a single row, so the per-row call overhead is part of the result and
    // weighs more with rows of 64.
    for (int64_t r = 0; r < s.rows; ++r)
      layerNorm(out.data() + r * s.len, in.data() + r * s.len, gamma.data(), beta.data(), 1e-5f,
                s.len);
    benchmark::ClobberMemory();
  }
  SetBytes(state, s.len * s.rows);
}

void BM_Reduce(benchmark::State& state, ReduceShape s, int op) {
  const std::vector<float> in = RandomFloats(size_t(s.outer * s.axis * s.inner), 4);
  // Reducing dim 1 of [1, 256, 1024] gives 1024 results, reducing dim 2 gives 256.
  std::vector<float> out(size_t(s.outer * s.inner));
  for (auto _ : state) {
    // The op is tested inside the timed loop, but these few comparisons are tiny beside at least
    // 262144 floats of work. A code outside 0 to 4 would time an empty loop.
    if (op == 0) kivo::reduce_sum_avx2(out.data(), in.data(), s.outer, s.axis, s.inner);
    if (op == 1) kivo::reduce_mean_avx2(out.data(), in.data(), s.outer, s.axis, s.inner);
    if (op == 2) kivo::reduce_max_avx2(out.data(), in.data(), s.outer, s.axis, s.inner);
    if (op == 3) kivo::reduce_min_avx2(out.data(), in.data(), s.outer, s.axis, s.inner);
    if (op == 4) kivo::reduce_prod_avx2(out.data(), in.data(), s.outer, s.axis, s.inner);
    benchmark::ClobberMemory();
  }
  // The rate counts input values, so it does not depend on how many results remain.
  SetBytes(state, s.outer * s.axis * s.inner);
}

#ifdef KIVO_HAVE_DNNL
// Inference-mode layer normalisation over rows of L with scale and shift.
void BM_DnnlLayerNorm(benchmark::State& state, NormShape s) {
  using namespace dnnl;
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  // Rows by length; the primitive normalises over the last dim.
  memory::desc md({s.rows, s.len}, memory::data_type::f32, memory::format_tag::ab);
  memory::desc wd({s.len}, memory::data_type::f32, memory::format_tag::x);
  // Scale and shift are separate flags, so each is passed as its own argument. The epsilon equals
  // the one in BM_LayerNorm.
  layer_normalization_forward::desc desc(
      prop_kind::forward_inference, md, 1e-5f,
      normalization_flags::use_scale | normalization_flags::use_shift);
  layer_normalization_forward::primitive_desc pd(desc, eng);
  layer_normalization_forward prim(pd);
  memory src(md, eng), dst(md, eng), scale(wd, eng), shift(wd, eng);
  // The same seeds as the input, gamma and beta of BM_LayerNorm.
  kivo_bench::FillRandom(src, 1);
  kivo_bench::FillRandom(scale, 2);
  kivo_bench::FillRandom(shift, 3);
  for (auto _ : state) {
    // One call covers all rows, whereas BM_LayerNorm calls its kernel once per row.
    prim.execute(strm, {{DNNL_ARG_SRC, src},
                        {DNNL_ARG_DST, dst},
                        {DNNL_ARG_SCALE, scale},
                        {DNNL_ARG_SHIFT, shift}});
    // Inside the loop, so each iteration includes the completed work and not just its submission.
    strm.wait();
    benchmark::ClobberMemory();
  }
  SetBytes(state, s.len * s.rows);
}
#endif

void PrintTable(const kivo_bench::BestOfReporter& r) {
  std::printf("\n%-28s %10s %10s %10s\n", "case", "kivo", "dnnl", "kivo/dnnl");
  for (const NormShape& s : kNormShapes) {
    const std::string name = "layernorm/" + NormKey(s);
    // These prefixes and names must equal the ones registered in main, or the results are not
    // found.
    const double k = r.Get("kivo_" + name), d = r.Get("dnnl_" + name);
    std::printf("%-28s %10.2f %10.2f %10s\n", name.c_str(), k, d, kivo_bench::Ratio(k, d).c_str());
  }
  // Reductions have no oneDNN counterpart here, so only kivo's rate is printed.
  for (const char* op : kOps)
    for (const ReduceShape& s : kReduceShapes) {
      const std::string name = std::string(op) + "/" + s.name;
      std::printf("%-28s %10.2f\n", name.c_str(), r.Get("kivo_" + name));
    }
  std::printf(
      "(GB/s of input, best of the repetitions; PyTorch and numpy: norm_reduce_torch.py)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const NormShape& s : kNormShapes) {
    const std::string key = "layernorm/" + NormKey(s);
    benchmark::RegisterBenchmark(("kivo_" + key).c_str(), BM_LayerNorm, s)->MinTime(0.1);
#ifdef KIVO_HAVE_DNNL
    // Registered right after its kivo twin, under the same key with another prefix.
    benchmark::RegisterBenchmark(("dnnl_" + key).c_str(), BM_DnnlLayerNorm, s)->MinTime(0.1);
#endif
  }
  // Five ops over four shapes give 20 reduction benchmarks.
  for (int op = 0; op < 5; ++op)
    for (const ReduceShape& s : kReduceShapes) {
      const std::string key = std::string(kOps[op]) + "/" + s.name;
      benchmark::RegisterBenchmark(("kivo_" + key).c_str(), BM_Reduce, s, op)->MinTime(0.1);
    }
  // Has to be the counter name that SetBytes writes.
  kivo_bench::BestOfReporter reporter("GB/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

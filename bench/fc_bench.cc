// The fully connected layer in each storage kind (Forward on prepacked
// weights, no bias or activation) against OpenBLAS and oneDNN at one thread,
// which pack per call; packing at Init is timed on its own. The closing
// table gives the ratios of this run (GFLOPS; weight GB/s at M = 1).
//
//   taskset -c 3 env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 \
//     build/release/bench/fc_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "layers/fc_layer.h"
#include "runtime/config_parser.h"
#include "runtime/mempool.h"

namespace {

using kivo_bench::RandomFloats;
using kivo_bench::Ratio;

// Times the fully connected layer over a grid of batch, output and input sizes for four weight
// kinds, next to plain matrix multiplies of the same shapes. Fc builds a weights block with
// MakeBlock, binds it and plans the layer, so BM_fc times only Forward and BM_fc_init only Init.
// Benchmark arguments carry an index into kKinds, which kKindCodes turns into the code that
// MakeBlock and Fc expect. TableReporter finds the results again by rebuilding the benchmark names
// from the same arguments.
const char* const kKinds[] = {"float32", "bfloat16", "int8", "int8w"};
// Runs parallel to kKinds, so the two must keep the same order: index 2 is "int8" with code 4,
// index 3 is "int8w" with code 3.
const int kKindCodes[] = {0, 1, 4, 3};

// A weights block of the kind for an O x I matrix stored [O][I], no bias.
std::vector<float> MakeBlock(int kind, int O, int I) {
  const size_t n = size_t(O) * I;
  std::vector<float> w = RandomFloats(n, O + I);
  if (kind == 0) return w;
  std::vector<float> block;
  if (kind == 1) {
    // Rounds 2n bytes up to whole floats: 3 weights take 6 bytes and get 2 floats.
    block.assign((2 * n + 3) / 4, 0.0f);
    auto* p = reinterpret_cast<uint16_t*>(block.data());
    for (size_t i = 0; i < n; ++i) {
      uint32_t b;
      std::memcpy(&b, &w[i], 4);
      // bfloat16 is the upper half of a float32, so the low mantissa bits are cut off without
      // rounding: 1.0f, 0x3F800000, becomes 0x3F80.
      p[i] = uint16_t(b >> 16);
    }
    return block;
  }
  const size_t r = (n + 3) / 4;
  // The two int8 forms differ in layout. Kind 4 puts three floats before the bytes, hence the
  // 12-byte offset below; the other puts one float after them, at index r. Because r is rounded
  // up, that float stays aligned: 5 weights take 2 floats and the extra one is block[2].
  block.assign(kind == 4 ? 3 + r : r + 1, 0.0f);
  char* bytes = reinterpret_cast<char*>(block.data()) + (kind == 4 ? 12 : 0);
  // The cast to int truncates toward zero, so 0.5 becomes 63.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(int(w[i] * 127));
  if (kind == 4) {
    block[0] = 0.01f;
    block[1] = -1.0f;
    block[2] = 0.01f;
  } else {
    block[r] = 0.01f;
  }
  return block;
}

// One FCLayer bound and planned as the graph would do it.
struct Fc {
  kivo::FCLayer layer;
  std::vector<float> block;
  kivo::PreAllocator pre;
  kivo::PoolAllocator pool;
  kivo::LayerOption opt;
  kivo::Tensor in, out;

  // The weights are bound before Init, and opt is filled before InitMaxOutput uses it. InitAlloc
  // follows that planning call, and only then may Run be called.
  Fc(int kind, int M, int O, int I) {
    kivo::ConfigParser record;
    std::string line =
        "1 f in(x) out(f) fc input(" + std::to_string(I) + ") kernel(" + std::to_string(O) + ")";
    // Reverses kKindCodes: code 1 selects name 1, code 4 name 2 and code 3 name 3. Code 0 adds no
    // quant field, which leaves the float32 form.
    if (kind) line += std::string(" quant(") + kKinds[kind == 1 ? 1 : kind == 4 ? 2 : 3] + ")";
    record.Parse(line);
    layer.ParseParams(record);
    block = MakeBlock(kind, O, I);
    layer.SetWeights(block.data());
    layer.Init();
    // With a null data pointer the tensor comes with its own storage, which the memcpy below
    // fills.
    in.Create(kivo::MakeShape({M, I}), kivo::kDataTypeFloat32, nullptr);
    const std::vector<float> x = RandomFloats(size_t(M) * I, 3);
    std::memcpy(in.data, x.data(), x.size() * 4);
    opt.pool = &pool;
    opt.pre = &pre;
    layer.InitMaxOutput(in, out, opt);
    pre.InitAlloc();
  }
  // pre is reset first so that repeated calls start from the same allocator state.
  bool Run() {
    pre.Reset();
    return layer.Forward(in, out, opt);
  }
};

void Counters(benchmark::State& state, int m, int n, int k, double wbytes) {
  kivo_bench::SetGemmGflops(state, m, n, k);
  // With one input row each weight is used once per call, so the weight bytes per second say more
  // than the flops. For 1024 x 256 float32 weights a call counts 4 * 262144 bytes, about 0.00105
  // GB.
  if (m == 1)
    state.counters["WGB/s"] =
        benchmark::Counter(wbytes * n * k / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_fc(benchmark::State& state) {
  const int kind = kKindCodes[state.range(0)];
  const int m = state.range(1), o = state.range(2), i = state.range(3);
  Fc fc(kind, m, o, i);
  for (auto _ : state) {
    if (!fc.Run()) state.SkipWithError("Forward failed");
    benchmark::ClobberMemory();
  }
  Counters(state, m, o, i, kind == 0 ? 4 : kind == 1 ? 2 : 1);
}

// Transpose and pack at Init (one binding).
void BM_fc_init(benchmark::State& state) {
  const int kind = kKindCodes[state.range(0)];
  const int o = state.range(2), i = state.range(3);
  // The constructor has already run Init once; the loop repeats it on the same bound block.
  Fc fc(kind, 1, o, i);
  for (auto _ : state) {
    fc.layer.Init();
    benchmark::ClobberMemory();
  }
  // Counts the bytes of the source weights, not of the packed result, and leaves out the scale
  // floats of the int8 kinds.
  state.SetBytesProcessed(state.iterations() * int64_t(o) * i *
                          (kind == 0   ? 4
                           : kind == 1 ? 2
                                       : 1));
}

#ifdef KIVO_HAVE_OPENBLAS
void BM_openblas_sgemm(benchmark::State& state) {
  // The arguments are read from position 1 on, since position 0 is the kind, which has no meaning
  // for this float32 multiply.
  const int m = state.range(1), n = state.range(2), k = state.range(3);
  const std::vector<float> a = RandomFloats(size_t(m) * k, 1), b = RandomFloats(size_t(n) * k, 2);
  std::vector<float> c(size_t(m) * n);
  // Weights stored [O][I], as the layer's block.
  kivo_bench::OpenBlasSgemmLoop(state, m, n, k, a.data(), b.data(), true, c.data());
  Counters(state, m, n, k, 4);
}
#endif

#ifdef KIVO_HAVE_DNNL
void BM_dnnl_sgemm(benchmark::State& state) {
  const int m = state.range(1), n = state.range(2), k = state.range(3);
  const std::vector<float> a = RandomFloats(size_t(m) * k, 1), b = RandomFloats(size_t(n) * k, 2);
  std::vector<float> c(size_t(m) * n);
  kivo_bench::DnnlSgemmLoop(state, m, n, k, a.data(), b.data(), true, c.data());
  Counters(state, m, n, k, 4);
}

void BM_dnnl_gemm_u8s8s32(benchmark::State& state) {
  const int m = state.range(1), n = state.range(2), k = state.range(3);
  std::vector<uint8_t> a(size_t(m) * k);
  std::vector<int8_t> b(size_t(n) * k);
  std::mt19937 rng(5);
  // The casts keep the low 8 bits, so inputs span 0 to 255 and weights -128 to 127.
  for (auto& v : a) v = uint8_t(rng());
  for (auto& v : b) v = int8_t(rng());
  std::vector<int32_t> c(size_t(m) * n);
  for (auto _ : state) {
    kivo_bench::DnnlGemmU8S8S32(m, n, k, a.data(), b.data(), true, c.data());
    benchmark::ClobberMemory();
  }
  Counters(state, m, n, k, 1);
}
#endif

const std::vector<int> kM = {1, 4, 16, 64, 256}, kO = {256, 1024, 4096}, kI = {256, 1024};

void Shapes(benchmark::internal::Benchmark* b, int kinds) {
  b->ArgNames({"kind", "M", "O", "I"});
  for (int kind = 0; kind < kinds; ++kind)
    for (int o : kO)
      for (int i : kI)
        for (int m : kM) b->Args({kind, m, o, i});
}
void KindShapes(benchmark::internal::Benchmark* b) {
  Shapes(b, 4);
}
// The peers still get a kind argument, fixed at 0, so that their names have the same form as the
// layer's and args(0) finds them in the table.
void PeerShapes(benchmark::internal::Benchmark* b) {
  Shapes(b, 1);
}
// M stays at 1 because Init does not depend on the batch size chosen in Fc, which leaves 4 * 3 * 2
// = 24 runs.
void InitShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "M", "O", "I"});
  for (int kind = 0; kind < 4; ++kind)
    for (int o : kO)
      for (int i : kI) b->Args({kind, 1, o, i});
}

BENCHMARK(BM_fc)->Apply(KindShapes)->MinTime(0.05)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fc_init)->Apply(InitShapes)->MinTime(0.05)->Unit(benchmark::kMillisecond);
#ifdef KIVO_HAVE_OPENBLAS
BENCHMARK(BM_openblas_sgemm)->Apply(PeerShapes)->MinTime(0.05)->Unit(benchmark::kMicrosecond);
#endif
#ifdef KIVO_HAVE_DNNL
BENCHMARK(BM_dnnl_sgemm)->Apply(PeerShapes)->MinTime(0.05)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dnnl_gemm_u8s8s32)->Apply(PeerShapes)->MinTime(0.05)->Unit(benchmark::kMicrosecond);
#endif

// Prints the ratios at the end, from the best GFLOPS of the repetitions.
class TableReporter : public kivo_bench::BestOfReporter {
 public:
  // The console output is finished first so that the table comes last.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nGFLOPS of the float32 layer and ratios (same run)\n");
    std::printf("%4s %5s %5s | %7s %7s %7s | %8s %8s %8s\n", "M", "O", "I", "f32", "/oblas",
                "/dnnl", "bf16/f32", "i8/u8s8", "i8w/f32");
    for (int o : kO)
      for (int i : kI)
        for (int m : kM) {
          // Spells the argument part of a benchmark name, such as "kind:0/M:4/O:256/I:1024". It
          // must follow the names and order given to ArgNames, or the lookups will not match.
          auto args = [&](int kind) {
            return "kind:" + std::to_string(kind) + "/M:" + std::to_string(m) +
                   "/O:" + std::to_string(o) + "/I:" + std::to_string(i);
          };
          // The numbers are indices into kKinds, not kind codes: 2 is int8 and 3 is int8w.
          const double f32 = Get("BM_fc", args(0)), bf = Get("BM_fc", args(1)),
                       i8 = Get("BM_fc", args(2)), i8w = Get("BM_fc", args(3));
          std::printf("%4d %5d %5d | %7.1f %7s %7s | %8s %8s %8s\n", m, o, i, f32,
                      Ratio(f32, Get("BM_openblas_sgemm", args(0))).c_str(),
                      Ratio(f32, Get("BM_dnnl_sgemm", args(0))).c_str(), Ratio(bf, f32).c_str(),
                      Ratio(i8, Get("BM_dnnl_gemm_u8s8s32", args(0))).c_str(),
                      Ratio(i8w, f32).c_str());
        }
  }
};

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

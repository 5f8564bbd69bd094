// Activation kernels in elements per second, softmax rows beside oneDNN's
// softmax primitive, and the per-layer cost of the prediction loop (a chain
// of 1000 "relu" layers on [1, 8]). bench/activation_torch.py prints the
// PyTorch side of the kernel table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/activation.h"
#include "runtime/cnnforward.h"
#include "runtime/common.h"

namespace {

// Inputs in [-5, 5): both tails of sigmoid, tanh and gelu.
std::vector<float> RandomData(int64_t n) {
  return kivo_bench::RandomFloats(size_t(n), 42, -5.0f, 5.0f);
}

void SetRate(benchmark::State& state, int64_t elements) {
  state.counters["elem/s"] = benchmark::Counter(static_cast<double>(elements),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Element-wise kernels ---------------------------------------------

template <void (*Kernel)(float*, float*, int)>
void BM_Elementwise(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<float> in = RandomData(n), out(n);
  for (auto _ : state) {
    Kernel(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRate(state, n);
}

void LeakyRelu01(float* in, float* out, int n) {
  kivo::LeakyRelu(in, out, n, 0.1f);
}

#define KIVO_ELEMENTWISE_SIZES ->Arg(7)->Arg(64)->Arg(1000)->Arg(1 << 20)
BENCHMARK_TEMPLATE(BM_Elementwise, kivo::Relu)->Name("relu") KIVO_ELEMENTWISE_SIZES;
BENCHMARK_TEMPLATE(BM_Elementwise, LeakyRelu01)->Name("leaky_relu") KIVO_ELEMENTWISE_SIZES;
BENCHMARK_TEMPLATE(BM_Elementwise, kivo::Sigmoid)->Name("sigmoid") KIVO_ELEMENTWISE_SIZES;
BENCHMARK_TEMPLATE(BM_Elementwise, kivo::Tanh)->Name("tanh") KIVO_ELEMENTWISE_SIZES;
BENCHMARK_TEMPLATE(BM_Elementwise, kivo::Gelu)->Name("gelu") KIVO_ELEMENTWISE_SIZES;
// One softmax row of n.
BENCHMARK_TEMPLATE(BM_Elementwise, kivo::Softmax)->Name("softmax_n") KIVO_ELEMENTWISE_SIZES;

// ---- Softmax rows -----------------------------------------------------

// Row lengths from a few classes to a vocabulary, and a batch of rows.
void SoftmaxShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"L", "rows"})
      ->Args({8, 1})
      ->Args({64, 1})
      ->Args({1024, 1})
      ->Args({32000, 1})
      ->Args({1024, 256});
}

// `rows` rows of L, one kernel call per row.
void BM_Softmax(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  std::vector<float> in = RandomData(int64_t(len) * rows), out(in.size());
  for (auto _ : state) {
    for (int r = 0; r < rows; ++r)
      kivo::Softmax(in.data() + int64_t(r) * len, out.data() + int64_t(r) * len, len);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetRate(state, int64_t(len) * rows);
}
BENCHMARK(BM_Softmax)->Name("softmax")->Apply(SoftmaxShapes);

#ifdef KIVO_HAVE_DNNL
// oneDNN's softmax primitive over [rows, L] along L, in inference mode.
void BM_DnnlSoftmax(benchmark::State& state) {
  const int len = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  using namespace dnnl;
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  memory::desc md({rows, len}, memory::data_type::f32, memory::format_tag::ab);
  softmax_forward::desc desc(prop_kind::forward_inference, md, 1);
  softmax_forward::primitive_desc pd(desc, eng);
  softmax_forward prim(pd);
  std::vector<float> in = RandomData(int64_t(len) * rows), out(in.size());
  memory src(md, eng, in.data()), dst(md, eng, out.data());
  for (auto _ : state) {
    prim.execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
    strm.wait();
    benchmark::ClobberMemory();
  }
  SetRate(state, int64_t(len) * rows);
}
BENCHMARK(BM_DnnlSoftmax)->Name("dnnl_softmax")->Apply(SoftmaxShapes);
#endif

// ---- Per-layer overhead of the prediction loop ---------------------------

uint64_t g_mallocs = 0;
void* CountingMalloc(uint64_t size, uint64_t alignment) {
  ++g_mallocs;
  return kivo::internal::SystemAlignedAlloc(size, alignment);
}

std::string ReluChain(int layers) {
  std::string text = "0 l0 in(l0) out(l0) data input(8)\n";
  text += "1 l1 in(l0:0:7) out(l1) relu\n";
  for (int i = 2; i <= layers; ++i)
    text += std::to_string(i) + " l" + std::to_string(i) + " in(l" + std::to_string(i - 1) +
            ") out(" + (i == layers ? std::string("end") : "l" + std::to_string(i)) + ") relu\n";
  return text;
}

constexpr int kChainLayers = 1000;

bool LoadChain(kivo::CNNForward& model, benchmark::State& state) {
  if (model.LoadModelStructureBuf(ReluChain(kChainLayers)) &&
      model.SetModelWeights(nullptr, nullptr))
    return true;
  state.SkipWithError("model did not load");
  return false;
}

// Runs `predict` (false on failure, with `err`) in the steady loop: ns per
// layer and the mm_malloc calls per Predict.
template <typename Predict>
void TimeChain(benchmark::State& state, Predict&& predict, const std::string& err) {
  predict();  // warm the pool
  g_mallocs = 0;
  kivo::internal::SetMallocHook(CountingMalloc);
  for (auto _ : state) {
    if (!predict()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  kivo::internal::SetMallocHook(nullptr);
  state.counters["ns/layer"] = benchmark::Counter(
      double(kChainLayers) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["mallocs/predict"] = double(g_mallocs) / double(state.iterations());
}

const std::vector<std::string> kChainIn = {"l0"}, kChainOut = {"l" + std::to_string(kChainLayers)};

void BM_ReluChainPredict(benchmark::State& state) {
  kivo::CNNForward model(1, 1);
  if (!LoadChain(model, state)) return;
  const std::vector<std::vector<float>> in = {RandomData(8)};
  std::vector<std::vector<float>> out;
  std::string err;
  TimeChain(
      state, [&] { return model.Predict(in, kChainIn, kChainOut, out, 1, &err); }, err);
}
BENCHMARK(BM_ReluChainPredict)->Name("relu_chain_1000_predict");

// The same chain through the tensor form of Predict.
void BM_ReluChainPredictTensor(benchmark::State& state) {
  kivo::CNNForward model(1, 1);
  if (!LoadChain(model, state)) return;
  kivo::Tensor in;
  in.Create(kivo::MakeShape({1, 8}), kivo::kDataTypeFloat32, nullptr);
  const std::vector<float> values = RandomData(8);
  std::copy(values.begin(), values.end(), in.ptr<float>());
  std::vector<kivo::Tensor> ins = {in};
  std::vector<kivo::Tensor> outs;
  std::string err;
  TimeChain(
      state, [&] { return model.Predict(kChainIn, ins, kChainOut, outs, err); }, err);
  outs.clear();
}
BENCHMARK(BM_ReluChainPredictTensor)->Name("relu_chain_1000_predict_tensor");

}  // namespace

BENCHMARK_MAIN();

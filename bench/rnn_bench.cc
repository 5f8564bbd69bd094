// The LSTM and GRU layers (float32, and the other storage kinds of the
// layer) at I 256, H 512, 100 steps, against oneDNN's LSTM and GRU
// primitives at one thread; PyTorch's nn.LSTM / nn.GRU are measured by
// bench/rnn_torch.py. Times are per call (one batch of sequences).
//
//   taskset -c 3 env OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 build/release/bench/rnn_bench
//   taskset -c 3 /usr/bin/python3 bench/rnn_torch.py
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "layers/gru_layer.h"
#include "layers/lstm_layer.h"
#include "runtime/config_parser.h"
#include "runtime/mempool.h"

namespace {

constexpr int kI = 256, kH = 512, kT = 100;
const char* const kQuant[] = {"", "bfloat16", "int8"};

// Weights and biases in [-0.1, 0.1), inputs in [-1, 1).
std::vector<float> Random(size_t n, uint32_t seed, float lo = -0.1f, float hi = 0.1f) {
  return kivo_bench::RandomFloats(n, seed, lo, hi);
}

// Weights blocks of any kind: the float slots are random; the bfloat16 and
// int8 readings of those bits are what they are (only the time matters),
// except the int8 header, which is set to sane scales.
template <typename L>
struct Rnn {
  L layer;
  std::vector<float> block;
  kivo::PreAllocator pre;
  kivo::PoolAllocator pool;
  kivo::LayerOption opt;
  std::vector<kivo::Tensor> ins, outs;
  std::vector<kivo::Tensor*> in_ptrs, out_ptrs;

  Rnn(const char* type, int quant, int B) {
    kivo::ConfigParser record;
    std::string line = std::string("1 l in(x) out(l) ") + type + " input(" + std::to_string(kI) +
                       ") output(" + std::to_string(kH) + ") time_step(" + std::to_string(kT) + ")";
    if (*kQuant[quant]) line += std::string(" quant(") + kQuant[quant] + ")";
    record.Parse(line);
    layer.ParseParams(record);
    block = Random(layer.GetWeightsSize(), 1);
    if (quant == 2) {
      // bfloat16 patterns of small floats are fine; int8 needs its header.
      block[0] = 0.01f;
      block[1] = -1.0f;
      block[2] = 0.001f;
    } else if (quant == 1) {
      auto* p = reinterpret_cast<uint16_t*>(block.data());
      for (size_t i = 0; i < block.size() * 2; i += 2) p[i] = p[i + 1];
    }
    layer.SetWeights(block.data());
    layer.Init();
    const int states = static_cast<int>(layer.GetInputShapes().size()) - 1;
    ins.resize(1 + states);
    outs.resize(1 + states);
    ins[0].Create(kivo::MakeShape({B, kT, kI}), kivo::kDataTypeFloat32, nullptr);
    const auto x = Random(size_t(B) * kT * kI, 2, -1, 1);
    std::memcpy(ins[0].data, x.data(), x.size() * 4);
    for (int s = 1; s <= states; ++s) {
      ins[s].Create(kivo::MakeShape({B, kH}), kivo::kDataTypeFloat32, nullptr);
      std::memset(ins[s].data, 0, size_t(B) * kH * 4);
    }
    for (auto& t : ins) in_ptrs.push_back(&t);
    for (auto& t : outs) out_ptrs.push_back(&t);
    opt.pool = &pool;
    opt.pre = &pre;
    layer.InitMaxOutput(in_ptrs, out_ptrs, opt);
    pre.InitAlloc();
  }
  bool Run() {
    pre.Reset();
    return layer.Forward(in_ptrs, out_ptrs, opt);
  }
};

template <typename L>
void BM_kivo(benchmark::State& state, const char* type) {
  Rnn<L> rnn(type, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state)
    if (!rnn.Run()) state.SkipWithError("Forward failed");
  state.counters["ms"] = benchmark::Counter(
      1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_kivo_lstm(benchmark::State& state) {
  BM_kivo<kivo::LSTMLayer>(state, "lstm");
}
void BM_kivo_gru(benchmark::State& state) {
  BM_kivo<kivo::GRULayer>(state, "gru");
}

#ifdef KIVO_HAVE_DNNL
// oneDNN forward inference, f32, weights reordered once into the layout the
// primitive prefers.
void BM_dnnl(benchmark::State& state, bool lstm) {
  using namespace dnnl;
  using tag = memory::format_tag;
  using dt = memory::data_type;
  const int B = static_cast<int>(state.range(1)), G = lstm ? 4 : 3;
  engine eng(engine::kind::cpu, 0);
  stream s(eng);
  memory::desc src_md({kT, B, kI}, dt::f32, tag::tnc), dst_md({kT, B, kH}, dt::f32, tag::tnc);
  memory::desc wl_any({1, 1, kI, G, kH}, dt::f32, tag::any),
      wi_any({1, 1, kH, G, kH}, dt::f32, tag::any);
  memory::desc b_md({1, 1, G, kH}, dt::f32, tag::ldgo);
  memory::desc wl_user({1, 1, kI, G, kH}, dt::f32, tag::ldigo),
      wi_user({1, 1, kH, G, kH}, dt::f32, tag::ldigo);
  primitive prim;
  memory::desc wl_md, wi_md, sp_md;
  if (lstm) {
    lstm_forward::desc d(prop_kind::forward_inference, rnn_direction::unidirectional_left2right,
                         src_md, memory::desc(), memory::desc(), wl_any, wi_any, b_md, dst_md,
                         memory::desc(), memory::desc());
    lstm_forward::primitive_desc pd(d, eng);
    prim = lstm_forward(pd);
    wl_md = pd.weights_layer_desc();
    wi_md = pd.weights_iter_desc();
    sp_md = pd.scratchpad_desc();
  } else {
    gru_forward::desc d(prop_kind::forward_inference, rnn_direction::unidirectional_left2right,
                        src_md, memory::desc(), wl_any, wi_any, b_md, dst_md, memory::desc());
    gru_forward::primitive_desc pd(d, eng);
    prim = gru_forward(pd);
    wl_md = pd.weights_layer_desc();
    wi_md = pd.weights_iter_desc();
    sp_md = pd.scratchpad_desc();
  }
  auto wl_data = Random(size_t(kI) * G * kH, 3), wi_data = Random(size_t(kH) * G * kH, 4);
  auto b_data = Random(size_t(G) * kH, 5), x = Random(size_t(kT) * B * kI, 6, -1, 1);
  memory wl_u(wl_user, eng, wl_data.data()), wi_u(wi_user, eng, wi_data.data());
  memory wl(wl_md, eng), wi(wi_md, eng), bias(b_md, eng, b_data.data());
  reorder(wl_u, wl).execute(s, wl_u, wl);
  reorder(wi_u, wi).execute(s, wi_u, wi);
  memory src(src_md, eng, x.data()), dst(dst_md, eng), sp(sp_md, eng);
  std::unordered_map<int, memory> args = {{DNNL_ARG_SRC_LAYER, src},   {DNNL_ARG_WEIGHTS_LAYER, wl},
                                          {DNNL_ARG_WEIGHTS_ITER, wi}, {DNNL_ARG_BIAS, bias},
                                          {DNNL_ARG_DST_LAYER, dst},   {DNNL_ARG_SCRATCHPAD, sp}};
  for (auto _ : state) {
    prim.execute(s, args);
    s.wait();
  }
  state.counters["ms"] = benchmark::Counter(
      1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_dnnl_lstm(benchmark::State& state) {
  BM_dnnl(state, true);
}
void BM_dnnl_gru(benchmark::State& state) {
  BM_dnnl(state, false);
}
#endif

const int kBatches[] = {1, 8, 64};

void KindShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "B"});
  for (int kind = 0; kind < 3; ++kind)
    for (int B : kBatches) b->Args({kind, B});
}
void PeerShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "B"});
  for (int B : kBatches) b->Args({0, B});
}

// The read bandwidth over 4 MiB, the recurrent weights of one step at H 512
// (they stay in L3, as the weights do between steps).
BENCHMARK(kivo_bench::BM_ReadBandwidth)->Arg(4)->MinTime(0.2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_kivo_lstm)->Apply(KindShapes)->MinTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kivo_gru)->Apply(KindShapes)->MinTime(0.2)->Unit(benchmark::kMillisecond);
#ifdef KIVO_HAVE_DNNL
BENCHMARK(BM_dnnl_lstm)->Apply(PeerShapes)->MinTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dnnl_gru)->Apply(PeerShapes)->MinTime(0.2)->Unit(benchmark::kMillisecond);
#endif

// The lowest time of each run, in the table printed at the end.
class TableReporter : public kivo_bench::BestOfReporter {
 public:
  TableReporter() : BestOfReporter("") {}
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nms per call (I %d, H %d, T %d); speed ratio = oneDNN time / kivo time\n", kI, kH,
                kT);
    std::printf("%5s %3s | %8s %8s %8s | %8s %9s\n", "layer", "B", "f32", "bf16", "int8", "dnnl",
                "f32/dnnl");
    for (const char* layer : {"lstm", "gru"})
      for (int B : kBatches) {
        auto args = [&](int kind) {
          return "kind:" + std::to_string(kind) + "/B:" + std::to_string(B);
        };
        const std::string kf = std::string("BM_kivo_") + layer,
                          df = std::string("BM_dnnl_") + layer;
        const double f = Get(kf, args(0)), d = Get(df, args(0));
        std::printf("%5s %3d | %8.2f %8.2f %8.2f | %8.2f %8.2fx\n", layer, B, f, Get(kf, args(1)),
                    Get(kf, args(2)), d, f > 0 && d > 0 ? d / f : 0.0);
      }
  }
};

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

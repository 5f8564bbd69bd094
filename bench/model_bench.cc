// Whole models through CNNForward at batch 1 beside oneDNN built from the
// same weights: the six-layer 3x3 64-channel 56x56 convolution stack (bias
// and relu after each layer) and the two-layer LSTM (I 256, H 512, 100
// steps). oneDNN's output is checked against kivo's before timing. The
// weights, the input and kivo's output are written to $KIVO_MODEL_DIR
// (default /tmp/kivo_models) for bench/model_torch.py, which runs PyTorch on
// them and checks its output too.
//
//   taskset -c 3 env OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 build/release/bench/model_bench
//   taskset -c 3 /usr/bin/python3 bench/model_torch.py
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/cnnforward.h"

namespace {

using kivo_bench::RandomFloats;

// The layer records in ConvStack spell some sizes as literals ("64 56 56", "64 3 3"), so a change
// to kC or kS has to be made in that text as well.
constexpr int kC = 64, kS = 56, kLayers = 6;
// LstmStack's records repeat these as literals, including the last index of each input range: 100
// * 256 - 1 = 25599 for x and 100 * 512 - 1 = 51199 for the first layer's output.
constexpr int kI = 256, kH = 512, kT = 100;

std::string Dir() {
  // An unset variable and an empty one both select the default directory.
  const char* d = std::getenv("KIVO_MODEL_DIR");
  return d && *d ? d : "/tmp/kivo_models";
}

void WriteFloats(const std::string& name, const std::vector<float>& v) {
  // Raw float32 values in host byte order with no header or count, so the reader has to know the
  // shapes.
  std::ofstream f(Dir() + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
}

// Largest |a - b| over the largest |b|.
double RelativeError(const float* a, const std::vector<float>& b) {
  // The length comes from b alone, so a must hold at least b.size() values.
  double diff = 0, scale = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    diff = std::max(diff, double(std::fabs(a[i] - b[i])));
    scale = std::max(scale, double(std::fabs(b[i])));
  }
  // An all-zero b has no scale to divide by, so the absolute difference is returned instead.
  return scale > 0 ? diff / scale : diff;
}

// ---- The models ------------------------------------------------------------

struct Model {
  std::string text;
  std::vector<float> weights;  // every layer's block, in layer order
  // inputs, input_dims and input_data are parallel: entry i of each describes the same tensor.
  std::vector<std::string> inputs;
  std::vector<std::vector<int32_t>> input_dims;  // batch first
  std::vector<std::vector<float>> input_data;
  std::string output;
  // Operations of one forward pass, a multiply and an add counted as two. Only the matrix or
  // kernel products are counted, not biases or activations.
  double flops = 0;
};

// Per layer: [64][64][3][3] weights, then 64 biases.
Model ConvStack() {
  Model m;
  // Values in one activation: 64 * 56 * 56 = 200704, so each convolution record reads the range
  // 0:200703 of its predecessor.
  const int n = kC * kS * kS;
  m.text = "0 x in(x) out(x) data input(" + std::to_string(kC) + " " + std::to_string(kS) + " " +
           std::to_string(kS) + ")\n";
  std::string prev = "x";
  // Numbering starts at 1 because record 0 is the data input. prev chains each layer to the one
  // before it, and the last one writes to "end" although the output is still requested by its
  // layer name.
  for (int l = 1; l <= kLayers; ++l) {
    const std::string name = "c" + std::to_string(l);
    m.text += std::to_string(l) + " " + name + " in(" + prev + ":0:" + std::to_string(n - 1) +
              ") out(" + (l == kLayers ? std::string("end") : name) + ") conv input(64 56 56) " +
              "kernel(64 3 3) stride(1 1) padding(1 1) bias(true) activation(relu)\n";
    // Weights use seeds 11 to 16 and biases 21 to 26, so no two blocks share a seed and the runs
    // are repeatable.
    const auto w = RandomFloats(size_t(kC) * kC * 9, 10 + l, -0.07f, 0.07f);
    const auto b = RandomFloats(kC, 20 + l, -0.1f, 0.1f);
    // Weights go before biases, 36864 + 64 = 36928 floats per layer. DnnlConvStack walks the same
    // vector with the same steps, so the order must change in both places.
    m.weights.insert(m.weights.end(), w.begin(), w.end());
    m.weights.insert(m.weights.end(), b.begin(), b.end());
    prev = name;
  }
  m.inputs = {"x"};
  m.input_dims = {{1, kC, kS, kS}};
  m.input_data = {RandomFloats(n, 1)};
  m.output = "c" + std::to_string(kLayers);
  // 2 * 6 layers * 64 * 64 * 9 * 56 * 56, about 1.39e9 operations per pass.
  m.flops = 2.0 * kLayers * kC * kC * 9 * kS * kS;
  return m;
}

// Per layer: [4H][I + H] gate rows in the order i, j (candidate), f, o, the
// x part first, then 4H biases. Both layers start from zero states.
Model LstmStack() {
  Model m;
  // Both LSTM layers take their starting states from the same h0 and c0 inputs, and the second
  // reads all 100 steps of the first.
  m.text = "0 x in(x) out(x) data input(100 256)\n"
           "1 h0 in(h0) out(h0) data input(512)\n"
           "2 c0 in(c0) out(c0) data input(512)\n"
           "3 l1 in(x:0:25599;h0:0:511;c0:0:511) out(l1) lstm input(256) output(512) "
           "time_step(100)\n"
           "4 l2 in(l1:0:51199;h0:0:511;c0:0:511) out(end) lstm input(512) output(512) "
           "time_step(100)\n";
  for (int l = 0; l < 2; ++l) {
    // The second layer reads the first one's output, so its rows are 512 + 512 = 1024 wide against
    // 256 + 512 = 768 in the first.
    const int in = l == 0 ? kI : kH;
    const auto w = RandomFloats(size_t(4) * kH * (in + kH), 30 + l, -0.05f, 0.05f);
    const auto b = RandomFloats(4 * kH, 40 + l, -0.1f, 0.1f);
    m.weights.insert(m.weights.end(), w.begin(), w.end());
    m.weights.insert(m.weights.end(), b.begin(), b.end());
  }
  m.inputs = {"x", "h0", "c0"};
  m.input_dims = {{1, kT, kI}, {1, kH}, {1, kH}};
  // The states have to stay zero: DnnlLstmStack passes no initial state, which oneDNN treats as
  // zero, and the two outputs are compared.
  m.input_data = {RandomFloats(size_t(kT) * kI, 2), std::vector<float>(kH, 0.0f),
                  std::vector<float>(kH, 0.0f)};
  m.output = "l2:0";
  // Four gates of 512 rows, each row 768 wide in the first layer and 1024 in the second, over 100
  // steps: about 7.34e8 operations.
  m.flops = 2.0 * kT * 4 * kH * ((kI + kH) + (kH + kH));
  return m;
}

// A loaded instance with its input tensors over the model's data.
struct Kivo {
  // Keeps a reference to the model and builds the input tensors on its buffers, so the model must
  // outlive this object.
  explicit Kivo(Model& m) : model(m), net(1, 1) {
    // The weights go in as a bare pointer without a length, so the blocks in m.weights have to
    // match the records in m.text exactly.
    ok = net.LoadKIVOInfo(m.text, m.weights.data(), nullptr);
    ins.resize(m.inputs.size());
    for (size_t i = 0; i < ins.size(); ++i)
      ok = ok && ins[i].Create(m.input_data[i].data(), kivo::MakeShape(m.input_dims[i]),
                               kivo::kDataTypeFloat32);
  }
  bool Run() {
    // Drops the previous results first, so outs holds those of the latest call only.
    outs.clear();
    return net.Predict(model.inputs, ins, {model.output}, outs, err);
  }
  // Valid only after a Run that returned true, and to be read before the next Run clears outs.
  const float* Out() const { return outs[0].ptr<float>(); }
  int64_t OutCount() const { return outs[0].numel(); }
  Model& model;
  kivo::CNNForward net;
  std::vector<kivo::Tensor> ins, outs;
  std::string err;
  bool ok = false;
};

// Built on first use, which lets Register call it during static initialisation. The single
// instance also gives the model a fixed address, which KivoOutput uses as its key and Register
// uses to choose the peer.
Model& ConvModel() {
  static Model m = ConvStack();
  return m;
}
Model& LstmModel() {
  static Model m = LstmStack();
  return m;
}

// kivo's output of a model, computed once.
const std::vector<float>& KivoOutput(Model& m) {
  // References to unordered_map elements survive later insertions, so the returned vector stays
  // valid when the other model is added.
  static std::unordered_map<const Model*, std::vector<float>> cache;
  auto& v = cache[&m];
  if (v.empty()) {
    Kivo k(m);
    // Copied out because the tensors go away with k. If loading or running fails, v stays empty:
    // callers see an empty vector and the next call tries again.
    if (k.ok && k.Run()) v.assign(k.Out(), k.Out() + k.OutCount());
  }
  return v;
}

void BM_kivo(benchmark::State& state, Model* m) {
  // Loading happens before the timed loop, so only Predict and its output handling are measured.
  Kivo k(*m);
  if (!k.ok) return state.SkipWithError("load failed");
  for (auto _ : state)
    if (!k.Run()) return state.SkipWithError(k.err.c_str());
  kivo_bench::SetGflops(state, m->flops);
}

#ifdef KIVO_HAVE_DNNL
using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

// The stack as six convolution primitives with a relu post-op, activations
// in the blocked layout oneDNN picks; the NCHW input and output are
// reordered in and out within the timed call.
struct DnnlConvStack {
  DnnlConvStack() : eng(dnnl::engine::kind::cpu, 0), strm(eng) {
    const Model& m = ConvModel();
    // All six layers share one shape, so one primitive serves them all and only the weight and
    // bias arguments differ. `one` is passed as the strides and as the padding on both sides.
    const memory::dims act = {1, kC, kS, kS}, wei = {kC, kC, 3, 3}, one = {1, 1};
    dnnl::post_ops ops;
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    dnnl::primitive_attr attr;
    attr.set_post_ops(ops);
    memory::desc any(act, dt::f32, tag::any);
    // Weights and activations leave their layout open, hence the reorders below. The bias has a
    // fixed plain layout, so it can be copied directly.
    dnnl::convolution_forward::desc d(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, any,
        memory::desc(wei, dt::f32, tag::any), memory::desc({kC}, dt::f32, tag::x), any, one, one,
        one);
    pd = dnnl::convolution_forward::primitive_desc(d, attr, eng);
    impl = pd.impl_info_str();
    conv = dnnl::convolution_forward(pd);
    user_src = memory({act, dt::f32, tag::nchw}, eng);
    user_dst = memory({act, dt::f32, tag::nchw}, eng);
    std::copy(m.input_data[0].begin(), m.input_data[0].end(),
              static_cast<float*>(user_src.get_data_handle()));
    // The layers alternate between these two buffers. Both are made from the source descriptor yet
    // each also serves as a destination, so the source and destination layouts have to agree.
    for (auto& a : acts) a = memory(pd.src_desc(), eng);
    const float* p = m.weights.data();
    for (int l = 0; l < kLayers; ++l) {
      // The memory constructor wants a mutable pointer; the reorder only reads from it.
      memory w_user({wei, dt::f32, tag::oihw}, eng, const_cast<float*>(p));
      weights[l] = memory(pd.weights_desc(), eng);
      dnnl::reorder(w_user, weights[l]).execute(strm, w_user, weights[l]);
      // Steps over the layer's 64 * 64 * 9 = 36864 weights to reach its biases.
      p += kC * kC * 9;
      biases[l] = memory({{kC}, dt::f32, tag::x}, eng);
      std::copy(p, p + kC, static_cast<float*>(biases[l].get_data_handle()));
      p += kC;
    }
    in_reorder = dnnl::reorder(user_src, acts[0]);
    // Layer l writes acts[(l + 1) % 2], so the final result is in acts[kLayers % 2]: acts[0] for
    // six layers, acts[1] for an odd number.
    out_reorder = dnnl::reorder(acts[kLayers % 2], user_dst);
    strm.wait();
  }
  void Run() {
    // Needed on every run, since the previous run left later layers' results in acts[0].
    in_reorder.execute(strm, user_src, acts[0]);
    for (int l = 0; l < kLayers; ++l)
      conv.execute(strm, {{DNNL_ARG_SRC, acts[l % 2]},
                          {DNNL_ARG_WEIGHTS, weights[l]},
                          {DNNL_ARG_BIAS, biases[l]},
                          {DNNL_ARG_DST, acts[(l + 1) % 2]}});
    out_reorder.execute(strm, acts[kLayers % 2], user_dst);
    strm.wait();
  }
  const float* Out() const { return static_cast<const float*>(user_dst.get_data_handle()); }
  // eng must stay declared before strm: members are initialised in declaration order and the
  // stream is built from the engine.
  dnnl::engine eng;
  dnnl::stream strm;
  dnnl::convolution_forward::primitive_desc pd;
  dnnl::convolution_forward conv;
  dnnl::reorder in_reorder, out_reorder;
  memory user_src, user_dst, acts[2], weights[kLayers], biases[kLayers];
  std::string impl;
};

// The two layers as two LSTM primitives (oneDNN stacks layers in one
// primitive only when their widths agree), gates reordered from kivo's
// i, j, f, o to oneDNN's i, f, c, o.
struct DnnlLstmStack {
  DnnlLstmStack() : eng(dnnl::engine::kind::cpu, 0), strm(eng) {
    const Model& m = LstmModel();
    const float* p = m.weights.data();
    for (int l = 0; l < 2; ++l) {
      // K is the width of one kivo gate row: the x part followed by the recurrent part.
      const int in = l == 0 ? kI : kH, K = in + kH;
      // Time, batch, channels: 100 steps of a batch of one.
      memory::desc src_md({kT, 1, in}, dt::f32, tag::tnc), dst_md({kT, 1, kH}, dt::f32, tag::tnc);
      memory::desc wl_any({1, 1, in, 4, kH}, dt::f32, tag::any),
          wi_any({1, 1, kH, 4, kH}, dt::f32, tag::any), b_md({1, 1, 4, kH}, dt::f32, tag::ldgo);
      // The empty descriptors stand for the initial hidden and cell states, taken as zero, and for
      // the final states, which are not returned.
      dnnl::lstm_forward::desc d(dnnl::prop_kind::forward_inference,
                                 dnnl::rnn_direction::unidirectional_left2right, src_md,
                                 memory::desc(), memory::desc(), wl_any, wi_any, b_md, dst_md,
                                 memory::desc(), memory::desc());
      dnnl::lstm_forward::primitive_desc pd(d, eng);
      prims[l] = dnnl::lstm_forward(pd);
      // ldigo: [input][gate][output]; kivo row (block*H + o), column i.
      std::vector<float> wl(size_t(in) * 4 * kH), wi(size_t(kH) * 4 * kH), b(4 * kH);
      // For example, oneDNN's gate 1 (f) is read from kivo block 2, and its gate 2 (c) from block
      // 1 (j).
      const int block[4] = {0, 2, 1, 3};  // oneDNN gate -> kivo block
      for (int g = 0; g < 4; ++g)
        for (int o = 0; o < kH; ++o) {
          // Start of one output's row for this gate. In the first layer, g = 1 and o = 3 give (2 *
          // 512 + 3) * 768 = 788736.
          const float* row = p + (size_t(block[g]) * kH + o) * K;
          // Transposes the row, because oneDNN's plain layout has the input index outermost: i =
          // 2, g = 1, o = 3 lands at (2 * 4 + 1) * 512 + 3 = 4611.
          for (int i = 0; i < in; ++i) wl[(size_t(i) * 4 + g) * kH + o] = row[i];
          // The recurrent weights follow the `in` x weights in the same row.
          for (int i = 0; i < kH; ++i) wi[(size_t(i) * 4 + g) * kH + o] = row[in + i];
          // Biases sit after all 4 * kH rows and need the same gate permutation, but no
          // transposition.
          b[size_t(g) * kH + o] = p[size_t(4) * kH * K + size_t(block[g]) * kH + o];
        }
      p += size_t(4) * kH * K + 4 * kH;
      memory wl_u({{1, 1, in, 4, kH}, dt::f32, tag::ldigo}, eng, wl.data());
      memory wi_u({{1, 1, kH, 4, kH}, dt::f32, tag::ldigo}, eng, wi.data());
      memory wlm(pd.weights_layer_desc(), eng), wim(pd.weights_iter_desc(), eng);
      dnnl::reorder(wl_u, wlm).execute(strm, wl_u, wlm);
      dnnl::reorder(wi_u, wim).execute(strm, wi_u, wim);
      memory bias(b_md, eng);
      std::copy(b.begin(), b.end(), static_cast<float*>(bias.get_data_handle()));
      // A memory object is a shared handle, so the second layer reads the very buffer the first
      // one writes, without a copy. This relies on args[0] being filled in the earlier pass.
      memory src = l == 0 ? memory(src_md, eng) : args[0].at(DNNL_ARG_DST_LAYER);
      if (l == 0)
        std::copy(m.input_data[0].begin(), m.input_data[0].end(),
                  static_cast<float*>(src.get_data_handle()));
      // These handles keep the buffers alive after the constructor's locals are gone.
      args[l] = {{DNNL_ARG_SRC_LAYER, src},
                 {DNNL_ARG_WEIGHTS_LAYER, wlm},
                 {DNNL_ARG_WEIGHTS_ITER, wim},
                 {DNNL_ARG_BIAS, bias},
                 {DNNL_ARG_DST_LAYER, memory(dst_md, eng)},
                 {DNNL_ARG_SCRATCHPAD, memory(pd.scratchpad_desc(), eng)}};
    }
    strm.wait();
  }
  void Run() {
    // The order matters: the second primitive consumes the first one's destination.
    for (int l = 0; l < 2; ++l) prims[l].execute(strm, args[l]);
    strm.wait();
  }
  const float* Out() const {
    return static_cast<const float*>(args[1].at(DNNL_ARG_DST_LAYER).get_data_handle());
  }
  dnnl::engine eng;
  dnnl::stream strm;
  dnnl::lstm_forward prims[2];
  std::unordered_map<int, memory> args[2];
};

// Peer must be default-constructible and offer Run and Out. It picks its own model in its
// constructor, so m has to be that same model for the check and the rate to make sense.
template <typename Peer>
void BM_dnnl(benchmark::State& state, Model* m) {
  Peer peer;
  // An untimed run produces the output to check and keeps first-run costs out of the measurement.
  peer.Run();
  const std::vector<float>& want = KivoOutput(*m);
  // No kivo output counts as an error of 1.0, which exceeds the 1e-4 limit and skips the
  // benchmark.
  const double err = want.empty() ? 1.0 : RelativeError(peer.Out(), want);
  if (err > 1e-4) return state.SkipWithError("oneDNN's output does not agree with kivo's");
  for (auto _ : state) peer.Run();
  state.counters["rel_err"] = err;
  kivo_bench::SetGflops(state, m->flops);
}
#endif

// The files for model_torch.py: per model its weights (kivo's layout), the
// input and kivo's output.
void WriteModels() {
  // Without the directory nothing is written, but the benchmarks still run.
  if (std::system(("mkdir -p " + Dir()).c_str()) != 0) return;
  for (auto [name, m] : {std::pair<const char*, Model*>{"conv", &ConvModel()},
                         std::pair<const char*, Model*>{"lstm", &LstmModel()}}) {
    WriteFloats(std::string(name) + "_weights.bin", m->weights);
    // Only the first input is stored. For the LSTM that is x, so a reader has to supply the zero
    // states itself.
    WriteFloats(std::string(name) + "_input.bin", m->input_data[0]);
    WriteFloats(std::string(name) + "_kivo.bin", KivoOutput(*m));
  }
}

// Returns a value only so that the initialiser of `registered` can call it, which puts
// registration before main.
int Register() {
  benchmark::RegisterBenchmark("BM_fma_peak", kivo_bench::BM_FmaPeak)->Iterations(1);
  for (auto [name, m] : {std::pair<std::string, Model*>{"conv_stack", &ConvModel()},
                         std::pair<std::string, Model*>{"lstm_stack", &LstmModel()}}) {
    benchmark::RegisterBenchmark(("kivo_" + name).c_str(), BM_kivo, m)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
#ifdef KIVO_HAVE_DNNL
    // Both instantiations have the same function type, so one pointer can hold either; the model's
    // address decides which.
    auto* peer = m == &ConvModel() ? BM_dnnl<DnnlConvStack> : BM_dnnl<DnnlLstmStack>;
    benchmark::RegisterBenchmark(("dnnl_" + name).c_str(), peer, m)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
#endif
  }
  return 0;
}
const int registered = Register();

// Ratios at the end, from the best GFLOPS of the repetitions.
class TableReporter : public kivo_bench::BestOfReporter {
 public:
  void Finalize() override {
    const double peak = FinishWithPeak();
    std::printf("%-10s | %8s %6s | %8s %6s | %7s\n", "model", "kivo", "%peak", "oneDNN", "%peak",
                "/dnnl");
    for (const char* model : {"conv_stack", "lstm_stack"}) {
      // The names have to match those built in Register.
      const double k = Get(std::string("kivo_") + model), d = Get(std::string("dnnl_") + model);
      std::printf("%-10s | %8.1f %5.1f%% | %8.1f %5.1f%% | %7s\n", model, k, 100 * k / peak, d,
                  100 * d / peak, kivo_bench::Ratio(k, d).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Runs before the command line is handed on, so the files are written whatever flags are given.
  // It also fills KivoOutput's cache for the later checks.
  WriteModels();
  TableReporter reporter;
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

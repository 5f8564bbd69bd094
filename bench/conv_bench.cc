// Convolution family: whole layers (ms, GFLOPS), the column-matrix build and
// the multiply on their own, and oneDNN's convolution primitives on the
// same shapes (plain NCHW activations, and the blocked layouts oneDNN
// picks for itself).
//
//   taskset -c 3 env OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 ./conv_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/cblas_x86.h"
#include "layers/conv3d_normal_layer.h"
#include "layers/conv_group_layer.h"
#include "layers/conv_layer.h"
#include "layers/conv_normal_layer.h"
#include "layers/conv_transpose_layer.h"
#include "runtime/config_parser.h"
#include "runtime/layer_factory.h"
#include "runtime/mempool.h"

namespace {

// Times each entry of kCases in up to five ways: the whole layer, its column-matrix step, its
// matrix multiply, and oneDNN with plain and with self-chosen layouts. A Case supplies everything
// the runs need: the record text that configures the layer, the buffer sizes and the flop count
// behind the rates. KivoLayer turns that text into a planned layer for the first two runs, while
// BM_KivoMultiply rebuilds only the matrix shapes on random data. Register adds the runs while
// namespace-scope objects are initialised, so they are in place before BENCHMARK_MAIN starts.
enum Op { kConv, kTranspose, kConv3D };

struct Case {
  const char* name;
  Op op;
  int C, N, g;
  int D, H, W;     // input (D = 1 for 2-D)
  int kd, kh, kw;  // kernel (kd = 1 for 2-D)
  int s;           // stride, all directions
  int p;           // pad, all sides
  // Output sizes.
  int OD() const { return op == kConv3D ? (D + 2 * p - kd) / s + 1 : 1; }
  // A transposed convolution inverts the size formula: 32 rows with stride 2, pad 1 and kernel 4
  // give 31 * 2 - 2 + 4 = 64. The forward case relies on integer division rounding down: 56 rows
  // with stride 2, pad 1 and kernel 3 give 55 / 2 + 1 = 28.
  int OH() const { return op == kTranspose ? (H - 1) * s - 2 * p + kh : (H + 2 * p - kh) / s + 1; }
  int OW() const { return op == kTranspose ? (W - 1) * s - 2 * p + kw : (W + 2 * p - kw) / s + 1; }
  // Counts a multiply and an add per kernel tap and leaves the bias out. The transposed case
  // counts over input positions, because each input value is spread over a whole kernel: 2 * 64 *
  // 32 * 16 * 1024 is about 67.1 million. The others count over output positions, each reading
  // only C / g channels. Starting from 2.0 keeps the product in double, out of int overflow.
  double Flops() const {
    if (op == kTranspose) return 2.0 * C * N * kh * kw * H * W;
    return 2.0 * N * OD() * OH() * OW() * (C / g) * kd * kh * kw;
  }
  // Only the transposed form states its output size, and only the plain form carries a group, so g
  // has no effect on the layer text for the other two operations.
  std::string Record() const {
    auto s3 = [](int a, int b, int c) {
      return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
    };
    const std::string ps = std::to_string(p), ss = std::to_string(s);
    if (op == kConv3D)
      return "conv3d input(" + std::to_string(C) + " " + s3(D, H, W) + ") kernel(" +
             std::to_string(N) + " " + s3(kd, kh, kw) + ") stride(" + s3(s, s, s) + ") padding(" +
             ps + " " + ps + " " + ps + " " + ps + " " + ps + " " + ps + ") bias(true)";
    const std::string common = " input(" + s3(C, H, W) + ") kernel(" + s3(N, kh, kw) + ") stride(" +
                               ss + " " + ss + ") padding(" + ps + " " + ps + ") bias(true)";
    if (op == kTranspose) return "conv_transpose" + common + " output(" + s3(N, OH(), OW()) + ")";
    return "conv" + common + " group(" + std::to_string(g) + ")";
  }
};

const Case kCases[] = {
    {"k3_64to64_56", kConv, 64, 64, 1, 1, 56, 56, 1, 3, 3, 1, 1},
    {"k1_256to64_56", kConv, 256, 64, 1, 1, 56, 56, 1, 1, 1, 1, 0},
    {"k3_s2_64to128_56", kConv, 64, 128, 1, 1, 56, 56, 1, 3, 3, 2, 1},
    {"k3_g32_128to128_56", kConv, 128, 128, 32, 1, 56, 56, 1, 3, 3, 1, 1},
    {"dw_k3_128_56", kConv, 128, 128, 128, 1, 56, 56, 1, 3, 3, 1, 1},
    {"t_k4_s2_64to32_32", kTranspose, 64, 32, 1, 1, 32, 32, 1, 4, 4, 2, 1},
    {"k3x3x3_16to16_16x32x32", kConv3D, 16, 16, 1, 16, 32, 32, 3, 3, 3, 1, 1},
};

using kivo_bench::RandomFloats;

void Rates(benchmark::State& state, const Case& c) {
  kivo_bench::SetGflops(state, c.Flops());
}

// One layer, planned and ready, as the graph would hold it.
struct KivoLayer {
  // The order matters: parameters are parsed before the weight size is asked for, weights are set
  // before Init, and the allocators are put in opt before InitMaxOutput receives it. Callers must
  // check ok before using the layer.
  explicit KivoLayer(const Case& c) {
    kivo::ConfigParser record;
    record.Parse("1 l in(x) out(l) " + c.Record());
    std::string type = c.op == kConv ? "conv" : c.op == kTranspose ? "conv_transpose" : "conv3d";
    // This is only the generic layer for the type. The loop below replaces it with whatever
    // ParseSubLayer returns until that is null, so the final class depends on the record;
    // BM_KivoColumns tells the classes apart by dynamic_cast.
    layer.reset(kivo::LayerFactory::CreateLayer(type));
    while (kivo::Layer* sub = layer->ParseSubLayer(record)) layer.reset(sub);
    ok = layer->ParseParams(record);
    // Kept as a member because the layer is handed a raw pointer into it, so the storage has to
    // last through the later Init and Forward calls.
    weights = RandomFloats(layer->GetWeightsSize(), 1);
    layer->SetWeights(weights.data());
    ok = ok && layer->Init();
    const std::vector<int32_t> dims = c.op == kConv3D ? std::vector<int32_t>{1, c.C, c.D, c.H, c.W}
                                                      : std::vector<int32_t>{1, c.C, c.H, c.W};
    input_data = RandomFloats(size_t(c.C) * c.D * c.H * c.W, 2);
    input.Create(input_data.data(), kivo::MakeShape(dims), kivo::kDataTypeFloat32);
    opt.pool = &pool;
    opt.pre = &pre;
    // InitAlloc comes after InitMaxOutput, which was given pre through opt, and a return of 0
    // counts as success. An earlier failure short-circuits both calls.
    ok = ok && layer->InitMaxOutput(input, output, opt) && pre.InitAlloc() == 0;
  }
  std::unique_ptr<kivo::Layer> layer;
  std::vector<float> weights, input_data;
  kivo::Tensor input, output;
  kivo::PoolAllocator pool;
  kivo::PreAllocator pre;
  kivo::LayerOption opt;
  bool ok = false;
};

void BM_Kivo(benchmark::State& state, const Case& c) {
  KivoLayer k(c);
  if (!k.ok) return state.SkipWithError("layer setup failed");
  for (auto _ : state) {
    // Reset comes before every Forward so that each turn starts from the same allocator state.
    k.pre.Reset();
    if (!k.layer->Forward(k.input, k.output, k.opt)) return state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  Rates(state, c);
}

// The column-matrix part alone: Img2Col (every group's), or col2im for the
// transposed convolution.
void BM_KivoColumns(benchmark::State& state, const Case& c) {
  KivoLayer k(c);
  if (!k.ok) return state.SkipWithError("layer setup failed");
  // One size for all cases: 64 * 2^20 floats, or 256 MiB. The largest matrix in the table, the 3-D
  // case, needs 16 * 27 * 16384, about 7.1 million floats. The vector is zero-filled here, outside
  // the timed loops.
  std::vector<float> col(64u << 20);
  const float* in = k.input_data.data();
  if (auto* n = dynamic_cast<kivo::ConvNormalLayer*>(k.layer.get())) {
    for (auto _ : state) n->Img2Col(col.data(), in);
  } else if (auto* g = dynamic_cast<kivo::ConvGroupLayer*>(k.layer.get())) {
    // One turn covers all groups. Each group writes to the start of col, so only the last group's
    // columns remain, while the input pointer moves on by in_group_size floats.
    for (auto _ : state)
      for (int i = 0; i < g->group; ++i)
        g->sub_layers[i]->Img2Col(col.data(), in + size_t(i) * g->in_group_size);
  } else if (auto* v = dynamic_cast<kivo::Conv3DNormalLayer*>(k.layer.get())) {
    for (auto _ : state) v->Img2Col(col.data(), in);
  } else if (auto* t = dynamic_cast<kivo::ConvTransposeLayer*>(k.layer.get())) {
    std::vector<float> out(size_t(c.N) * c.OH() * c.OW(), 0.0f);
    for (auto _ : state) t->Col2Im(col.data(), out.data());
  } else {
    return state.SkipWithError("no column matrix");
  }
}

// The multiply alone, with the layer's arguments.
void BM_KivoMultiply(benchmark::State& state, const Case& c) {
  const int P = c.OD() * c.OH() * c.OW();
  // Rounds the row length of b up to a multiple of 16 floats: a P of 3130 would give 3136. The
  // shapes in kCases are multiples already, so there pitch equals P.
  const int pitch = (P + 15) / 16 * 16;
  std::vector<float> a = RandomFloats(size_t(c.N) * c.C * c.kd * c.kh * c.kw, 3);
  std::vector<float> b = RandomFloats(size_t(c.C) * c.kd * c.kh * c.kw * pitch + c.H * c.W * 64, 4);
  // The sum covers either branch: the transposed product fills N * kh * kw rows of H * W, the
  // forward one N rows of P.
  std::vector<float> out(size_t(c.N) * c.kh * c.kw * c.H * c.W + size_t(c.N) * P);
  // Here a is stored C x M and used transposed, so M x C times C x Pin gives the column matrix
  // that col2im would consume. For the 4x4 case that is 512 x 64 times 64 x 1024, which agrees
  // with Flops().
  if (c.op == kTranspose) {
    const int M = c.N * c.kh * c.kw, Pin = c.H * c.W;
    for (auto _ : state)
      kivo::cblas_sgemm(kivo::CblasRowMajor, kivo::CblasTrans, kivo::CblasNoTrans, M, Pin, c.C,
                        1.0f, a.data(), M, b.data(), Pin, 0.0f, out.data(), Pin);
  } else {
    // With 128 channels in 32 groups, Ng is 4 and K is 4 * 9 = 36. All groups multiply the same b,
    // since only the amount of work matters; a and out advance per group.
    const int Ng = c.N / c.g, K = (c.C / c.g) * c.kd * c.kh * c.kw;
    for (auto _ : state)
      for (int i = 0; i < c.g; ++i)
        kivo::cblas_sgemm(kivo::CblasRowMajor, kivo::CblasNoTrans, kivo::CblasNoTrans, Ng, P, K,
                          1.0f, a.data() + size_t(i) * Ng * K, K, b.data(), pitch, 0.0f,
                          out.data() + size_t(i) * Ng * P, P);
  }
  Rates(state, c);
}

#ifdef KIVO_HAVE_DNNL
using dnnl::memory;
using tag = memory::format_tag;

// Holds a ready primitive with its arguments. eng must stay declared before strm, because members
// are initialised in declaration order and the stream is built from the engine.
struct DnnlConv {
  DnnlConv(const Case& c, bool blocked) : eng(dnnl::engine::kind::cpu, 0), strm(eng) {
    const bool d3 = c.op == kConv3D;
    memory::dims src = d3 ? memory::dims{1, c.C, c.D, c.H, c.W} : memory::dims{1, c.C, c.H, c.W};
    memory::dims dst =
        d3 ? memory::dims{1, c.N, c.OD(), c.OH(), c.OW()} : memory::dims{1, c.N, c.OH(), c.OW()};
    memory::dims wei;
    // Grouped weights take a leading group dimension: 128 channels in 32 groups become {32, 4, 4,
    // 3, 3}.
    if (c.g > 1)
      wei = {c.g, c.N / c.g, c.C / c.g, c.kh, c.kw};
    else if (d3)
      wei = {c.N, c.C, c.kd, c.kh, c.kw};
    else
      wei = {c.N, c.C, c.kh, c.kw};
    // The parentheses select the count-and-value constructor, giving one entry per spatial
    // direction; braces would make a two-element list instead.
    memory::dims strides(d3 ? 3 : 2, c.s), pads(d3 ? 3 : 2, c.p);
    const tag plain = d3 ? tag::ncdhw : tag::nchw;
    const tag act = blocked ? tag::any : plain;
    memory::desc src_md(src, memory::data_type::f32, act);
    memory::desc dst_md(dst, memory::data_type::f32, act);
    // Weights are left to oneDNN in both modes, so "plain" applies to the activations only.
    memory::desc wei_md(wei, memory::data_type::f32, tag::any);
    memory::desc bias_md({c.N}, memory::data_type::f32, tag::x);
    if (c.op == kTranspose) {
      dnnl::deconvolution_forward::desc d(dnnl::prop_kind::forward_inference,
                                          dnnl::algorithm::deconvolution_direct, src_md, wei_md,
                                          bias_md, dst_md, strides, pads, pads);
      dnnl::deconvolution_forward::primitive_desc pd(d, eng);
      Make(pd, dnnl::deconvolution_forward(pd));
    } else {
      dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference,
                                        dnnl::algorithm::convolution_direct, src_md, wei_md,
                                        bias_md, dst_md, strides, pads, pads);
      dnnl::convolution_forward::primitive_desc pd(d, eng);
      Make(pd, dnnl::convolution_forward(pd));
    }
  }
  template <typename PD>
  void Make(const PD& pd, dnnl::primitive p) {
    prim = p;
    impl = pd.impl_info_str();
    // Memory is made from the primitive descriptor, not from the descriptors above, because a
    // layout given as any is settled only there. The random data goes straight into that layout,
    // so no reorder is timed.
    args = {{DNNL_ARG_SRC, memory(pd.src_desc(), eng)},
            {DNNL_ARG_WEIGHTS, memory(pd.weights_desc(), eng)},
            {DNNL_ARG_BIAS, memory(pd.bias_desc(), eng)},
            {DNNL_ARG_DST, memory(pd.dst_desc(), eng)}};
    for (auto& a : args) kivo_bench::FillRandom(a.second, 5);
  }
  dnnl::engine eng;
  dnnl::stream strm;
  dnnl::primitive prim;
  std::unordered_map<int, memory> args;
  std::string impl;
};

void BM_Dnnl(benchmark::State& state, const Case& c, bool blocked) {
  DnnlConv d(c, blocked);
  for (auto _ : state) {
    d.prim.execute(d.strm, d.args);
    // execute may return before the work is finished, so the wait belongs inside the timed loop.
    d.strm.wait();
  }
  state.SetLabel(d.impl);
  Rates(state, c);
}
#endif

int Register() {
  // The FMA peak among the runs, for the layers' share of it.
  benchmark::RegisterBenchmark("BM_fma_peak", kivo_bench::BM_FmaPeak)->Iterations(1);
  for (const Case& c : kCases) {
    const std::string n = c.name;
    benchmark::RegisterBenchmark(("kivo/" + n).c_str(), BM_Kivo, c)->Unit(benchmark::kMillisecond);
    // True for the 128-group case with 128 channels, which gets no column or multiply run; 32
    // groups of 128 channels still do.
    const bool depthwise = c.g > 1 && c.g == c.C;
    if (!depthwise) {
      benchmark::RegisterBenchmark(("kivo_columns/" + n).c_str(), BM_KivoColumns, c)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("kivo_multiply/" + n).c_str(), BM_KivoMultiply, c)
          ->Unit(benchmark::kMillisecond);
    }
#ifdef KIVO_HAVE_DNNL
    benchmark::RegisterBenchmark(("dnnl_plain/" + n).c_str(), BM_Dnnl, c, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("dnnl_blocked/" + n).c_str(), BM_Dnnl, c, true)
        ->Unit(benchmark::kMillisecond);
#endif
  }
  return 0;
}

// The variable exists only to make Register run during initialisation, which is why Register
// returns an int.
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();

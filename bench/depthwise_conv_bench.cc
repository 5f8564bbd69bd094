// 3x3 stride-1 pad-1 depthwise kernels against oneDNN's depthwise
// convolution (plain NCHW and blocked nChw8c activations), one thread.
// Run pinned, repetitions interleaved (the table keeps the best of each):
//   taskset -c 3 env OMP_NUM_THREADS=1 DNNL_NUM_THREADS=1 ./depthwise_conv_bench
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "kernels/depthwise_conv.h"

namespace {

// Compares two depthwise kernels, called directly without a layer around them, with oneDNN on the
// same shapes. main registers the runs for each shape under a prefix plus Key(), and PrintTable
// later builds the same names to fetch the figures from the reporter. A prefix or key format
// changed in one place must therefore change in the other. All runs divide the same Flops() by
// their time, so the GFLOPS ratios are also speed ratios.
struct Shape {
  int c, h, w;
};

// Depthwise layers of image models at batch 1.
const Shape kShapes[] = {{32, 112, 112}, {128, 56, 56}, {256, 28, 28}, {512, 14, 14}, {1024, 7, 7}};

using kivo_bench::RandomFloats;

// The first shape gives "C32_112x112".
std::string Key(const Shape& s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "C%d_%dx%d", s.c, s.h, s.w);
  return buf;
}

// Each output value takes 9 multiply-adds, and the output is as large as the input: 18 * 32 * 112
// * 112 is about 7.2 million. Bias and relu are not counted, so the plain and bias_relu figures
// share one scale.
double Flops(const Shape& s) {
  return 2.0 * 9 * s.c * s.h * s.w;
}

void BM_Kivo(benchmark::State& state, Shape s, bool bias_relu) {
  const size_t n = size_t(s.c) * s.h * s.w;
  std::vector<float> in = RandomFloats(n, 1), out(n), w = RandomFloats(9 * size_t(s.c), 2),
                     bias = RandomFloats(s.c, 3);
  for (auto _ : state) {
    // Both calls pass the width before the height, the reverse of the order in Shape.
    if (bias_relu)
      kivo::dwConv3x3s1NoPaddingBiasRelu(out.data(), in.data(), bias.data(), s.w, s.h, 1, 1,
                                         w.data(), 3, 3, s.c, 0);
    else
      kivo::dwConv3x3s1NoPadding(out.data(), in.data(), s.w, s.h, 1, 1, w.data(), 3, 3, s.c, 0);
    benchmark::ClobberMemory();
  }
  kivo_bench::SetGflops(state, Flops(s));
}

#ifdef KIVO_HAVE_DNNL
// Bias and a fused relu, as the bias-and-relu kernel computes.
void BM_Dnnl(benchmark::State& state, Shape s, bool blocked) {
  using dnnl::memory;
  using tag = memory::format_tag;
  dnnl::engine eng(dnnl::engine::kind::cpu, 0);
  dnnl::stream strm(eng);
  // The weights are s.c groups of one output and one input channel, which is what makes the
  // convolution depthwise.
  const memory::dims act = {1, s.c, s.h, s.w}, wei = {s.c, 1, 1, 3, 3}, bias = {s.c};
  // nChw8c stores channels in blocks of 8. The channel counts in kShapes are multiples of 8, so no
  // block is padded.
  const tag act_tag = blocked ? tag::nChw8c : tag::nchw;
  memory::desc src_md(act, memory::data_type::f32, act_tag);
  memory::desc dst_md(act, memory::data_type::f32, act_tag);
  memory::desc wei_md(wei, memory::data_type::f32, tag::any);
  memory::desc bias_md(bias, memory::data_type::f32, tag::x);
  // The three trailing pairs are the strides, the leading padding and the trailing padding.
  dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                       dnnl::algorithm::convolution_direct, src_md, wei_md, bias_md,
                                       dst_md, {1, 1}, {1, 1}, {1, 1});
  dnnl::post_ops ops;
  // A scale of 1 and a negative slope of 0 make this a plain relu, applied inside the convolution
  // primitive.
  ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
  dnnl::primitive_attr attr;
  attr.set_post_ops(ops);
  dnnl::convolution_forward::primitive_desc pd(desc, attr, eng);
  // The weight layout was left as any, so the memory has to be created from pd, which holds the
  // layout chosen.
  memory src(pd.src_desc(), eng), weights(pd.weights_desc(), eng), b(pd.bias_desc(), eng),
      dst(pd.dst_desc(), eng);
  kivo_bench::FillRandom(src, 1);
  kivo_bench::FillRandom(weights, 2);
  kivo_bench::FillRandom(b, 3);
  dnnl::convolution_forward conv(pd);
  const std::unordered_map<int, memory> args = {
      {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_BIAS, b}, {DNNL_ARG_DST, dst}};
  for (auto _ : state) {
    conv.execute(strm, args);
    // Without the wait, a turn could end before the convolution has finished.
    strm.wait();
  }
  kivo_bench::SetGflops(state, Flops(s));
}
#endif

void PrintTable(const kivo_bench::BestOfReporter& r) {
  std::printf("\n%-14s %10s %10s %10s %10s %12s %12s\n", "shape", "plain", "bias_relu", "dnnl_nchw",
              "dnnl_8c", "br/nchw", "br/nChw8c");
  for (const Shape& s : kShapes) {
    const std::string key = Key(s);
    // The bias-and-relu kernel is the numerator because the oneDNN runs do the same extra work.
    // Figures of 60 and 40 print as 1.50; a peer figure that is not above zero prints 0.00 instead
    // of being divided by.
    const double br = r.Get("kivo_bias_relu/" + key), on = r.Get("dnnl_nchw/" + key),
                 ob = r.Get("dnnl_nChw8c/" + key);
    std::printf("%-14s %10.1f %10.1f %10.1f %10.1f %12.2f %12.2f\n", key.c_str(),
                r.Get("kivo_plain/" + key), br, on, ob, on > 0 ? br / on : 0.0,
                ob > 0 ? br / ob : 0.0);
  }
  std::printf("(GFLOPS; ratios are the bias-and-relu kernel over oneDNN with bias + relu)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Shape& s : kShapes) {
    const std::string key = Key(s);
    benchmark::RegisterBenchmark(("kivo_plain/" + key).c_str(), BM_Kivo, s, false)->MinTime(0.1);
    benchmark::RegisterBenchmark(("kivo_bias_relu/" + key).c_str(), BM_Kivo, s, true)->MinTime(0.1);
#ifdef KIVO_HAVE_DNNL
    benchmark::RegisterBenchmark(("dnnl_nchw/" + key).c_str(), BM_Dnnl, s, false)->MinTime(0.1);
    benchmark::RegisterBenchmark(("dnnl_nChw8c/" + key).c_str(), BM_Dnnl, s, true)->MinTime(0.1);
#endif
  }
  // The same reporter object collects the runs and is then read by PrintTable.
  kivo_bench::BestOfReporter reporter;
  return kivo_bench::RunBenchmarks(argc, argv, &reporter, PrintTable);
}

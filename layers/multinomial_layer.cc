// The multinomial layer: the row softmax into scratch, turned into running
// sums in place, then S canonical draws per row, row by row.
#include "layers/multinomial_layer.h"

#include <algorithm>
#include <cmath>

#include "layers/activation_table.h"
#include "layers/random_draws.h"

namespace kivo {

namespace {
// Shared by every multinomial layer of a thread, from state 1 at its first
// use.
thread_local ParkMiller generator;
}  // namespace

bool MultinomialLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> input = record.get_input();
  const std::vector<int> output = record.get_output();
  if (input.empty() || output.empty()) return false;
  const int K = input[0], S = output[0];
  if (K < 1 || S < 1) return false;
  input_shapes.assign(1, MakeShape({-1, K}));
  output_shapes.assign(1, MakeShape({-1, S}));
  return true;
}

ScratchList MultinomialLayer::Scratch(int32_t B, int32_t K) const {
  ScratchList list;
  list.AddTensor(MakeShape({B, K}), kDataTypeFloat32);
  return list;
}

bool MultinomialLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.shape.ndim != 2) return false;
  const int32_t B = input.shape.dims[0], K = input.shape.dims[1];
  if (!CreateOutput(0, output, MakeShape({B, Samples()}), kDataTypeFloat32, opt)) return false;
  return PlanScratch(opt, Scratch(B, K));
}

int32_t MultinomialIndex(const float* cdf, int32_t K, float u) {
  // Running sums of non-negative terms never decrease, and once NaN they
  // stay NaN: the NaN-free prefix is sorted, and the first j with
  // u < cdf[j] is its upper bound for u.
  const float* end = cdf + K;
  if (K > 0 && std::isnan(cdf[K - 1]))
    end = std::partition_point(cdf, end, [](float c) { return !std::isnan(c); });
  const float* hit = std::upper_bound(cdf, end, u);
  return hit == end ? K - 1 : static_cast<int32_t>(hit - cdf);
}

bool MultinomialLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32 || input.shape.ndim != 2) return false;
  const int32_t B = input.shape.dims[0], K = input.shape.dims[1], S = Samples();
  if (!ReshapeOutput(0, output, MakeShape({B, S}), kDataTypeFloat32)) return false;
  ScratchTaker take(opt, Scratch(B, K));
  Tensor probs;
  if (!take.ok() || !take.TensorAt(0, MakeShape({B, K}), kDataTypeFloat32, probs)) return false;

  ActivationParam param;
  param.shape = MakeShape({B, K});
  float* p = probs.ptr<float>();
  Softmax(input.ptr<float>(), p, 0, &param);

  float* out = output.ptr<float>();
  ParkMiller g = generator;
  for (int64_t b = 0; b < B; ++b) {
    float* cdf = p + b * K;
    for (int32_t j = 1; j < K; ++j) cdf[j] += cdf[j - 1];
    for (int32_t s = 0; s < S; ++s)
      out[b * S + s] = static_cast<float>(MultinomialIndex(cdf, K, Canonical(g) * kBelowOne));
  }
  generator = g;
  return true;
}

}  // namespace kivo

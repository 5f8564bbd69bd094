// The layer normalisation layer: one layerNorm call per row.
#include "layers/layernorm_layer.h"

#include "kernels/norm.h"
#include "runtime/common.h"

namespace kivo {

bool LayerNormLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> input = record.get_input();
  if (input.empty()) return false;
  for (int v : input)
    if (v < 1) return false;
  if (SizeProduct32(input.data(), input.size()) < 1) return false;
  norm_size = static_cast<uint64_t>(input.back());
  eps = record.get_const_e();
  input_shapes.assign(1, DeclaredShape(input));
  output_shapes = input_shapes;
  return true;
}

uint64_t LayerNormLayer::GetWeightsSize() {
  return 2 * norm_size;
}

bool LayerNormLayer::Init() {
  gamma = weights;
  beta = weights ? weights + norm_size : nullptr;
  return true;
}

bool LayerNormLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  return CreateOutput(0, output, input.shape, input.dtype, opt);
}

bool LayerNormLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (input.dtype != kDataTypeFloat32 || norm_size == 0) return false;
  const uint64_t n = static_cast<uint64_t>(input.numel());
  // Whole rows only: a declared [-1] (six or more "input" values) does not
  // make the count a multiple, and a part row would be left unwritten.
  if (n % norm_size != 0) return false;
  if (!ReshapeOutput(0, output, input.shape, input.dtype)) return false;
  const float* in = input.ptr<float>();
  float* out = output.ptr<float>();
  for (uint64_t r = 0; r < n / norm_size; ++r)
    layerNorm(out + r * norm_size, in + r * norm_size, gamma, beta, eps, norm_size);
  return true;
}

}  // namespace kivo

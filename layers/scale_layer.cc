// The scale layer: y = fma(a, x, b), a and b per channel or the two "const"
// values for every element.
#include "layers/scale_layer.h"

#include <cmath>

#include "layers/channel_map.h"

namespace kivo {
namespace {

struct ScaleOp {
  static __m256 Vec(__m256 x, __m256 a, __m256 b) { return _mm256_fmadd_ps(a, x, b); }
  static float Scalar(float x, float a, float b) { return std::fma(a, x, b); }
};

}  // namespace

bool ScaleLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> input = record.get_input();
  if (input.empty()) return false;
  channels = input[0];
  // No channel to scale: a count below 1 would read as a huge (or empty)
  // weights size.
  if (channels < 1) return false;
  use_const = record.get_use_const();
  const_values = record.get_const();
  input_shapes.assign(1, DeclaredShape(input));
  output_shapes = input_shapes;
  return true;
}

uint64_t ScaleLayer::GetWeightsSize() {
  return use_const ? 0 : 2 * static_cast<uint64_t>(channels);
}

bool ScaleLayer::Init() {
  scale = weights;
  bias = weights ? weights + channels : nullptr;
  return true;
}

bool ScaleLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  return CreateOutput(0, output, input.shape, kDataTypeFloat32, opt);
}

bool ScaleLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (input.dtype != kDataTypeFloat32 || input.shape.ndim < 2 ||
      input.shape.dims[1] != static_cast<int32_t>(channels))
    return false;
  // "use_const" binds no weights: without both constants there is nothing
  // to apply.
  if (use_const && const_values.size() < 2) return false;
  if (!ReshapeOutput(0, output, input.shape, kDataTypeFloat32)) return false;
  const float* x = input.ptr<float>();
  float* y = output.ptr<float>();
  if (use_const) {
    MapUniform<ScaleOp>(y, x, input.numel(), const_values[0], const_values[1]);
  } else {
    MapChannels<ScaleOp>(y, x, input.shape.dims[0], channels, input.strides.dims[1] / channels,
                         scale, bias);
  }
  return true;
}

}  // namespace kivo

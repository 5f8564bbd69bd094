// The PReLU layer: y = fma(min(x, 0), s, max(x, 0)). MINPS(0, x) and
// MAXPS(0, x) return x when it is NaN or -0, as std::min(x, 0.f) and
// std::max(x, 0.f) do, so the vector body and the tail agree bit for bit.
#include "layers/prelu_layer.h"

#include <algorithm>
#include <cmath>

#include "layers/channel_map.h"

namespace kivo {
namespace {

struct PreluOp {
  static __m256 Vec(__m256 x, __m256 s, __m256) {
    const __m256 zero = _mm256_setzero_ps();
    return _mm256_fmadd_ps(_mm256_min_ps(zero, x), s, _mm256_max_ps(zero, x));
  }
  static float Scalar(float x, float s, float) {
    return std::fma(std::min(x, 0.f), s, std::max(x, 0.f));
  }
};

}  // namespace

bool PreluLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  channels = record.get_channels();
  channel_shared = record.get_channel_shared();
  // A negative count would read as a huge weights size and wrap the
  // binding backwards.
  if (channels < 0 || (channels == 0 && !channel_shared)) return false;
  input_shapes.assign(1, ShapeType{});
  const std::vector<int> input = record.get_input();
  if (!input.empty()) input_shapes[0] = DeclaredShape(input);
  output_shapes = input_shapes;
  return true;
}

uint64_t PreluLayer::GetWeightsSize() {
  return channel_shared ? 1 : static_cast<uint64_t>(channels);
}

bool PreluLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  return CreateOutput(0, output, input.shape, input.dtype, opt);
}

bool PreluLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (input.dtype != kDataTypeFloat32) return false;
  // A rank-0 input is one item of one element.
  const bool scalar = input.shape.ndim == 0;
  const int64_t items = scalar ? 1 : input.shape.dims[0];
  const int64_t per_item = scalar ? 1 : input.strides.dims[1];
  // Every element of an item needs its channel: an item of fewer elements
  // than channels, or of a count they do not divide, is refused rather than
  // left partly unwritten.
  if (!channel_shared && (per_item < channels || per_item % channels != 0)) return false;
  if (!ReshapeOutput(0, output, input.shape, input.dtype)) return false;
  const float* x = input.ptr<float>();
  float* y = output.ptr<float>();
  if (channel_shared) {
    MapUniform<PreluOp>(y, x, input.numel(), weights[0], 0.0f);
  } else {
    MapChannels<PreluOp>(y, x, items, channels, per_item / channels, weights, weights);
  }
  return true;
}

}  // namespace kivo

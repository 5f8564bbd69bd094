// The "conv" front: geometry parsing, specialisation, output and epilogue.
#include "layers/conv_layer.h"

#include "layers/conv_depthwise_layer.h"
#include "layers/conv_geometry.h"
#include "layers/conv_group_layer.h"
#include "layers/conv_normal_layer.h"

namespace kivo {

bool ConvLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;

  const std::vector<int> input = record.get_input();
  const std::vector<int> kernel = record.get_kernel();
  const std::vector<int> stride = record.get_stride();
  if (input.size() < 3 || kernel.size() < 3 || stride.size() < 2) return false;
  in_c = input[0];
  in_h = input[1];
  in_w = input[2];
  kernel_h = kernel[1];
  kernel_w = kernel[2];
  has_bias = record.get_bias();
  bias = nullptr;
  bias_on = true;
  stride_h = stride[0];
  stride_w = stride[1];
  if (!ReadPadding2D(record.get_padding(), &pad_top, &pad_bottom, &pad_left, &pad_right))
    return false;
  out_c = kernel[0];
  if (in_c < 1 || in_h < 1 || in_w < 1 || out_c < 1 || kernel_h < 1 || kernel_w < 1) return false;
  if (!ConvOutputSize(in_w, pad_left, pad_right, kernel_w, stride_w, &out_w) ||
      !ConvOutputSize(in_h, pad_top, pad_bottom, kernel_h, stride_h, &out_h))
    return false;

  const int g = record.get_group();
  group = g < 1 ? 1 : g;
  if (in_c % group != 0 || out_c % group != 0) return false;
  // Every size the layer forms must fit the int32 range of tensors and of
  // the multiply's arguments.
  int64_t n;
  if (!Int32Product({in_c, in_h, in_w}, &n) || !Int32Product({out_c, out_h, out_w}, &n) ||
      !Int32Product({in_c, out_c, kernel_h, kernel_w}, &n) || n / group + out_c > INT32_MAX ||
      !Int32Product({in_c, kernel_h, kernel_w}, &n) ||
      !Int32Product({RoundUp16(int64_t{out_h} * out_w)}, &n))
    return false;

  ParseFusedActivation(record, act_type, act_fn, act_param);
  act_param.shape = MakeShape({out_c, out_h, out_w});

  input_shapes.assign(1, MakeShape({-1, in_c, in_h, in_w}));
  output_shapes.assign(1, MakeShape({-1, out_c, out_h, out_w}));
  return true;
}

Layer* ConvLayer::ParseSubLayer(ConfigParser& record) {
  const std::vector<int> input = record.get_input();
  const std::vector<int> kernel = record.get_kernel();
  const int c = input.empty() ? 0 : input[0];
  const int n = kernel.empty() ? 0 : kernel[0];
  const int g = record.get_group();
  if (g >= 2 && c == g && n == c) {
    // Every depthwise record, strided ones included: the depthwise class
    // has a general path for what the 3x3 stride-1 kernels cannot serve.
    return new ConvDepthwiseLayer();
  }
  if (g <= 1) return new ConvNormalLayer();
  return new ConvGroupLayer();
}

uint64_t ConvLayer::GetWeightsSize() {
  if (group < 1) return 0;
  return static_cast<uint64_t>(KernelWeightsCount() + (has_bias ? out_c : 0));
}

int64_t ConvLayer::KernelWeightsCount() const {
  return int64_t{in_c} * out_c * kernel_w * kernel_h / (group < 1 ? 1 : group);
}

bool ConvLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  return output.Create(shape, input.dtype, opt.pool, DLDevice{1, 0});
}

void ConvLayer::ShapeOutput(const Tensor& input, Tensor& output) const {
  output.shape = output_shapes[0];
  output.shape.dims[0] = input.shape.dims[0];
  output.InitStrides();
  output.dtype = input.dtype;
}

void ConvLayer::AddBias(float* out, int64_t batch, int64_t item) const {
  if (!has_bias || !bias_on || bias == nullptr) return;
  const int64_t plane = int64_t{out_h} * out_w;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t n = 0; n < out_c; ++n) {
      float* p = out + b * item + n * plane;
      const float v = bias[n];
      for (int64_t k = 0; k < plane; ++k) p[k] += v;
    }
}

void ConvLayer::ApplyActivation(float* out, int64_t batch, int64_t item) {
  ApplyFusedActivation(act_fn, &act_param, out, batch, item);
}

bool ConvLayer::Forward(const Tensor&, Tensor& output, const LayerOption&) {
  if (output.shape.ndim < 1 || output.strides.ndim < 2) return true;
  const int64_t batch = output.shape.dims[0];
  const int64_t item = output.strides.dims[1];
  if (batch < 1) return true;
  AddBias(output.ptr<float>(), batch, item);
  ApplyActivation(output.ptr<float>(), batch, item);
  return true;
}

}  // namespace kivo

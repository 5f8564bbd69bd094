// The "conv3d" front: geometry parsing, output and epilogue.
#include "layers/conv3d_layer.h"

#include "layers/conv3d_normal_layer.h"
#include "layers/conv_geometry.h"
#include "runtime/common.h"

namespace kivo {

// Turns a 3-D convolution record into checked sizes and provides what surrounds the multiply: the
// weight count, the output tensor and an in-place bias and activation pass. ParseSubLayer supplies
// the layer that does the multiply. ParseParams fills the geometry and shapes that the sizing and
// output methods read, so it must succeed before them. The multiplying subclass calls
// InitMaxOutput here for its output, but Forward here only for an empty batch.
bool Conv3DLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;

  const std::vector<int> input = record.get_input();
  const std::vector<int> kernel = record.get_kernel();
  const std::vector<int> stride = record.get_stride();
  const std::vector<int> padding = record.get_padding();
  if (input.size() != 4 || kernel.size() != 4 || stride.size() != 3 || padding.size() != 6)
    return false;
  in_c = input[0];
  in_d = input[1];
  in_h = input[2];
  in_w = input[3];
  out_c = kernel[0];
  kernel_d = kernel[1];
  kernel_h = kernel[2];
  kernel_w = kernel[3];
  stride_d = stride[0];
  stride_h = stride[1];
  stride_w = stride[2];
  pad_d_begin = padding[0];
  pad_d_end = padding[1];
  pad_h_begin = padding[2];
  pad_h_end = padding[3];
  pad_w_begin = padding[4];
  pad_w_end = padding[5];
  // N = 0 is accepted: an output without channels.
  if (in_c < 1 || in_d < 1 || in_h < 1 || in_w < 1 || out_c < 0 || kernel_d < 1 || kernel_h < 1 ||
      kernel_w < 1)
    return false;
  // Each output size is (input + both pads - kernel) / stride + 1, the division rounding down: 5
  // with pads 1 and 1, kernel 3 and stride 2 gives 4 / 2 + 1 = 3. A kernel larger than the padded
  // input, or a stride below 1, fails the record.
  if (!ConvOutputSize(in_d, pad_d_begin, pad_d_end, kernel_d, stride_d, &out_d) ||
      !ConvOutputSize(in_h, pad_h_begin, pad_h_end, kernel_h, stride_h, &out_h) ||
      !ConvOutputSize(in_w, pad_w_begin, pad_w_end, kernel_w, stride_w, &out_w))
    return false;

  const int g = record.get_group();
  group = g < 1 ? 1 : g;
  // The multiply reads C*N*kd*kh*kw weights: a grouped record's block (the
  // count divided by g) would be read past its end.
  if (group != 1) return false;
  has_bias = record.get_bias();
  bias = nullptr;
  bias_on = true;
  // Later code keeps such counts in 32-bit ints, so a product outside that range rejects the
  // record. kernels + out_c is the whole weight block with its biases, and the rounded volume is
  // what Conv3DNormalLayer::Init narrows into col_stride.
  const int64_t kernels = SizeProduct32({in_c, out_c, kernel_d, kernel_h, kernel_w});
  const int64_t volume = SizeProduct32({out_d, out_h, out_w});
  if (SizeProduct32({in_c, in_d, in_h, in_w}) < 0 || SizeProduct32({out_c, out_d, out_h, out_w}) < 0 ||
      kernels < 0 || kernels + out_c > INT32_MAX ||
      SizeProduct32({in_c, kernel_d, kernel_h, kernel_w}) < 0 || volume < 0 ||
      SizeProduct32({RoundUp16(volume)}) < 0)
    return false;

  ParseFusedActivation(record, act_type, act_fn, act_param);
  act_param.shape = MakeShape({out_c, out_d, out_h, out_w});

  // The -1 holds the batch's place; InitMaxOutput puts the input's batch there.
  input_shapes.assign(1, MakeShape({-1, in_c, in_d, in_h, in_w}));
  output_shapes.assign(1, MakeShape({-1, out_c, out_d, out_h, out_w}));
  return true;
}

Layer* Conv3DLayer::ParseSubLayer(ConfigParser&) {
  return new Conv3DNormalLayer();
}

uint64_t Conv3DLayer::GetWeightsSize() {
  if (group < 1) return 0;
  const int64_t kernels = int64_t{in_c} * out_c * kernel_d * kernel_h * kernel_w;
  return static_cast<uint64_t>(kernels) / static_cast<uint64_t>(group) +
         (has_bias ? static_cast<uint64_t>(out_c) : 0);
}

bool Conv3DLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.shape.ndim < 1) return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  return CreateOutput(0, output, shape, input.dtype, opt);
}

bool Conv3DLayer::Forward(const Tensor&, Tensor& output, const LayerOption&) {
  if (output.shape.ndim < 2 || output.strides.ndim < 3) return true;
  const int64_t batch = output.shape.dims[0], channels = output.shape.dims[1];
  const int64_t item = output.strides.dims[1], size = output.strides.dims[2];
  if (batch < 1) return true;
  float* out = output.ptr<float>();
  if (has_bias && bias_on && bias != nullptr) AddChannelBias(out, batch, item, channels, size, bias);
  // Comes after the bias because the activation takes the biased sum: with a relu, -3 and a bias
  // of 5 give 2, while the other order would give 5.
  ApplyFusedActivation(act_fn, &act_param, out, batch, item);
  return true;
}

}  // namespace kivo

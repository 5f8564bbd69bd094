// The "conv" front: geometry parsing, specialisation, output and epilogue.
#include "layers/conv_layer.h"

#include "layers/conv_depthwise_layer.h"
#include "layers/conv_geometry.h"
#include "layers/conv_group_layer.h"
#include "layers/conv_normal_layer.h"
#include "runtime/common.h"

namespace kivo {

// A false return can leave the fields already assigned in place. ConvGroupLayer runs this first
// for the whole record, then again in each sub-layer on a record rewritten to one group's
// channels.
bool ConvLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;

  Conv2DGeometry g;
  if (!ReadConv2DGeometry(record, &g)) return false;
  SetGeometry(g, this);
  has_bias = record.get_bias();
  bias = nullptr;
  bias_on = true;
  // For example, width 224 with padding 1 and 1, kernel 3 and stride 2 gives (224 + 2 - 3) / 2 + 1
  // = 112 columns.
  if (!ConvOutputSize(in_w, pad_left, pad_right, kernel_w, stride_w, &out_w) ||
      !ConvOutputSize(in_h, pad_top, pad_bottom, kernel_h, stride_h, &out_h))
    return false;

  const int groups = record.get_group();
  group = groups < 1 ? 1 : groups;
  if (in_c % group != 0 || out_c % group != 0) return false;
  // Every size the layer forms must fit the int32 range of tensors and of
  // the multiply's arguments.
  const int64_t kernels = SizeProduct32({in_c, out_c, kernel_h, kernel_w});
  // A negative product means the size was refused. The weights bound counts out_c biases even when
  // the record has none, and the last product covers the rounded row pitch that
  // ConvNormalLayer::Init narrows to int32.
  if (SizeProduct32({in_c, in_h, in_w}) < 0 || SizeProduct32({out_c, out_h, out_w}) < 0 ||
      kernels < 0 || kernels / group + out_c > INT32_MAX ||
      SizeProduct32({in_c, kernel_h, kernel_w}) < 0 ||
      SizeProduct32({RoundUp16(int64_t{out_h} * out_w)}) < 0)
    return false;

  ParseFusedActivation(record, act_type, act_fn, act_param);
  act_param.shape = MakeShape({out_c, out_h, out_w});

  // The -1 stands for the batch, which InitMaxOutput and ShapeOutput replace with that of the
  // input.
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
  // With 32 groups, 32 inputs and 32 kernels are depthwise, while 64 kernels go to ConvGroupLayer.
  if (g >= 2 && c == g && n == c) {
    // Every depthwise record, strided ones included: the depthwise class
    // has a general path for what the 3x3 stride-1 kernels cannot serve.
    return new ConvDepthwiseLayer();
  }
  if (g <= 1) return new ConvNormalLayer();
  return new ConvGroupLayer();
}

// Counts floats, not bytes, and gives 0 while group is still unset.
uint64_t ConvLayer::GetWeightsSize() {
  if (group < 1) return 0;
  return static_cast<uint64_t>(KernelWeightsCount() + (has_bias ? out_c : 0));
}

// Multiplies before dividing: 64 inputs, 128 outputs, a 3x3 kernel and 2 groups give 73728 / 2 =
// 36864.
int64_t ConvLayer::KernelWeightsCount() const {
  return int64_t{in_c} * out_c * kernel_w * kernel_h / (group < 1 ? 1 : group);
}

bool ConvLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.shape.ndim < 1) return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  return CreateOutput(0, output, shape, input.dtype, opt);
}

bool ConvLayer::ShapeOutput(const Tensor& input, Tensor& output) const {
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  return ReshapeOutput(0, output, shape, input.dtype);
}

void ConvLayer::AddBias(float* out, int64_t batch, int64_t item) const {
  if (!has_bias || !bias_on || bias == nullptr) return;
  AddChannelBias(out, batch, item, out_c, int64_t{out_h} * out_w, bias);
}

void ConvLayer::ApplyActivation(float* out, int64_t batch, int64_t item) {
  ApplyFusedActivation(act_fn, &act_param, out, batch, item);
}

// ConvNormalLayer::Compute adds the bias itself, so its Forward calls only ApplyActivation after
// it; coming through here as well would add the bias twice.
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

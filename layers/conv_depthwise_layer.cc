// Depthwise 2-D convolution: the 3x3 stride-1 kernels, or a direct loop.
#include "layers/conv_depthwise_layer.h"

#include <cmath>

#include "kernels/depthwise_conv.h"
#include "layers/conv_geometry.h"

namespace kivo {

bool ConvDepthwiseLayer::Init() {
  return CommitWeights();
}

bool ConvDepthwiseLayer::CommitWeights() {
  bias = weights ? weights + KernelWeightsCount() : nullptr;
  return true;
}

bool ConvDepthwiseLayer::UsesKernels() const {
  // The kernels write H x W planes: only pads of 1 make that the output.
  return kernel_h == 3 && kernel_w == 3 && stride_h == 1 && stride_w == 1 && pad_top == 1 &&
         pad_bottom == 1 && pad_left == 1 && pad_right == 1;
}

void ConvDepthwiseLayer::ForwardGeneral(const float* in, float* out) const {
  const int64_t H = in_h, W = in_w, OH = out_h, OW = out_w;
  const int64_t kh = kernel_h, kw = kernel_w, sh = stride_h, sw = stride_w;
  for (int64_t c = 0; c < in_c; ++c) {
    const float* plane = in + c * H * W;
    const float* k = weights + c * kh * kw;
    float* o = out + c * OH * OW;
    for (int64_t oh = 0; oh < OH; ++oh) {
      float* row = o + oh * OW;
      for (int64_t ow = 0; ow < OW; ++ow) row[ow] = 0.0f;
      for (int64_t i = 0; i < kh; ++i) {
        const int64_t y = oh * sh + i - pad_top;
        if (y < 0 || y >= H) continue;
        const float* src = plane + y * W;
        for (int64_t j = 0; j < kw; ++j) {
          // Output columns whose tap x = ow * sw + j - pl lies in the row.
          const int64_t x0 = j - pad_left;
          int64_t lo, hi;
          TapRange(x0, sw, W, OW, &lo, &hi);
          const float w = k[i * kw + j];
          if (sw == 1) {
            for (int64_t ow = lo; ow < hi; ++ow) row[ow] = std::fma(w, src[ow + x0], row[ow]);
          } else {
            for (int64_t ow = lo; ow < hi; ++ow) row[ow] = std::fma(w, src[ow * sw + x0], row[ow]);
          }
        }
      }
    }
  }
}

bool ConvDepthwiseLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (input.shape.ndim < 1 || !ShapeOutput(input, output)) return false;
  const int64_t batch = input.shape.dims[0];
  if (batch < 1) return ConvLayer::Forward(input, output, opt);
  const int64_t si = input.strides.dims[1], so = output.strides.dims[1];
  float* in = input.ptr<float>();
  float* out = output.ptr<float>();
  if (!UsesKernels()) {
    for (int64_t b = 0; b < batch; ++b) ForwardGeneral(in + b * si, out + b * so);
    return ConvLayer::Forward(input, output, opt);
  }
  if (has_bias && act_type == ACTIVATION_RELU) {
    // Bias and clamp inside the kernel; no epilogue.
    for (int64_t b = 0; b < batch; ++b)
      dwConv3x3s1NoPaddingBiasRelu(out + b * so, in + b * si, bias, in_w, in_h, stride_h, stride_w,
                                   weights, kernel_w, kernel_h, in_c, opt.num);
    return true;
  }
  if (!(has_bias && bias_on && bias)) {
    for (int64_t b = 0; b < batch; ++b)
      dwConv3x3s1NoPadding(out + b * so, in + b * si, in_w, in_h, stride_h, stride_w, weights,
                           kernel_w, kernel_h, in_c, opt.num);
    return ConvLayer::Forward(input, output, opt);
  }
  // One plane at a time, so that the bias is added while the plane is
  // still in L1 (the same sums as one call over all planes and a bias
  // pass after it).
  const int64_t plane = int64_t{in_h} * in_w;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t c = 0; c < in_c; ++c) {
      float* o = out + b * so + c * plane;
      dwConv3x3s1NoPadding(o, in + b * si + c * plane, in_w, in_h, stride_h, stride_w,
                           weights + 9 * c, kernel_w, kernel_h, 1, opt.num);
      AddPlaneBias(o, plane, bias[c]);
    }
  ApplyActivation(out, batch, so);
  return true;
}

}  // namespace kivo

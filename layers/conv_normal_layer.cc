// Ungrouped 2-D convolution through a column matrix and cblas_sgemm.
#include "layers/conv_normal_layer.h"

#include <algorithm>
#include <cstring>

#include "kernels/cblas_x86.h"
#include "layers/conv_geometry.h"
#include "runtime/common.h"

namespace kivo {

bool ConvNormalLayer::Init() {
  col_stride = static_cast<int32_t>(RoundUp16(int64_t{out_h} * out_w));
  return CommitWeights();
}

bool ConvNormalLayer::CommitWeights() {
  const int64_t K = int64_t{in_c} * kernel_h * kernel_w;
  bias = weights ? weights + int64_t{out_c} * K : nullptr;
  // The channel path multiplies weights packed here, so a commit repacks.
  if (weights && ChannelPath())
    return PackChannelWeights(weights, out_c, K, private_pool, &packed_weights);
  return true;
}

bool ConvNormalLayer::ChannelPath() const {
  return !IsPointwise() && Columns(nullptr).ChannelPath(out_c);
}

bool ConvNormalLayer::IsPointwise() const {
  return kernel_h == 1 && kernel_w == 1 && stride_h == 1 && stride_w == 1 && pad_top == 0 &&
         pad_bottom == 0 && pad_left == 0 && pad_right == 0;
}

ColumnSource ConvNormalLayer::Columns(const float* in) const {
  ColumnSource cols;
  cols.in = in;
  cols.C = in_c, cols.H = in_h, cols.W = in_w;
  cols.kh = kernel_h, cols.kw = kernel_w, cols.sh = stride_h, cols.sw = stride_w;
  cols.ph = pad_top, cols.pw = pad_left, cols.OH = out_h, cols.OW = out_w;
  return cols;
}

ScratchList ConvNormalLayer::Scratch() const {
  // The column matrix itself is never stored (see ColumnSource).
  return Columns(nullptr).Scratch(out_c);
}

bool ConvNormalLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.shape.ndim < 2) return false;
  if (!PlanScratch(opt, Scratch())) return false;
  return ConvLayer::InitMaxOutput(input, output, opt);
}

bool ConvNormalLayer::Img2Col(float* col, const float* in) {
  Img2ColRange(col, col_stride, in, 0, int64_t{out_h} * out_w);
  return true;
}

void ConvNormalLayer::Img2ColRange(float* col, int64_t pitch, const float* in, int64_t p0,
                                   int64_t p1) const {
  const int64_t H = in_h, W = in_w, OW = out_w;
  // Where the range starts; each row walks it one output row at a time.
  const int64_t oh0 = p0 / OW, ow0 = p0 % OW;
  for (int64_t c = 0; c < in_c; ++c) {
    const float* plane = in + c * H * W;
    for (int64_t i = 0; i < kernel_h; ++i) {
      for (int64_t j = 0; j < kernel_w; ++j) {
        float* dst = col + ((c * kernel_h + i) * kernel_w + j) * pitch;
        const int64_t x0 = j - pad_left;
        int64_t lo, hi;
        TapRange(x0, stride_w, W, OW, &lo, &hi);
        int64_t oh = oh0, ow_a = ow0;
        for (int64_t p = p0; p < p1; ++oh, ow_a = 0) {
          const int64_t ow_b = std::min(OW, ow_a + (p1 - p));
          const int64_t y = i + oh * stride_h - pad_top;
          const float* row = (y >= 0 && y < H) ? plane + y * W : nullptr;
          GatherTaps(dst + (p - p0), row, x0, stride_w, ow_a, ow_b, lo, hi);
          p += ow_b - ow_a;
        }
      }
    }
  }
}

bool ConvNormalLayer::Compute(const float* in, int64_t in_item, float* out, int64_t out_item,
                              int64_t batch, const ScratchTaker& scratch, bool relu) {
  // A 1x1 kernel with unit strides and no padding reads the input directly:
  // its rows are the column matrix's (row pitch P).
  const bool pointwise = IsPointwise();
  const float* b = has_bias && bias_on ? bias : nullptr;
  bool activated = false;
  for (int64_t i = 0; i < batch; ++i)
    activated = ConvolveItem(weights, packed_weights, b, relu, out_c, Columns(in + i * in_item),
                             pointwise, out + i * out_item, scratch);
  return activated;
}

bool ConvNormalLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (input.shape.ndim < 2 || !ShapeOutput(input, output)) return false;
  const int64_t batch = input.shape.dims[0];
  if (batch < 1) return ConvLayer::Forward(input, output, opt);
  if (ChannelPath() && packed_weights == nullptr) return false;
  ScratchTaker scratch(opt, Scratch());
  if (!scratch.ok()) return false;
  // The bias is in already, and a relu too where the multiply stores it;
  // the epilogue's activation remains otherwise.
  if (!Compute(input.ptr<float>(), input.strides.dims[1], output.ptr<float>(),
               output.strides.dims[1], batch, scratch, act_fn && act_type == ACTIVATION_RELU))
    ApplyActivation(output.ptr<float>(), batch, output.strides.dims[1]);
  return true;
}

}  // namespace kivo

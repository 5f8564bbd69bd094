// Ungrouped 2-D convolution through a column matrix and cblas_sgemm.
#include "layers/conv_normal_layer.h"

#include <cstring>

#include "kernels/cblas_x86.h"
#include "layers/conv_geometry.h"

namespace kivo {

bool ConvNormalLayer::Init() {
  col_stride = static_cast<int32_t>(RoundUp16(int64_t{out_h} * out_w));
  return CommitWeights();
}

bool ConvNormalLayer::CommitWeights() {
  bias = weights ? weights + int64_t{out_c} * in_c * kernel_h * kernel_w : nullptr;
  return true;
}

bool ConvNormalLayer::IsPointwise() const {
  return kernel_h == 1 && kernel_w == 1 && stride_h == 1 && stride_w == 1 && pad_top == 0 &&
         pad_bottom == 0 && pad_left == 0 && pad_right == 0;
}

uint64_t ConvNormalLayer::ScratchBytes(int64_t batch, int64_t channels,
                                       uint64_t element_size) const {
  if (batch < 0 || channels < 0) return 0;
  // Row pitch as Init sets it, so that planning before Init agrees.
  const uint64_t pitch = static_cast<uint64_t>(RoundUp16(int64_t{out_h} * out_w));
  return ScratchProduct({static_cast<uint64_t>(batch), static_cast<uint64_t>(channels),
                         static_cast<uint64_t>(kernel_h), static_cast<uint64_t>(kernel_w), pitch,
                         element_size});
}

bool ConvNormalLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.shape.ndim < 2) return false;
  const uint64_t bytes =
      ScratchBytes(input.shape.dims[0], input.shape.dims[1], DataTypeSize(input.dtype));
  if (bytes == 0 && input.shape.dims[0] > 0) return false;
  PlanFree(opt, PlanScratch(opt, bytes));
  return ConvLayer::InitMaxOutput(input, output, opt);
}

bool ConvNormalLayer::Img2Col(float* col, const float* in) {
  const int64_t H = in_h, W = in_w, OH = out_h, OW = out_w;
  const int64_t pitch = col_stride;
  for (int64_t c = 0; c < in_c; ++c) {
    const float* plane = in + c * H * W;
    for (int64_t i = 0; i < kernel_h; ++i) {
      for (int64_t j = 0; j < kernel_w; ++j) {
        float* row = col + ((c * kernel_h + i) * kernel_w + j) * pitch;
        // Output columns whose tap x = j + ow * sw - pl lies inside the row:
        // [ow_lo, ow_hi).
        const int64_t x0 = j - pad_left;
        int64_t ow_lo = x0 >= 0 ? 0 : (-x0 + stride_w - 1) / stride_w;
        int64_t ow_hi = W - x0 <= 0 ? 0 : (W - x0 + stride_w - 1) / stride_w;
        if (ow_hi > OW) ow_hi = OW;
        if (ow_lo > ow_hi) ow_lo = ow_hi;
        for (int64_t oh = 0; oh < OH; ++oh) {
          float* dst = row + oh * OW;
          const int64_t y = i + oh * stride_h - pad_top;
          if (y < 0 || y >= H) {
            std::memset(dst, 0, static_cast<size_t>(OW) * sizeof(float));
            continue;
          }
          const float* src = plane + y * W;
          for (int64_t ow = 0; ow < ow_lo; ++ow) dst[ow] = 0.0f;
          if (stride_w == 1) {
            if (ow_hi > ow_lo)
              std::memcpy(dst + ow_lo, src + x0 + ow_lo,
                          static_cast<size_t>(ow_hi - ow_lo) * sizeof(float));
          } else {
            for (int64_t ow = ow_lo; ow < ow_hi; ++ow) dst[ow] = src[x0 + ow * stride_w];
          }
          for (int64_t ow = ow_hi; ow < OW; ++ow) dst[ow] = 0.0f;
        }
      }
    }
  }
  return true;
}

void ConvNormalLayer::Compute(const float* in, int64_t in_item, float* out, int64_t out_item,
                              int64_t batch, float* scratch) {
  const int K = in_c * kernel_h * kernel_w;
  const int P = out_h * out_w;
  if (IsPointwise()) {
    // The input is already the K x P column matrix; it is re-strided only
    // when P is not a multiple of 16.
    const float* base = in;
    if (col_stride != P) {
      for (int64_t r = 0; r < batch * K; ++r)
        std::memcpy(scratch + r * col_stride, in + r * P, static_cast<size_t>(P) * sizeof(float));
      base = scratch;
    }
    for (int64_t b = 0; b < batch; ++b)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_c, P, K, 1.0f, weights, K,
                  base + b * K * int64_t{col_stride}, col_stride, 0.0f, out + b * out_item, P);
    return;
  }
  for (int64_t b = 0; b < batch; ++b) {
    Img2Col(scratch, in + b * in_item);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_c, P, K, 1.0f, weights, K, scratch,
                col_stride, 0.0f, out + b * out_item, P);
  }
}

bool ConvNormalLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (input.shape.ndim < 2) return false;
  ShapeOutput(input, output);
  const int64_t batch = input.shape.dims[0];
  if (batch < 1) return ConvLayer::Forward(input, output, opt);
  const uint64_t bytes = ScratchBytes(batch, input.shape.dims[1], sizeof(float));
  float* scratch = bytes ? static_cast<float*>(TakeScratch(opt, bytes)) : nullptr;
  if (scratch == nullptr) return false;
  Compute(input.ptr<float>(), input.strides.dims[1], output.ptr<float>(), output.strides.dims[1],
          batch, scratch);
  GiveBackScratch(opt, scratch);
  return ConvLayer::Forward(input, output, opt);
}

}  // namespace kivo

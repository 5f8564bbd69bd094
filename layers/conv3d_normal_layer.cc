// 3-D convolution through a column matrix and cblas_sgemm.
#include "layers/conv3d_normal_layer.h"

#include <cstring>

#include "kernels/cblas_x86.h"
#include "layers/conv_geometry.h"

namespace kivo {

bool Conv3DNormalLayer::Init() {
  col_stride = static_cast<int32_t>(RoundUp16(int64_t{out_d} * out_h * out_w));
  return CommitWeights();
}

bool Conv3DNormalLayer::CommitWeights() {
  bias = weights ? weights + int64_t{kernel_d} * kernel_h * kernel_w * in_c * out_c : nullptr;
  return true;
}

bool Conv3DNormalLayer::IsPointwise() const {
  return kernel_d == 1 && kernel_h == 1 && kernel_w == 1 && stride_d == 1 && stride_h == 1 &&
         stride_w == 1 && pad_d_begin == 0 && pad_d_end == 0 && pad_h_begin == 0 &&
         pad_h_end == 0 && pad_w_begin == 0 && pad_w_end == 0;
}

uint64_t Conv3DNormalLayer::ScratchBytes(const Tensor& input, uint64_t element_size) const {
  if (input.shape.ndim < 2 || input.shape.dims[0] < 0 || input.shape.dims[1] < 0) return 0;
  const uint64_t pitch = static_cast<uint64_t>(RoundUp16(int64_t{out_d} * out_h * out_w));
  return ScratchProduct({static_cast<uint64_t>(input.shape.dims[0]),
                         static_cast<uint64_t>(input.shape.dims[1]),
                         static_cast<uint64_t>(kernel_d), static_cast<uint64_t>(kernel_h),
                         static_cast<uint64_t>(kernel_w), pitch, element_size});
}

bool Conv3DNormalLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  const uint64_t bytes = ScratchBytes(input, DataTypeSize(input.dtype));
  if (bytes == 0 && !(input.shape.ndim >= 1 && input.shape.dims[0] == 0)) return false;
  PlanFree(opt, PlanScratch(opt, bytes));
  return Conv3DLayer::InitMaxOutput(input, output, opt);
}

bool Conv3DNormalLayer::Img2Col(float* col, const float* in) {
  const int64_t D = in_d, H = in_h, W = in_w, OD = out_d, OH = out_h, OW = out_w;
  const int64_t sd = stride_d, sh = stride_h, sw = stride_w;
  for (int64_t c = 0; c < in_c; ++c) {
    const float* volume = in + c * D * H * W;
    for (int64_t a = 0; a < kernel_d; ++a)
      for (int64_t i = 0; i < kernel_h; ++i)
        for (int64_t j = 0; j < kernel_w; ++j) {
          float* row = col + (((c * kernel_d + a) * kernel_h + i) * kernel_w + j) * col_stride;
          const int64_t x0 = j - pad_w_begin;
          int64_t lo = x0 >= 0 ? 0 : (-x0 + sw - 1) / sw;
          int64_t hi = W - x0 <= 0 ? 0 : (W - x0 + sw - 1) / sw;
          if (hi > OW) hi = OW;
          if (lo > hi) lo = hi;
          for (int64_t od = 0; od < OD; ++od) {
            float* dplane = row + od * OH * OW;
            const int64_t z = a + od * sd - pad_d_begin;
            if (z < 0 || z >= D) {
              std::memset(dplane, 0, static_cast<size_t>(OH * OW) * sizeof(float));
              continue;
            }
            for (int64_t oh = 0; oh < OH; ++oh) {
              float* dst = dplane + oh * OW;
              const int64_t y = i + oh * sh - pad_h_begin;
              if (y < 0 || y >= H) {
                std::memset(dst, 0, static_cast<size_t>(OW) * sizeof(float));
                continue;
              }
              const float* src = volume + (z * H + y) * W;
              for (int64_t ow = 0; ow < lo; ++ow) dst[ow] = 0.0f;
              if (sw == 1) {
                if (hi > lo)
                  std::memcpy(dst + lo, src + x0 + lo,
                              static_cast<size_t>(hi - lo) * sizeof(float));
              } else {
                for (int64_t ow = lo; ow < hi; ++ow) dst[ow] = src[x0 + ow * sw];
              }
              for (int64_t ow = hi; ow < OW; ++ow) dst[ow] = 0.0f;
            }
          }
        }
  }
  return true;
}

bool Conv3DNormalLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (input.shape.ndim < 2) return false;
  output.shape = output_shapes[0];
  output.shape.dims[0] = input.shape.dims[0];
  output.InitStrides();
  output.dtype = input.dtype;
  const int64_t batch = input.shape.dims[0];
  if (batch < 1) return Conv3DLayer::Forward(input, output, opt);
  const uint64_t bytes = ScratchBytes(input, sizeof(float));
  float* scratch = bytes ? static_cast<float*>(TakeScratch(opt, bytes)) : nullptr;
  if (scratch == nullptr) return false;
  const int K = in_c * kernel_d * kernel_h * kernel_w;
  const int P = out_d * out_h * out_w;
  const int64_t si = input.strides.dims[1], so = output.strides.dims[1];
  const float* in = input.ptr<float>();
  float* out = output.ptr<float>();
  if (IsPointwise()) {
    const float* base = in;
    if (col_stride != P) {
      for (int64_t r = 0; r < batch * K; ++r)
        std::memcpy(scratch + r * col_stride, in + r * P, static_cast<size_t>(P) * sizeof(float));
      base = scratch;
    }
    for (int64_t b = 0; b < batch; ++b)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_c, P, K, 1.0f, weights, K,
                  base + b * K * int64_t{col_stride}, col_stride, 0.0f, out + b * so, P);
  } else {
    // Img2Col writes every entry that the multiply reads (the row pads
    // are never read), so the scratch is not cleared first.
    for (int64_t b = 0; b < batch; ++b) {
      Img2Col(scratch, in + b * si);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_c, P, K, 1.0f, weights, K, scratch,
                  col_stride, 0.0f, out + b * so, P);
    }
  }
  GiveBackScratch(opt, scratch);
  return Conv3DLayer::Forward(input, output, opt);
}

}  // namespace kivo

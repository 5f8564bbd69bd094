// Transposed 2-D convolution: one multiply per item, then col2im.
#include "layers/conv_transpose_layer.h"

#include <cstring>

#include "kernels/cblas_x86.h"
#include "layers/conv_geometry.h"

namespace kivo {

bool ConvTransposeLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;

  const std::vector<int> input = record.get_input();
  const std::vector<int> kernel = record.get_kernel();
  const std::vector<int> stride = record.get_stride();
  const std::vector<int> output = record.get_output();
  if (input.size() < 3 || kernel.size() < 3 || stride.size() < 2 || output.size() < 3) return false;
  in_c = input[0];
  in_h = input[1];
  in_w = input[2];
  kernel_h = kernel[1];
  kernel_w = kernel[2];
  has_bias = record.get_bias();
  stride_h = stride[0];
  stride_w = stride[1];
  if (!ReadPadding2D(record.get_padding(), &pad_top, &pad_bottom, &pad_left, &pad_right))
    return false;
  out_c = output[0];
  out_h = output[1];
  out_w = output[2];
  if (kernel[0] != out_c || out_c < 1 || out_h < 1 || out_w < 1) return false;
  if (in_c < 1 || in_h < 1 || in_w < 1 || kernel_h < 1 || kernel_w < 1 || stride_h < 1 ||
      stride_w < 1)
    return false;

  const int g = record.get_group();
  group = g < 1 ? 1 : g;
  // The multiply reads C*N*kh*kw weights: a grouped record's block (the
  // count divided by g) would be read past its end.
  if (group != 1) return false;
  int64_t n;
  if (!Int32Product({in_c, in_h, in_w}, &n) || !Int32Product({out_c, out_h, out_w}, &n) ||
      !Int32Product({in_c, out_c, kernel_h, kernel_w}, &n) || n + out_c > INT32_MAX ||
      !Int32Product({out_c, kernel_h, kernel_w}, &n))
    return false;

  ParseFusedActivation(record, act_type, act_fn, act_param);
  // One output item, whatever else "output" lists: the activation covers
  // exactly the N * OH * OW floats of an item.
  act_param.shape = MakeShape({out_c, out_h, out_w});

  input_shapes.assign(1, MakeShape({-1, in_c, in_h, in_w}));
  output_shapes.assign(1, MakeShape({-1, out_c, out_h, out_w}));
  return true;
}

uint64_t ConvTransposeLayer::GetWeightsSize() {
  if (group < 1) return 0;
  return static_cast<uint64_t>(int64_t{in_c} * out_c * kernel_w * kernel_h / group +
                               (has_bias ? out_c : 0));
}

bool ConvTransposeLayer::Init() {
  CommitWeights();
  return true;
}

bool ConvTransposeLayer::CommitWeights() {
  bias = weights ? weights + int64_t{in_c} * out_c * kernel_h * kernel_w : nullptr;
  return true;
}

uint64_t ConvTransposeLayer::ScratchBytes(int64_t batch, uint64_t element_size) const {
  if (batch < 0) return 0;
  return ScratchProduct({static_cast<uint64_t>(out_c), static_cast<uint64_t>(batch),
                         static_cast<uint64_t>(kernel_h), static_cast<uint64_t>(kernel_w),
                         static_cast<uint64_t>(in_h), static_cast<uint64_t>(in_w), element_size});
}

bool ConvTransposeLayer::InitMaxOutput(const Tensor& input, Tensor& output,
                                       const LayerOption& opt) {
  if (input.shape.ndim < 1) return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  if (!output.Create(shape, input.dtype, opt.pool, DLDevice{1, 0})) return false;
  const uint64_t bytes = ScratchBytes(input.shape.dims[0], DataTypeSize(input.dtype));
  if (bytes == 0 && input.shape.dims[0] > 0) return false;
  PlanFree(opt, PlanScratch(opt, bytes));
  return true;
}

void ConvTransposeLayer::Col2Im(const float* col, float* out) const {
  const int64_t H = in_h, W = in_w, OH = out_h, OW = out_w, P = H * W;
  const int64_t sh = stride_h, sw = stride_w;
  for (int64_t n = 0; n < out_c; ++n) {
    float* o = out + n * OH * OW;
    for (int64_t i = 0; i < kernel_h; ++i) {
      for (int64_t j = 0; j < kernel_w; ++j) {
        const float* c = col + ((n * kernel_h + i) * kernel_w + j) * P;
        // Input columns x whose target ox = x * sw + j - pl lies in [0, OW).
        const int64_t x0 = j - pad_left;
        int64_t lo = x0 >= 0 ? 0 : (-x0 + sw - 1) / sw;
        int64_t hi = OW - x0 <= 0 ? 0 : (OW - x0 + sw - 1) / sw;
        if (hi > W) hi = W;
        for (int64_t y = 0; y < H; ++y) {
          const int64_t oy = y * sh + i - pad_top;
          if (oy < 0 || oy >= OH) continue;
          float* orow = o + oy * OW;
          const float* crow = c + y * W;
          if (sw == 1) {
            for (int64_t x = lo; x < hi; ++x) orow[x + x0] += crow[x];
          } else {
            for (int64_t x = lo; x < hi; ++x) orow[x * sw + x0] += crow[x];
          }
        }
      }
    }
  }
}

bool ConvTransposeLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (input.shape.ndim < 1) return false;
  output.shape = output_shapes[0];
  output.shape.dims[0] = input.shape.dims[0];
  output.InitStrides();
  output.dtype = input.dtype;
  const int64_t batch = input.shape.dims[0];
  if (batch < 1) return true;
  const uint64_t bytes = ScratchBytes(batch, sizeof(float));
  float* col = bytes ? static_cast<float*>(TakeScratch(opt, bytes)) : nullptr;
  if (col == nullptr) return false;
  const int M = out_c * kernel_h * kernel_w;
  const int P = in_h * in_w;
  const int64_t si = input.strides.dims[1], so = output.strides.dims[1];
  const float* in = input.ptr<float>();
  float* out = output.ptr<float>();
  for (int64_t b = 0; b < batch; ++b) {
    float* o = out + b * so;
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, M, P, in_c, 1.0f, weights, M, in + b * si,
                P, 0.0f, col, P);
    std::memset(o, 0, static_cast<size_t>(so) * sizeof(float));
    Col2Im(col, o);
  }
  if (has_bias && bias) {
    const int64_t plane = int64_t{out_h} * out_w;
    for (int64_t b = 0; b < batch; ++b)
      for (int64_t n = 0; n < out_c; ++n) {
        float* p = out + b * so + n * plane;
        const float v = bias[n];
        for (int64_t k = 0; k < plane; ++k) p[k] += v;
      }
  }
  ApplyFusedActivation(act_fn, &act_param, out, batch, so);
  GiveBackScratch(opt, col);
  return true;
}

}  // namespace kivo

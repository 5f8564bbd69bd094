// Transposed 2-D convolution: one multiply per item, then col2im.
#include "layers/conv_transpose_layer.h"

#include <cstring>

#include "kernels/cblas_x86.h"
#include "layers/conv_geometry.h"
#include "runtime/common.h"

namespace kivo {

// Runs a transposed convolution on float input as one matrix product per item, followed by a
// scatter-add of the resulting patches. ParseParams fixes the geometry and the declared shapes
// that planning and running later fill with the real batch. CommitWeights has to place the bias
// pointer before Forward can add a bias, and InitMaxOutput plans the same scratch list that
// Forward takes. Forward multiplies, clears the output item, scatters into it, and adds bias and
// activation once all items are done.
bool ConvTransposeLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;

  // The 2-D geometry as a convolution reads it; "kernel"[0] must name the
  // output channels of "output".
  Conv2DGeometry geo;
  if (!ReadConv2DGeometry(record, &geo)) return false;
  const std::vector<int> output = record.get_output();
  if (output.size() < 3) return false;
  SetGeometry(geo, this);
  has_bias = record.get_bias();
  out_h = output[1];
  out_w = output[2];
  if (output[0] != out_c || out_h < 1 || out_w < 1) return false;

  const int g = record.get_group();
  group = g < 1 ? 1 : g;
  // The multiply reads C*N*kh*kw weights: a grouped record's block (the
  // count divided by g) would be read past its end.
  if (group != 1) return false;
  // Forward computes M and P as plain int, so these limits are what keep both from overflowing.
  const int64_t kernels = SizeProduct32({in_c, out_c, kernel_h, kernel_w});
  if (SizeProduct32({in_c, in_h, in_w}) < 0 || SizeProduct32({out_c, out_h, out_w}) < 0 ||
      kernels < 0 || kernels + out_c > INT32_MAX || SizeProduct32({out_c, kernel_h, kernel_w}) < 0)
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
  // group is 0 until ParseParams sets it, and it is the divisor below.
  if (group < 1) return 0;
  return static_cast<uint64_t>(int64_t{in_c} * out_c * kernel_w * kernel_h / group +
                               (has_bias ? out_c : 0));
}

bool ConvTransposeLayer::Init() {
  CommitWeights();
  return true;
}

bool ConvTransposeLayer::CommitWeights() {
  // Bias follows the kernels in the same array: with in_c 2, out_c 3 and a 2 x 2 kernel it starts
  // 24 floats in. The pointer is set even for a record without bias, hence Forward's test of
  // has_bias.
  bias = weights ? weights + int64_t{in_c} * out_c * kernel_h * kernel_w : nullptr;
  return true;
}

ScratchList ConvTransposeLayer::Scratch(int64_t batch) const {
  return ScratchList().AddFloats(SizeProduct({out_c, batch, kernel_h, kernel_w, in_h, in_w}));
}

bool ConvTransposeLayer::InitMaxOutput(const Tensor& input, Tensor& output,
                                       const LayerOption& opt) {
  if (input.shape.ndim < 1) return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  if (!CreateOutput(0, output, shape, input.dtype, opt)) return false;
  return PlanScratch(opt, Scratch(input.shape.dims[0]));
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
        int64_t lo, hi;
        // With pad_left 1, j 0, stride 2, W 3 and OW 5, columns 0, 1, 2 aim at -1, 1, 3, so only x
        // = 1 and 2 are kept.
        TapRange(x0, sw, OW, W, &lo, &hi);
        for (int64_t y = 0; y < H; ++y) {
          const int64_t oy = y * sh + i - pad_top;
          if (oy < 0 || oy >= OH) continue;
          float* orow = o + oy * OW;
          const float* crow = c + y * W;
          if (sw == 1) {
            // Adds rather than stores, because patches overlap wherever the kernel is larger than
            // the stride.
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
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  if (!ReshapeOutput(0, output, shape, input.dtype)) return false;
  const int64_t batch = input.shape.dims[0];
  if (batch < 1) return true;
  ScratchTaker scratch(opt, Scratch(batch));
  if (!scratch.ok()) return false;
  float* col = scratch.get<float>(0);
  const int M = out_c * kernel_h * kernel_w;
  const int P = in_h * in_w;
  const int64_t si = input.strides.dims[1], so = output.strides.dims[1];
  const float* in = input.ptr<float>();
  float* out = output.ptr<float>();
  for (int64_t b = 0; b < batch; ++b) {
    float* o = out + b * so;
    // The transposed weights (M x in_c) times the item (in_c x P) give M x P. Beta 0 overwrites
    // col, so items can reuse it uncleared.
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, M, P, in_c, 1.0f, weights, M, in + b * si,
                P, 0.0f, col, P);
    // Col2Im only adds, and positions no patch reaches must read 0.
    std::memset(o, 0, static_cast<size_t>(so) * sizeof(float));
    Col2Im(col, o);
  }
  // Added after the scatter, so each output element gets its bias once, however many patches
  // overlap there.
  if (has_bias && bias) AddChannelBias(out, batch, so, out_c, int64_t{out_h} * out_w, bias);
  ApplyFusedActivation(act_fn, &act_param, out, batch, so);
  return true;
}

}  // namespace kivo

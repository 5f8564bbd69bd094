// 3-D convolution through a column matrix and cblas_sgemm.
#include "layers/conv3d_normal_layer.h"

#include <algorithm>
#include <cstring>

#include "kernels/cblas_x86.h"
#include "layers/conv_geometry.h"
#include "runtime/common.h"

namespace kivo {

// Convolves each item as a product of the weights with a matrix of input taps, one row per kernel
// position and input channel, one column per output position. Init needs the parsed geometry, and
// the weights if they are to be packed, since CommitWeights locates the biases and does the
// packing. InitMaxOutput plans the same scratch list that Forward later takes. ConvolveItem picks
// the multiply and adds the bias itself, so a batch with items does not go through the base
// class's Forward.
bool Conv3DNormalLayer::Init() {
  col_stride = static_cast<int32_t>(RoundUp16(int64_t{out_d} * out_h * out_w));
  return CommitWeights();
}

bool Conv3DNormalLayer::CommitWeights() {
  // K is the weight count of one output channel; the biases follow all K * out_c weights in the
  // same block.
  const int64_t K = int64_t{kernel_d} * kernel_h * kernel_w * in_c;
  bias = weights ? weights + K * out_c : nullptr;
  // The channel path multiplies weights packed here, so a commit repacks.
  if (weights && ChannelPath())
    return PackChannelWeights(weights, out_c, K, private_pool, &packed_weights);
  return true;
}

bool Conv3DNormalLayer::ChannelPath() const {
  // A pointwise kernel is excluded because ConvolveItem sends it to cblas_sgemm on the unpacked
  // weights before it considers the channel path.
  return !IsPointwise() && Columns(nullptr).ChannelPath(out_c);
}

bool Conv3DNormalLayer::IsPointwise() const {
  return kernel_d == 1 && kernel_h == 1 && kernel_w == 1 && stride_d == 1 && stride_h == 1 &&
         stride_w == 1 && pad_d_begin == 0 && pad_d_end == 0 && pad_h_begin == 0 &&
         pad_h_end == 0 && pad_w_begin == 0 && pad_w_end == 0;
}

ColumnSource Conv3DNormalLayer::Columns(const float* in) const {
  ColumnSource cols;
  cols.in = in;
  cols.C = in_c, cols.D = in_d, cols.H = in_h, cols.W = in_w;
  cols.kd = kernel_d, cols.kh = kernel_h, cols.kw = kernel_w;
  cols.sd = stride_d, cols.sh = stride_h, cols.sw = stride_w;
  // Only the leading pads are passed on; the trailing ones already count in out_d, out_h and
  // out_w.
  cols.pd = pad_d_begin, cols.ph = pad_h_begin, cols.pw = pad_w_begin;
  cols.OD = out_d, cols.OH = out_h, cols.OW = out_w;
  return cols;
}

ScratchList Conv3DNormalLayer::Scratch(const Tensor& input) const {
  if (input.shape.ndim < 2) return ScratchList().Add(-1);
  // The column matrix itself is never stored (see ColumnSource).
  return Columns(nullptr).Scratch(out_c);
}

bool Conv3DNormalLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (!PlanScratch(opt, Scratch(input))) return false;
  return Conv3DLayer::InitMaxOutput(input, output, opt);
}

bool Conv3DNormalLayer::Img2Col(float* col, const float* in) {
  Img2ColRange(col, col_stride, in, 0, int64_t{out_d} * out_h * out_w);
  return true;
}

void Conv3DNormalLayer::Img2ColRange(float* col, int64_t pitch, const float* in, int64_t p0,
                                     int64_t p1) const {
  const int64_t D = in_d, H = in_h, W = in_w, OH = out_h, OW = out_w;
  // Where the range starts; each row walks it one output row at a time.
  const int64_t od0 = p0 / OW / OH, oh0 = p0 / OW % OH, ow0 = p0 % OW;
  for (int64_t c = 0; c < in_c; ++c) {
    const float* volume = in + c * D * H * W;
    for (int64_t a = 0; a < kernel_d; ++a)
      for (int64_t i = 0; i < kernel_h; ++i)
        for (int64_t j = 0; j < kernel_w; ++j) {
          float* dst = col + (((c * kernel_d + a) * kernel_h + i) * kernel_w + j) * pitch;
          const int64_t x0 = j - pad_w_begin;
          int64_t lo, hi;
          TapRange(x0, stride_w, W, OW, &lo, &hi);
          // Every matrix row restarts at p0, split into depth, row and column: with OH = 4 and OW
          // = 5, p0 = 27 gives od = 5 / 4 = 1, oh = 5 % 4 = 1 and ow_a = 2.
          int64_t od = od0, oh = oh0, ow_a = ow0;
          for (int64_t p = p0; p < p1; ow_a = 0) {
            // A piece ends at the output row's end or at p1, whichever is nearer. Only the first
            // can start mid-row, as the loop resets ow_a to 0 after it.
            const int64_t ow_b = std::min(OW, ow_a + (p1 - p));
            const int64_t z = a + od * stride_d - pad_d_begin;
            const int64_t y = i + oh * stride_h - pad_h_begin;
            // A tap outside the volume in depth or height has no source row, and forming a pointer
            // for it would address another plane or channel.
            const float* row =
                (z >= 0 && z < D && y >= 0 && y < H) ? volume + (z * H + y) * W : nullptr;
            GatherTaps(dst + (p - p0), row, x0, stride_w, ow_a, ow_b, lo, hi);
            p += ow_b - ow_a;
            if (++oh == OH) {
              oh = 0;
              ++od;
            }
          }
        }
  }
}

bool Conv3DNormalLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (input.shape.ndim < 2) return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  if (!ReshapeOutput(0, output, shape, input.dtype)) return false;
  const int64_t batch = input.shape.dims[0];
  if (batch < 1) return Conv3DLayer::Forward(input, output, opt);
  // ConvolveItem would pass a null packed_weights to the multiply on this path, so the weights
  // must have been committed first.
  if (ChannelPath() && packed_weights == nullptr) return false;
  ScratchTaker take(opt, Scratch(input));
  if (!take.ok()) return false;
  const int64_t si = input.strides.dims[1], so = output.strides.dims[1];
  const float* in = input.ptr<float>();
  float* out = output.ptr<float>();
  // A 1x1x1 kernel reads its chunks straight from the input.
  const bool pointwise = IsPointwise();
  const float* b = has_bias && bias_on ? bias : nullptr;
  // The bias is in already, and a relu too where the multiply stores it;
  // the epilogue's activation remains otherwise.
  const bool relu = act_fn && act_type == ACTIVATION_RELU;
  bool activated = false;
  for (int64_t i = 0; i < batch; ++i)
    activated = ConvolveItem(weights, packed_weights, b, relu, out_c, Columns(in + i * si),
                             pointwise, out + i * so, take);
  if (!activated) ApplyFusedActivation(act_fn, &act_param, out, batch, so);
  return true;
}

}  // namespace kivo

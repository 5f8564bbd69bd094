// Geometry checks shared by the convolution layers.
#include "layers/conv_geometry.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/common.h"

namespace kivo {

bool ReadPadding2D(const std::vector<int>& p, int32_t* top, int32_t* bottom, int32_t* left,
                   int32_t* right) {
  if (p.size() == 2) {
    *top = *bottom = p[0];
    *left = *right = p[1];
    return true;
  }
  if (p.size() >= 4) {
    *top = p[0];
    *bottom = p[1];
    *left = p[2];
    *right = p[3];
    return true;
  }
  return false;
}

bool ConvOutputSize(int64_t in, int64_t pad_begin, int64_t pad_end, int64_t kernel, int64_t stride,
                    int32_t* out) {
  if (stride < 1) return false;
  const int64_t span = in + pad_begin + pad_end - kernel;
  if (span < 0) return false;
  const int64_t n = span / stride + 1;
  if (n > std::numeric_limits<int32_t>::max()) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

bool ReadConv2DGeometry(ConfigParser& record, Conv2DGeometry* g) {
  const std::vector<int> input = record.get_input();
  const std::vector<int> kernel = record.get_kernel();
  const std::vector<int> stride = record.get_stride();
  if (input.size() < 3 || kernel.size() < 3 || stride.size() < 2) return false;
  g->in_c = input[0];
  g->in_h = input[1];
  g->in_w = input[2];
  g->out_c = kernel[0];
  g->kernel_h = kernel[1];
  g->kernel_w = kernel[2];
  g->stride_h = stride[0];
  g->stride_w = stride[1];
  if (!ReadPadding2D(record.get_padding(), &g->pad_top, &g->pad_bottom, &g->pad_left,
                     &g->pad_right))
    return false;
  return g->in_c >= 1 && g->in_h >= 1 && g->in_w >= 1 && g->out_c >= 1 && g->kernel_h >= 1 &&
         g->kernel_w >= 1 && g->stride_h >= 1 && g->stride_w >= 1;
}

void AddChannelBias(float* out, int64_t batch, int64_t item, int64_t channels, int64_t plane,
                    const float* bias) {
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t n = 0; n < channels; ++n) AddPlaneBias(out + b * item + n * plane, plane, bias[n]);
}

int64_t ChunkColumns(int64_t K, int64_t P) {
  const int64_t target = 256 * 1024 / static_cast<int64_t>(sizeof(float));
  const int64_t cols = std::max<int64_t>(16, target / std::max<int64_t>(K, 1) / 16 * 16);
  return std::min(cols, P);
}

}  // namespace kivo

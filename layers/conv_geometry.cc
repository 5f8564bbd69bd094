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

bool Int32Product(std::initializer_list<int64_t> factors, int64_t* out) {
  return CheckedProduct(factors.begin(), factors.size(), out);
}

uint64_t ScratchProduct(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (uint64_t f : factors) {
    if (f != 0 && p > std::numeric_limits<uint64_t>::max() / f) return 0;
    p *= f;
  }
  return p;
}

int64_t ChunkColumns(int64_t K, int64_t P) {
  const int64_t target = 256 * 1024 / static_cast<int64_t>(sizeof(float));
  const int64_t cols = std::max<int64_t>(16, target / std::max<int64_t>(K, 1) / 16 * 16);
  return std::min(cols, P);
}

}  // namespace kivo

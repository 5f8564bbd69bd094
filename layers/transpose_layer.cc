// The transpose layer. Every permutation of an item [A, B, C] other than
// the identity and (1 0 2), which moves whole rows, is a 2-D transpose of
// some matrix view of the item: those go through one blocked transpose,
// 8 x 8 at a time (AVX2 registers for 4-byte units).
#include "layers/transpose_layer.h"

#include <algorithm>

#include "kernels/transpose8x8.h"
#include "layers/data_movement.h"

namespace kivo {
namespace {

// The "axes" triples in perm_mode order.
constexpr int kPerms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// dst[j * dst_ld + i] = src[i * src_ld + j] for i < rows, j < cols, rows and
// cols at most 8.
template <typename T>
void TransposeEdge(const T* src, int64_t src_ld, T* dst, int64_t dst_ld, int64_t rows,
                   int64_t cols) {
  for (int64_t j = 0; j < cols; ++j)
    for (int64_t i = 0; i < rows; ++i) dst[j * dst_ld + i] = src[i * src_ld + j];
}

template <typename T>
void Block8x8(const T* src, int64_t src_ld, T* dst, int64_t dst_ld) {
  TransposeEdge(src, src_ld, dst, dst_ld, 8, 8);
}

template <>
void Block8x8<uint32_t>(const uint32_t* src, int64_t src_ld, uint32_t* dst, int64_t dst_ld) {
  Transpose8x8(reinterpret_cast<const float*>(src), src_ld, reinterpret_cast<float*>(dst), dst_ld);
}

// dst[j * dst_ld + i] = src[i * src_ld + j] for i < rows, j < cols. Bands of
// 64 source rows; within a band a strip of 8 columns at a time, so the
// band's source lines stay cached while every output row is written
// consecutively.
template <typename T>
void Transpose2D(const T* src, int64_t rows, int64_t cols, int64_t src_ld, T* dst, int64_t dst_ld) {
  constexpr int64_t kBand = 64;
  for (int64_t i0 = 0; i0 < rows; i0 += kBand) {
    const int64_t i1 = std::min(rows, i0 + kBand);
    for (int64_t j = 0; j < cols; j += 8) {
      const int64_t w = std::min<int64_t>(8, cols - j);
      int64_t i = i0;
      if (w == 8)
        for (; i + 8 <= i1; i += 8)
          Block8x8(src + i * src_ld + j, src_ld, dst + j * dst_ld + i, dst_ld);
      for (; i < i1; i += 8)
        TransposeEdge(src + i * src_ld + j, src_ld, dst + j * dst_ld + i, dst_ld,
                      std::min<int64_t>(8, i1 - i), w);
    }
  }
}

}  // namespace

bool TransposeLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> input = record.get_input();
  const std::vector<int> axes = record.get_axes();
  if (input.size() != 3 || axes.size() != 3) return false;
  for (int i = 0; i < 3; ++i)
    // An axis above 2 is no permutation, and is never used as an index.
    if (input[i] < 1 || axes[i] < 0 || axes[i] > 2) return false;
  perm_mode = -1;
  for (int m = 0; m < 6; ++m)
    if (axes[0] == kPerms[m][0] && axes[1] == kPerms[m][1] && axes[2] == kPerms[m][2])
      perm_mode = m;
  if (perm_mode < 0) return false;
  input_shapes.assign(1, DeclaredShape(input));
  output_shapes.assign(1, DeclaredShape({input[axes[0]], input[axes[1]], input[axes[2]]}));
  return true;
}

bool TransposeLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (perm_mode == 0) {
    MakeView(input, output);
    return true;
  }
  if (output_shapes.empty()) return false;
  return CreateOutput(0, output, WithBatch(output_shapes[0], BatchOf(input)), input.dtype, opt);
}

bool TransposeLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (perm_mode == 0) {
    MakeView(input, output);
    return true;
  }
  if (output_shapes.empty() ||
      !ReshapeOutput(0, output, WithBatch(output_shapes[0], BatchOf(input)), input.dtype))
    return false;
  return DispatchElementSize(input.element_size(), [&](auto unit) {
    DoForward<decltype(unit)>(input, output, perm_mode);
    return true;
  });
}

template <typename T>
int DoForward(const Tensor& in, Tensor& out, int mode) {
  if (in.shape.ndim < 4 || mode < 1 || mode > 5) return 0;
  const int64_t N = in.shape.dims[0], A = in.shape.dims[1], B = in.shape.dims[2],
                C = in.shape.dims[3];
  const int64_t in_item = ItemStride(in), out_item = ItemStride(out);
  for (int64_t n = 0; n < N; ++n) {
    const T* x = in.ptr<T>() + n * in_item;
    T* y = out.ptr<T>() + n * out_item;
    switch (mode) {
      case 1:  // [A, C, B]: each a's B x C matrix transposed
        for (int64_t a = 0; a < A; ++a) Transpose2D(x + a * B * C, B, C, C, y + a * C * B, B);
        break;
      case 2:  // [B, A, C]: rows of C move whole
        for (int64_t b = 0; b < B; ++b)
          for (int64_t a = 0; a < A; ++a)
            CopyBytes(y + (b * A + a) * C, x + (a * B + b) * C,
                      static_cast<uint64_t>(C) * sizeof(T));
        break;
      case 3:  // [B, C, A]: the A x (B C) matrix transposed
        Transpose2D(x, A, B * C, B * C, y, A);
        break;
      case 4:  // [C, A, B]: the (A B) x C matrix transposed
        Transpose2D(x, A * B, C, C, y, A * B);
        break;
      case 5:  // [C, B, A]: for each b, the A x C matrix at stride B C
        for (int64_t b = 0; b < B; ++b) Transpose2D(x + b * C, A, C, B * C, y + b * A, B * A);
        break;
    }
  }
  return 0;
}

template int DoForward<uint8_t>(const Tensor&, Tensor&, int);
template int DoForward<uint16_t>(const Tensor&, Tensor&, int);
template int DoForward<uint32_t>(const Tensor&, Tensor&, int);

}  // namespace kivo

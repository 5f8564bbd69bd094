// The strided slice layer. Descriptions load unchecked; each run checks the
// slice against its input: a begin, end and step for each item dim (values
// past the item's dims are not read), steps of at least 1,
// 0 <= begin <= end <= dim, and a declared output of exactly
// ceil((end - begin) / step) per dim, so every output element is written.
#include "layers/strided_slice_layer.h"

#include "layers/data_movement.h"

namespace kivo {
namespace {

// A run of n units; short runs element by element.
template <typename T>
T* CopyRun(T* dst, const T* src, int64_t n) {
  if (n > 12) {
    CopyBytes(dst, src, static_cast<uint64_t>(n) * sizeof(T));
  } else {
    for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
  }
  return dst + (n > 0 ? n : 0);
}

// The slice of every item, as three dims: a slice of r < 3 dims is given
// leading dims of size 1 taken whole. b, e, s: begin, end and step per
// dim; dims: the input item's dims.
struct Box {
  int64_t b[3], e[3], s[3], dims[3];
};

template <typename T>
void SliceItems(const Tensor& in, Tensor& out, const Box& x, bool unit) {
  const int64_t N = in.shape.dims[0];
  const int64_t in_item = ItemStride(in), out_item = ItemStride(out);
  for (int64_t n = 0; n < N; ++n) {
    const T* src = in.ptr<T>() + n * in_item;
    T* dst = out.ptr<T>() + n * out_item;
    for (int64_t i0 = x.b[0]; i0 < x.e[0]; i0 += x.s[0])
      for (int64_t i1 = x.b[1]; i1 < x.e[1]; i1 += x.s[1]) {
        const T* row = src + (i0 * x.dims[1] + i1) * x.dims[2];
        if (unit) {
          dst = CopyRun(dst, row + x.b[2], x.e[2] - x.b[2]);
        } else {
          for (int64_t i = x.b[2]; i < x.e[2]; i += x.s[2]) *dst++ = row[i];
        }
      }
  }
}

}  // namespace

bool StridedSliceLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> b = record.get_begin(), e = record.get_end(), s = record.get_stride();
  begin.assign(b.begin(), b.end());
  end.assign(e.begin(), e.end());
  stride.assign(s.begin(), s.end());
  unit_strides = stride.size() == begin.size();
  for (int32_t v : stride) unit_strides = unit_strides && v == 1;
  input_shapes.assign(1, DeclaredShape(record.get_input()));
  output_shapes.assign(1, DeclaredShape(record.get_output()));
  return true;
}

bool StridedSliceLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (output_shapes.empty()) return false;
  return CreateOutput(0, output, WithBatch(output_shapes[0], BatchOf(input)), input.dtype, opt);
}

bool StridedSliceLayer::SliceFits(const Tensor& input) const {
  const ShapeType& declared = output_shapes[0];
  // No item dim (r = 0) is no slice.
  if (input.shape.ndim < 2 || input.shape.ndim > 4) return false;
  const size_t r = input.shape.ndim - 1;
  if (begin.size() < r || end.size() < r || stride.size() < r || declared.ndim != r + 1)
    return false;
  for (size_t d = 0; d < r; ++d) {
    const int64_t b = begin[d], e = end[d], s = stride[d];
    if (s < 1 || b < 0 || b > e || e > input.shape.dims[d + 1]) return false;
    if (declared.dims[d + 1] != (e - b + s - 1) / s) return false;
  }
  return true;
}

bool StridedSliceLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (output_shapes.empty() || !SliceFits(input)) return false;
  const uint64_t esize = input.element_size();
  if (!HasUnitSize(esize)) return false;
  if (!ReshapeOutput(0, output, WithBatch(output_shapes[0], BatchOf(input)), input.dtype))
    return false;
  const int r = static_cast<int>(input.shape.ndim - 1);
  Box box;
  for (int d = 0; d < 3; ++d) {
    const int k = d - (3 - r);
    box.b[d] = k < 0 ? 0 : begin[k];
    box.e[d] = k < 0 ? 1 : end[k];
    box.s[d] = k < 0 ? 1 : stride[k];
    box.dims[d] = k < 0 ? 1 : input.shape.dims[k + 1];
  }
  return DispatchElementSize(esize, [&](auto unit) {
    SliceItems<decltype(unit)>(input, output, box, unit_strides);
    return true;
  });
}

}  // namespace kivo

// The tile layer. An item of "input" [a, b, c] is seen as [a, b, c, 1]: the
// declared shapes have rank 5.
#include "layers/tile_layer.h"

#include <cstdint>

#include "layers/data_movement.h"
#include "runtime/common.h"

namespace kivo {

// Repeats each item by copying rows, then already written blocks of the output. ParseParams turns
// up to three item dims and their repeats into four-entry lists, which InitMaxOutput and Forward
// both rely on. When the first three repeats are 1, both make the output a view of the input;
// otherwise Forward picks a unit type by element size and DoTile copies raw units.
bool TileLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  std::vector<int> input = record.get_input();
  const std::vector<int> axes = record.get_axes();
  if (input.size() >= 4 || input.size() != axes.size()) return false;
  std::vector<int> output;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] < 1 || axes[i] < 1) return false;
    const int64_t dim = SizeProduct32({input[i], axes[i]});
    if (dim < 0) return false;
    output.push_back(static_cast<int>(dim));
  }
  repeats.assign(axes.begin(), axes.end());
  // Padding goes at the end: input [2, 3] with axes [2, 1] becomes [2, 3, 1, 1], output [4, 3, 1,
  // 1] and repeats [2, 1, 1, 1].
  input.resize(4, 1);
  output.resize(4, 1);
  repeats.resize(4, 1);
  input_shapes.assign(1, DeclaredShape(input));
  output_shapes.assign(1, DeclaredShape(output));
  // The output item must stay a tensor's size.
  return SizeProduct32(output_shapes[0].dims + 1, output_shapes[0].ndim - 1) >= 0;
}

bool TileLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  // IsView reads repeats[0..2] unchecked, so this test must come first.
  if (repeats.size() < 3) return false;
  if (IsView()) {
    MakeView(input, output);
    return true;
  }
  return CreateOutput(0, output, WithBatch(output_shapes[0], BatchOf(input)), input.dtype, opt);
}

bool TileLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (repeats.size() < 3) return false;
  if (IsView()) {
    MakeView(input, output);
    return true;
  }
  if (!ReshapeOutput(0, output, WithBatch(output_shapes[0], BatchOf(input)), input.dtype))
    return false;
  return DispatchElementSize(input.element_size(), [&](auto unit) {
    DoTile<decltype(unit)>(input, output, repeats);
    return true;
  });
}

template <typename T>
int DoTile(const Tensor& in, Tensor& out, const std::vector<int32_t>& repeats) {
  if (in.shape.ndim < 4) return 0;
  const int64_t N = in.shape.dims[0], A = in.shape.dims[1], B = in.shape.dims[2],
                C = in.shape.dims[3];
  const int64_t r0 = repeats[0], r1 = repeats[1], r2 = repeats[2];
  const int64_t in_item = ItemStride(in), out_item = ItemStride(out);
  const uint64_t row_bytes = static_cast<uint64_t>(C) * sizeof(T);
  for (int64_t n = 0; n < N; ++n) {
    const T* src = in.ptr<T>() + n * in_item;
    T* const item = out.ptr<T>() + n * out_item;
    T* dst = item;
    for (int64_t a = 0; a < A; ++a) {
      T* const plane = dst;
      // src runs on through the item's rows, while dst moves r2 rows for each of them.
      for (int64_t b = 0; b < B; ++b, src += C)
        for (int64_t r = 0; r < r2; ++r, dst += C) CopyBytes(dst, src, row_bytes);
      // The B rows of this a, each r2 times, copied r1 - 1 more times.
      const int64_t plane_elems = dst - plane;
      for (int64_t r = 1; r < r1; ++r, dst += plane_elems)
        CopyBytes(dst, plane, static_cast<uint64_t>(plane_elems) * sizeof(T));
    }
    const int64_t item_elems = dst - item;
    // Item [1, 2, 2] with rows 1 2 and 3 4 and repeats 2, 2, 2: the rows give 1 2 1 2 3 4 3 4, the
    // plane copy makes 16 elements and this loop 32.
    for (int64_t r = 1; r < r0; ++r, dst += item_elems)
      CopyBytes(dst, item, static_cast<uint64_t>(item_elems) * sizeof(T));
  }
  return 0;
}

// The template body lives in this source file, so callers elsewhere can link only to these three
// unit types.
template int DoTile<uint8_t>(const Tensor&, Tensor&, const std::vector<int32_t>&);
template int DoTile<uint16_t>(const Tensor&, Tensor&, const std::vector<int32_t>&);
template int DoTile<uint32_t>(const Tensor&, Tensor&, const std::vector<int32_t>&);

}  // namespace kivo

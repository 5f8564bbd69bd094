// The pad layer: one sequential pass over each output item, the constant
// filled around the copied input rows.
#include "layers/pad_layer.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "layers/data_movement.h"
#include "layers/typed_scalar.h"
#include "runtime/common.h"

namespace kivo {
namespace {

// Returns the position just past the filled run, so the caller can chain fills and copies with one
// moving pointer. A count of 0 writes nothing and returns dst unchanged.
template <typename T>
T* Fill(T* dst, int64_t count, T v) {
  for (int64_t i = 0; i < count; ++i) dst[i] = v;
  return dst + count;
}

// Pads every item of in ([N, D1, D2, D3]) into out ([N, O1, O2, O3]) by
// p[0..5], the before/after counts of dims 1, 2 and 3.
template <typename T>
void PadItems(const Tensor& in, Tensor& out, const int32_t* p, const void* value) {
  // The constant arrives as raw bytes and is only ever copied, so T has to match its size.
  T v;
  std::memcpy(&v, value, sizeof(T));
  const int64_t N = in.shape.dims[0], D1 = in.shape.dims[1], D2 = in.shape.dims[2],
                D3 = in.shape.dims[3];
  const int64_t O2 = out.shape.dims[2], O3 = out.shape.dims[3];
  const int64_t in_item = ItemStride(in), out_item = ItemStride(out);
  for (int64_t n = 0; n < N; ++n) {
    const T* src = in.ptr<T>() + n * in_item;
    T* dst = out.ptr<T>() + n * out_item;
    // The leading dim 1 padding is whole O2 x O3 planes: p[0] = 1 with O2 = 4 and O3 = 5 fills 20
    // elements.
    dst = Fill(dst, p[0] * O2 * O3, v);
    for (int64_t d1 = 0; d1 < D1; ++d1) {
      dst = Fill(dst, p[2] * O3, v);
      // Input rows are read back to back, so src just steps by D3. With p[4] = 1, D3 = 3 and p[5]
      // = 2, each pass writes 6 elements, one output row.
      for (int64_t d2 = 0; d2 < D2; ++d2, src += D3) {
        dst = Fill(dst, p[4], v);
        CopyBytes(dst, src, static_cast<uint64_t>(D3) * sizeof(T));
        dst = Fill(dst + D3, p[5], v);
      }
      dst = Fill(dst, p[3] * O3, v);
    }
    // The returned pointer is dropped because the next item recomputes dst from its own stride.
    Fill(dst, p[1] * O2 * O3, v);
  }
}

}  // namespace

PadLayer::~PadLayer() {
  pad_value.Release();
}

bool PadLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  std::vector<int> input = record.get_input();
  const std::vector<float> value = record.get_const();
  const std::vector<int> padding = record.get_padding();
  paddings.ndim = padding.size() < 6 ? padding.size() : 6;
  for (uint64_t i = 0; i < paddings.ndim; ++i) paddings.dims[i] = padding[i];
  // Every declared dim needs its before/after pair, so an odd count or a pair too few is refused.
  if (input.size() > 3 || paddings.ndim != 2 * input.size()) return false;
  std::vector<int> output;
  for (size_t i = 0; i < input.size(); ++i) {
    const int32_t before = paddings.dims[2 * i], after = paddings.dims[2 * i + 1];
    if (input[i] < 1 || before < 0 || after < 0) return false;
    // Summed in 64 bits so that the int32 check below sees the true size, not a wrapped one.
    const int64_t dim = int64_t{before} + input[i] + after;
    if (dim > std::numeric_limits<int32_t>::max()) return false;
    output.push_back(static_cast<int>(dim));
  }
  // Missing trailing dims become 1 with no padding, so PadItems handles one layout: input {5} with
  // padding {1, 2} is declared as 5 x 1 x 1 in and 8 x 1 x 1 out.
  input.resize(3, 1);
  output.resize(3, 1);
  for (uint64_t i = paddings.ndim; i < 6; ++i) paddings.dims[i] = 0;
  paddings.ndim = 6;
  input_shapes.assign(1, DeclaredShape(input));
  output_shapes.assign(1, DeclaredShape(output));
  // The output item must stay a tensor's size.
  if (SizeProduct32(output_shapes[0].dims + 1, 3) < 0) return false;
  DataType dtype;
  if (!ParseDataTypeName(record.get_dtype(), &dtype)) return false;
  return MakeTypedScalar(value.empty() ? 0.0f : value[0], dtype, pad_value);
}

bool PadLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (output_shapes.empty()) return false;
  return CreateOutput(0, output, WithBatch(output_shapes[0], BatchOf(input)), pad_value.dtype, opt);
}

bool PadLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  // Input elements are copied bit for bit next to the constant, so both must have the same type;
  // nothing is converted.
  if (output_shapes.empty() || !pad_value.data || input.dtype != pad_value.dtype) return false;
  if (!ReshapeOutput(0, output, WithBatch(output_shapes[0], BatchOf(input)), pad_value.dtype))
    return false;
  // The element size alone picks the instantiation, and unit serves only to carry the type.
  return DispatchElementSize(pad_value.element_size(), [&](auto unit) {
    if (input.shape.ndim != 4) return false;
    // An empty batch writes nothing.
    PadItems<decltype(unit)>(input, output, paddings.dims, pad_value.data);
    return true;
  });
}

}  // namespace kivo

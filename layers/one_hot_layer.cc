// The one-hot layer: the output is zeroed, then each input row k gets the
// on-value at its truncated index when that lies in [0, depth).
#include "layers/one_hot_layer.h"

#include <cstring>

#include "layers/index_util.h"
#include "layers/typed_scalar.h"
#include "runtime/common.h"

namespace kivo {

OneHotLayer::~OneHotLayer() {
  on_value.Release();
}

bool OneHotLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> input = record.get_input();
  // A missing or smaller value becomes 1 instead of failing the record, so a row is at least one
  // element wide.
  depth = !input.empty() && input[0] > 1 ? input[0] : 1;
  const int length = record.get_length();
  input_shapes = {MakeShape({-1, length})};
  output_shapes = {MakeShape({-1, length, depth})};
  // A row of no indices, or rows past int32, cannot be planned.
  if (length < 1 || SizeProduct32({length, depth}) < 0) return false;
  DataType dtype;
  if (!ParseDataTypeName(record.get_dtype(), &dtype)) return false;
  // The on-value is stored as one element already in the output type, so Forward can copy its
  // bytes without branching on the type.
  return MakeTypedScalar(1.0f, dtype, on_value);
}

bool OneHotLayer::OutputShape(const Tensor& input, ShapeType* shape) const {
  const uint64_t r = input.shape.ndim;
  // The new dim is written at dims[r], so r itself must be a valid slot; an input already at
  // kMaxRank has no room for it.
  if (r >= kMaxRank) return false;
  *shape = input.shape;
  // With depth 4, an input of [2, 3] gives [2, 3, 4].
  shape->dims[r] = depth;
  shape->ndim = r + 1;
  return true;
}

bool OneHotLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  ShapeType shape;
  if (!OutputShape(input, &shape)) return false;
  return CreateOutput(0, output, shape, on_value.dtype, opt);
}

bool OneHotLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (input.dtype != kDataTypeFloat32) return false;
  ShapeType shape;
  if (!OutputShape(input, &shape)) return false;
  const uint64_t esize = on_value.element_size();
  if (!HasUnitSize(esize)) return false;
  if (!ReshapeOutput(0, output, shape, on_value.dtype)) return false;
  char* dst = static_cast<char*>(output.data);
  const int64_t n = input.numel();
  // Clearing everything first leaves one element per row to write, and a row whose index is out of
  // range simply stays zero.
  if (output.numel() > 0) std::memset(dst, 0, static_cast<size_t>(output.numel()) * esize);
  for (int64_t k = 0; k < n; ++k) {
    const int32_t i = IndexAt32(input.data, k);
    // The offset is counted in elements, then scaled to bytes: k = 2, depth = 4 and i = 1 give
    // element 9, byte 36 for a 4-byte type. The 64-bit k keeps the product from wrapping at int32.
    if (i >= 0 && i < depth) std::memcpy(dst + (k * depth + i) * esize, on_value.data, esize);
  }
  return true;
}

}  // namespace kivo

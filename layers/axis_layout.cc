/*
 * Splits a shape around one axis into loop extents, and builds the shape left without that axis.
 */
#include "layers/axis_layout.h"

#include "runtime/common.h"

namespace kivo {

bool SplitAtAxis(const ShapeType& shape, int64_t axis, AxisLayout* layout) {
  const int64_t rank = static_cast<int64_t>(shape.ndim <= kMaxRank ? shape.ndim : kMaxRank);
  if (axis < 0 || axis >= rank) return false;
  const int64_t outer = SizeProduct32(shape.dims, static_cast<size_t>(axis));
  const int64_t inner = SizeProduct32(shape.dims + axis + 1, static_cast<size_t>(rank - axis - 1));
  const int64_t len = shape.dims[axis];
  if (outer < 0 || inner < 0 || len < 0) return false;
  // Written only once every check has passed, so a refused call leaves *layout untouched.
  layout->outer = outer;
  layout->len = len;
  layout->inner = inner;
  return true;
}

ShapeType DropDim(const ShapeType& shape, int64_t axis) {
  ShapeType out;
  // out.ndim doubles as the write index: [2, 3, 4] without axis 1 becomes [2, 4].
  for (uint64_t i = 0; i < shape.ndim && i < kMaxRank; ++i)
    if (static_cast<int64_t>(i) != axis) out.dims[out.ndim++] = shape.dims[i];
  return out;
}

}  // namespace kivo

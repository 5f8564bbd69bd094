// A tensor seen around one of its dimensions as [outer][len][inner]: the
// view of the layers that reduce or scan along an axis.
#pragma once

#include <cstdint>

#include "runtime/tensor.h"

namespace kivo {

struct AxisLayout {
  int64_t outer = 0;  // product of the dims before the axis (1 for none)
  int64_t len = 0;    // the axis' own dim
  int64_t inner = 0;  // product of the dims after it (1 for none)
};

// The layout of `shape` around `axis`; false when axis is negative or not
// below the rank, or a product is refused.
bool SplitAtAxis(const ShapeType& shape, int64_t axis, AxisLayout* layout);

// `shape` without dimension `axis` (rank one less); `axis` must be below
// the rank.
ShapeType DropDim(const ShapeType& shape, int64_t axis);

}  // namespace kivo

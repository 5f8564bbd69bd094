// Pieces the index layers share: index values read from float32 bits, the
// checked offset of an index tuple, the gather layers' planning, and result
// shapes joined from pieces of other shapes. Byte copies are CopyBytes of
// layers/data_movement.h.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "layers/data_movement.h"
#include "runtime/layer.h"
#include "runtime/tensor.h"

namespace kivo {

// Value i of an index tensor (4-byte elements read as float32), truncated
// toward zero by the processor: NaN and values outside int32 give INT32_MIN.
inline int32_t IndexAt32(const void* index, int64_t i) {
  float v;
  std::memcpy(&v, static_cast<const char*>(index) + i * 4, 4);
  return _mm_cvttss_si32(_mm_set_ss(v));
}

// The same in 64 bits: NaN and values outside int64 give INT64_MIN, so
// every value that is not a small non-negative integer reads as negative or
// as too large for any dimension.
inline int64_t IndexAt64(const void* index, int64_t i) {
  float v;
  std::memcpy(&v, static_cast<const char*>(index) + i * 4, 4);
  return _mm_cvttss_si64(_mm_set_ss(v));
}

// The element offset in `target` addressed by the K index values starting
// at value t * K of `index`: value c is the coordinate of dimension
// first + c, and the offset is `base` plus the sum of coordinate times
// stride. -1 unless every coordinate lies inside its dimension and the
// `slice` elements from the offset lie inside the target (all in 64 bits).
inline int64_t TupleOffset(const void* index, int64_t t, int64_t K, const Tensor& target,
                           uint64_t first, int64_t base, int64_t slice) {
  int64_t offset = base;
  for (int64_t c = 0; c < K; ++c) {
    const int64_t i = IndexAt32(index, t * K + c);
    if (i < 0 || i >= target.shape.dims[first + c]) return -1;
    offset += i * target.strides.dims[first + c + 1];
  }
  if (offset + slice > target.numel()) return -1;
  return offset;
}

// A shape made of ranges of other shapes' dims. Past rank 6 only dims of 1
// may be dropped (they change no element count); Finish refuses the rest.
class DimsBuilder {
 public:
  // dims [from, to) of s, clamped to its rank.
  DimsBuilder& Add(const ShapeType& s, int64_t from, int64_t to);
  // The first six dims; false when a dropped dim is not 1.
  bool Finish(ShapeType* out) const;
  // The first six dims whatever was dropped (declared shapes, which the
  // record does not validate).
  ShapeType Truncated() const;

 private:
  int32_t dims[3 * kMaxRank];
  int count = 0;
};

// The two gather layers pick slices of params x (input 0) by indices y
// (input 1) into output 0 of x's type, shaped by the layer's OutputShape.
// Planning: creates the output. Running: checks that the indices have
// 4-byte elements and reshapes the output.
template <typename L>
bool PlanGathered(L& layer, std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                  const LayerOption& opt) {
  ShapeType shape;
  if (inputs.size() != 2 || outputs.empty() || !layer.OutputShape(*inputs[0], *inputs[1], &shape))
    return false;
  return layer.CreateOutput(0, *outputs[0], shape, inputs[0]->dtype, opt);
}
template <typename L>
bool ShapeGathered(const L& layer, std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs) {
  ShapeType shape;
  if (inputs.size() != 2 || outputs.empty() || inputs[1]->element_size() != 4 ||
      !layer.OutputShape(*inputs[0], *inputs[1], &shape))
    return false;
  return layer.ReshapeOutput(0, *outputs[0], shape, inputs[0]->dtype);
}

// The first six values of a list as a full shape, without the batch marker:
// the graph infers dims[0] from the element count. Rank 0 (declares
// nothing) for an empty list.
ShapeType FullShape(const std::vector<int>& list);

// The count of index tuples of a K-wide index tensor, 0 when it holds none
// (no strides, no elements or K = 0).
int64_t TupleCount(const Tensor& index);

}  // namespace kivo

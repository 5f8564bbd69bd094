// SortLayer ("sort" and "argsort"): every line along one axis sorted
// ascending, as values or as the positions of the values, in float32.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

// A line routine: every line of `in` along `axis` into the same offsets of
// `out` (float32, in's shape). `values` and `indices` are work arrays of
// at least the line length; `values` is used for strided lines only.
using SortFunction = void (*)(const Tensor& in, Tensor& out, float* values, uint32_t* indices,
                              int axis);

class SortLayer : public Layer {
 public:
  ~SortLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  SortFunction sort_fn = nullptr;
  // Counted over the full rank, the batch being axis 0.
  int32_t axis = 0;
  // The work arrays, from private_pool, each of `line_capacity` elements.
  float* value_buf = nullptr;
  uint32_t* index_buf = nullptr;
  int64_t line_capacity = 0;

 private:
  bool AxisFits(const Tensor& t) const {
    return axis >= 0 && t.shape.ndim <= static_cast<uint64_t>(kMaxRank) &&
           static_cast<uint64_t>(axis) < t.shape.ndim;
  }
  bool ReserveWork(int64_t line);
};

// Ascending, NaN last. Lines of no element and tensors without elements,
// or an axis outside 0 .. rank - 1, write nothing.
void DoSort(const Tensor& in, Tensor& out, float* values, uint32_t* indices, int axis);
// The positions 0 .. L - 1 of each line, ordered so that their values
// ascend (NaN last; equal values in no set order), written as float32.
void DoArgSort(const Tensor& in, Tensor& out, float* values, uint32_t* indices, int axis);

}  // namespace kivo

// StridedSliceLayer ("strided_slice"): a regular sub-grid (begin, end,
// step per item dim) of each item.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/layer.h"

namespace kivo {

class StridedSliceLayer : public Layer {
 public:
  ~StridedSliceLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  std::vector<int32_t> begin, end, stride;
  // Every step is 1: whole runs are copied.
  bool unit_strides = false;

 private:
  // Whether the slice fits `input` and the declared output is its step
  // counts.
  bool SliceFits(const Tensor& input) const;
};

}  // namespace kivo

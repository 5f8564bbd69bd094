// PadLayer ("pad"): each item surrounded by a constant along its first
// three dims.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class PadLayer : public Layer {
 public:
  ~PadLayer() override;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  // Before/after counts of item dims 1, 2 and 3, in pairs.
  ShapeType paddings = {};
  // The pad constant: one element of the layer's "dtype".
  Tensor pad_value;
};

}  // namespace kivo

// ReshapeLayer ("reshape"): the input under a new per-item shape, as a view
// of its block.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class ReshapeLayer : public Layer {
 public:
  ~ReshapeLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
};

}  // namespace kivo

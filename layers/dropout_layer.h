// DropoutLayer ("dropout"): each element kept with probability "prob",
// else zeroed, at every run; kept elements are not rescaled.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class DropoutLayer : public Layer {
 public:
  ~DropoutLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  // The keep probability.
  float prob = 0.0f;
};

}  // namespace kivo

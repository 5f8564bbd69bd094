// PreluLayer: y = x for positive x and slope * x otherwise, one slope per
// channel (the dim after the batch) or one shared slope.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class PreluLayer : public Layer {
 public:
  ~PreluLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  // One slope per channel, or one when shared.
  uint64_t GetWeightsSize() override;

  int64_t channels = 0;
  bool channel_shared = false;
};

}  // namespace kivo

// LayerNormLayer: each row of norm_size floats (the last "input" value)
// normalised to zero mean and unit variance, then scaled and shifted per
// position by gamma and beta from the weights.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class LayerNormLayer : public Layer {
 public:
  ~LayerNormLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  // norm_size values of gamma, then norm_size of beta.
  uint64_t GetWeightsSize() override;
  bool Init() override;

  float eps = 0.0f;
  uint64_t norm_size = 0;
  float* gamma = nullptr;  // into weights
  float* beta = nullptr;   // into weights
};

}  // namespace kivo

// ScaleLayer: y = a * x + b per channel (the dim after the batch), a and b
// from the weights, or from two "const" values for every element.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/layer.h"

namespace kivo {

class ScaleLayer : public Layer {
 public:
  ~ScaleLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  // channels multipliers, then channels offsets; none with "use_const".
  uint64_t GetWeightsSize() override;
  bool Init() override;

  int64_t channels = 0;
  float* scale = nullptr;  // into weights
  float* bias = nullptr;   // into weights
  bool use_const = false;
  std::vector<float> const_values;
};

}  // namespace kivo

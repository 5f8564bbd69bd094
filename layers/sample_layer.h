// SampleLayer ("sample"): one index per row of a weight matrix, the first
// largest weight (greedy) or a weighted random choice restricted by a mask
// and a threshold, drawn from the process-wide sample generator.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/layer.h"

namespace kivo {

class SampleLayer : public Layer {
 public:
  ~SampleLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  // The weight a random choice must reach.
  float const_e = 0.0f;
  // 0 random choice, 1 greedy.
  int32_t mode = 0;

  // Draws of one row in random mode before the run fails.
  static constexpr int64_t kMaxDraws = 1000000;
};

}  // namespace kivo

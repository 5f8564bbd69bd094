// RandomLayer ("random"): a [B, P] tensor of uniform, normal or gamma
// variates from the layer class's own thread-local generator.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/layer.h"

namespace kivo {

class RandomLayer : public Layer {
 public:
  ~RandomLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  // 0 "uniform", 1 "normal", 2 "gamma".
  int32_t dist = 0;

 private:
  // P: the elements of one output row.
  int64_t RowSize() const { return output_shapes.empty() ? 0 : output_shapes[0].dims[1]; }
  // B and, for "gamma", the row rule (checked at planning only when there
  // is the one input whose rows it reads); false when the inputs cannot
  // run.
  bool Geometry(const std::vector<Tensor*>& inputs, bool planning, int64_t* batch) const;
};

}  // namespace kivo

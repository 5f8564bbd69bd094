// "tensor_scatter_update": a copy of a tensor with slices replaced at index
// tuples, later tuples overwriting earlier ones. The one layer the graph
// runs on empty inputs.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class TensorScatterUpdateLayer : public Layer {
 public:
  ~TensorScatterUpdateLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;
};

}  // namespace kivo

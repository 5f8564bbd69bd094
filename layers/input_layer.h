// "data": a model input; declares the per-sample shape only.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class InputLayer : public Layer {
 public:
  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;
};

}  // namespace kivo

// "scatter_nd": update slices written into a zero tensor of the declared
// "output" shape at index tuples; repeated tuples add up.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class ScatterNDLayer : public Layer {
 public:
  ~ScatterNDLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

 private:
  // One byte per output element: which slices this call has written.
  ScratchList Scratch() const;
};

}  // namespace kivo

// "const": a constant tensor over the layer's weights, exposed without a copy.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class ConstLayer : public Layer {
 public:
  ~ConstLayer() override;
  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;
  uint64_t GetWeightsSize() override;
  bool Init() override;

  Tensor const_tensor;

 private:
  DataType const_dtype = kDataTypeFloat32;
};

}  // namespace kivo

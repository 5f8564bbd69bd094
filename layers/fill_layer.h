// "fill": a tensor of its first input's shape, every element one value.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class FillLayer : public Layer {
 public:
  ~FillLayer() override;
  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  Tensor fill_value;
  DataType fill_dtype = kDataTypeUnknown;
  uint64_t fill_esize = 0;

 private:
  int64_t filled_elements = 0;
};

}  // namespace kivo

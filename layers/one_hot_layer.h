// "one_hot": each float32 index expanded into a row of `depth` zeros with
// the on-value (1 in the "dtype" type) at the index.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class OneHotLayer : public Layer {
 public:
  ~OneHotLayer() override;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  int32_t depth = 0;
  Tensor on_value;

 private:
  // The input's shape with `depth` appended; false at rank 6 and up.
  bool OutputShape(const Tensor& input, ShapeType* shape) const;
};

}  // namespace kivo

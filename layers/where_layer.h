// "where": the coordinates of the non-zero elements of its input, one
// float32 row of rank values per element, batch dim first.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class WhereLayer : public Layer {
 public:
  ~WhereLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
};

}  // namespace kivo

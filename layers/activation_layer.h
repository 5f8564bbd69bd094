// ActivationLayer: one single-tensor class for the nine activation type
// names; its own type name picks the table function, applied per batch item.
#pragma once

#include "layers/activation_table.h"
#include "runtime/layer.h"

namespace kivo {

class ActivationLayer : public Layer {
 public:
  ~ActivationLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  ACTIVATION_TYPE act_type = ACTIVATION_NONE;
  ActivationFunc act_fn = nullptr;
  float alpha = 0.0f;
  float beta = 0.0f;
};

}  // namespace kivo

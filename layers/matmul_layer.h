// MatmulLayer: "matmul", C_b = op(A_b) x op(B_b) for every item b of two
// float32 activations, with a fused activation on each result.
#pragma once

#include <cstdint>

#include "layers/activation_table.h"
#include "runtime/layer.h"

namespace kivo {

class MatmulLayer : public Layer {
 public:
  ~MatmulLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  // 1: A is stored K x M (B: N x K); 0: as multiplied.
  int32_t transpose_a = 0;
  int32_t transpose_b = 0;
  ACTIVATION_TYPE act_type = ACTIVATION_NONE;
  ActivationParam act_param;
  ActivationFunc act_fn = nullptr;

 private:
  struct Dims {
    int32_t M, K, N;
  };
  // M, K and N read back from the declared input shapes.
  Dims Sizes() const;
  // Without a transposition: packed A, then packed B, each a scratch tensor.
  ScratchList Scratch() const;
};

}  // namespace kivo

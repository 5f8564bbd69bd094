// FCLayer: the fully connected layer behind "fc" and "fc_share", with its
// weight matrix held in one of the storage kinds of layers/weight_storage.h.
#pragma once

#include <cstdint>

#include "layers/activation_table.h"
#include "layers/weight_storage.h"
#include "runtime/layer.h"

namespace kivo {

class FCLayer : public Layer {
 public:
  FCLayer() = default;
  ~FCLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  uint64_t GetPackedWeightsSize() override;
  bool CommitWeights() override;
  uint64_t GetWeightsSize() override;
  bool Init() override;

  bool has_bias = false;
  int quant = kStoreFloat32;
  float act_scale = 0.0f;
  float act_min = 0.0f;
  float w_scale = 0.0f;
  void* weight_data = nullptr;
  float* bias = nullptr;
  float* packed_weights = nullptr;
  ShapeType weight_shape = {};
  int share_layer = 0;
  ACTIVATION_TYPE act_type = ACTIVATION_NONE;
  ActivationParam act_param = {};
  ActivationFunc act_fn = nullptr;

 private:
  MatrixFields Fields() { return {weight_data, bias, packed_weights, act_scale, act_min, w_scale}; }
  bool Pack();
  // Scratch of one multiply over M rows: packed A, then the quantised rows
  // ("int8" only).
  ScratchList Scratch(int M) const;

  PackedHome packed_home;
  bool committed = false;  // packed_weights holds a packing of the current weights
};

}  // namespace kivo

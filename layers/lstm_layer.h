// LSTMLayer: the LSTM behind "lstm" and "lstm_share". One multiply per step
// of the rows [x_t | h] by the four gate blocks (i, j, f, o) at once.
#pragma once

#include <cstdint>

#include "layers/weight_storage.h"
#include "runtime/layer.h"

namespace kivo {

class LSTMLayer : public Layer {
 public:
  LSTMLayer() = default;
  ~LSTMLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;
  uint64_t GetPackedWeightsSize() override;
  bool CommitWeights() override;
  uint64_t GetWeightsSize() override;
  bool Init() override;

  int input_size = 0;
  int hidden_size = 0;
  int concat_size = 0;
  float forget_bias = 0.0f;
  int time_step = 0;
  int share_layer = 0;
  int quant = kStoreFloat32;
  float act_scale = 0.0f;
  float act_min = 0.0f;
  float w_scale = 0.0f;
  void* weight_data = nullptr;
  float* bias = nullptr;
  float* packed_weights = nullptr;

 private:
  MatrixFields Fields() { return {weight_data, bias, packed_weights, act_scale, act_min, w_scale}; }
  bool Pack();
  // Float32 weights with the sizes in range: the x_t part of every step is
  // multiplied before the recurrence (all B x T rows), and each step
  // continues the chains over the h part.
  bool Hoisted(int B) const;
  // Whether this instance hoists: decided for the planned batch, so that a
  // smaller batch takes no more scratch than was planned.
  bool hoist_input = false;
  // Scratch of one call over B sequences. Hoisted: packed A, the step's
  // gates, the x parts of all steps' gates. Otherwise: packed A, the step
  // rows [x_t | h], the gates, then the quantised rows ("int8" only).
  ScratchList Scratch(int B) const;

  PackedHome packed_home;
  bool committed = false;
};

}  // namespace kivo

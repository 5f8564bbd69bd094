// GRULayer: the GRU behind "gru" and "gru_share". Two multiplies per step:
// the gates (r, u) on [x_t | h], then the candidate on [x_t | r * h].
#pragma once

#include <cstdint>

#include "layers/weight_storage.h"
#include "runtime/layer.h"

namespace kivo {

class GRULayer : public Layer {
 public:
  GRULayer() = default;
  ~GRULayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;
  uint64_t GetPackedWeightsSize() override;
  bool CommitWeights() override;
  uint64_t GetWeightsSize() override;
  bool Init() override;

  // One sub-block of N rows by K inputs (M is not read by the sizes).
  uint64_t GetWeightSizeMNK(int M, int N, int K);
  uint64_t GetPackedSizeMNK(int M, int N, int K);
  bool CommitWeightsMNK(int M, int N, int K, const float* source, void*& weight_data, float*& bias,
                        float*& packed, float& act_scale, float& act_min, float& w_scale);

  int input_size = 0;
  int hidden_size = 0;
  int concat_size = 0;
  int time_step = 0;
  int share_layer = 0;
  int quant = kStoreFloat32;
  float gate_act_scale = 0.0f, gate_act_min = 0.0f, gate_w_scale = 0.0f;
  float cand_act_scale = 0.0f, cand_act_min = 0.0f, cand_w_scale = 0.0f;
  void* gate_weight_data = nullptr;
  float* gate_bias = nullptr;
  void* cand_weight_data = nullptr;
  float* cand_bias = nullptr;
  float* gate_packed = nullptr;
  float* cand_packed = nullptr;

 private:
  MatrixFields GateFields() {
    return {gate_weight_data, gate_bias, gate_packed, gate_act_scale, gate_act_min, gate_w_scale};
  }
  MatrixFields CandFields() {
    return {cand_weight_data, cand_bias, cand_packed, cand_act_scale, cand_act_min, cand_w_scale};
  }
  // Float32 weights with the sizes in range: the x_t parts of every step
  // are multiplied before the recurrence (all B x T rows, both matrices),
  // and each step continues the chains over the h (or r x h) part.
  bool Hoisted(int B) const;
  // Whether this instance hoists: decided for the planned batch, so that a
  // smaller batch takes no more scratch than was planned.
  bool hoist_input = false;
  // Scratch of one call over B sequences: packed A, the step rows [x_t | h]
  // (hoisted: r x h), the r and u gates, the candidate, then the quantised
  // rows ("int8" only) or, hoisted, the x parts of all steps' gates and
  // candidates.
  ScratchList Scratch(int B) const;
  bool Pack();

  PackedHome gate_home, cand_home;
  bool committed = false;
};

}  // namespace kivo

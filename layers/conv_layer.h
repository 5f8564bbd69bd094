// ConvLayer: the "conv" front. It picks a specialised class for the record
// (ParseSubLayer) and owns what they share: the geometry, its parsing, the
// weights count, the output and the epilogue (bias, fused activation).
#pragma once

#include <cstdint>

#include "layers/activation_table.h"
#include "runtime/layer.h"

namespace kivo {

class ConvLayer : public Layer {
 public:
  ~ConvLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  Layer* ParseSubLayer(ConfigParser& record) override;
  // The epilogue, in place on `output`: bias per channel, then the fused
  // activation once per item. `input` is not read.
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  uint64_t GetWeightsSize() override;
  void PrintLayerInfo() override {}

  int32_t in_c = 0;
  int32_t in_w = 0;
  int32_t in_h = 0;
  int32_t out_c = 0;
  int32_t out_w = 0;
  int32_t out_h = 0;
  int32_t kernel_w = 0;
  int32_t kernel_h = 0;
  int32_t stride_w = 0;
  int32_t stride_h = 0;
  int32_t pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
  int32_t group = 0;
  bool has_bias = false;
  bool bias_on = false;
  float* bias = nullptr;
  ACTIVATION_TYPE act_type = ACTIVATION_NONE;
  ActivationParam act_param;
  ActivationFunc act_fn = nullptr;

 protected:
  // Gives `output` the declared output shape with the batch of `input`;
  // false when that passes the planned capacity.
  bool ShapeOutput(const Tensor& input, Tensor& output) const;
  // out[b][n][k] += bias[n] for `batch` items `item` floats apart.
  void AddBias(float* out, int64_t batch, int64_t item) const;
  void ApplyActivation(float* out, int64_t batch, int64_t item);
  // Kernel weights before the biases: (C * N * kh * kw) / g.
  int64_t KernelWeightsCount() const;
};

}  // namespace kivo

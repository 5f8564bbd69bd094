// Conv3DLayer: the "conv3d" front. Parses the 3-D geometry, is replaced by
// Conv3DNormalLayer before parsing, and owns the epilogue (bias, fused
// activation) and the output.
#pragma once

#include <cstdint>

#include "layers/activation_table.h"
#include "runtime/layer.h"

namespace kivo {

class Conv3DLayer : public Layer {
 public:
  ~Conv3DLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  Layer* ParseSubLayer(ConfigParser& record) override;
  // The epilogue, in place on `output`; channel count and size come from
  // the output tensor.
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  uint64_t GetWeightsSize() override;

  int32_t in_c = 0, in_d = 0, in_h = 0, in_w = 0;
  int32_t out_c = 0, out_d = 0, out_h = 0, out_w = 0;
  int32_t kernel_d = 0, kernel_h = 0, kernel_w = 0;
  int32_t stride_d = 0, stride_h = 0, stride_w = 0;
  int32_t pad_d_begin = 0, pad_d_end = 0, pad_h_begin = 0, pad_h_end = 0, pad_w_begin = 0,
          pad_w_end = 0;
  int64_t group = 0;
  bool has_bias = false;
  bool bias_on = false;
  float* bias = nullptr;
  ACTIVATION_TYPE act_type = ACTIVATION_NONE;
  ActivationParam act_param;
  ActivationFunc act_fn = nullptr;
};

}  // namespace kivo

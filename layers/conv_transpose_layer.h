// ConvTransposeLayer: "conv_transpose", the transposed 2-D convolution.
// Per item the transposed [C][N*kh*kw] weights times the input give every
// input position's kh x kw patch per output channel, scattered (col2im)
// into the output whose size the record gives.
#pragma once

#include <cstdint>

#include "layers/activation_table.h"
#include "runtime/layer.h"

namespace kivo {

class ConvTransposeLayer : public Layer {
 public:
  ~ConvTransposeLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool CommitWeights() override;
  uint64_t GetWeightsSize() override;
  bool Init() override;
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
  float* bias = nullptr;
  ACTIVATION_TYPE act_type = ACTIVATION_NONE;
  ActivationParam act_param;
  ActivationFunc act_fn = nullptr;

  // Adds one item's column matrix into its cleared output item.
  void Col2Im(const float* col, float* out) const;

 private:
  // The columns of one call: batch x N x kh x kw rows of H x W.
  ScratchList Scratch(int64_t batch) const;
};

}  // namespace kivo

// ConvDepthwiseLayer: depthwise 2-D convolution (C = N = g), weights
// [C][kh*kw] then C biases. 3x3 stride-1 records with pads of 1 run on the
// depthwise kernels; every other depthwise record on a direct loop.
#pragma once

#include "layers/conv_layer.h"

namespace kivo {

class ConvDepthwiseLayer : public ConvLayer {
 public:
  ~ConvDepthwiseLayer() override = default;

  Layer* ParseSubLayer(ConfigParser&) override { return nullptr; }
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool CommitWeights() override;
  bool Init() override;

  // Whether the 3x3 stride-1 kernels compute this record's output planes.
  bool UsesKernels() const;

 private:
  // Any kernel size, stride and pads: out[c][oh][ow] is the fused
  // multiply-add chain over the in-plane taps in window order, from 0.
  void ForwardGeneral(const float* in, float* out) const;
};

}  // namespace kivo

// ConvGroupLayer: 2-D convolution in g groups, one ConvNormalLayer per group
// over that group's channels, then the fused activation over each item.
#pragma once

#include <memory>
#include <vector>

#include "layers/conv_layer.h"
#include "layers/conv_normal_layer.h"

namespace kivo {

class ConvGroupLayer : public ConvLayer {
 public:
  ~ConvGroupLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  Layer* ParseSubLayer(ConfigParser&) override { return nullptr; }
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool CommitWeights() override;
  bool Init() override;

  // Sub-layer i computes group i. Empty until ParseParams.
  std::vector<std::unique_ptr<ConvNormalLayer>> sub_layers;
  int32_t in_group_size = 0;
  int32_t out_group_size = 0;
  int32_t group_in_c = 0;
  int32_t group_out_c = 0;
  int32_t group_weights_size = 0;

 private:
  // One column matrix of one group of one item, reused by every group.
  ScratchList Scratch() const;
};

}  // namespace kivo

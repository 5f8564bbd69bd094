// ArgmaxLayer: the index of the first maximum along one axis of a float32,
// int8, uint8, int32 or uint32 tensor, written as float32.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class ArgmaxLayer : public Layer {
 public:
  ~ArgmaxLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  // The scratch of a call whose output has `out_shape`: an int32 index
  // tensor, then a value tensor of the input's type, each with its count
  // word.
  ScratchList Scratch(const ShapeType& out_shape, DataType dtype) const;

  // The scanned dimension of the whole tensor, batch included.
  int32_t axis = 0;
};

}  // namespace kivo

// ReduceLayer: "sum", "mean", "max", "min", "prod" or "all" along one axis
// of a float32, int8, uint8, int32 or uint32 tensor, in the input's type.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class ReduceLayer : public Layer {
 public:
  // reduce_op values.
  enum Op : int32_t { kSum = 0, kMean = 1, kMax = 2, kMin = 3, kProd = 4, kAll = 5 };

  ~ReduceLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  // One run on elements of type T (float, signed char, unsigned char, int,
  // unsigned int).
  template <typename T>
  bool DoReduce(const Tensor& input, Tensor& output, const LayerOption& opt);

  int32_t reduce_op = kSum;
  // The reduced dimension of the whole tensor, batch included.
  int32_t axis = 0;
};

}  // namespace kivo

// PoolingLayer: "pooling", 2-D maximum or average windows over
// [batch, channels, height, width] planes of float32 or int8.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class PoolingLayer : public Layer {
 public:
  // pool_kind codes.
  enum Kind : int32_t { kAveCaffe = 0, kMaxCaffe = 1, kAvg = 2, kMax = 3 };

  ~PoolingLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  int32_t kernel_w = 0;
  int32_t kernel_h = 0;
  int32_t stride_w = 0;
  int32_t stride_h = 0;
  int32_t pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
  int32_t pool_kind = 0;
};

}  // namespace kivo

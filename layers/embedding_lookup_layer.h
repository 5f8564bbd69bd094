// EmbeddingLookupLayer: "embedding_lookup", every float id of its input
// replaced by a copy of that row of a V x D table of any element type.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class EmbeddingLookupLayer : public Layer {
 public:
  ~EmbeddingLookupLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  uint64_t GetWeightsSize() override;
  bool Init() override;

  // L, the ids per item.
  int64_t id_count = 0;
  // [V, D] in the table's element type over the bound weights, which it
  // neither owns nor copies. Its strides stay unset: V x D may pass int32.
  Tensor table;
};

}  // namespace kivo

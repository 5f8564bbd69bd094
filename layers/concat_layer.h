// ConcatLayer ("concat"): its inputs joined item by item, optionally
// interleaved in groups of equal chunks.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class ConcatLayer : public Layer {
 public:
  ~ConcatLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  int64_t group = 0;
};

}  // namespace kivo

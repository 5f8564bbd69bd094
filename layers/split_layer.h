// SplitLayer ("split"): one input cut along one axis into several outputs.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/layer.h"

namespace kivo {

class SplitLayer : public Layer {
 public:
  ~SplitLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  std::vector<int32_t> splits;
  // The axis in the full tensor (the record's "axis" + 1).
  int32_t axis = 0;

 private:
  // in's shape with dim `axis` set to splits[k]; false when in has no
  // such dim.
  bool PartShape(const Tensor& in, size_t k, ShapeType* shape) const;
};

}  // namespace kivo

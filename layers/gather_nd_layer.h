// "gather_nd": slices of a params tensor picked by index tuples, the last
// dim of the index tensor being the tuple width.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class GatherNDLayer : public Layer {
 public:
  ~GatherNDLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  int32_t batch_dims = 0;

  // The result shape: y's dims but the last, then x's dims past the batch
  // dims and the tuple. False for an index tensor of rank 0, batch dims
  // outside y's leading dims, tuples wider than x has dims left, or a
  // result past rank 6.
  bool OutputShape(const Tensor& x, const Tensor& y, ShapeType* shape) const;
};

}  // namespace kivo

// "gather": slices of a params tensor picked along one axis by an index
// tensor, batch_dims leading dims shared by both.
#pragma once

#include "runtime/layer.h"

namespace kivo {

class GatherLayer : public Layer {
 public:
  ~GatherLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  int32_t batch_dims = 0;
  int64_t axis = 0;

  // The result shape of params x by indices y; false outside
  // 0 <= batch_dims <= axis < x's rank, for batch dims of y that differ
  // from x's, or for a result past rank 6.
  bool OutputShape(const Tensor& x, const Tensor& y, ShapeType* shape) const;
};

}  // namespace kivo

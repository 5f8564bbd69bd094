// Views and tensor geometry for the data-moving layers.
#include "layers/data_movement.h"

namespace kivo {

void MakeView(const Tensor& in, Tensor& out) {
  // The assignment takes in's reference before releasing out's, so a block
  // the two already share survives the exchange.
  if (&out != &in) out = in;
}

int64_t BatchOf(const Tensor& t) {
  return t.shape.ndim == 0 ? 1 : t.shape.dims[0];
}

int64_t ItemStride(const Tensor& t) {
  if (t.strides.ndim == 0) return 0;
  return t.shape.ndim == 0 ? t.strides.dims[0] : t.strides.dims[1];
}

ShapeType WithBatch(const ShapeType& declared, int64_t batch) {
  ShapeType s = declared;
  if (s.ndim > 0) s.dims[0] = static_cast<int32_t>(batch);
  return s;
}

}  // namespace kivo

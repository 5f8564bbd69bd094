// The gather layer: for each batch group and outer position, the slices of
// params at the group's index values along the axis, in index order.
#include "layers/gather_layer.h"

#include "layers/index_util.h"
#include "runtime/common.h"

namespace kivo {

bool GatherLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  batch_dims = record.get_batch_dims();
  axis = record.get_axis();
  const ShapeType x = FullShape(record.get_shape_x());
  const ShapeType y = FullShape(record.get_shape_y());
  input_shapes = {x, y};
  // Not validated here: planning refuses what cannot run.
  output_shapes = {DimsBuilder()
                       .Add(x, 0, axis)
                       .Add(y, batch_dims, kMaxRank)
                       .Add(x, axis + 1, kMaxRank)
                       .Truncated()};
  return true;
}

bool GatherLayer::OutputShape(const Tensor& x, const Tensor& y, ShapeType* shape) const {
  const int64_t r = static_cast<int64_t>(x.shape.ndim), q = static_cast<int64_t>(y.shape.ndim);
  if (batch_dims < 0 || batch_dims > axis || axis >= r || r > kMaxRank) return false;
  // The index groups are read at y's batch positions: y must have x's.
  if (q < batch_dims || q > kMaxRank) return false;
  for (int32_t d = 0; d < batch_dims; ++d)
    if (y.shape.dims[d] != x.shape.dims[d]) return false;
  return DimsBuilder()
      .Add(x.shape, 0, axis)
      .Add(y.shape, batch_dims, q)
      .Add(x.shape, axis + 1, r)
      .Finish(shape);
}

bool GatherLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                const LayerOption& opt) {
  return PlanGathered(*this, inputs, outputs, opt);
}

bool GatherLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                          const LayerOption&) {
  if (!ShapeGathered(*this, inputs, outputs)) return false;
  const Tensor& x = *inputs[0];
  const Tensor& y = *inputs[1];
  Tensor& out = *outputs[0];

  const int64_t B = batch_dims, A = axis;
  const int64_t G = SizeProduct32(x.shape.dims, B);
  const int64_t P = SizeProduct32(x.shape.dims + B, A - B);
  const int64_t J = SizeProduct32(y.shape.dims + B, y.shape.ndim - B);
  const int64_t L = x.shape.dims[A];
  const uint64_t row = static_cast<uint64_t>(x.strides.dims[A + 1]) * x.element_size();
  const char* src = static_cast<const char*>(x.data);
  char* dst = static_cast<char*>(out.data);
  for (int64_t g = 0; g < G; ++g) {
    const char* group = static_cast<const char*>(y.data) + g * J * 4;
    for (int64_t p = 0; p < P; ++p) {
      const char* block = src + (g * P + p) * L * row;
      for (int64_t j = 0; j < J; ++j) {
        const int64_t i = IndexAt64(group, j);
        // The output keeps the slices written before a bad index.
        if (i < 0 || i >= L) return false;
        CopyBytes(dst, block + i * row, row);
        dst += row;
      }
    }
  }
  return true;
}

}  // namespace kivo

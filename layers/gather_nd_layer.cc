// The gather-by-tuples layer: tuple t of batch group g addresses a slice of
// params inside group g; each tuple is checked before its slice is read.
#include "layers/gather_nd_layer.h"

#include "layers/index_util.h"
#include "runtime/common.h"

namespace kivo {

// Copies one slice of params per index tuple, packed in tuple order. The last dim of the indices
// is the tuple length K, and a tuple addresses the K dims of params that follow the batch dims.
// ParseParams only declares a shape, while OutputShape checks ranks and dims for actual tensors.
// Forward shapes the output before it copies.
bool GatherNDLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  const std::vector<int> shape_y = record.get_shape_y();
  if (shape_y.empty()) return false;
  batch_dims = record.get_batch_dims();
  const ShapeType x = FullShape(record.get_shape_x());
  const ShapeType y = FullShape(shape_y);
  input_shapes = {x, y};
  const int64_t K = y.dims[y.ndim - 1];
  output_shapes = {DimsBuilder()
                       .Add(y, 0, static_cast<int64_t>(y.ndim) - 1)
                       .Add(x, K + batch_dims, kMaxRank)
                       .Truncated()};
  return true;
}

bool GatherNDLayer::OutputShape(const Tensor& x, const Tensor& y, ShapeType* shape) const {
  const int64_t r = static_cast<int64_t>(x.shape.ndim), q = static_cast<int64_t>(y.shape.ndim);
  if (q < 1 || q > kMaxRank || r > kMaxRank) return false;
  const int64_t K = y.shape.dims[q - 1];
  if (batch_dims < 0 || batch_dims > q - 1 || batch_dims + K > r) return false;
  // Params [2,3,4,5], indices [2,7,1] and batch_dims 1 give K = 1 and a result of [2,7] followed
  // by [4,5].
  return DimsBuilder().Add(y.shape, 0, q - 1).Add(x.shape, batch_dims + K, r).Finish(shape);
}

bool GatherNDLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                  const LayerOption& opt) {
  return PlanGathered(*this, inputs, outputs, opt);
}

bool GatherNDLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                            const LayerOption&) {
  if (!ShapeGathered(*this, inputs, outputs)) return false;
  const Tensor& x = *inputs[0];
  const Tensor& y = *inputs[1];
  Tensor& out = *outputs[0];

  const int64_t q = static_cast<int64_t>(y.shape.ndim), B = batch_dims;
  const int64_t K = y.shape.dims[q - 1];
  const int64_t G = SizeProduct32(y.shape.dims, B);
  const int64_t T = SizeProduct32(y.shape.dims + B, q - 1 - B);
  // Strides count elements: for params [2,3,4,5] with B = 1 and K = 1, a slice S is 20 and a group
  // is 60.
  const int64_t S = x.strides.dims[B + K];
  const int64_t group = x.strides.dims[B];
  const uint64_t esize = x.element_size();
  const char* src = static_cast<const char*>(x.data);
  char* dst = static_cast<char*>(out.data);
  for (int64_t g = 0; g < G; ++g)
    for (int64_t t = 0; t < T; ++t) {
      const int64_t offset = TupleOffset(y.data, g * T + t, K, x, B, g * group, S);
      // A negative offset marks a refused tuple; slices copied before it stay in the output.
      if (offset < 0) return false;
      CopyBytes(dst, src + offset * esize, S * esize);
      dst += S * esize;
    }
  return true;
}

}  // namespace kivo

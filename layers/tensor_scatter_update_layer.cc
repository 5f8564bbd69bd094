// The scatter-update layer: the tensor is copied, then each tuple's update
// slice replaces the slice it addresses. An index tensor without tuples
// (the empty tensor of a skipped producer among them) leaves the copy.
#include "layers/tensor_scatter_update_layer.h"

#include "layers/index_util.h"
#include "runtime/common.h"

namespace kivo {

// Copies a data tensor and overwrites slices of it, with data, index tuples and updates as the
// three inputs in that order. InitMaxOutput sizes the output from the data tensor's actual shape.
// Forward then goes over the tuples twice, first checking and then writing, and touches the output
// only after the checks, so a rejected index or shape leaves it unchanged.
bool TensorScatterUpdateLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  accepts_empty = true;
  const ShapeType input = FullShape(record.get_input());
  input_shapes = {input, FullShape(record.get_shape_x()), FullShape(record.get_shape_y())};
  output_shapes = {input};
  return true;
}

bool TensorScatterUpdateLayer::InitMaxOutput(std::vector<Tensor*>& inputs,
                                             std::vector<Tensor*>& outputs,
                                             const LayerOption& opt) {
  if (inputs.size() != 3 || outputs.empty()) return false;
  return CreateOutput(0, *outputs[0], inputs[0]->shape, inputs[0]->dtype, opt);
}

bool TensorScatterUpdateLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                       const LayerOption&) {
  if (inputs.size() != 3 || outputs.empty()) return false;
  const Tensor& D = *inputs[0];
  const Tensor& I = *inputs[1];
  const Tensor& U = *inputs[2];
  Tensor& out = *outputs[0];
  // A non-empty index tensor needs a last dim, since that dim is the tuple length K.
  if (!I.empty() && I.shape.ndim == 0) return false;
  const int64_t n = TupleCount(I);
  if (n > 0) {
    const int64_t q = static_cast<int64_t>(I.shape.ndim), r = static_cast<int64_t>(D.shape.ndim);
    const int64_t K = I.shape.dims[q - 1];
    if (I.element_size() != 4 || K > r || D.element_size() != U.element_size()) return false;
    // The updates are [tuple dims..., D's dims past the tuple].
    if (static_cast<int64_t>(U.shape.ndim) - (q - 1) != r - K) return false;
    for (int64_t i = 0; i < r - K; ++i)
      if (U.shape.dims[q - 1 + i] != D.shape.dims[K + i]) return false;
    // S is the element count of one slice. With D [4, 5, 6] and I [2, 1], K = 1, U must end in [5,
    // 6], S = 30 and need = 60.
    const int64_t S = D.strides.dims[K];
    const int64_t need = SizeProduct({n, S});
    if (need < 0 || U.numel() < need) return false;
    for (int64_t t = 0; t < n; ++t)
      if (TupleOffset(I.data, t, K, D, 0, 0, S) < 0) return false;
  }
  if (!ReshapeOutput(0, out, D.shape, D.dtype)) return false;
  const uint64_t esize = D.element_size();
  // When output and data share memory, the update happens in place.
  if (out.data != D.data) CopyBytes(out.data, D.data, static_cast<uint64_t>(D.numel()) * esize);
  if (n == 0) return true;

  const int64_t K = I.shape.dims[I.shape.ndim - 1];
  const int64_t S = D.strides.dims[K];
  char* dst = static_cast<char*>(out.data);
  const char* src = static_cast<const char*>(U.data);
  for (int64_t t = 0; t < n; ++t) {
    // The offset counts elements, hence the scaling by esize.
    const int64_t offset = TupleOffset(I.data, t, K, out, 0, 0, S);
    CopyBytes(dst + offset * esize, src + t * S * esize, S * esize);
  }
  return true;
}

}  // namespace kivo

// The activation layer: the table function of its type name over each item.
#include "layers/activation_layer.h"

#include <cstring>

namespace kivo {

bool ActivationLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  act_type = GetActivationType(layer_type);
  SetActivationFunction(act_fn, act_type);

  // Exactly one declared input; it stays rank 0 (declares nothing) without
  // an "input" list.
  if (input_shapes.empty()) input_shapes.push_back(ShapeType{});
  input_shapes.resize(1);
  const std::vector<int> input = record.get_input();
  if (!input.empty()) input_shapes[0] = DeclaredShape(input);
  output_shapes = input_shapes;

  alpha = record.get_alpha();
  beta = record.get_beta();
  return true;
}

bool ActivationLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  // The result is checked: a failed block would leave Forward writing
  // through a null pointer.
  return CreateOutput(0, output, input.shape, input.dtype, opt);
}

bool ActivationLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (act_fn == nullptr || input.dtype != kDataTypeFloat32) return false;
  const uint64_t rank = input.shape.ndim;
  if (rank > static_cast<uint64_t>(kMaxRank)) return false;
  // The row-wise functions read the last dim of each item: an item needs
  // one (an input of rank 2 or more).
  const bool row_wise = act_type == ACTIVATION_SOFTMAX || act_type == ACTIVATION_LOG_SOFTMAX ||
                        act_type == ACTIVATION_SPARSEMAX;
  if (row_wise && rank < 2) return false;

  ActivationParam param;
  param.alpha = alpha;
  param.beta = beta;
  param.shape.ndim = rank > 0 ? rank - 1 : 0;
  for (uint64_t d = 1; d < rank; ++d) param.shape.dims[d - 1] = input.shape.dims[d];

  // The output takes the input's shape, whose bytes the plan bounds: no
  // capacity check is needed on this per-layer path.
  output.shape = input.shape;
  output.InitStrides();
  output.dtype = input.dtype;

  // A rank-0 input is one item of one element.
  const int64_t batch = rank > 0 ? input.shape.dims[0] : 1;
  const int64_t item = rank > 0 ? input.strides.dims[1] : 1;
  float* src = input.ptr<float>();
  float* dst = output.ptr<float>();
  // Sparsemax computes the first vector of each item (dims[1] values); the
  // rest of an item of rank 2 or more is zeroed rather than left stale.
  const int64_t computed = act_type == ACTIVATION_SPARSEMAX ? param.shape.dims[0] : item;
  for (int64_t b = 0; b < batch; ++b) {
    act_fn(src + b * item, dst + b * item, 0, &param);
    if (computed >= 0 && computed < item)
      std::memset(dst + b * item + computed, 0, static_cast<size_t>(item - computed) * 4);
  }
  return true;
}

}  // namespace kivo

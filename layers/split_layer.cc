// The split layer: for each run of the dims before the axis, consecutive
// slabs of the input go to the outputs in turn.
#include "layers/split_layer.h"

#include "layers/data_movement.h"

namespace kivo {

bool SplitLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  const std::vector<int> split_list = record.get_splits();
  const std::vector<int> input = record.get_input();
  const int record_axis = record.get_axis();
  if (record_axis < 0 || input.empty() || static_cast<size_t>(record_axis) >= input.size())
    return false;
  // More values would declare [-1] alone, which has no dim `axis`.
  if (input.size() > static_cast<size_t>(kMaxRank - 1)) return false;
  for (int v : input)
    if (v < 1) return false;
  if (split_list.empty()) return false;
  int64_t sum = 0;
  for (int v : split_list) {
    // A split of 0 is an empty output; a negative one is no size.
    if (v < 0) return false;
    sum += v;
  }
  if (sum != input[record_axis]) return false;
  splits.assign(split_list.begin(), split_list.end());
  axis = record_axis + 1;
  input_shapes.assign(1, DeclaredShape(input));
  output_shapes.clear();
  for (int32_t v : splits) {
    ShapeType s = input_shapes[0];
    s.dims[axis] = v;
    output_shapes.push_back(s);
  }
  return true;
}

bool SplitLayer::PartShape(const Tensor& in, size_t k, ShapeType* shape) const {
  if (in.shape.ndim <= static_cast<uint64_t>(axis)) return false;
  *shape = in.shape;
  shape->dims[axis] = splits[k];
  return true;
}

bool SplitLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                               const LayerOption& opt) {
  if (inputs.empty() || splits.empty() || outputs.size() < splits.size()) return false;
  if (splits.size() == 1) {
    MakeView(*inputs[0], *outputs[0]);
    return true;
  }
  const Tensor& x = *inputs[0];
  for (size_t k = 0; k < splits.size(); ++k) {
    ShapeType s;
    if (!PartShape(x, k, &s) || !CreateOutput(k, *outputs[k], s, x.dtype, opt)) return false;
  }
  return true;
}

bool SplitLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                         const LayerOption&) {
  if (inputs.empty() || splits.empty() || outputs.size() < splits.size()) return false;
  const Tensor& x = *inputs[0];
  if (splits.size() == 1) {
    MakeView(x, *outputs[0]);
    return true;
  }
  // The parts must cover the input's axis exactly: the input is read
  // consecutively, part after part.
  if (x.shape.ndim <= static_cast<uint64_t>(axis) ||
      x.shape.dims[axis] != input_shapes[0].dims[axis])
    return false;
  for (size_t k = 0; k < splits.size(); ++k) {
    ShapeType s;
    if (!PartShape(x, k, &s) || !ReshapeOutput(k, *outputs[k], s, x.dtype)) return false;
  }
  if (x.strides.ndim == 0) return true;
  const int32_t axis_stride = x.strides.dims[axis];
  if (axis_stride < 1) return true;
  const int32_t outer = static_cast<int32_t>(x.numel()) / axis_stride;
  const uint64_t esize = x.element_size();
  const char* src = static_cast<const char*>(x.data);
  for (int32_t o = 0; o < outer; ++o)
    for (size_t k = 0; k < splits.size(); ++k) {
      const uint64_t bytes = static_cast<uint64_t>(outputs[k]->strides.dims[axis]) * esize;
      CopyBytes(static_cast<char*>(outputs[k]->data) + o * bytes, src, bytes);
      src += bytes;
    }
  return true;
}

}  // namespace kivo

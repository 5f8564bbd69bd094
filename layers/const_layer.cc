// The const layer's output is a header over its weights.
#include "layers/const_layer.h"

#include "layers/typed_scalar.h"

namespace kivo {

// Presents the layer's own weight block as its output tensor, so a run computes nothing.
// ParseParams fixes the shape and element type, GetWeightsSize derives the block's length from
// them, and Init wraps weights in const_tensor. Forward and InitMaxOutput then assign that header
// to the output, so Init has to come before either.
ConstLayer::~ConstLayer() {
  const_tensor.Release();
}

bool ConstLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  if (!ParseDataTypeName(weight_dtype, &const_dtype)) return false;
  const std::vector<int> out = record.get_output();
  if (out.empty()) return false;
  for (int v : out)
    if (v < 1) return false;
  input_shapes.clear();
  ShapeType s;
  // A batch of 1 goes in front: an output of 4, 8 becomes 1, 4, 8.
  s.dims[0] = 1;
  s.ndim = 1;
  if (out.size() <= kMaxRank - 1) {
    for (size_t i = 0; i < out.size(); ++i) s.dims[i + 1] = out[i];
    s.ndim = out.size() + 1;
  }
  // The constant's size must stay within what a tensor can hold.
  if (ShapeCount(s) < 0) return false;
  output_shapes.assign(1, s);
  return true;
}

uint64_t ConstLayer::GetWeightsSize() {
  if (output_shapes.empty()) return 0;
  const int64_t count = ShapeCount(output_shapes[0]);
  if (count < 0) return 0;
  // Rounds the byte count up to whole 4-byte units: five one-byte elements give (5 + 3) / 4 = 2.
  return (static_cast<uint64_t>(count) * DataTypeSize(const_dtype) + 3) / 4;
}

bool ConstLayer::Init() {
  if (output_shapes.empty()) return false;
  return const_tensor.Create(weights, output_shapes[0], const_dtype);
}

bool ConstLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                         const LayerOption& opt) {
  return InitMaxOutput(inputs, outputs, opt);
}

bool ConstLayer::InitMaxOutput(std::vector<Tensor*>&, std::vector<Tensor*>& outputs,
                               const LayerOption&) {
  if (outputs.empty()) return false;
  Tensor* t = outputs[0];
  if (t != &const_tensor) *t = const_tensor;
  return true;
}

}  // namespace kivo

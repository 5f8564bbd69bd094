// The random layer: uniform, normal or gamma variates, element by element
// in order, from the random layers' thread-local generator.
#include "layers/random_layer.h"

#include "layers/random_draws.h"
#include "runtime/common.h"

namespace kivo {

namespace {
// Shared by every random layer of a thread, from state 1 at its first use.
thread_local ParkMiller generator;
}  // namespace

bool RandomLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  const std::vector<int> output = record.get_output();
  if (output.empty()) return false;
  for (int v : output)
    if (v < 1) return false;
  // P is one tensor row: within int32, formed in 64 bits.
  const int64_t P = SizeProduct32(output.data(), output.size());
  if (P < 0) return false;
  input_shapes.clear();
  output_shapes.assign(1, MakeShape({-1, static_cast<int32_t>(P)}));
  static const char* const kDists[] = {"uniform", "normal", "gamma"};
  for (dist = 0; dist < 3; ++dist)
    if (subtype == kDists[dist]) return true;
  return false;
}

bool RandomLayer::Geometry(const std::vector<Tensor*>& inputs, bool planning,
                           int64_t* batch) const {
  *batch = 1;
  if (inputs.size() == 1) {
    if (inputs[0]->shape.ndim < 1) return false;
    *batch = inputs[0]->shape.dims[0];
  }
  if (dist != 2 || (planning && inputs.size() != 1)) return true;
  // Each output row repeats gamma draws over the alphas of its input row
  // (A of them): P must be a multiple of A, or the rows would not tile.
  if (inputs.size() != 1 || inputs[0]->strides.ndim < 2) return false;
  const int64_t A = inputs[0]->strides.dims[1];
  return A >= 1 && RowSize() % A == 0;
}

bool RandomLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                const LayerOption& opt) {
  int64_t B;
  if (outputs.size() != 1 || !Geometry(inputs, true, &B)) return false;
  const ShapeType shape = MakeShape({static_cast<int32_t>(B), static_cast<int32_t>(RowSize())});
  return CreateOutput(0, *outputs[0], shape, kDataTypeFloat32, opt);
}

bool RandomLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                          const LayerOption&) {
  int64_t B;
  if (outputs.size() != 1 || !Geometry(inputs, false, &B)) return false;
  if (dist == 2 && inputs[0]->dtype != kDataTypeFloat32) return false;
  const int64_t P = RowSize();
  const ShapeType shape = MakeShape({static_cast<int32_t>(B), static_cast<int32_t>(P)});
  if (!ReshapeOutput(0, *outputs[0], shape, kDataTypeFloat32)) return false;
  float* out = outputs[0]->ptr<float>();
  const int64_t n = B * P;
  ParkMiller g = generator;
  if (dist == 0) {
    CanonicalFill(g, out, n);
    for (int64_t i = 0; i < n; ++i) out[i] *= kBelowOne;
  } else if (dist == 1) {
    // One distribution object for the call: a pair's second value serves
    // the next element, and one left at the end is dropped.
    NormalFill(g, out, n);
  } else {
    const float* alpha = inputs[0]->ptr<float>();
    const int64_t A = inputs[0]->strides.dims[1];
    for (int64_t b = 0; b < B; ++b)
      for (int64_t i = 0; i < P; ++i) out[b * P + i] = GammaDraw(alpha[b * A + i % A], g);
  }
  generator = g;
  return true;
}

}  // namespace kivo

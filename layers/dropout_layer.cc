// The dropout layer: element i is kept, bit for bit, when prob exceeds the
// i-th canonical draw of the dropout layers' thread-local generator.
#include "layers/dropout_layer.h"

#include <algorithm>

#include "layers/data_movement.h"
#include "layers/random_draws.h"

namespace kivo {

namespace {
// Shared by every dropout layer of a thread, from state 1 at its first use.
thread_local ParkMiller generator;
}  // namespace

bool DropoutLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  prob = record.get_prob();
  input_shapes.resize(1);
  const std::vector<int> input = record.get_input();
  input_shapes[0] = input.empty() ? ShapeType{} : DeclaredShape(input);
  output_shapes = input_shapes;
  return true;
}

bool DropoutLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  return CreateOutput(0, output, input.shape, input.dtype, opt);
}

bool DropoutLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  const uint64_t size = input.element_size();
  if (!HasUnitSize(size)) return false;
  if (!ReshapeOutput(0, output, input.shape, input.dtype)) return false;
  return DispatchElementSize(size, [&](auto unit) {
    using T = decltype(unit);
    const T* src = input.ptr<T>();
    T* dst = output.ptr<T>();
    const int64_t n = output.numel();
    const float keep = prob;
    constexpr int64_t kChunk = 1024;
    float u[kChunk];
    ParkMiller g = generator;
    for (int64_t i = 0; i < n; i += kChunk) {
      const int64_t c = std::min(kChunk, n - i);
      CanonicalFill(g, u, c);
      for (int64_t j = 0; j < c; ++j) dst[i + j] = keep > u[j] ? src[i + j] : T{0};
    }
    generator = g;
    return true;
  });
}

}  // namespace kivo

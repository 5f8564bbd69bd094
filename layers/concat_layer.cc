// The concat layer. Each input item is cut into `group` equal chunks; output
// item n is chunk 0 of every input's item n (in input order), then chunk 1
// of every input, and so on. "input" declares the output's item.
#include "layers/concat_layer.h"

#include "layers/data_movement.h"

namespace kivo {

bool ConcatLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  group = record.get_group();
  if (group == 0) group = 1;
  output_shapes.assign(1, DeclaredShape(record.get_input()));
  input_shapes.clear();
  return true;
}

bool ConcatLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                const LayerOption& opt) {
  if (inputs.empty() || outputs.empty()) return false;
  if (inputs.size() == 1) {
    MakeView(*inputs[0], *outputs[0]);
    return true;
  }
  const Tensor& x = *inputs[0];
  return CreateOutput(0, *outputs[0], WithBatch(output_shapes[0], BatchOf(x)), x.dtype, opt);
}

bool ConcatLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                          const LayerOption&) {
  if (inputs.empty() || outputs.empty()) return false;
  if (inputs.size() == 1) {
    MakeView(*inputs[0], *outputs[0]);
    return true;
  }
  const int64_t n_items = BatchOf(*inputs[0]);
  if (n_items < 0) return false;
  const DataType dtype = inputs[0]->dtype;
  // Unsigned, so that a negative group fails every chunk test.
  const uint64_t g = static_cast<uint64_t>(group);
  const uint64_t n = static_cast<uint64_t>(n_items);
  uint64_t total = 0;
  for (const Tensor* t : inputs) {
    if (t->dtype != dtype || t->strides.ndim == 0) return false;
    // An empty batch reads nothing.
    if (n == 0) continue;
    const uint64_t per_item = static_cast<uint64_t>(t->numel()) / n;
    if (per_item < g || per_item % g != 0) return false;
    // Item n - 1 of every input must lie inside its block: a [1, 4]
    // constant beside a batch of 2 has no second item.
    const uint64_t extent = (n - 1) * static_cast<uint64_t>(ItemStride(*t)) + per_item;
    if (extent > static_cast<uint64_t>(t->numel())) return false;
    total += n * per_item;
  }
  Tensor& out = *outputs[0];
  if (!ReshapeOutput(0, out, WithBatch(output_shapes[0], n_items), dtype)) return false;
  if (total > static_cast<uint64_t>(out.numel())) return false;

  // Input by input: its chunk c of item b goes to output item b, chunk row
  // c, after the chunks of the inputs before it.
  const uint64_t esize = out.element_size();
  const uint64_t row = n == 0 ? 0 : total / n / g;
  char* base = static_cast<char*>(out.data);
  uint64_t before = 0;
  for (const Tensor* t : inputs) {
    if (n == 0) break;
    const uint64_t chunk = static_cast<uint64_t>(t->numel()) / n / g;
    const uint64_t stride = static_cast<uint64_t>(ItemStride(*t));
    const char* src = static_cast<const char*>(t->data);
    for (uint64_t b = 0; b < n; ++b)
      for (uint64_t c = 0; c < g; ++c)
        CopyBytes(base + ((b * g + c) * row + before) * esize,
                  src + (b * stride + c * chunk) * esize, chunk * esize);
    before += chunk;
  }
  return true;
}

}  // namespace kivo

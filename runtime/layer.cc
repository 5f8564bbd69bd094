// Base behaviour of the layer contract.
#include "runtime/layer.h"

#include <cstring>
#include <sstream>

#include "runtime/common.h"

namespace kivo {

// Supplies the defaults a layer inherits and the bookkeeping that planning and runs share. Forward
// and single-form planning refuse until overridden, while hooks with nothing to do return true or
// 0. Weights arrive through SetWeights, and EnableDynamicWeights can then move the layer onto a
// private copy. Sizes gathered in a ScratchList are reserved by PlanScratch and later taken in the
// same order by ScratchTaker.
Layer::~Layer() = default;

bool Layer::ParseParams(ConfigParser& record) {
  layer_name = record.get_name();
  layer_type = record.get_LAYER_TYPE_E();
  subtype = record.get_subtype();
  id = record.get_id();
  weights_name = record.get_weight();
  weight_dtype = record.get_weight_dtype();
  if (weight_dtype.empty()) weight_dtype = "float32";
  return true;
}

Layer* Layer::ParseSubLayer(ConfigParser&) {
  return nullptr;
}

bool Layer::Forward(std::vector<Tensor*>&, std::vector<Tensor*>&, const LayerOption&) {
  return false;
}

bool Layer::Forward(const Tensor&, Tensor&, const LayerOption&) {
  return false;
}

bool Layer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                          const LayerOption& opt) {
  if (!single_io || inputs.empty() || outputs.empty()) return false;
  return InitMaxOutput(*inputs[0], *outputs[0], opt);
}

bool Layer::InitMaxOutput(const Tensor&, Tensor&, const LayerOption&) {
  return false;
}

std::string Layer::GetSubtype() {
  return subtype;
}

bool Layer::SetInputNodeMap(const NodeMap& map) {
  input_node_map = map;
  return true;
}

Layer::NodeMap& Layer::GetInputNodeMap() {
  return input_node_map;
}
std::vector<ShapeType>& Layer::GetInputShapes() {
  return input_shapes;
}
std::vector<ShapeType>& Layer::GetOutputShapes() {
  return output_shapes;
}
uint64_t Layer::GetPackedWeightsSize() {
  return 0;
}

// raw_weights follows the caller's array in both cases. Once a private copy exists, a null w
// leaves its old values in place; otherwise w must hold GetWeightsSize() floats.
void Layer::SetWeights(float* w) {
  raw_weights = w;
  if (dynamic_weights) {
    // Keep computing on the private copy, refreshed from the new array.
    const uint64_t n = GetWeightsSize();
    if (w && n) std::memcpy(dynamic_weights, w, n * sizeof(float));
    weights = dynamic_weights;
  } else {
    weights = w;
  }
}

float* Layer::GetWeights() {
  return weights;
}
float* Layer::GetRawWeights() {
  return raw_weights;
}
bool Layer::CommitWeights() {
  return true;
}

// Needs SetWeights first, unless the size is 0, which succeeds without a copy. A second call keeps
// the existing copy and any edits in it. The pointers change only after the copy is filled, so a
// failed allocation leaves them as they were.
bool Layer::EnableDynamicWeights() {
  const uint64_t n = GetWeightsSize();
  if (n == 0 || dynamic_weights) return true;
  if (!raw_weights) return false;
  float* copy = nullptr;
  if (!private_pool.Alloc(&copy, n * sizeof(float))) return false;
  std::memcpy(copy, raw_weights, n * sizeof(float));
  dynamic_weights = copy;
  weights = dynamic_weights;
  return true;
}

void Layer::SetWeightsName(std::string& name) {
  weights_name = name;
}
const std::string& Layer::GetWeightsName() const {
  return weights_name;
}
uint64_t Layer::GetWeightsSize() {
  return 0;
}
const std::string& Layer::GetLayerName() const {
  return layer_name;
}
bool Layer::Init() {
  return true;
}
bool Layer::Destroy() {
  return true;
}
std::string Layer::GetLayerType() {
  return layer_type;
}

// [-1, 3, 4] gives 12 and [-1] gives 1. Unsigned multiplication wraps instead of overflowing a
// signed int, so 65536 by 65536 gives 0.
int32_t Layer::DeclaredCount(const ShapeType& s) {
  // 32-bit arithmetic, as the element-range rule counts.
  uint32_t count = 1;
  for (uint64_t i = 0; i < s.ndim; ++i) {
    if (i == 0 && s.dims[0] == -1) continue;
    count *= static_cast<uint32_t>(s.dims[i]);
  }
  return static_cast<int32_t>(count);
}

// Lays the outputs end to end and wants an exact span, both ends included. Shapes [-1, 4] and [-1,
// 2, 3] span 0..3 and 4..9, so (4, 9) returns 1 and (4, 8) returns -1.
int Layer::GetTensorIdx(std::pair<uint64_t, uint64_t>& range) {
  const auto& shapes = GetOutputShapes();
  if (shapes.empty()) return -1;
  uint32_t offset = 0;
  const uint32_t first = static_cast<uint32_t>(range.first);
  const uint32_t last = static_cast<uint32_t>(range.second);
  for (size_t k = 0; k < shapes.size(); ++k) {
    const uint32_t count = static_cast<uint32_t>(DeclaredCount(shapes[k]));
    if (first == offset && last == offset + count - 1) return static_cast<int>(k);
    offset += count;
  }
  return -1;
}

void Layer::PrintLayerInfo() {
  std::ostringstream os;
  os << "input_node_info: ";
  if (input_node_map.empty()) os << "raw";
  for (const auto& e : input_node_map)
    os << "(" << (e.first ? e.first->layer_name : std::string()) << ":" << e.second << ")"
       << ", ";
}

ShapeType Layer::DeclaredShape(const std::vector<int>& list) {
  ShapeType s;
  s.dims[0] = -1;
  s.ndim = 1;
  if (!list.empty() && list.size() <= kMaxRank - 1) {
    for (size_t i = 0; i < list.size(); ++i) s.dims[i + 1] = list[i];
    s.ndim = list.size() + 1;
  }
  return s;
}

// A refused block is not stored and valid never turns true again, so a chain of calls needs just
// one ok() check at its end.
ScratchList& ScratchList::Add(int64_t bytes) {
  if (bytes < 0 || count == kMaxBlocks) {
    valid = false;
    return *this;
  }
  sizes[count++] = static_cast<uint64_t>(bytes);
  return *this;
}

ScratchList& ScratchList::AddFloats(int64_t n) {
  return Add(SizeProduct({n, int64_t{sizeof(float)}}));
}

// Six 4-byte elements need 6 * 4 + 4 = 28 bytes.
ScratchList& ScratchList::AddTensor(const ShapeType& shape, DataType dtype) {
  const int64_t n = ShapeCount(shape);
  const uint64_t size = DataTypeSize(dtype);
  if (n < 0 || size == 0) return Add(-1);
  return Add(n * static_cast<int64_t>(size) + static_cast<int64_t>(sizeof(int32_t)));
}

// Every block is reserved before the first is released, so the peak covers them together: 100 and
// 10 bytes round to 128 and 64, raising the stack by 192.
bool Layer::PlanScratch(const LayerOption& opt, const ScratchList& list) {
  if (!list.ok() || (!opt.pre && list.size() > 0)) return false;
  uint64_t tokens[ScratchList::kMaxBlocks];
  for (int i = 0; i < list.size(); ++i) tokens[i] = opt.pre->PreAlloc(list.bytes(i));
  // PreFree takes the rounded size that PreAlloc returned, carried in a pointer; it is not an
  // address.
  for (int i = list.size(); i-- > 0;) opt.pre->PreFree(reinterpret_cast<void*>(tokens[i]));
  return true;
}

ScratchTaker::ScratchTaker(const LayerOption& opt, const ScratchList& list) : pre(opt.pre) {
  if (!list.ok() || (!pre && list.size() > 0)) return;
  for (int i = 0; i < list.size(); ++i) {
    blocks[i] = pre->Alloc(list.bytes(i));
    if (!blocks[i]) {
      // The arena is a stack, so freeing the first block releases the later ones too. Zeroing
      // count then keeps the destructor from freeing them again.
      if (count > 0) pre->Free(blocks[0]);
      count = 0;
      return;
    }
    ++count;
  }
  taken = true;
}

ScratchTaker::~ScratchTaker() {
  for (int i = count; i-- > 0;) pre->Free(blocks[i]);
}

bool ScratchTaker::TensorAt(int i, const ShapeType& shape, DataType dtype, Tensor& out) const {
  if (!taken || i < 0 || i >= count) return false;
  return out.Create(blocks[i], shape, dtype);
}

bool Layer::CreateOutput(size_t k, Tensor& out, const ShapeType& shape, DataType dtype,
                         const LayerOption& opt) {
  if (k > 0 && planned_rest.size() < k) planned_rest.resize(k);
  // Starts as an unknown type with count 0, so a failed creation replaces any earlier capacity and
  // ReshapeOutput then refuses this output.
  PlannedOutput p;
  const bool made = out.Create(shape, dtype, opt.pool, DLDevice{1, 0});
  if (made) {
    p.count = static_cast<int32_t>(out.numel());
    p.dtype = dtype;
  }
  if (k == 0) {
    planned_count0 = p.count;
    planned_dtype0 = static_cast<uint8_t>(p.dtype);
  } else {
    planned_rest[k - 1] = p;
  }
  return made;
}

}  // namespace kivo

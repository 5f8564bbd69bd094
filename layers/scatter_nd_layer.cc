// The scatter-into-zeros layer. Every tuple is checked before the output is
// touched; then the first update of each offset is copied there and later
// ones are added in the element's own type. A marker byte per output slice,
// in planned scratch, tells first from later.
#include "layers/scatter_nd_layer.h"

#include <cstring>

#include "kernels/fp16.h"
#include "layers/index_util.h"
#include "runtime/common.h"

namespace kivo {
namespace {

// dst[i] += src[i] for n elements of one type; integers wrap (unsigned
// arithmetic), float16 and bfloat16 add through float32.
using AddFn = void (*)(void* dst, const void* src, int64_t n);

template <typename T>
void AddPlain(void* dst, const void* src, int64_t n) {
  T* d = static_cast<T*>(dst);
  const T* s = static_cast<const T*>(src);
  for (int64_t i = 0; i < n; ++i) d[i] = static_cast<T>(d[i] + s[i]);
}

float BFloat16ToFloat(uint16_t h) {
  const uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Back to the upper half, as the typed scalar narrows.
uint16_t FloatToBFloat16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<uint16_t>(bits >> 16);
}

void AddFloat16(void* dst, const void* src, int64_t n) {
  uint16_t* d = static_cast<uint16_t*>(dst);
  const uint16_t* s = static_cast<const uint16_t*>(src);
  for (int64_t i = 0; i < n; ++i)
    d[i] = float32_to_float16(float16_to_float32(d[i]) + float16_to_float32(s[i]));
}

void AddBFloat16(void* dst, const void* src, int64_t n) {
  uint16_t* d = static_cast<uint16_t*>(dst);
  const uint16_t* s = static_cast<const uint16_t*>(src);
  for (int64_t i = 0; i < n; ++i)
    d[i] = FloatToBFloat16(BFloat16ToFloat(d[i]) + BFloat16ToFloat(s[i]));
}

AddFn AddFor(DataType dtype) {
  switch (dtype) {
    case kDataTypeFloat32:
      return AddPlain<float>;
    case kDataTypeFloat64:
      return AddPlain<double>;
    case kDataTypeFloat16:
      return AddFloat16;
    case kDataTypeBFloat16:
      return AddBFloat16;
    case kDataTypeInt8:
    case kDataTypeUInt8:
      return AddPlain<uint8_t>;
    case kDataTypeInt16:
    case kDataTypeUInt16:
      return AddPlain<uint16_t>;
    case kDataTypeInt32:
    case kDataTypeUInt32:
      return AddPlain<uint32_t>;
    default:
      return nullptr;
  }
}

}  // namespace

bool ScatterNDLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  const ShapeType out = FullShape(record.get_output());
  // A negative or oversized "output" could never be made.
  if (ShapeCount(out) < 0) return false;
  input_shapes = {FullShape(record.get_shape_x()), FullShape(record.get_shape_y())};
  output_shapes = {out};
  return true;
}

ScratchList ScatterNDLayer::Scratch() const {
  ScratchList list;
  list.Add(ShapeCount(output_shapes[0]));
  return list;
}

bool ScatterNDLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                   const LayerOption& opt) {
  if (inputs.size() != 2 || outputs.empty() || output_shapes.empty()) return false;
  if (!CreateOutput(0, *outputs[0], output_shapes[0], inputs[1]->dtype, opt)) return false;
  return PlanScratch(opt, Scratch());
}

bool ScatterNDLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                             const LayerOption& opt) {
  if (inputs.size() != 2 || outputs.empty() || output_shapes.empty()) return false;
  const Tensor& I = *inputs[0];
  const Tensor& U = *inputs[1];
  Tensor& out = *outputs[0];
  const AddFn add = AddFor(U.dtype);
  if (!add) return false;
  if (!I.empty() && I.shape.ndim == 0) return false;
  const int64_t n = TupleCount(I);
  const uint64_t q = I.shape.ndim;
  const int64_t K = n > 0 ? I.shape.dims[q - 1] : 0;
  const int64_t S = q >= 1 && U.strides.ndim >= q ? U.strides.dims[q - 1] : 1;
  // The tuples are checked against the output's shape before anything of
  // the output changes.
  Tensor target;
  if (!target.Create(nullptr, output_shapes[0], U.dtype)) return false;
  if (n > 0) {
    if (I.element_size() != 4 || K > static_cast<int64_t>(target.shape.ndim)) return false;
    if (U.numel() < n * S) return false;
    for (int64_t t = 0; t < n; ++t)
      if (TupleOffset(I.data, t, K, target, 0, 0, S) < 0) return false;
  }
  ScratchTaker take(opt, Scratch());
  if (!take.ok() || !ReshapeOutput(0, out, output_shapes[0], U.dtype)) return false;

  const uint64_t esize = out.element_size();
  if (out.numel() > 0) std::memset(out.data, 0, static_cast<size_t>(out.numel()) * esize);
  if (n == 0 || S == 0) return true;
  // Tuple offsets are multiples of the slice stride: one marker per slice.
  const int64_t stride = out.strides.dims[K];
  uint8_t* written = take.get<uint8_t>(0);
  std::memset(written, 0, static_cast<size_t>(out.numel() / stride));
  char* dst = static_cast<char*>(out.data);
  const char* src = static_cast<const char*>(U.data);
  for (int64_t t = 0; t < n; ++t) {
    const int64_t offset = TupleOffset(I.data, t, K, out, 0, 0, S);
    uint8_t& mark = written[offset / stride];
    if (mark) {
      add(dst + offset * esize, src + t * S * esize, S);
    } else {
      CopyBytes(dst + offset * esize, src + t * S * esize, S * esize);
      mark = 1;
    }
  }
  return true;
}

}  // namespace kivo

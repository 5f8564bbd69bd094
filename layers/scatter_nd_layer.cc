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

// Element sums in the element's own type: integers wrap (unsigned
// arithmetic), float16 and bfloat16 add through float32 and back.
template <typename T>
struct PlainSum {
  T operator()(T a, T b) const { return static_cast<T>(a + b); }
};

struct Float16Sum {
  uint16_t operator()(uint16_t a, uint16_t b) const {
    return float32_to_float16(float16_to_float32(a) + float16_to_float32(b));
  }
};

struct BFloat16Sum {
  uint16_t operator()(uint16_t a, uint16_t b) const {
    return FloatToBFloat16(BFloat16ToFloat(a) + BFloat16ToFloat(b));
  }
};

// Writes the n update slices of S elements (tuples checked already): the
// first slice at an offset is copied, later ones are added. `written` has
// a byte per output slice of `stride` elements; a tuple's slice number is
// its coordinates raveled over the output's first K dims. kSingle: K and S
// are 1 (single elements by single indices), a loop the compiler can keep
// tight.
template <typename T, typename Sum, bool kSingle>
void ScatterSlices(const Tensor& I, int64_t n, int64_t K, const void* updates, int64_t S,
                   Tensor& out, int64_t stride, uint8_t* written) {
  if (kSingle) K = S = stride = 1;
  const T* upd = static_cast<const T*>(updates);
  T* dst = static_cast<T*>(out.data);
  const int32_t* dims = out.shape.dims;
  const void* index = I.data;
  const Sum sum;
  for (int64_t t = 0; t < n; ++t) {
    int64_t slot = 0;
    for (int64_t c = 0; c < K; ++c) slot = slot * dims[c] + IndexAt32(index, t * K + c);
    T* d = dst + slot * stride;
    const T* u = upd + t * S;
    if (written[slot]) {
      for (int64_t i = 0; i < S; ++i) d[i] = sum(d[i], u[i]);
    } else {
      for (int64_t i = 0; i < S; ++i) d[i] = u[i];
      written[slot] = 1;
    }
  }
}

using ScatterFn = void (*)(const Tensor& I, int64_t n, int64_t K, const void* updates, int64_t S,
                           Tensor& out, int64_t stride, uint8_t* written);

template <typename T, typename Sum>
ScatterFn ScatterOf(bool single) {
  return single ? ScatterSlices<T, Sum, true> : ScatterSlices<T, Sum, false>;
}

ScatterFn ScatterFor(DataType dtype, bool single) {
  switch (dtype) {
    case kDataTypeFloat32:
      return ScatterOf<float, PlainSum<float>>(single);
    case kDataTypeFloat64:
      return ScatterOf<double, PlainSum<double>>(single);
    case kDataTypeFloat16:
      return ScatterOf<uint16_t, Float16Sum>(single);
    case kDataTypeBFloat16:
      return ScatterOf<uint16_t, BFloat16Sum>(single);
    case kDataTypeInt8:
    case kDataTypeUInt8:
      return ScatterOf<uint8_t, PlainSum<uint8_t>>(single);
    case kDataTypeInt16:
    case kDataTypeUInt16:
      return ScatterOf<uint16_t, PlainSum<uint16_t>>(single);
    case kDataTypeInt32:
    case kDataTypeUInt32:
      return ScatterOf<uint32_t, PlainSum<uint32_t>>(single);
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
  if (!ScatterFor(U.dtype, false)) return false;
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
    const int64_t need = SizeProduct({n, S});
    if (need < 0 || U.numel() < need) return false;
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
  ScatterFor(U.dtype, K == 1 && S == 1 && stride == 1)(I, n, K, U.data, S, out, stride, written);
  return true;
}

}  // namespace kivo

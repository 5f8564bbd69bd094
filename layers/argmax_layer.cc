// The argmax layer: per output, the running maximum and its index along the
// axis, replaced only by a strictly greater element (so the first maximum
// wins, and a NaN never replaces anything; a NaN first element is never
// replaced), kept in two scratch tensors and written as float32 indices.
#include "layers/argmax_layer.h"

#include <limits>

#include "layers/axis_layout.h"

namespace kivo {
namespace {

bool Supported(DataType dtype) {
  return dtype == kDataTypeFloat32 || dtype == kDataTypeInt8 || dtype == kDataTypeUInt8 ||
         dtype == kDataTypeInt32 || dtype == kDataTypeUInt32;
}

template <typename T>
void Scan(float* __restrict out, const T* __restrict in, int32_t* __restrict index,
          T* __restrict value, const AxisLayout& g) {
  for (int64_t o = 0; o < g.outer; ++o) {
    const T* s = in + o * g.len * g.inner;
    int32_t* idx = index + o * g.inner;
    T* val = value + o * g.inner;
    if (g.inner == 1) {
      // One row: the chain in registers.
      T v = s[0];
      int32_t best = 0;
      for (int64_t a = 1; a < g.len; ++a)
        if (s[a] > v) {
          v = s[a];
          best = static_cast<int32_t>(a);
        }
      idx[0] = best;
      val[0] = v;
      continue;
    }
    for (int64_t j = 0; j < g.inner; ++j) {
      idx[j] = 0;
      val[j] = s[j];
    }
    for (int64_t a = 1; a < g.len; ++a) {
      const T* row = s + a * g.inner;
      const int32_t ia = static_cast<int32_t>(a);
      for (int64_t j = 0; j < g.inner; ++j) {
        const bool greater = row[j] > val[j];
        idx[j] = greater ? ia : idx[j];
        val[j] = greater ? row[j] : val[j];
      }
    }
  }
  const int64_t n = g.outer * g.inner;
  for (int64_t k = 0; k < n; ++k) out[k] = static_cast<float>(index[k]);
}

}  // namespace

bool ArgmaxLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  // In 64 bits: the parser clamps a large "axis" to INT32_MAX.
  const int64_t a = int64_t{record.get_axis()} + 1;
  if (a < 0 || a > std::numeric_limits<int32_t>::max()) return false;
  axis = static_cast<int32_t>(a);
  input_shapes.assign(1, ShapeType{});
  output_shapes.assign(1, ShapeType{});
  const std::vector<int> input = record.get_input();
  if (input.empty()) return true;
  input_shapes[0] = DeclaredShape(input);
  if (axis >= static_cast<int32_t>(input_shapes[0].ndim)) return false;
  // Rank 0 is kept: a declared [-1] scanned along the batch.
  output_shapes[0] = DropDim(input_shapes[0], axis);
  return true;
}

ScratchList ArgmaxLayer::Scratch(const ShapeType& out_shape, DataType dtype) const {
  ScratchList list;
  list.AddTensor(out_shape, kDataTypeInt32).AddTensor(out_shape, dtype);
  return list;
}

bool ArgmaxLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (axis >= static_cast<int32_t>(input.shape.ndim)) return false;
  const ShapeType shape = DropDim(input.shape, axis);
  return CreateOutput(0, output, shape, kDataTypeFloat32, opt) &&
         PlanScratch(opt, Scratch(shape, input.dtype));
}

bool ArgmaxLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  // The type first: no scratch is taken for a type that cannot run.
  if (!Supported(input.dtype)) return false;
  AxisLayout g;
  // A zero-length axis has no element to start from.
  if (!SplitAtAxis(input.shape, axis, &g) || g.len == 0) return false;
  const ShapeType shape = DropDim(input.shape, axis);
  ScratchTaker take(opt, Scratch(shape, input.dtype));
  Tensor index, value;
  if (!take.ok() || !take.TensorAt(0, shape, kDataTypeInt32, index) ||
      !take.TensorAt(1, shape, input.dtype, value))
    return false;
  // Refuses, before anything is written, an output past what was planned.
  if (!ReshapeOutput(0, output, shape, kDataTypeFloat32)) return false;
  float* out = output.ptr<float>();
  int32_t* idx = index.ptr<int32_t>();
  switch (input.dtype) {
    case kDataTypeFloat32:
      Scan(out, input.ptr<float>(), idx, value.ptr<float>(), g);
      break;
    case kDataTypeInt8:
      Scan(out, input.ptr<signed char>(), idx, value.ptr<signed char>(), g);
      break;
    case kDataTypeUInt8:
      Scan(out, input.ptr<unsigned char>(), idx, value.ptr<unsigned char>(), g);
      break;
    case kDataTypeInt32:
      Scan(out, input.ptr<int>(), idx, value.ptr<int>(), g);
      break;
    default:
      Scan(out, input.ptr<unsigned int>(), idx, value.ptr<unsigned int>(), g);
      break;
  }
  return true;
}

}  // namespace kivo

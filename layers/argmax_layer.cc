// The argmax layer: per output, the running maximum and its index along the
// axis, replaced only by a strictly greater element (so the first maximum
// wins, and a NaN never replaces anything; a NaN first element is never
// replaced), kept in two scratch tensors and written as float32 indices.
#include "layers/argmax_layer.h"

#include <immintrin.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "layers/axis_layout.h"

namespace kivo {
namespace {

bool Supported(DataType dtype) {
  return dtype == kDataTypeFloat32 || dtype == kDataTypeInt8 || dtype == kDataTypeUInt8 ||
         dtype == kDataTypeInt32 || dtype == kDataTypeUInt32;
}

// The largest element of x[0 .. n), n >= 1; for float32 of the elements
// that are not NaN (-inf when there are none): MAXPS(x, r) keeps r when x
// is NaN.
template <typename T>
T RowMax(const T* x, int64_t n) {
  if constexpr (std::is_same_v<T, float>) {
    __m256 r = _mm256_set1_ps(-INFINITY);
    int64_t a = 0;
    for (; a + 8 <= n; a += 8) r = _mm256_max_ps(_mm256_loadu_ps(x + a), r);
    float lanes[8];
    _mm256_storeu_ps(lanes, r);
    float m = -INFINITY;
    for (float v : lanes) m = v > m ? v : m;
    for (; a < n; ++a) m = x[a] > m ? x[a] : m;
    return m;
  } else {
    T m = x[0];
    for (int64_t a = 1; a < n; ++a) m = x[a] > m ? x[a] : m;
    return m;
  }
}

// Bit k set when element k of the 32 bytes at p equals m.
inline uint32_t EqualMask(const float* p, float m) {
  return static_cast<uint32_t>(
      _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(p), _mm256_set1_ps(m), _CMP_EQ_OQ)));
}
template <typename T>
uint32_t EqualMask(const T* p, T m) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if constexpr (sizeof(T) == 1) {
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(m)))));
  } else {
    return static_cast<uint32_t>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(v, _mm256_set1_epi32(static_cast<int>(m))))));
  }
}

// The index of the first element of x[0 .. n) equal to m (n for none).
template <typename T>
int64_t FirstEqual(const T* x, int64_t n, T m) {
  constexpr int64_t kStep = 32 / sizeof(T);
  int64_t a = 0;
  for (; a + kStep <= n; a += kStep)
    if (const uint32_t mask = EqualMask(x + a, m)) return a + __builtin_ctz(mask);
  for (; a < n; ++a)
    if (x[a] == m) return a;
  return n;
}

// One row's chain without walking it element by element: the chain ends
// at the first element equal to the row's largest (strictly greater
// elements replace the running one, equal ones do not), NaNs aside; a NaN
// first element is never replaced. -0 and +0 compare equal both ways.
template <typename T>
int64_t RowArgmax(const T* x, int64_t n) {
  if constexpr (std::is_same_v<T, float>) {
    if (std::isnan(x[0])) return 0;
  }
  return FirstEqual(x, n, RowMax(x, n));
}

template <typename T>
void Scan(float* __restrict out, const T* __restrict in, int32_t* __restrict index,
          T* __restrict value, const AxisLayout& g) {
  for (int64_t o = 0; o < g.outer; ++o) {
    const T* s = in + o * g.len * g.inner;
    int32_t* idx = index + o * g.inner;
    T* val = value + o * g.inner;
    if (g.inner == 1) {
      idx[0] = static_cast<int32_t>(RowArgmax(s, g.len));
      val[0] = s[idx[0]];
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

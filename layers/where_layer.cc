// The where layer. Coordinates run along with the scan (no divisions): the
// last one is the position in the innermost row, the others are carried
// from row to row. Eight float32 or 4-byte integer elements are tested at a
// time and only the set lanes are visited.
#include "layers/where_layer.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "kernels/fp16.h"
#include "layers/index_util.h"

namespace kivo {
namespace {

// The float32 test is |x| > 1e-6 in double. 1e-6f is the float just below
// 1e-6 and the next float is above it, so in float it is |x| > 1e-6f.
constexpr float kAbsThreshold = 1e-6f;
static_assert(static_cast<double>(kAbsThreshold) < 1e-6, "1e-6f rounds down");

bool NonZero(double v) {
  return std::fabs(v) > 1e-6;
}

float Widen(uint16_t bits, DataType dtype) {
  return dtype == kDataTypeFloat16 ? float16_to_float32(bits) : BFloat16ToFloat(bits);
}

// The elements of one type: the test of element i, and a mask of the
// tests of elements i .. i + 7.
struct Float32Elements {
  const float* x;
  bool Test(int64_t i) const { return NonZero(x[i]); }
  unsigned Mask8(int64_t i) const {
    const __m256 abs = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_loadu_ps(x + i));
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(abs, _mm256_set1_ps(kAbsThreshold), _CMP_GT_OQ)));
  }
};

struct Int32Elements {
  const int32_t* x;
  bool Test(int64_t i) const { return x[i] != 0; }
  unsigned Mask8(int64_t i) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i zero = _mm256_cmpeq_epi32(v, _mm256_setzero_si256());
    return ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(zero))) & 0xFFu;
  }
};

struct Int8Elements {
  const uint8_t* x;
  bool Test(int64_t i) const { return x[i] != 0; }
  unsigned Mask8(int64_t i) const {
    unsigned m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<unsigned>(x[i + k] != 0) << k;
    return m;
  }
};

struct Half16Elements {
  const uint16_t* x;
  DataType dtype;
  bool Test(int64_t i) const { return NonZero(Widen(x[i], dtype)); }
  unsigned Mask8(int64_t i) const {
    unsigned m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<unsigned>(Test(i + k)) << k;
    return m;
  }
};

// Scans the n elements of a tensor of `shape` (rank r) in storage order.
// With `out`, writes one row of r coordinates per passing element; without
// it only counts. Returns the count.
template <typename E>
int64_t Scan(const E& e, const ShapeType& shape, int64_t n, float* out) {
  const int r = static_cast<int>(shape.ndim);
  const int64_t inner = r > 0 ? shape.dims[r - 1] : 1;
  if (n == 0 || inner == 0) return 0;
  const int64_t rows = n / inner;
  // The coordinates of the current row: as ints for the carry, as floats
  // for the output.
  int32_t coord[kMaxRank] = {};
  float lead[kMaxRank] = {};
  int64_t count = 0;
  auto emit = [&](int64_t j) {
    if (out) {
      float* row = out + count * r;
      for (int d = 0; d + 1 < r; ++d) row[d] = lead[d];
      if (r > 0) row[r - 1] = static_cast<float>(j);
    }
    ++count;
  };
  for (int64_t o = 0; o < rows; ++o) {
    const int64_t base = o * inner;
    int64_t j = 0;
    for (; j + 8 <= inner; j += 8) {
      unsigned m = e.Mask8(base + j);
      if (!out) {
        count += __builtin_popcount(m);
        continue;
      }
      while (m) {
        emit(j + __builtin_ctz(m));
        m &= m - 1;
      }
    }
    for (; j < inner; ++j)
      if (e.Test(base + j)) emit(j);
    for (int d = r - 2; d >= 0; --d) {
      if (++coord[d] < shape.dims[d]) {
        lead[d] = static_cast<float>(coord[d]);
        break;
      }
      coord[d] = 0;
      lead[d] = 0.0f;
    }
  }
  return count;
}

// [rows, r].
ShapeType Rows(int64_t rows, int64_t r) {
  return MakeShape({static_cast<int32_t>(rows), static_cast<int32_t>(r)});
}

template <typename E>
bool Run(const Layer& layer, const E& e, const Tensor& input, Tensor& output) {
  const int64_t n = input.numel(), r = static_cast<int64_t>(input.shape.ndim);
  // One pass when every element could pass within the planned block;
  // otherwise the rows are counted first and checked against it.
  if (output.data && layer.OutputFits(0, Rows(n, r), kDataTypeFloat32)) {
    const int64_t count = Scan(e, input.shape, n, output.ptr<float>());
    return layer.ReshapeOutput(0, output, Rows(count, r), kDataTypeFloat32);
  }
  const int64_t count = Scan(e, input.shape, n, nullptr);
  if (!layer.ReshapeOutput(0, output, Rows(count, r), kDataTypeFloat32)) return false;
  Scan(e, input.shape, n, output.ptr<float>());
  return true;
}

}  // namespace

bool WhereLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> input = record.get_input();
  input_shapes = {FullShape(input)};
  output_shapes = {MakeShape({-1, static_cast<int32_t>(input.size())})};
  return true;
}

bool WhereLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.shape.ndim > kMaxRank || input.strides.ndim == 0) return false;
  return CreateOutput(0, output, Rows(input.numel(), static_cast<int64_t>(input.shape.ndim)),
                      kDataTypeFloat32, opt);
}

bool WhereLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (input.shape.ndim > kMaxRank) return false;
  switch (input.dtype) {
    case kDataTypeFloat32:
      return Run(*this, Float32Elements{input.ptr<float>()}, input, output);
    case kDataTypeInt32:
    case kDataTypeUInt32:
      return Run(*this, Int32Elements{input.ptr<int32_t>()}, input, output);
    case kDataTypeInt8:
    case kDataTypeUInt8:
      return Run(*this, Int8Elements{input.ptr<uint8_t>()}, input, output);
    case kDataTypeFloat16:
    case kDataTypeBFloat16:
      return Run(*this, Half16Elements{input.ptr<uint16_t>(), input.dtype}, input, output);
    default:
      return false;
  }
}

}  // namespace kivo

// The reduce layer. Each output is one chain along the axis, from element 0
// in ascending order: float32 sum, mean, max, min and product run on the
// axis-reduction kernels, "all" and the integer types on the loops here.
// Integer sums and products wrap (they are formed unsigned); the integer
// mean sums in 64 bits of the type's signedness and truncates toward zero.
#include "layers/reduce_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "kernels/reduce_avx2.h"
#include "layers/axis_layout.h"

namespace kivo {
namespace {

// "all" counts |x| < 1e-5 (in double) as zero. For a float that is exactly
// |x| <= 1e-5f: 1e-5f lies below 1e-5 and the next float above it.
constexpr float kAllZeroBound = 1e-5f;
static_assert(static_cast<double>(kAllZeroBound) < 1e-5, "1e-5f must count as zero");

template <typename T>
bool IsZero(T x) {
  if constexpr (std::is_same_v<T, float>) {
    return std::fabs(x) <= kAllZeroBound;
  } else {
    return x == 0;
  }
}

// Each chain: First(x) starts it at element 0, Step(r, x) takes the next.
template <typename T>
struct SumOp {
  using U = std::make_unsigned_t<T>;
  static T First(T x) { return x; }
  static T Step(T r, T x) {
    return static_cast<T>(static_cast<U>(static_cast<U>(r) + static_cast<U>(x)));
  }
};

template <typename T>
struct ProdOp {
  using U = std::make_unsigned_t<T>;
  static T First(T x) { return x; }
  static T Step(T r, T x) {
    return static_cast<T>(static_cast<U>(static_cast<U>(r) * static_cast<U>(x)));
  }
};

template <typename T>
struct MaxOp {
  static T First(T x) { return x; }
  static T Step(T r, T x) { return r > x ? r : x; }
};

template <typename T>
struct MinOp {
  static T First(T x) { return x; }
  static T Step(T r, T x) { return r < x ? r : x; }
};

template <typename T>
struct AllOp {
  static T First(T x) { return IsZero(x) ? T(0) : T(1); }
  static T Step(T r, T x) { return IsZero(x) ? T(0) : r; }
};

// One slice of inner 1: a row of len elements. The integer operations and
// "all" give the same result in any order, so the compiler may vectorise
// these loops; for "all" the row is one test for any zero.
template <typename Op, typename T>
T Row(const T* __restrict s, int64_t len) {
  if constexpr (std::is_same_v<Op, AllOp<T>>) {
    // A flag as wide as T, so that the test of a vector of T is one mask.
    using Flag = std::conditional_t<sizeof(T) == 1, uint8_t, uint32_t>;
    Flag zero = 0;
    for (int64_t a = 0; a < len; ++a) zero |= IsZero(s[a]) ? Flag(1) : Flag(0);
    return zero ? T(0) : T(1);
  } else {
    T r = Op::First(s[0]);
    for (int64_t a = 1; a < len; ++a) r = Op::Step(r, s[a]);
    return r;
  }
}

// out[o][j] over in[o][a][j]: rows of inner elements, the running values
// kept in out.
template <typename Op, typename T>
void Chains(T* __restrict out, const T* __restrict in, const AxisLayout& g) {
  for (int64_t o = 0; o < g.outer; ++o) {
    const T* s = in + o * g.len * g.inner;
    T* y = out + o * g.inner;
    if (g.inner == 1) {
      y[0] = Row<Op>(s, g.len);
      continue;
    }
    for (int64_t j = 0; j < g.inner; ++j) y[j] = Op::First(s[j]);
    for (int64_t a = 1; a < g.len; ++a) {
      const T* row = s + a * g.inner;
      for (int64_t j = 0; j < g.inner; ++j) y[j] = Op::Step(y[j], row[j]);
    }
  }
}

// Integer mean: 64-bit sums over column chunks, divided by len.
template <typename T>
void IntegerMean(T* __restrict out, const T* __restrict in, const AxisLayout& g) {
  using Acc = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  constexpr int64_t kChunk = 256;
  const Acc len = static_cast<Acc>(g.len);
  Acc acc[kChunk];
  for (int64_t o = 0; o < g.outer; ++o) {
    const T* s = in + o * g.len * g.inner;
    T* y = out + o * g.inner;
    if (g.inner == 1) {
      Acc sum = 0;
      for (int64_t a = 0; a < g.len; ++a) sum += s[a];
      y[0] = static_cast<T>(sum / len);
      continue;
    }
    for (int64_t j0 = 0; j0 < g.inner; j0 += kChunk) {
      const int64_t n = std::min(kChunk, g.inner - j0);
      for (int64_t c = 0; c < n; ++c) acc[c] = s[j0 + c];
      for (int64_t a = 1; a < g.len; ++a) {
        const T* row = s + a * g.inner + j0;
        for (int64_t c = 0; c < n; ++c) acc[c] += row[c];
      }
      for (int64_t c = 0; c < n; ++c) y[j0 + c] = static_cast<T>(acc[c] / len);
    }
  }
}

template <typename T>
void IntegerReduce(int32_t op, T* out, const T* in, const AxisLayout& g) {
  switch (op) {
    case ReduceLayer::kSum:
      return Chains<SumOp<T>>(out, in, g);
    case ReduceLayer::kMean:
      return IntegerMean(out, in, g);
    case ReduceLayer::kMax:
      return Chains<MaxOp<T>>(out, in, g);
    case ReduceLayer::kMin:
      return Chains<MinOp<T>>(out, in, g);
    case ReduceLayer::kProd:
      return Chains<ProdOp<T>>(out, in, g);
    default:
      return Chains<AllOp<T>>(out, in, g);
  }
}

void FloatReduce(int32_t op, float* out, const float* in, const AxisLayout& g) {
  const auto outer = static_cast<unsigned long long>(g.outer);
  const auto len = static_cast<unsigned long long>(g.len);
  const auto inner = static_cast<unsigned long long>(g.inner);
  switch (op) {
    case ReduceLayer::kSum:
      return reduce_sum_avx2(out, in, outer, len, inner);
    case ReduceLayer::kMean:
      return reduce_mean_avx2(out, in, outer, len, inner);
    case ReduceLayer::kMax:
      return reduce_max_avx2(out, in, outer, len, inner);
    case ReduceLayer::kMin:
      return reduce_min_avx2(out, in, outer, len, inner);
    case ReduceLayer::kProd:
      return reduce_prod_avx2(out, in, outer, len, inner);
    default:
      return Chains<AllOp<float>>(out, in, g);
  }
}

}  // namespace

bool ReduceLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const bool with_batch = record.get_reduce_batch() == 1;
  // In 64 bits: the parser clamps a large "axis" to INT32_MAX.
  const int64_t a = int64_t{record.get_axis()} + (with_batch ? 0 : 1);
  if (a < 0 || a > std::numeric_limits<int32_t>::max()) return false;
  axis = static_cast<int32_t>(a);

  input_shapes.assign(1, ShapeType{});
  output_shapes.assign(1, ShapeType{});
  const std::vector<int> input = record.get_input();
  if (!input.empty()) {
    // With "reduce_batch" 1 the list is the whole shape (its first dim a
    // placeholder for the batch that the graph infers).
    ShapeType in;
    if (!with_batch) {
      in = DeclaredShape(input);
    } else if (input.size() <= static_cast<size_t>(kMaxRank)) {
      in = MakeShape(std::vector<int32_t>(input.begin(), input.end()));
    }
    if (axis >= static_cast<int32_t>(in.ndim)) return false;
    ShapeType out = DropDim(in, axis);
    if (out.ndim == 0) out = MakeShape({1});
    input_shapes[0] = in;
    output_shapes[0] = out;
  }

  std::string name = record.get_subtype();
  if (name.empty()) name = record.get_type();
  const char* const names[] = {"max", "min", "mean", "sum", "prod", "all"};
  const Op codes[] = {kMax, kMin, kMean, kSum, kProd, kAll};
  for (int i = 0; i < 6; ++i)
    if (name == names[i]) {
      reduce_op = codes[i];
      return true;
    }
  return false;
}

bool ReduceLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (axis >= static_cast<int32_t>(input.shape.ndim)) return false;
  return CreateOutput(0, output, DropDim(input.shape, axis), input.dtype, opt);
}

bool ReduceLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  switch (input.dtype) {
    case kDataTypeFloat32:
      return DoReduce<float>(input, output, opt);
    case kDataTypeInt8:
      return DoReduce<signed char>(input, output, opt);
    case kDataTypeUInt8:
      return DoReduce<unsigned char>(input, output, opt);
    case kDataTypeInt32:
      return DoReduce<int>(input, output, opt);
    case kDataTypeUInt32:
      return DoReduce<unsigned int>(input, output, opt);
    default:
      return false;
  }
}

template <typename T>
bool ReduceLayer::DoReduce(const Tensor& input, Tensor& output, const LayerOption&) {
  AxisLayout g;
  // A zero-length axis has no element to start a chain from.
  if (!SplitAtAxis(input.shape, axis, &g) || g.len == 0) return false;
  // Refuses, before anything is written, an output past what was planned
  // (a tensor of another shape fed without a declared "input").
  if (!ReshapeOutput(0, output, DropDim(input.shape, axis), input.dtype)) return false;
  if constexpr (std::is_same_v<T, float>) {
    FloatReduce(reduce_op, output.ptr<float>(), input.ptr<float>(), g);
  } else {
    IntegerReduce(reduce_op, output.ptr<T>(), input.ptr<T>(), g);
  }
  return true;
}

template bool ReduceLayer::DoReduce<float>(const Tensor&, Tensor&, const LayerOption&);
template bool ReduceLayer::DoReduce<signed char>(const Tensor&, Tensor&, const LayerOption&);
template bool ReduceLayer::DoReduce<unsigned char>(const Tensor&, Tensor&, const LayerOption&);
template bool ReduceLayer::DoReduce<int>(const Tensor&, Tensor&, const LayerOption&);
template bool ReduceLayer::DoReduce<unsigned int>(const Tensor&, Tensor&, const LayerOption&);

}  // namespace kivo

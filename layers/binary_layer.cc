// The element-wise binary layer and its kernel template. Every output run
// (the whole tensor, one sample, or one last-dimension row) goes through an
// eight-lane body for its first n - n % 8 elements and a scalar tail for the
// rest; where the two compute differently (reciprocal against division,
// polynomials against libm, float against double tolerance) an element's
// value depends on its position in its run.
#include "layers/binary_layer.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "layers/math8.h"

namespace kivo {
namespace {

// Which operand holds one value for the whole run (read at index 0 and
// broadcast into every lane).
enum class Splat { kNone, kA, kB };
// Which operand an operation divides by.
enum class Divisor { kNone, kA, kB };

inline __m256 Splat8(float x) {
  return _mm256_set1_ps(x);
}

// A scalar function applied lane by lane.
template <float (*F)(float, float)>
inline __m256 PerLane(__m256 a, __m256 b) {
  alignas(32) float x[8], y[8];
  _mm256_store_ps(x, a);
  _mm256_store_ps(y, b);
  for (int i = 0; i < 8; ++i) x[i] = F(x[i], y[i]);
  return _mm256_load_ps(x);
}

// 1.0 in the lanes of `mask`, 0.0 elsewhere.
inline __m256 OneWhere(__m256 mask) {
  return _mm256_and_ps(mask, Splat8(1.0f));
}

inline __m256 Abs8(__m256 x) {
  return _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}

// 1e-6f; the tails compare against the double nearest 1e-6.
constexpr float kTolF = 9.99999997e-7f;
constexpr double kTolD = 1e-6;

float FmodF(float a, float b) {
  return std::fmod(a, b);
}
float PowF(float a, float b) {
  return std::pow(a, b);
}

// Each operation: Body on eight lanes, Tail on one element, and the operand
// it divides by (for the reciprocal forms of the body).
struct OpBase {
  static constexpr Divisor kDivisor = Divisor::kNone;
  // The body gives each element the tail's result, bit for bit.
  static constexpr bool kBodyIsTail = false;
};
struct ExactOp : OpBase {
  static constexpr bool kBodyIsTail = true;
};

}  // namespace

struct binary_op_add : ExactOp {
  static __m256 Body(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
  static float Tail(float a, float b) { return a + b; }
};
struct binary_op_or : binary_op_add {};

struct binary_op_sub : ExactOp {
  static __m256 Body(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
  static float Tail(float a, float b) { return a - b; }
};

struct binary_op_rsub : ExactOp {
  static __m256 Body(__m256 a, __m256 b) { return _mm256_sub_ps(b, a); }
  static float Tail(float a, float b) { return b - a; }
};

struct binary_op_mul : ExactOp {
  static __m256 Body(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
  static float Tail(float a, float b) { return a * b; }
};
struct binary_op_and : binary_op_mul {};

struct binary_op_div : OpBase {
  static constexpr Divisor kDivisor = Divisor::kB;
  static __m256 Body(__m256 a, __m256 b) { return _mm256_mul_ps(a, rcp8(b)); }
  static float Tail(float a, float b) { return a / b; }
};

struct binary_op_rdiv : OpBase {
  static constexpr Divisor kDivisor = Divisor::kA;
  static __m256 Body(__m256 a, __m256 b) { return _mm256_mul_ps(b, rcp8(a)); }
  static float Tail(float a, float b) { return b / a; }
};

struct binary_op_fdiv : ExactOp {
  static __m256 Body(__m256 a, __m256 b) { return _mm256_floor_ps(_mm256_div_ps(a, b)); }
  static float Tail(float a, float b) { return std::floor(a / b); }
};

// fmodf is exact: the remainder with the quotient truncated, sign of a.
struct binary_op_mod : ExactOp {
  static __m256 Body(__m256 a, __m256 b) { return PerLane<FmodF>(a, b); }
  static float Tail(float a, float b) { return FmodF(a, b); }
};

// exp8(b log8(a)) when all eight bases are positive; a block holding any
// base <= 0 goes to powf lane by lane (a NaN base does not: it gives NaN
// through log8 and exp8).
struct binary_op_pow : OpBase {
  static __m256 Body(__m256 a, __m256 b) {
    const __m256 nonpositive = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_LE_OQ);
    if (_mm256_movemask_ps(nonpositive) != 0) return PerLane<PowF>(a, b);
    return exp8(_mm256_mul_ps(b, log8(a)));
  }
  static float Tail(float a, float b) { return PowF(a, b); }
};

// MAXPS and MINPS are a > b ? a : b and a < b ? a : b exactly, so a NaN in
// either operand gives b in both forms.
struct binary_op_max : ExactOp {
  static __m256 Body(__m256 a, __m256 b) { return _mm256_max_ps(a, b); }
  static float Tail(float a, float b) { return a > b ? a : b; }
};

struct binary_op_min : ExactOp {
  static __m256 Body(__m256 a, __m256 b) { return _mm256_min_ps(a, b); }
  static float Tail(float a, float b) { return a < b ? a : b; }
};

struct binary_op_squarediff : ExactOp {
  static __m256 Body(__m256 a, __m256 b) {
    const __m256 d = _mm256_sub_ps(a, b);
    return _mm256_mul_ps(d, d);
  }
  static float Tail(float a, float b) {
    const float d = a - b;
    return d * d;
  }
};

// The comparison bodies test the sign of d = a - b, so equal infinities
// (d NaN) fail every test there; the tails compare a and b. Ordered
// predicates: NaN fails.
struct binary_op_less : OpBase {
  static __m256 Body(__m256 a, __m256 b) {
    return OneWhere(_mm256_cmp_ps(_mm256_sub_ps(a, b), _mm256_setzero_ps(), _CMP_LT_OQ));
  }
  static float Tail(float a, float b) { return a < b ? 1.0f : 0.0f; }
};

struct binary_op_greater : OpBase {
  static __m256 Body(__m256 a, __m256 b) {
    return OneWhere(_mm256_cmp_ps(_mm256_sub_ps(a, b), _mm256_setzero_ps(), _CMP_GT_OQ));
  }
  static float Tail(float a, float b) { return a > b ? 1.0f : 0.0f; }
};

struct binary_op_lessequal : OpBase {
  static __m256 Body(__m256 a, __m256 b) {
    return OneWhere(_mm256_cmp_ps(_mm256_sub_ps(a, b), _mm256_setzero_ps(), _CMP_LE_OQ));
  }
  static float Tail(float a, float b) { return a <= b ? 1.0f : 0.0f; }
};

struct binary_op_greaterequal : OpBase {
  static __m256 Body(__m256 a, __m256 b) {
    return OneWhere(_mm256_cmp_ps(_mm256_sub_ps(a, b), _mm256_setzero_ps(), _CMP_GE_OQ));
  }
  static float Tail(float a, float b) { return a >= b ? 1.0f : 0.0f; }
};

struct binary_op_equal : OpBase {
  static __m256 Body(__m256 a, __m256 b) {
    return OneWhere(_mm256_cmp_ps(Abs8(_mm256_sub_ps(a, b)), Splat8(kTolF), _CMP_LT_OQ));
  }
  static float Tail(float a, float b) {
    return static_cast<double>(std::fabs(a - b)) < kTolD ? 1.0f : 0.0f;
  }
};

struct binary_op_notequal : OpBase {
  static __m256 Body(__m256 a, __m256 b) {
    return OneWhere(_mm256_cmp_ps(Abs8(_mm256_sub_ps(a, b)), Splat8(kTolF), _CMP_GT_OQ));
  }
  static float Tail(float a, float b) {
    return static_cast<double>(std::fabs(a - b)) > kTolD ? 1.0f : 0.0f;
  }
};

namespace {

// One run of n elements: out[i] = a[i] op b[i], where the operand named by
// S is a[0] (or b[0]) at every i. When the divisor of a "div" or "rdiv" is
// that one value and kOnceRecip holds, the body multiplies by the correctly
// rounded 1 / divisor computed once; otherwise by the refined reciprocal
// rcp8 (of the broadcast value, when the divisor is splatted: the same bits
// in every block, so it is formed once too).
template <typename Op, Splat S, bool kOnceRecip>
void Run(const float* a, const float* b, float* out, int64_t n) {
  constexpr bool kSplatDivisor = (S == Splat::kA && Op::kDivisor == Divisor::kA) ||
                                 (S == Splat::kB && Op::kDivisor == Divisor::kB);
  const int64_t body = n - n % 8;
  __m256 av = S == Splat::kA ? Splat8(a[0]) : __m256{};
  __m256 bv = S == Splat::kB ? Splat8(b[0]) : __m256{};
  __m256 r{};
  if constexpr (kSplatDivisor) {
    const float d = S == Splat::kA ? a[0] : b[0];
    r = kOnceRecip ? Splat8(1.0f / d) : rcp8(Splat8(d));
  }
  auto step = [&](int64_t i) {
    if constexpr (S != Splat::kA) av = _mm256_loadu_ps(a + i);
    if constexpr (S != Splat::kB) bv = _mm256_loadu_ps(b + i);
    __m256 v;
    if constexpr (kSplatDivisor) {
      v = _mm256_mul_ps(S == Splat::kB ? av : bv, r);
    } else {
      v = Op::Body(av, bv);
    }
    _mm256_storeu_ps(out + i, v);
  };
  int64_t i = 0;
  if constexpr (S == Splat::kNone) {
    for (; i + 128 <= body; i += 128)
      for (int k = 0; k < 128; k += 8) step(i + k);
  }
  for (; i < body; i += 8) step(i);
  for (; i < n; ++i) out[i] = Op::Tail(S == Splat::kA ? a[0] : a[i], S == Splat::kB ? b[0] : b[i]);
}

bool AllOnes(const int32_t* d) {
  return d[0] == 1 && d[1] == 1 && d[2] == 1 && d[3] == 1;
}

bool TailOnes(const int32_t* d) {
  return d[1] == 1 && d[2] == 1 && d[3] == 1;
}

// Over dims k..3, x is laid out as the output is (one contiguous run)...
bool Contiguous(const int32_t* xd, const int32_t* od, int k) {
  for (int d = k; d < 4; ++d)
    if (xd[d] != od[d]) return false;
  return true;
}
// ... or holds one value.
bool Constant(const int32_t* xd, int k) {
  for (int d = k; d < 4; ++d)
    if (xd[d] != 1) return false;
  return true;
}

// General broadcasting: one run of D3 per (i0, i1, i2); an operand whose
// size in a dimension is not the output's is read at index 0 there.
// Consecutive runs are walked as one where that gives every element the
// same operations: each operand is contiguous or constant over the merged
// dims, and either the operation's body and tail agree or D3 is a multiple
// of 8 (then every element is a body lane, in the same blocks of eight).
template <typename Op>
void General(const float* a, const int32_t* ad, const float* b, const int32_t* bd, float* out,
             const int32_t* od) {
  int k = 3;
  if (Op::kBodyIsTail || od[3] % 8 == 0) {
    while (k > 0 && (Contiguous(ad, od, k - 1) || Constant(ad, k - 1)) &&
           (Contiguous(bd, od, k - 1) || Constant(bd, k - 1)))
      --k;
  }
  const bool a_row = Contiguous(ad, od, k), b_row = Contiguous(bd, od, k);
  // Trip counts and element steps of the outer dims (step 0 where an
  // operand is broadcast); dims from k on are inside the run.
  int64_t trips[3] = {1, 1, 1}, sa[3] = {}, sb[3] = {}, so[3] = {};
  int64_t a_inner = 1, b_inner = 1, o_inner = 1;
  for (int d = 3; d >= 0; --d) {
    if (d < k) {
      trips[d] = od[d];
      sa[d] = ad[d] == od[d] ? a_inner : 0;
      sb[d] = bd[d] == od[d] ? b_inner : 0;
      so[d] = o_inner;
    }
    a_inner *= ad[d];
    b_inner *= bd[d];
    o_inner *= od[d];
  }
  // The run: the output's elements over dims k..3.
  const int64_t run = k > 0 ? so[k - 1] : o_inner;
  for (int64_t i0 = 0; i0 < trips[0]; ++i0) {
    for (int64_t i1 = 0; i1 < trips[1]; ++i1) {
      for (int64_t i2 = 0; i2 < trips[2]; ++i2) {
        const float* pa = a + i0 * sa[0] + i1 * sa[1] + i2 * sa[2];
        const float* pb = b + i0 * sb[0] + i1 * sb[1] + i2 * sb[2];
        float* po = out + i0 * so[0] + i1 * so[1] + i2 * so[2];
        if (run < 8) {
          // All tail.
          for (int64_t j = 0; j < run; ++j)
            po[j] = Op::Tail(a_row ? pa[j] : pa[0], b_row ? pb[j] : pb[0]);
        } else if (a_row && b_row) {
          Run<Op, Splat::kNone, false>(pa, pb, po, run);
        } else if (b_row) {
          Run<Op, Splat::kA, false>(pa, pb, po, run);
        } else {
          Run<Op, Splat::kB, false>(pa, pb, po, run);
        }
      }
    }
  }
}

}  // namespace

template <typename Op>
int binary_op(const Tensor& a, const Tensor& b, Tensor& out, const LayerOption&) {
  if (a.dtype != b.dtype) return -3;
  const int32_t* ad = a.shape.dims;
  const int32_t* bd = b.shape.dims;
  out.shape.ndim = a.shape.ndim;
  for (int i = 0; i < 4; ++i) out.shape.dims[i] = std::max(ad[i], bd[i]);
  out.InitStrides();
  out.dtype = a.dtype;
  const int32_t* od = out.shape.dims;

  const float* pa = a.ptr<float>();
  const float* pb = b.ptr<float>();
  float* po = out.ptr<float>();
  const int64_t n = out.numel();
  if (n == 0) return 0;
  if (std::equal(ad, ad + 4, bd)) {
    Run<Op, Splat::kNone, false>(pa, pb, po, n);
  } else if (AllOnes(ad)) {
    Run<Op, Splat::kA, true>(pa, pb, po, n);
  } else if (AllOnes(bd)) {
    Run<Op, Splat::kB, true>(pa, pb, po, n);
  } else if (ad[0] == bd[0] && TailOnes(ad)) {
    const int64_t m = int64_t(bd[1]) * bd[2] * bd[3];
    for (int64_t s = 0; s < ad[0]; ++s) Run<Op, Splat::kA, true>(pa + s, pb + s * m, po + s * m, m);
  } else if (ad[0] == bd[0] && TailOnes(bd)) {
    const int64_t m = int64_t(ad[1]) * ad[2] * ad[3];
    for (int64_t s = 0; s < bd[0]; ++s) Run<Op, Splat::kB, true>(pa + s * m, pb + s, po + s * m, m);
  } else {
    General<Op>(pa, ad, pb, bd, po, od);
  }
  return 0;
}

// The subtypes, in the order of their table; each one instantiation.
// clang-format off
#define KIVO_BINARY_OPS(X)                                                          \
  X(add) X(sub) X(rsub) X(mul) X(div) X(rdiv) X(fdiv) X(mod) X(pow) X(max) X(min) \
  X(squarediff) X(less) X(equal) X(notequal) X(greater) X(lessequal)               \
  X(greaterequal) X(and) X(or)
// clang-format on

#define KIVO_BINARY_INSTANCE(name)                                                \
  template int binary_op<binary_op_##name>(const Tensor&, const Tensor&, Tensor&, \
                                           const LayerOption&);
KIVO_BINARY_OPS(KIVO_BINARY_INSTANCE)
#undef KIVO_BINARY_INSTANCE

BinaryOpFn BinaryOpByName(const std::string& subtype) {
  struct Row {
    const char* name;
    BinaryOpFn fn;
  };
#define KIVO_BINARY_ROW(name) {#name, &binary_op<binary_op_##name>},
  static const Row kOps[] = {KIVO_BINARY_OPS(KIVO_BINARY_ROW)};
#undef KIVO_BINARY_ROW
  for (const Row& row : kOps)
    if (subtype == row.name) return row.fn;
  return nullptr;
}

namespace {

// The output shape of rank-4 a and b: each dimension the larger of the
// pair; false unless both have rank 4 and every pair is equal or holds a 1.
bool BroadcastShape(const ShapeType& a, const ShapeType& b, ShapeType* out) {
  if (a.ndim != 4 || b.ndim != 4) return false;
  out->ndim = 4;
  for (int i = 0; i < 4; ++i) {
    const int32_t x = a.dims[i], y = b.dims[i];
    if (x != y && x != 1 && y != 1) return false;
    out->dims[i] = std::max(x, y);
  }
  return true;
}

}  // namespace

bool BinaryLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  const std::vector<int> x = record.get_shape_x();
  const std::vector<int> y = record.get_shape_y();
  input_shapes.resize(2);
  output_shapes.resize(1);
  if (!x.empty() && !y.empty()) {
    // Exactly three values in each list (six or more declare [-1]).
    input_shapes[0] = DeclaredShape(x);
    input_shapes[1] = DeclaredShape(y);
    if (input_shapes[0].ndim != 4 || input_shapes[1].ndim != 4) return false;
    output_shapes[0] =
        MakeShape({-1, std::max(x[0], y[0]), std::max(x[1], y[1]), std::max(x[2], y[2])});
  }
  op_fn = BinaryOpByName(subtype);
  return op_fn != nullptr;
}

bool BinaryLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                const LayerOption& opt) {
  if (inputs.size() != 2 || outputs.size() != 1) return false;
  ShapeType shape;
  if (!BroadcastShape(inputs[0]->shape, inputs[1]->shape, &shape)) return false;
  return CreateOutput(0, *outputs[0], shape, inputs[0]->dtype, opt);
}

bool BinaryLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                          const LayerOption& opt) {
  if (op_fn == nullptr || inputs.size() != 2 || outputs.size() != 1) return false;
  const Tensor& a = *inputs[0];
  const Tensor& b = *inputs[1];
  if (a.dtype != kDataTypeFloat32 || b.dtype != kDataTypeFloat32) return false;
  ShapeType shape;
  if (!BroadcastShape(a.shape, b.shape, &shape)) return false;
  // A dimension of 1 against an empty side makes a non-empty output that
  // would read the empty side at index 0.
  if ((a.empty() || b.empty()) && ShapeCount(shape) != 0) return false;
  // The output must fit the block planned for it.
  if (!ReshapeOutput(0, *outputs[0], shape, kDataTypeFloat32)) return false;
  return op_fn(a, b, *outputs[0], opt) == 0;
}

}  // namespace kivo

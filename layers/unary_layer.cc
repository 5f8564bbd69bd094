// The element-wise unary layer: the tensor is one run of n elements; the
// first 8 floor(n / 8) go through an eight-lane body and the last n mod 8
// through a scalar tail. Where the two compute differently (polynomials
// against the C library, approximate reciprocals against exact ones, an
// exact zero test against a small threshold) an element's value depends on
// its position, and each function says so below.
#include "layers/unary_layer.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "layers/math8.h"

namespace kivo {
namespace {

// Thresholds of the scalar "not", "bool" and "sign", and the rounding bias.
constexpr float kNotEps = 1e-6f;           // 9.99999997e-7, 0x358637BD
constexpr float kZeroEps = 1e-8f;          // 9.99999994e-9, 0x322BCC77
constexpr float kBelowHalf = 0.49999997f;  // the float below 0.5, 0x3EFFFFFF

inline __m256 SignBits(__m256 x) {
  return _mm256_and_ps(x, _mm256_set1_ps(-0.0f));
}

inline float ApproxRsqrt(float x) {
  return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
}

// Each function type has the eight-lane Body and the scalar Tail; those
// without a vector formula set kScalar and run Tail on every element.

struct unary_op_rsqrt {
  // Unrefined: rsqrt(0) is +inf here and NaN in the tail.
  static __m256 Body(__m256 x) { return _mm256_rsqrt_ps(x); }
  static float Tail(float x) {
    const float r0 = ApproxRsqrt(x);
    return r0 * -0.5f * (x * r0 * r0 - 3.0f);
  }
};

struct unary_op_sqrt {
  static __m256 Body(__m256 x) { return _mm256_sqrt_ps(x); }
  static float Tail(float x) { return std::sqrt(x); }
};

struct unary_op_square {
  static __m256 Body(__m256 x) { return _mm256_mul_ps(x, x); }
  static float Tail(float x) { return x * x; }
};

struct unary_op_abs {
  static __m256 Body(__m256 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
  static float Tail(float x) { return std::fabs(x); }
};

// log of 0 is NaN in the body and -inf in the tail.
struct unary_op_log {
  static __m256 Body(__m256 x) { return log8(x); }
  static float Tail(float x) { return logf(x); }
};

// The log of 1 + x rounded to float.
struct unary_op_log1p {
  static __m256 Body(__m256 x) { return log8(_mm256_add_ps(_mm256_set1_ps(1.0f), x)); }
  static float Tail(float x) { return logf(1.0f + x); }
};

struct unary_op_exp {
  static __m256 Body(__m256 x) { return exp8(x); }
  static float Tail(float x) { return expf(x); }
};

struct unary_op_erf {
  static constexpr bool kScalar = true;
  static float Tail(float x) { return erff(x); }
};

struct unary_op_neg {
  static __m256 Body(__m256 x) { return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f)); }
  static float Tail(float x) { return -x; }
};

// The body tests for an exact zero (NaN gives 0), the tail for |x| at most
// 1e-6 (NaN gives 1).
struct unary_op_not {
  static __m256 Body(__m256 x) {
    const __m256 zero = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ);
    return _mm256_and_ps(zero, _mm256_set1_ps(1.0f));
  }
  static float Tail(float x) { return std::fabs(x) > kNotEps ? 0.0f : 1.0f; }
};

struct unary_op_floor {
  static __m256 Body(__m256 x) { return _mm256_floor_ps(x); }
  static float Tail(float x) { return std::floor(x); }
};

// Halves away from zero: x plus the float below 1/2 with the sign of x,
// truncated in floating point, so values past the int32 range stay whole.
struct unary_op_round {
  static __m256 Body(__m256 x) {
    const __m256 bias = _mm256_or_ps(SignBits(x), _mm256_set1_ps(kBelowHalf));
    return _mm256_round_ps(_mm256_add_ps(x, bias), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  }
  static float Tail(float x) { return std::trunc(x + std::copysign(kBelowHalf, x)); }
};

struct unary_op_sin {
  static __m256 Body(__m256 x) { return sin8(x); }
  static float Tail(float x) { return sinf(x); }
};

struct unary_op_cos {
  static __m256 Body(__m256 x) { return cos8(x); }
  static float Tail(float x) { return cosf(x); }
};

// Body: s / c with c's approximate reciprocal refined by one Newton-Raphson
// step; an exact zero cosine is replaced by 1e-8.
struct unary_op_tan {
  static __m256 Body(__m256 x) {
    __m256 s, c;
    sincos8(x, &s, &c);
    const __m256 zero = _mm256_cmp_ps(c, _mm256_setzero_ps(), _CMP_EQ_OQ);
    c = _mm256_blendv_ps(c, _mm256_set1_ps(kZeroEps), zero);
    return _mm256_mul_ps(s, rcp8(c));
  }
  static float Tail(float x) { return tanf(x); }
};

struct unary_op_asin {
  static constexpr bool kScalar = true;
  static float Tail(float x) { return asinf(x); }
};

struct unary_op_acos {
  static constexpr bool kScalar = true;
  static float Tail(float x) { return acosf(x); }
};

struct unary_op_atan {
  static constexpr bool kScalar = true;
  static float Tail(float x) { return atanf(x); }
};

// The body tests for an exact zero (NaN gives 1), the tail for |x| below
// 1e-8 (NaN gives 1).
struct unary_op_bool {
  static __m256 Body(__m256 x) {
    const __m256 nonzero = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    return _mm256_and_ps(nonzero, _mm256_set1_ps(1.0f));
  }
  static float Tail(float x) { return std::fabs(x) < kZeroEps ? 0.0f : 1.0f; }
};

// Written so that NaN falls in the zero branch.
struct unary_op_sign {
  static constexpr bool kScalar = true;
  static float Tail(float x) {
    if (!(std::fabs(x) >= kZeroEps)) return 0.0f;
    return x < 0.0f ? -1.0f : 1.0f;
  }
};

template <typename Op, typename = void>
struct IsScalar : std::false_type {};
template <typename Op>
struct IsScalar<Op, std::void_t<decltype(Op::kScalar)>> : std::bool_constant<Op::kScalar> {};

// The one loop of every function: the body four vectors at a time while it
// can (each element still goes through the body formula alone), then by
// single vectors, then the tail.
template <typename T, typename Op>
int unary_op_internal(const Tensor& in, Tensor& out) {
  static_assert(std::is_same<T, float>::value, "the bodies are eight float lanes");
  if (in.strides.ndim == 0) return 0;
  const int64_t n = in.strides.dims[0];
  const T* x = in.ptr<T>();
  T* y = out.ptr<T>();
  int64_t i = 0;
  if constexpr (!IsScalar<Op>::value) {
    const int64_t body = n / 8 * 8;
    for (; i + 32 <= body; i += 32) {
      const __m256 a = Op::Body(_mm256_loadu_ps(x + i));
      const __m256 b = Op::Body(_mm256_loadu_ps(x + i + 8));
      const __m256 c = Op::Body(_mm256_loadu_ps(x + i + 16));
      const __m256 d = Op::Body(_mm256_loadu_ps(x + i + 24));
      _mm256_storeu_ps(y + i, a);
      _mm256_storeu_ps(y + i + 8, b);
      _mm256_storeu_ps(y + i + 16, c);
      _mm256_storeu_ps(y + i + 24, d);
    }
    for (; i < body; i += 8) _mm256_storeu_ps(y + i, Op::Body(_mm256_loadu_ps(x + i)));
  }
  for (; i < n; ++i) y[i] = Op::Tail(x[i]);
  return 0;
}

struct UnaryEntry {
  const char* name;
  UnaryFunc fn;
};

// In the order the names are compared.
const UnaryEntry kUnaryTable[] = {
    {"rsqrt", unary_op_internal<float, unary_op_rsqrt>},
    {"sqrt", unary_op_internal<float, unary_op_sqrt>},
    {"square", unary_op_internal<float, unary_op_square>},
    {"abs", unary_op_internal<float, unary_op_abs>},
    {"log", unary_op_internal<float, unary_op_log>},
    {"log1p", unary_op_internal<float, unary_op_log1p>},
    {"exp", unary_op_internal<float, unary_op_exp>},
    {"erf", unary_op_internal<float, unary_op_erf>},
    {"neg", unary_op_internal<float, unary_op_neg>},
    {"not", unary_op_internal<float, unary_op_not>},
    {"floor", unary_op_internal<float, unary_op_floor>},
    {"round", unary_op_internal<float, unary_op_round>},
    {"sin", unary_op_internal<float, unary_op_sin>},
    {"cos", unary_op_internal<float, unary_op_cos>},
    {"tan", unary_op_internal<float, unary_op_tan>},
    {"asin", unary_op_internal<float, unary_op_asin>},
    {"acos", unary_op_internal<float, unary_op_acos>},
    {"atan", unary_op_internal<float, unary_op_atan>},
    {"bool", unary_op_internal<float, unary_op_bool>},
    {"sign", unary_op_internal<float, unary_op_sign>},
};

}  // namespace

bool UnaryLayer::SetUnaryFunction(const std::string& name) {
  for (const UnaryEntry& e : kUnaryTable) {
    if (name == e.name) {
      op_fn = e.fn;
      return true;
    }
  }
  return false;
}

bool UnaryLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  // A subtype outside the table is no parsing error: the layer loads and
  // every run fails.
  SetUnaryFunction(subtype);

  // Exactly one declared input; it stays rank 0 (declares nothing) without
  // an "input" list.
  if (input_shapes.empty()) input_shapes.push_back(ShapeType{});
  input_shapes.resize(1);
  const std::vector<int> input = record.get_input();
  if (!input.empty()) input_shapes[0] = DeclaredShape(input);
  output_shapes = input_shapes;
  return true;
}

bool UnaryLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  // Checked: a failed block would leave Forward writing through null.
  return CreateOutput(0, output, input.shape, input.dtype, opt);
}

bool UnaryLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (op_fn == nullptr || input.dtype != kDataTypeFloat32) return false;
  // An input beyond the planned shape (a caller may supply any layer's
  // output) is refused rather than written past the block.
  if (!ReshapeOutput(0, output, input.shape, input.dtype)) return false;
  return op_fn(input, output) == 0;
}

}  // namespace kivo

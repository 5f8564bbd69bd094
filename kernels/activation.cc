// Activation kernels: 256-bit bodies with explicit FMA, scalar tails.
// Built with -mavx2 -mfma and -ffp-contract=off, so every FMA below is one
// that is written, and the tails round exactly as written.
#include "kernels/activation.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace kivo {
namespace {

// 8-lane exponential: the Cephes single-precision polynomial with a
// one-constant ln 2 reduction. The clamps are deliberately asymmetric (the
// upper one is one ulp larger): below about -87.68 the exponent field
// becomes 0 and the result 0 (no gradual underflow); at the upper clamp
// f = 128 builds +inf. The min/max operand order lets NaN through, so a NaN
// lane stays NaN instead of being clamped to a finite value.
inline __m256 Exp8(__m256 x) {
  const __m256 upper = _mm256_castsi256_ps(_mm256_set1_epi32(0x42B0C0A6));
  const __m256 lower = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0xC2B0C0A5u)));
  const __m256 log2e = _mm256_castsi256_ps(_mm256_set1_epi32(0x3FB8AA3B));
  const __m256 neg_ln2 = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0xBF317218u)));
  const __m256 p0 = _mm256_castsi256_ps(_mm256_set1_epi32(0x39506967));
  const __m256 p1 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3AB743CE));
  const __m256 p2 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3C088908));
  const __m256 p3 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3D2AA9C1));
  const __m256 p4 = _mm256_castsi256_ps(_mm256_set1_epi32(0x3E2AAAAA));
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);

  x = _mm256_min_ps(upper, x);
  x = _mm256_max_ps(lower, x);
  const __m256 f = _mm256_floor_ps(_mm256_fmadd_ps(x, log2e, half));
  x = _mm256_fmadd_ps(f, neg_ln2, x);
  __m256 y = p0;
  y = _mm256_fmadd_ps(y, x, p1);
  y = _mm256_fmadd_ps(y, x, p2);
  y = _mm256_fmadd_ps(y, x, p3);
  y = _mm256_fmadd_ps(y, x, p4);
  y = _mm256_fmadd_ps(y, x, half);
  const __m256 r = _mm256_add_ps(_mm256_fmadd_ps(y, _mm256_mul_ps(x, x), x), one);
  const __m256i k = _mm256_cvttps_epi32(_mm256_add_ps(f, _mm256_set1_ps(127.0f)));
  return _mm256_mul_ps(r, _mm256_castsi256_ps(_mm256_slli_epi32(k, 23)));
}

inline __m256 Negate8(__m256 x) {
  return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
}

// 2 / (e(-(x + x)) + 1) - 1, shared by Tanh and Gelu.
inline __m256 Tanh8(__m256 x) {
  const __m256 e = Exp8(Negate8(_mm256_add_ps(x, x)));
  return _mm256_sub_ps(_mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f))),
                       _mm256_set1_ps(1.0f));
}

inline int BodyCount(int n) {
  return n - n % 8;
}

// Runs op over the body, four independent blocks per step while they last:
// the exponential is one long dependency chain per block, and interleaving
// blocks keeps the FMA pipes busy. Every block is computed the same way.
template <typename Op>
inline void ForEachBlock(const float* in, float* out, int nb, Op op) {
  int i = 0;
  for (; i + 32 <= nb; i += 32) {
    const __m256 y0 = op(_mm256_loadu_ps(in + i));
    const __m256 y1 = op(_mm256_loadu_ps(in + i + 8));
    const __m256 y2 = op(_mm256_loadu_ps(in + i + 16));
    const __m256 y3 = op(_mm256_loadu_ps(in + i + 24));
    _mm256_storeu_ps(out + i, y0);
    _mm256_storeu_ps(out + i + 8, y1);
    _mm256_storeu_ps(out + i + 16, y2);
    _mm256_storeu_ps(out + i + 24, y3);
  }
  for (; i < nb; i += 8) _mm256_storeu_ps(out + i, op(_mm256_loadu_ps(in + i)));
}

}  // namespace

void Softmax(float* in, float* out, int n) {
  if (n <= 0) return;
  const int nb = BodyCount(n);

  // Pass 1: the row maximum. _mm256_max_ps(x, m) keeps m for a NaN x, and
  // so does the tail comparison: NaN never becomes the maximum.
  float m = -FLT_MAX;
  if (nb > 0) {
    // Four running maxima: the maximum does not depend on the order.
    __m256 vm = _mm256_set1_ps(-FLT_MAX), vm1 = vm, vm2 = vm, vm3 = vm;
    int i = 0;
    for (; i + 32 <= nb; i += 32) {
      vm = _mm256_max_ps(_mm256_loadu_ps(in + i), vm);
      vm1 = _mm256_max_ps(_mm256_loadu_ps(in + i + 8), vm1);
      vm2 = _mm256_max_ps(_mm256_loadu_ps(in + i + 16), vm2);
      vm3 = _mm256_max_ps(_mm256_loadu_ps(in + i + 24), vm3);
    }
    for (; i < nb; i += 8) vm = _mm256_max_ps(_mm256_loadu_ps(in + i), vm);
    vm = _mm256_max_ps(_mm256_max_ps(vm, vm1), _mm256_max_ps(vm2, vm3));
    const __m128 h = _mm_max_ps(_mm256_extractf128_ps(vm, 1), _mm256_castps256_ps128(vm));
    m = hmax_ps_sse3(h);
  }
  for (int i = nb; i < n; ++i) m = in[i] > m ? in[i] : m;

  // Pass 2: exponentials into out, eight lane sums folded high half onto
  // low half, then (t0 + t1) + (t2 + t3); the tail adds in index order.
  float sum = 0.0f;
  if (nb > 0) {
    const __m256 vmax = _mm256_set1_ps(m);
    __m256 acc = _mm256_setzero_ps();
    // Four exponentials per step, added to the one accumulator in block
    // order, so each lane still sums its blocks in sequence.
    int i = 0;
    for (; i + 32 <= nb; i += 32) {
      const __m256 e0 = Exp8(_mm256_sub_ps(_mm256_loadu_ps(in + i), vmax));
      const __m256 e1 = Exp8(_mm256_sub_ps(_mm256_loadu_ps(in + i + 8), vmax));
      const __m256 e2 = Exp8(_mm256_sub_ps(_mm256_loadu_ps(in + i + 16), vmax));
      const __m256 e3 = Exp8(_mm256_sub_ps(_mm256_loadu_ps(in + i + 24), vmax));
      _mm256_storeu_ps(out + i, e0);
      _mm256_storeu_ps(out + i + 8, e1);
      _mm256_storeu_ps(out + i + 16, e2);
      _mm256_storeu_ps(out + i + 24, e3);
      acc = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc, e0), e1), e2), e3);
    }
    for (; i < nb; i += 8) {
      const __m256 e = Exp8(_mm256_sub_ps(_mm256_loadu_ps(in + i), vmax));
      _mm256_storeu_ps(out + i, e);
      acc = _mm256_add_ps(acc, e);
    }
    const __m128 t = _mm_add_ps(_mm256_extractf128_ps(acc, 1), _mm256_castps256_ps128(acc));
    sum = hsum_ps_sse3(t);
  }
  for (int i = nb; i < n; ++i) {
    out[i] = expf(in[i] - m);
    sum += out[i];
  }

  // Pass 3: the body by 2r - r(rs) from the approximate reciprocal r, the
  // tail by an exact reciprocal.
  if (nb > 0) {
    const __m256 s = _mm256_set1_ps(sum);
    const __m256 r = _mm256_rcp_ps(s);
    const __m256 scale = _mm256_sub_ps(_mm256_add_ps(r, r), _mm256_mul_ps(r, _mm256_mul_ps(r, s)));
    ForEachBlock(out, out, nb, [scale](__m256 e) { return _mm256_mul_ps(e, scale); });
  }
  if (nb < n) {
    const float q = 1.0f / sum;
    for (int i = nb; i < n; ++i) out[i] *= q;
  }
}

void Sigmoid(float* in, float* out, int n) {
  if (n <= 0) return;
  const int nb = BodyCount(n);
  const __m256 one = _mm256_set1_ps(1.0f);
  ForEachBlock(in, out, nb, [one](__m256 x) {
    return _mm256_div_ps(one, _mm256_add_ps(Exp8(Negate8(x)), one));
  });
  for (int i = nb; i < n; ++i)
    out[i] = static_cast<float>(1.0 / (1.0 + exp(-static_cast<double>(in[i]))));
}

void Tanh(float* in, float* out, int n) {
  if (n <= 0) return;
  const int nb = BodyCount(n);
  ForEachBlock(in, out, nb, [](__m256 x) { return Tanh8(x); });
  for (int i = nb; i < n; ++i)
    out[i] = static_cast<float>(2.0 / (1.0 + exp(-2.0 * static_cast<double>(in[i]))) - 1.0);
}

// c is 0.797884 (0x3F4C4220), a little below sqrt(2 / pi); kept as is.
void Gelu(float* in, float* out, int n) {
  if (n <= 0) return;
  const int nb = BodyCount(n);
  const __m256 a = _mm256_set1_ps(0.044715f);
  const __m256 c = _mm256_set1_ps(0.797884f);
  const __m256 half = _mm256_set1_ps(0.5f);
  ForEachBlock(in, out, nb, [a, c, half](__m256 x) {
    const __m256 u = _mm256_fmadd_ps(_mm256_mul_ps(a, x), _mm256_mul_ps(x, x), x);
    const __m256 h = Tanh8(_mm256_mul_ps(u, c));
    const __m256 hx = _mm256_mul_ps(half, x);
    return _mm256_fmadd_ps(hx, h, hx);
  });
  for (int i = nb; i < n; ++i) {
    const double x = in[i];
    const double u = std::fma(x * x, 0.044715 * x, x);
    out[i] = static_cast<float>((tanh(0.797884 * u) + 1.0) * 0.5 * x);
  }
}

void Relu(float* in, float* out, int n) {
  if (n <= 0) return;
  const int nb = BodyCount(n);
  const __m256 zero = _mm256_setzero_ps();
  ForEachBlock(in, out, nb, [zero](__m256 x) {
    return _mm256_andnot_ps(_mm256_cmp_ps(zero, x, _CMP_GT_OQ), x);
  });
  for (int i = nb; i < n; ++i) out[i] = (0.0f > in[i]) ? 0.0f : in[i];
}

// max and min with the operand order of _mm256_max_ps(0, x) and
// _mm256_min_ps(0, s·x) in the tail too, so NaN propagates on both paths.
void LeakyRelu(float* in, float* out, int n, float slope) {
  if (n <= 0) return;
  const int nb = BodyCount(n);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 vs = _mm256_set1_ps(slope);
  ForEachBlock(in, out, nb, [zero, vs](__m256 x) {
    const __m256 pos = _mm256_max_ps(zero, x);
    const __m256 neg = _mm256_min_ps(zero, _mm256_mul_ps(vs, x));
    return _mm256_add_ps(pos, neg);
  });
  for (int i = nb; i < n; ++i) {
    const float x = in[i];
    const float sx = slope * x;
    const float pos = (0.0f > x) ? 0.0f : x;
    const float neg = (0.0f < sx) ? 0.0f : sx;
    out[i] = pos + neg;
  }
}

float hmax_ps_sse3(__m128 v) {
  const __m128 shuf = _mm_movehdup_ps(v);  // b b d d
  const __m128 m = _mm_max_ps(v, shuf);    // max(a,b) . max(c,d) .
  return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehl_ps(shuf, m)));
}

float hsum_ps_sse3(__m128 v) {
  const __m128 shuf = _mm_movehdup_ps(v);
  const __m128 s = _mm_add_ps(v, shuf);  // a+b . c+d .
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehl_ps(shuf, s)));
}

}  // namespace kivo

// Eight-lane exponential, logarithm, sine, cosine and reciprocal for the
// vector bodies of the element-wise layers: the Cephes single-precision
// polynomials and range reductions, branch-free, with AVX2 and FMA.
//
// Include only from files built with -mavx2 -mfma -ffp-contract=off (the
// layer files are). Everything here has internal linkage, so each including
// file keeps its own copy and nothing is exported. Every fused step is one
// written as such; the other products and sums round separately.
//
// NaN inputs give NaN: the clamps put the constant first (MINPS and MAXPS
// return their second operand when either is NaN), and log8 folds NaN lanes
// into its invalid mask. The sine and cosine reduce |x| * 4/pi through a
// 32-bit integer and stay accurate to about |x| = 1e7.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kivo {
namespace {

namespace math8 {

// One 32-bit pattern in all eight lanes, aligned for a whole-vector load.
struct alignas(32) Lanes8 {
  uint32_t bits[8];
};

constexpr Lanes8 Splat(uint32_t b) {
  return Lanes8{{b, b, b, b, b, b, b, b}};
}

constexpr Lanes8 _ps256_1 = Splat(0x3F800000);    // 1.0
constexpr Lanes8 _ps256_0p5 = Splat(0x3F000000);  // 0.5
constexpr const Lanes8& _ps256_cephes_exp_p5 = _ps256_0p5;
constexpr Lanes8 _ps256_min_norm_pos = Splat(0x00800000);   // smallest normal
constexpr Lanes8 _ps256_inv_mant_mask = Splat(0x807FFFFF);  // clears the exponent
constexpr Lanes8 _ps256_sign_mask = Splat(0x80000000);
constexpr Lanes8 _ps256_inv_sign_mask = Splat(0x7FFFFFFF);

constexpr Lanes8 _pi32_256_0 = Splat(0);
constexpr Lanes8 _pi32_256_1 = Splat(1);
constexpr Lanes8 _pi32_256_inv1 = Splat(~1u);
constexpr Lanes8 _pi32_256_2 = Splat(2);
constexpr Lanes8 _pi32_256_4 = Splat(4);
constexpr Lanes8 _pi32_256_0x7f = Splat(0x7f);  // exponent bias

constexpr Lanes8 _ps256_cephes_SQRTHF = Splat(0x3F3504F3);  // 0.707106769
constexpr Lanes8 _ps256_cephes_log_p0 = Splat(0x3D9021BB);  // 0.0703768358
constexpr Lanes8 _ps256_cephes_log_p1 = Splat(0xBDEBD1B8);  // -0.115146101
constexpr Lanes8 _ps256_cephes_log_p2 = Splat(0x3DEF251A);  // 0.116769984
constexpr Lanes8 _ps256_cephes_log_p3 = Splat(0xBDFE5D4F);  // -0.12420141
constexpr Lanes8 _ps256_cephes_log_p4 = Splat(0x3E11E9BF);  // 0.142493233
constexpr Lanes8 _ps256_cephes_log_p5 = Splat(0xBE2AAE50);  // -0.166680574
constexpr Lanes8 _ps256_cephes_log_p6 = Splat(0x3E4CCEAC);  // 0.200007141
constexpr Lanes8 _ps256_cephes_log_p7 = Splat(0xBE7FFFFC);  // -0.24999994
constexpr Lanes8 _ps256_cephes_log_p8 = Splat(0x3EAAAAAA);  // 0.333333313

// ln 2 in two parts; the routines use their single-precision sum below.
constexpr Lanes8 _ps256_cephes_exp_C1 = Splat(0x3F318000);  // 0.693359375
constexpr Lanes8 _ps256_cephes_exp_C2 = Splat(0xB95E8083);  // -2.12194442e-4
constexpr const Lanes8& _ps256_cephes_log_q2 = _ps256_cephes_exp_C1;
constexpr const Lanes8& _ps256_cephes_log_q1 = _ps256_cephes_exp_C2;
// C1 + C2 rounded once: 0.693147182.
constexpr Lanes8 _ps256_cephes_ln2 = Splat(0x3F317218);

constexpr Lanes8 _ps256_exp_hi = Splat(0x42B0C0A5);         // 88.3762589
constexpr Lanes8 _ps256_exp_lo = Splat(0xC2B0C0A5);         // -88.3762589
constexpr Lanes8 _ps256_cephes_LOG2EF = Splat(0x3FB8AA3B);  // 1.44269502
constexpr Lanes8 _ps256_cephes_exp_p0 = Splat(0x39506967);  // 1.98756912e-4
constexpr Lanes8 _ps256_cephes_exp_p1 = Splat(0x3AB743CE);  // 1.39819994e-3
constexpr Lanes8 _ps256_cephes_exp_p2 = Splat(0x3C088908);  // 8.33345205e-3
constexpr Lanes8 _ps256_cephes_exp_p3 = Splat(0x3D2AA9C1);  // 4.16657962e-2
constexpr Lanes8 _ps256_cephes_exp_p4 = Splat(0x3E2AAAAA);  // 0.166666657

constexpr Lanes8 _ps256_cephes_FOPI = Splat(0x3FA2F983);       // 4 / pi
constexpr Lanes8 _ps256_minus_cephes_DP1 = Splat(0xBF490000);  // -0.78515625
constexpr Lanes8 _ps256_minus_cephes_DP2 = Splat(0xB97DA000);  // -2.41875648e-4
constexpr Lanes8 _ps256_minus_cephes_DP3 = Splat(0xB3222169);  // -3.77489506e-8
constexpr Lanes8 _ps256_sincof_p0 = Splat(0xB94CA1F9);         // -1.95152956e-4
constexpr Lanes8 _ps256_sincof_p1 = Splat(0x3C08839E);         // 8.33216123e-3
constexpr Lanes8 _ps256_sincof_p2 = Splat(0xBE2AAAA3);         // -0.166666552
constexpr Lanes8 _ps256_coscof_p0 = Splat(0x37CCF5CE);         // 2.44331568e-5
constexpr Lanes8 _ps256_coscof_p1 = Splat(0xBAB6061A);         // -1.38873165e-3
constexpr Lanes8 _ps256_coscof_p2 = Splat(0x3D2AAAA5);         // 4.16666456e-2

inline __m256 ps(const Lanes8& c) {
  return _mm256_load_ps(reinterpret_cast<const float*>(c.bits));
}

inline __m256i pi(const Lanes8& c) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(c.bits));
}

// c[0] x^(N-1) + ... + c[N-1] by Horner's rule, each step one fused
// multiply-add.
template <size_t N>
inline __m256 Horner(__m256 x, const Lanes8* const (&c)[N]) {
  __m256 y = ps(*c[0]);
  for (size_t i = 1; i < N; ++i) y = _mm256_fmadd_ps(y, x, ps(*c[i]));
  return y;
}

// The octant of a = |x|: j = (trunc(a * 4/pi) + 1) & ~1, an even integer
// whose bit 1 picks the polynomial and bit 2 the sign; *y = float(j).
inline __m256i Octant(__m256 a, __m256* y) {
  __m256i j = _mm256_cvttps_epi32(_mm256_mul_ps(a, ps(_ps256_cephes_FOPI)));
  j = _mm256_and_si256(_mm256_add_epi32(j, pi(_pi32_256_1)), pi(_pi32_256_inv1));
  *y = _mm256_cvtepi32_ps(j);
  return j;
}

// Lanes where bit 1 of j is clear, as a float mask.
inline __m256 Bit1Clear(__m256i j) {
  const __m256i b = _mm256_and_si256(j, pi(_pi32_256_2));
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(b, pi(_pi32_256_0)));
}

// Bit 2 of v moved to the sign bit.
inline __m256 Bit2ToSign(__m256i v) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(v, pi(_pi32_256_4)), 29));
}

// a - y * pi/4 in three fused steps (exact in the first two while
// |a| < about 1e7), then the sine polynomial *q and the cosine polynomial
// *c of the reduced argument.
inline void SinCosPolys(__m256 a, __m256 y, __m256* q, __m256* c) {
  __m256 x = _mm256_fmadd_ps(y, ps(_ps256_minus_cephes_DP1), a);
  x = _mm256_fmadd_ps(y, ps(_ps256_minus_cephes_DP2), x);
  x = _mm256_fmadd_ps(y, ps(_ps256_minus_cephes_DP3), x);
  const __m256 z = _mm256_mul_ps(x, x);

  // ((c0 z + c1) z + c2) z z - z/2 + 1, the products left to right
  __m256 cp = Horner(z, {&_ps256_coscof_p0, &_ps256_coscof_p1, &_ps256_coscof_p2});
  cp = _mm256_mul_ps(_mm256_mul_ps(cp, z), z);
  cp = _mm256_sub_ps(cp, _mm256_mul_ps(ps(_ps256_0p5), z));
  *c = _mm256_add_ps(cp, ps(_ps256_1));

  // x + (x z) ((s0 z + s1) z + s2)
  const __m256 sp = Horner(z, {&_ps256_sincof_p0, &_ps256_sincof_p1, &_ps256_sincof_p2});
  *q = _mm256_add_ps(x, _mm256_mul_ps(_mm256_mul_ps(x, z), sp));
}

}  // namespace math8

// e^x. Inputs are clamped to +-88.3762589: the largest result is about
// 2.4e38 (never infinity), and at the lower clamp the exponent field is 0,
// so the result is 0 without gradual underflow.
inline __m256 exp8(__m256 x) {
  using namespace math8;
  x = _mm256_min_ps(ps(_ps256_exp_hi), x);
  x = _mm256_max_ps(ps(_ps256_exp_lo), x);

  const __m256 f = _mm256_fmadd_ps(x, ps(_ps256_cephes_LOG2EF), ps(_ps256_0p5));
  __m256 t = _mm256_floor_ps(f);
  // The classic correction for a rounding conversion; after a floor it
  // never applies.
  const __m256 above = _mm256_cmp_ps(t, f, _CMP_GT_OS);
  t = _mm256_sub_ps(t, _mm256_and_ps(above, ps(_ps256_1)));
  x = _mm256_fnmadd_ps(t, ps(_ps256_cephes_ln2), x);

  __m256i n = _mm256_add_epi32(_mm256_cvttps_epi32(t), pi(_pi32_256_0x7f));
  const __m256 pow2n = _mm256_castsi256_ps(_mm256_slli_epi32(n, 23));

  __m256 y = Horner(x, {&_ps256_cephes_exp_p0, &_ps256_cephes_exp_p1, &_ps256_cephes_exp_p2,
                        &_ps256_cephes_exp_p3, &_ps256_cephes_exp_p4, &_ps256_cephes_exp_p5});
  const __m256 z = _mm256_mul_ps(x, x);
  y = _mm256_fmadd_ps(y, z, _mm256_add_ps(x, ps(_ps256_1)));
  return _mm256_mul_ps(y, pow2n);
}

// ln x. Lanes with x <= 0 or NaN give NaN with all 32 bits set; zeros and
// subnormals (unless flushed by DAZ) count as the smallest normal.
inline __m256 log8(__m256 x) {
  using namespace math8;
  // Unordered: NaN lanes join the invalid ones.
  const __m256 invalid = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_NGT_UQ);
  x = _mm256_max_ps(ps(_ps256_min_norm_pos), x);

  __m256i k = _mm256_srli_epi32(_mm256_castps_si256(x), 23);
  k = _mm256_sub_epi32(k, pi(_pi32_256_0x7f));
  __m256 e = _mm256_add_ps(_mm256_cvtepi32_ps(k), ps(_ps256_1));

  // The mantissa in [0.5, 1); below sqrt(1/2) it becomes 2m - 1 against
  // e - 1, elsewhere m - 1.
  __m256 m = _mm256_or_ps(_mm256_and_ps(x, ps(_ps256_inv_mant_mask)), ps(_ps256_0p5));
  const __m256 low = _mm256_cmp_ps(m, ps(_ps256_cephes_SQRTHF), _CMP_LT_OS);
  e = _mm256_sub_ps(e, _mm256_and_ps(ps(_ps256_1), low));
  m = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(m, low)), ps(_ps256_1));

  const __m256 y = Horner(m, {&_ps256_cephes_log_p0, &_ps256_cephes_log_p1, &_ps256_cephes_log_p2,
                              &_ps256_cephes_log_p3, &_ps256_cephes_log_p4, &_ps256_cephes_log_p5,
                              &_ps256_cephes_log_p6, &_ps256_cephes_log_p7, &_ps256_cephes_log_p8});
  const __m256 z = _mm256_mul_ps(m, m);

  const __m256 r =
      _mm256_add_ps(_mm256_fmsub_ps(y, _mm256_mul_ps(m, z), _mm256_mul_ps(ps(_ps256_0p5), z)),
                    _mm256_fmadd_ps(e, ps(_ps256_cephes_ln2), m));
  return _mm256_or_ps(r, invalid);
}

// *s = sin x and *c = cos x from one reduction; NaN for NaN and infinite
// x. The cosine takes the other polynomial of the same octant, which is the
// selection cos x makes on j - 2 (j is even).
inline void sincos8(__m256 x, __m256* s, __m256* c) {
  using namespace math8;
  __m256 sin_sign = _mm256_and_ps(x, ps(_ps256_sign_mask));
  const __m256 a = _mm256_and_ps(x, ps(_ps256_inv_sign_mask));
  __m256 y;
  const __m256i j = Octant(a, &y);
  sin_sign = _mm256_xor_ps(sin_sign, Bit2ToSign(j));
  const __m256i j2 = _mm256_sub_epi32(j, pi(_pi32_256_2));
  const __m256 cos_sign = Bit2ToSign(_mm256_andnot_si256(j2, pi(_pi32_256_4)));
  const __m256 sine_poly = Bit1Clear(j);
  __m256 q, cp;
  SinCosPolys(a, y, &q, &cp);
  *s = _mm256_xor_ps(_mm256_blendv_ps(cp, q, sine_poly), sin_sign);
  *c = _mm256_xor_ps(_mm256_blendv_ps(q, cp, sine_poly), cos_sign);
}

// 1/x from the approximate reciprocal and one Newton-Raphson step,
// 2 r0 - r0 (r0 x), each product rounded. x = 0 gives NaN, |x| above about
// 2^126 gives 0.
inline __m256 rcp8(__m256 x) {
  const __m256 r0 = _mm256_rcp_ps(x);
  const __m256 t = _mm256_mul_ps(r0, _mm256_mul_ps(r0, x));
  // r0 + r0 is 2 r0 exactly, and keeps the multiply ports free.
  return _mm256_sub_ps(_mm256_add_ps(r0, r0), t);
}

// The halves of sincos8; the compiler drops the other half once inlined.
inline __m256 sin8(__m256 x) {
  __m256 s, c;
  sincos8(x, &s, &c);
  return s;
}

inline __m256 cos8(__m256 x) {
  __m256 s, c;
  sincos8(x, &s, &c);
  return c;
}

}  // namespace
}  // namespace kivo

/*
 * Computes exp, log, sin and cos on single floats by reducing the argument to a small range,
 * running a polynomial over it, and rebuilding the result through its exponent or sign bits. The
 * small helpers stand in for single vector instructions, including their NaN and overflow results.
 * Which products are fused and how terms are grouped decides the last bit, so no expression here
 * may be regrouped.
 */
#include "tests/support/math8_ref.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "tests/support/float_util.h"

namespace kivo_test {
namespace {

float F(uint32_t bits) {
  return BitsFloat(bits);
}

// MINPS / MAXPS: the second operand unless the first compares below
// (above) it, so a NaN in either gives the second.
float MinPs(float a, float b) {
  return a < b ? a : b;
}
float MaxPs(float a, float b) {
  return a > b ? a : b;
}

// CVTTPS2DQ: truncation toward zero, 0x80000000 for NaN and out of range.
uint32_t Cvtt(float x) {
  // The lower bound is the first float below -2^31, so -2^31 itself still converts. NaN fails both
  // comparisons and takes the early return, which also keeps the cast below from being undefined.
  if (!(x > -2147483904.0f && x < 2147483648.0f)) return 0x80000000u;
  return static_cast<uint32_t>(static_cast<int32_t>(x));
}

// CVTDQ2PS on the 32-bit pattern.
float Cvt(uint32_t j) {
  return static_cast<float>(static_cast<int32_t>(j));
}

const float kLn2 = F(0x3F317218);

// Horner's rule over the coefficient bits, highest power first, by fma.
float Horner(float x, std::initializer_list<uint32_t> c) {
  const uint32_t* p = c.begin();
  float y = F(*p);
  // Each fma rounds once. Coefficients a, b, c give (a*x + b)*x + c; the list must not be empty.
  for (++p; p != c.end(); ++p) y = std::fma(y, x, F(*p));
  return y;
}

// Sine (sel) or cosine polynomial of |x| = a reduced by octant j, with
// `sign` xored in.
float SinCosTail(float a, uint32_t j, bool sine_poly, uint32_t sign) {
  const float y = Cvt(j);
  // Takes y octants off a in three steps, the largest part first, so that the remainder keeps bits
  // a single rounded product would lose.
  float x = std::fma(y, F(0xBF490000), a);
  x = std::fma(y, F(0xB97DA000), x);
  x = std::fma(y, F(0xB3222169), x);
  const float z = x * x;

  float c = Horner(z, {0x37CCF5CE, 0xBAB6061A, 0x3D2AAAA5});
  // Evaluated as (c * z) * z, each product rounded; an fma or z * z first could change the last
  // bit.
  c = c * z * z;
  c = c - 0.5f * z;
  c = c + 1.0f;

  const float s = Horner(z, {0xB94CA1F9, 0x3C08839E, 0xBE2AAAA3});
  const float q = x + x * z * s;

  return F(FloatBits(sine_poly ? q : c) ^ sign);
}

uint32_t OctantOf(float a) {
  const uint32_t j = Cvtt(a * F(0x3FA2F983));
  // Rounds an odd octant up to the next even one: 0, 1, 2, 3 become 0, 2, 2, 4. The remainder then
  // lies around zero, negative when the octant was odd.
  return (j + 1u) & ~1u;
}

}  // namespace

float RefExp8(float x) {
  // x goes second in both clamps, so a NaN passes through them instead of becoming a limit.
  x = MinPs(F(0x42B0C0A5), x);
  x = MaxPs(F(0xC2B0C0A5), x);
  // Adding 0.5 before the floor rounds to the nearest power of two. For x = 1, f is about 1.94 and
  // t is 1, leaving x about 0.307 and a factor of 2.
  const float f = std::fma(x, F(0x3FB8AA3B), 0.5f);
  float t = std::floor(f);
  if (t > f) t = t - 1.0f;
  x = std::fma(-t, kLn2, x);
  // Writes t + 127 straight into the exponent field: t = 1 gives 2.0, and t = -127 gives field 0,
  // a factor of zero.
  const float pow2n = F((Cvtt(t) + 127u) << 23);

  float y = Horner(x, {0x39506967, 0x3AB743CE, 0x3C088908, 0x3D2AA9C1, 0x3E2AAAAA, 0x3F000000});
  const float z = x * x;
  y = std::fma(y, z, x + 1.0f);
  return y * pow2n;
}

float RefLog8(float x) {
  // Taken before the clamp, which would hide it: zero, negatives and NaN all end as the all-ones
  // pattern.
  const bool invalid = !(x > 0.0f);
  x = MaxPs(F(0x00800000), x);
  float e = Cvt((FloatBits(x) >> 23) - 127u) + 1.0f;
  // Keeps the mantissa and forces the exponent so that m is in [0.5, 1), hence the + 1 on e. For x
  // = 8, e is 4 and m is 0.5; the branch below makes them 3 and 0, and the result is 3 ln 2.
  float m = F((FloatBits(x) & 0x807FFFFFu) | 0x3F000000u);
  if (m < F(0x3F3504F3)) {
    e = e - 1.0f;
    m = m + m - 1.0f;
  } else {
    m = m - 1.0f;
  }

  const float y = Horner(m, {0x3D9021BB, 0xBDEBD1B8, 0x3DEF251A, 0xBDFE5D4F, 0x3E11E9BF, 0xBE2AAE50,
                             0x3E4CCEAC, 0xBE7FFFFC, 0x3EAAAAAA});
  const float z = m * m;
  const float r = std::fma(y, m * z, -(0.5f * z)) + std::fma(e, kLn2, m);
  return invalid ? F(0xFFFFFFFFu) : r;
}

float RefSin8(float x) {
  const float a = std::fabs(x);
  const uint32_t j = OctantOf(a);
  // Bit 2 of j moves to bit 31 and flips the sign of x. Working on the sign bit keeps sin(-0) at
  // -0.
  const uint32_t sign = (FloatBits(x) & 0x80000000u) ^ ((j & 4u) << 29);
  return SinCosTail(a, j, (j & 2u) == 0, sign);
}

float RefCos8(float x) {
  const float a = std::fabs(x);
  const uint32_t j = OctantOf(a);
  // Wraps for j = 0, by design of the bit tests: 0xFFFFFFFE has bit 1 set and bit 2 set, which
  // picks the cosine polynomial with no sign flip, so cos(0) is 1.
  const uint32_t j2 = j - 2u;
  return SinCosTail(a, j, (j2 & 2u) == 0, (~j2 & 4u) << 29);
}

bool MatchesRef(float expected, float actual) {
  if (std::isnan(expected) && FloatBits(expected) != 0xFFFFFFFFu) return std::isnan(actual);
  return SameBits(expected, actual);
}

std::vector<float> Math8SpecialValues() {
  const float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v = {0.0f,
                          -0.0f,
                          1.0f,
                          -1.0f,
                          0.5f,
                          2.0f,
                          FLT_MIN,
                          -FLT_MIN,
                          FLT_TRUE_MIN,
                          -FLT_TRUE_MIN,
                          BitsFloat(0x00400000),  // subnormals
                          BitsFloat(0x007FFFFF),
                          FLT_MAX,
                          -FLT_MAX,
                          kInf,
                          -kInf,
                          kNaN,
                          -kNaN,
                          BitsFloat(0x7F800001),  // signalling NaN
                          BitsFloat(0xFFFFFFFF),
                          BitsFloat(0x42B0C0A5),  // the exponential clamps
                          BitsFloat(0xC2B0C0A5),
                          88.0f,
                          -87.0f,
                          -87.5f,
                          -100.0f,
                          100.0f,
                          BitsFloat(0x3F3504F3),  // sqrt(1/2)
                          BitsFloat(0x3F3504F3) * 2.0f,
                          1e7f,
                          -1e7f,
                          1.6e9f,  // |x| 4/pi near 2^31
                          1.7e9f,
                          3e9f};
  // Multiples of pi/4 (octant boundaries) and of ln 2 / 2 (rounding of f).
  for (int k = -16; k <= 16; ++k) {
    // Rounded from double to float, so a value may land on either side of the true boundary; the
    // neighbours added below cover both sides.
    v.push_back(static_cast<float>(k * M_PI / 4));
    v.push_back(static_cast<float>(k * M_LN2 / 2));
  }
  return WithNeighbours(v);
}

}  // namespace kivo_test

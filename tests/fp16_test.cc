// float16 <-> float32 conversion: named patterns, and every half pattern
// against an arithmetic reference.
#include "kernels/fp16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Copies the representation with memcpy, since reading a float through an integer pointer would be
// undefined behaviour.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}
float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// Value of a half pattern by arithmetic (ldexp), NaN/infinity by bits.
uint32_t ReferenceHalfToFloatBits(unsigned h) {
  const bool neg = h & 0x8000u;
  // A half has 5 exponent bits and 10 mantissa bits below the sign.
  const unsigned e = (h >> 10) & 0x1Fu, m = h & 0x3FFu;
  // Exponent 31 is infinity or NaN, which arithmetic cannot build with a chosen payload. The
  // mantissa moves up by 23 - 10 = 13 bits.
  if (e == 31) return (neg ? 0x80000000u : 0u) | 0x7F800000u | (m << 13);
  // Exponent 0 has no implicit leading 1: 0x0200 is 512 * 2^-24 = 2^-15.
  const double mag = e == 0 ? std::ldexp(static_cast<double>(m), -24)
                            : std::ldexp(1.0 + m / 1024.0, static_cast<int>(e) - 15);
  return Bits(static_cast<float>(neg ? -mag : mag));
}

// Compares bit patterns and not floats, because NaN is unequal to itself and -0 equals +0.
TEST(Float16ToFloat32, AllPatternsExact) {
  for (unsigned h = 0; h < 65536; ++h) {
    const uint32_t want = ReferenceHalfToFloatBits(h);
    const uint32_t got = Bits(kivo::float16_to_float32(static_cast<unsigned short>(h)));
    ASSERT_EQ(want, got) << std::hex << "h=0x" << h << " want=0x" << want << " got=0x" << got;
  }
}

TEST(Float16ToFloat32, NamedPatterns) {
  EXPECT_EQ(std::ldexp(1.0f, -24), kivo::float16_to_float32(0x0001));
  EXPECT_EQ(std::ldexp(1.0f, -15), kivo::float16_to_float32(0x0200));
  EXPECT_EQ(1.0f, kivo::float16_to_float32(0x3C00));
  EXPECT_EQ(std::numeric_limits<float>::infinity(), kivo::float16_to_float32(0x7C00));
  EXPECT_EQ(0x80000000u, Bits(kivo::float16_to_float32(0x8000)));
  // Signalling NaN payload kept as the top of the float mantissa.
  EXPECT_EQ(0xFF800000u | (0x155u << 13), Bits(kivo::float16_to_float32(0xFD55)));
}

// Narrowing truncates. 65520 becomes 0x7BFF (65504), where rounding to nearest would give
// infinity. Magnitudes below 2^-14 become a zero of the same sign, and NaNs keep their sign but
// lose their payload.
TEST(Float32ToFloat16, NamedValues) {
  struct Case {
    const char* name;
    float f;
    unsigned short h;
  } cases[] = {
      {"one", 1.0f, 0x3C00},
      {"minus_two", -2.0f, 0xC000},
      {"65520_truncates_to_max", 65520.0f, 0x7BFF},
      {"65536_overflows", 65536.0f, 0x7C00},
      {"minus_huge", -1e30f, 0xFC00},
      {"one_plus_2^-11_truncated", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
      {"just_below_two", std::nextafter(2.0f, 0.0f), 0x3FFF},
      {"2^-14_smallest_normal", std::ldexp(1.0f, -14), 0x0400},
      {"2^-15_to_zero", std::ldexp(1.0f, -15), 0x0000},
      {"minus_2^-15_to_minus_zero", -std::ldexp(1.0f, -15), 0x8000},
      {"float_subnormal", FromBits(0x00000123u), 0x0000},
      {"negative_float_subnormal", FromBits(0x807FFFFFu), 0x8000},
      {"minus_zero", -0.0f, 0x8000},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
      {"minus_infinity", -std::numeric_limits<float>::infinity(), 0xFC00},
      {"negative_quiet_nan", FromBits(0xFFC00001u), 0xFE00},
      {"positive_nan_payload_dropped", FromBits(0x7F800F00u), 0x7E00},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.h, kivo::float32_to_float16(c.f)) << c.name << " f=" << c.f;
}

// Every finite half survives the round trip, and anything between it and the
// next half (same sign) truncates back to it.
TEST(Float32ToFloat16, RoundTripAndTruncation) {
  for (unsigned h = 0; h < 65536; ++h) {
    const unsigned e = (h >> 10) & 0x1Fu;
    // Exponent 31 is skipped as well, since NaN payloads do not survive narrowing.
    if (e == 0 || e == 31) continue;  // subnormals flush to zero, by design
    const float f = kivo::float16_to_float32(static_cast<unsigned short>(h));
    ASSERT_EQ(h, kivo::float32_to_float16(f)) << std::hex << "h=0x" << h;
    // Neighbouring halves lie 2^13 float patterns apart, so adding 2^13 - 1 gives the last float
    // before the next half. For 0x3C00 that is 0x3F801FFF, which must still narrow to 0x3C00. On
    // negative values the addition raises the magnitude, so truncation toward zero is tested there
    // too.
    const float below_next = FromBits(Bits(f) + (1u << 13) - 1);
    ASSERT_EQ(h, kivo::float32_to_float16(below_next)) << std::hex << "h=0x" << h;
  }
}

}  // namespace

// Scalar conversions between float32 and the 16-bit patterns: IEEE 754
// binary16 and bfloat16 (the upper half of a float32).
#pragma once

#include <cstdint>
#include <cstring>

namespace kivo {

// Truncates the mantissa; float subnormals and results below the half normal
// range become signed zero; NaN becomes 0x7E00 with the sign.
unsigned short float32_to_float16(float f);

// Exact for every pattern (NaN payloads kept, subnormals normalised).
float float16_to_float32(unsigned short h);

// bfloat16: widened into the upper half of a float32 (exact), and narrowed
// back by truncation (the lower half dropped).
inline float BFloat16ToFloat(uint16_t h) {
  const uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
inline uint16_t FloatToBFloat16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<uint16_t>(bits >> 16);
}

}  // namespace kivo

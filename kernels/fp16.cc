// Half-precision conversion by bit manipulation (baseline flags, no F16C).
#include "kernels/fp16.h"

#include <cstdint>
#include <cstring>

namespace kivo {

unsigned short float32_to_float16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  const uint32_t sign = (u >> 16) & 0x8000u;
  const int e = static_cast<int>((u >> 23) & 0xFFu);
  const uint32_t m = u & 0x7FFFFFu;
  if (e == 0) return static_cast<unsigned short>(sign);
  if (e == 255) return static_cast<unsigned short>(sign | (m == 0 ? 0x7C00u : 0x7E00u));
  const int he = e - 112;
  if (he > 30) return static_cast<unsigned short>(sign | 0x7C00u);
  if (he <= 0) return static_cast<unsigned short>(sign);
  return static_cast<unsigned short>(sign | (static_cast<uint32_t>(he) << 10) | (m >> 13));
}

float float16_to_float32(unsigned short h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu;
  uint32_t m = h & 0x3FFu;
  uint32_t u;
  if (e == 31) {
    u = sign | 0x7F800000u | (m << 13);
  } else if (e != 0) {
    u = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    u = sign;
  } else {
    // Subnormal m * 2^-24: shift until bit 9 is set, then drop that bit as
    // the implicit one.
    uint32_t c = 0;
    while (!(m & 0x200u)) {
      m <<= 1;
      ++c;
    }
    u = sign | ((112 - c) << 23) | (((2 * m) & 0x3FEu) << 13);
  }
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

}  // namespace kivo

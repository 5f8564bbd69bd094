#include "tests/support/float_util.h"

#include <cmath>
#include <cstring>

namespace kivo_test {

std::vector<float> Random(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  return Random(n, rng, lo, hi);
}

std::vector<float> Random(size_t n, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float BitsFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

float Sentinel() {
  return BitsFloat(kSentinelBits);
}

bool SameBits(float a, float b) {
  return FloatBits(a) == FloatBits(b);
}

bool SameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return SameBits(a, b);
}

float FmaChain(const float* a, int64_t a_step, const float* b, int64_t b_step, int count,
               float acc) {
  for (int i = 0; i < count; ++i) acc = std::fma(a[i * a_step], b[i * b_step], acc);
  return acc;
}

}  // namespace kivo_test

/*
 * Makes reproducible float arrays from seeded generators and compares floats by their bit
 * patterns. FloatBits and BitsFloat copy the bytes with memcpy, since reading a float through an
 * integer pointer would break the aliasing rules.
 */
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

std::vector<float> RandomBits(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = BitsFloat(rng());
  return v;
}

std::vector<float> RandomMagnitudes(size_t n, uint32_t seed, float max_abs, bool positive) {
  std::mt19937 rng(seed);
  std::vector<float> v;
  while (v.size() < n) {
    const uint32_t b = rng() & (positive ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    const float x = BitsFloat(b);
    // Draws again until enough values fit. A NaN compares false with every bound, so it is dropped
    // like a value that is too large.
    if (std::fabs(x) <= max_abs) v.push_back(x);
  }
  return v;
}

std::vector<float> WithNeighbours(std::vector<float> v) {
  // The count is taken before the loop because v grows inside it; otherwise neighbours would get
  // neighbours without end.
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) continue;
    v.push_back(std::nextafter(v[i], INFINITY));
    v.push_back(std::nextafter(v[i], -INFINITY));
  }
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
  // std::fma rounds once per step; a separate multiply and add would round twice and could differ
  // in the last bit.
  for (int i = 0; i < count; ++i) acc = std::fma(a[i * a_step], b[i * b_step], acc);
  return acc;
}

}  // namespace kivo_test

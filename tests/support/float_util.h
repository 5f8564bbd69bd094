// Float helpers for tests: seeded random arrays, bit patterns, bitwise
// comparison, and the scalar fma chain that the float32 multiplies are
// checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kivo_test {

// n uniform floats in [lo, hi), from a fresh generator or from `rng`.
std::vector<float> Random(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f);
std::vector<float> Random(size_t n, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f);

// n random 32-bit patterns: every sign, exponent, subnormal and NaN.
std::vector<float> RandomBits(size_t n, uint32_t seed);
// n random finite patterns with |x| <= max_abs, spread over the exponents
// (only positive ones when `positive`).
std::vector<float> RandomMagnitudes(size_t n, uint32_t seed, float max_abs, bool positive);
// `v` followed by the two neighbours of each of its finite values.
std::vector<float> WithNeighbours(std::vector<float> v);

uint32_t FloatBits(float f);
float BitsFloat(uint32_t b);
// A quiet NaN that no computation produces, for filling guard areas and
// outputs that must stay unwritten.
constexpr uint32_t kSentinelBits = 0x7FC0DEAD;
float Sentinel();
// Bit for bit, so +0 and -0 differ and a NaN equals only its own pattern.
bool SameBits(float a, float b);
// The same bits, or both NaN (any payload).
bool SameFloat(float a, float b);

// acc = fma(a[i * a_step], b[i * b_step], acc) for i = 0 .. count - 1 in
// that order; nothing is read when count <= 0.
float FmaChain(const float* a, int64_t a_step, const float* b, int64_t b_step, int count,
               float acc = 0.0f);

}  // namespace kivo_test

// The generators and draws of the random layers: the Park-Miller generator
// that the random, dropout and multinomial layers each keep per thread, its
// canonical, normal and gamma draws, and the process-wide MT19937-64 of the
// sample layer with its uniform index and weighted choice.
//
// Every draw is pinned to the operation: the same sequences come out in
// every thread and every process. None of it is meant for secrets.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>

namespace kivo {

// Park-Miller minimal standard generator: x <- 16807 x mod (2^31 - 1) on a
// state in 1 .. 2^31 - 2; it starts at 1, so its first value is 16807.
struct ParkMiller {
  static constexpr uint32_t kModulus = 0x7FFFFFFF;
  static constexpr uint32_t kMultiplier = 16807;

  uint32_t state = 1;

  // 16807 x < 2^46 splits as hi 2^31 + lo with hi + lo == 16807 x mod m
  // (2^31 == 1 mod m); hi + lo < 2^31 + 2^15 needs one subtraction.
  static uint32_t Step(uint32_t x, uint32_t multiplier = kMultiplier) {
    const uint64_t p = uint64_t{multiplier} * x;
    const uint64_t r = (p & kModulus) + (p >> 31);
    return static_cast<uint32_t>(r >= kModulus ? r - kModulus : r);
  }
  uint32_t operator()() { return state = Step(state); }
};

// The float nearest 1 from below (bits 0x3F7FFFFF).
constexpr float kBelowOne = 0x1.fffffep-1f;

// float(x - 1) * 2^-31, in [0, 1): the scale 1 / (2^31 - 2) is 2^-31 in
// float, and a value that rounds up to 1 becomes kBelowOne.
inline float CanonicalOf(uint32_t x) {
  const float u = static_cast<float>(static_cast<int32_t>(x - 1)) * 0x1p-31f;
  return u >= 1.0f ? kBelowOne : u;
}
inline float Canonical(ParkMiller& g) {
  return CanonicalOf(g());
}

// The Marsaglia polar method on canonical draws. A draw makes a pair and
// keeps its second value for the next draw of the same object. Inline, so
// that a layer's loop keeps the generator's state in a register.
struct NormalDraw {
  float saved = 0.0f;
  bool has_saved = false;

  // One standard normal value (mean 0, deviation 1).
  float operator()(ParkMiller& g) {
    float value;
    if (has_saved) {
      has_saved = false;
      value = saved;
    } else {
      float a, b, s;
      do {
        a = std::fma(2.0f, Canonical(g), -1.0f);
        b = std::fma(2.0f, Canonical(g), -1.0f);
        s = a * a + b * b;
      } while (s > 1.0f || s == 0.0f);
      const float m = std::sqrt(-2.0f * std::log(s) / s);
      saved = a * m;
      has_saved = true;
      value = b * m;
    }
    // Scaled as mean + value * deviation (0 and 1): a -0 (s == 1) leaves
    // as +0.
    return value * 1.0f + 0.0f;
  }
};

// Bulk forms, giving what one draw after another gives: the next n states
// of g, their canonical floats, and n normal values of one NormalDraw
// object (a second value left at the end is dropped). g ends where those
// single draws would leave it.
void ParkMillerFill(ParkMiller& g, uint32_t* states, int64_t n);
void CanonicalFill(ParkMiller& g, float* u, int64_t n);
void NormalFill(ParkMiller& g, float* out, int64_t n);

// One gamma(alpha, 1) variate by Marsaglia and Tsang, with its own normal
// draw object (nothing carried from an earlier variate).
inline float GammaDraw(float alpha, ParkMiller& g) {
  const float d = (alpha < 1.0f ? alpha + 1.0f : alpha) - 1.0f / 3.0f;
  const float c = 1.0f / std::sqrt(9.0f * d);
  NormalDraw normal;
  float n, v, u;
  do {
    do {
      n = normal(g);
      v = 1.0f + c * n;
    } while (v <= 0.0f);
    v = v * v * v;
    u = Canonical(g);
    // Both tests in double, on float logarithms, in this operation order.
  } while (u > 1.0f - 0.0331 * n * n * n * n &&
           std::log(u) > 0.5 * n * n + d * (1.0 - v + std::log(v)));
  if (!(alpha < 1.0f)) return d * v;
  float w;
  do {
    w = Canonical(g);
  } while (w == 0.0f);
  return std::pow(w, 1.0f / alpha) * d * v;
}

// u in [0, 2^62], uniform, from e: x = e() until x < 3 (2^62 + 1), then x / 3.
uint64_t UniformIndex(std::mt19937_64& e);

// A weighted random index in 0 .. k - 1 drawn from the sample layer's
// generator (locked for this one draw); k - 1 when k < 1.
int RandomChoice(const float* weights, int k);
// The same from `e`, which the caller holds (SampleEngineLock).
int RandomChoice(const float* weights, int k, std::mt19937_64& e);

// Holds the sample layer's process-wide generator for the draws of one
// caller: draws from several threads never interleave within a hold.
class SampleEngineLock {
 public:
  SampleEngineLock();
  std::mt19937_64& engine() { return *e2; }

 private:
  std::lock_guard<std::mutex> hold;
  std::mt19937_64* e2;
};

namespace internal {
// A 32-bit seed read from the random device of `token`; a fixed seed when
// the device cannot be opened or read (nothing is thrown).
__attribute__((visibility("hidden"))) uint32_t DeviceSeed(const char* token);
// The seed of the sample layer's generator when none can be read.
constexpr uint32_t kFallbackSeed = 5489u;
// Test hook: reseeds the sample layer's generator (under its lock).
__attribute__((visibility("hidden"))) void SeedSampleEngine(uint32_t seed);
}  // namespace internal

}  // namespace kivo

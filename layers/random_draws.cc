// The draws of the random layers and the sample layer's generator, seeded
// once at load.
#include "layers/random_draws.h"

#include <cmath>

namespace kivo {

float NormalDraw::operator()(ParkMiller& g) {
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
  // Scaled as mean + value * deviation (0 and 1): a -0 (s == 1) leaves as +0.
  return value * 1.0f + 0.0f;
}

float GammaDraw(float alpha, ParkMiller& g) {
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

uint64_t UniformIndex(std::mt19937_64& e) {
  // [0, 2^62] has 2^62 + 1 values; 3 copies of them fit below 2^64.
  constexpr uint64_t kValues = (uint64_t{1} << 62) + 1;
  constexpr uint64_t kLimit = 3 * kValues;
  uint64_t x;
  do {
    x = e();
  } while (x >= kLimit);
  return x / 3;
}

int RandomChoice(const float* weights, int k, std::mt19937_64& e) {
  float total = 0.0f;
  for (int j = 0; j < k; ++j) total += weights[j];
  const double scale = static_cast<double>(total) * 0x1p-62;
  const float t = static_cast<float>(static_cast<double>(UniformIndex(e)) * scale);
  if (k < 1) return k - 1;
  float s = weights[0];
  if (s >= t) return 0;
  for (int j = 1; j < k; ++j) {
    s += weights[j];
    if (s >= t) return j;
  }
  return k - 1;
}

namespace {

struct SampleEngine {
  std::mutex mu;
  std::mt19937_64 e2;
  SampleEngine() : e2(internal::DeviceSeed("default")) {}
};

// Seeded among the library's load-time initialisers.
SampleEngine sample_engine;

}  // namespace

SampleEngineLock::SampleEngineLock() : hold(sample_engine.mu), e2(&sample_engine.e2) {}

int RandomChoice(const float* weights, int k) {
  SampleEngineLock lock;
  return RandomChoice(weights, k, lock.engine());
}

namespace internal {

uint32_t DeviceSeed(const char* token) {
  // An exception here would end the host at load: any failure, in making
  // the token's string or at opening or reading the device, gives the
  // fixed seed.
  try {
    std::random_device rd(token);
    return static_cast<uint32_t>(rd());
  } catch (...) {
    return kFallbackSeed;
  }
}

void SeedSampleEngine(uint32_t seed) {
  SampleEngineLock lock;
  lock.engine().seed(seed);
}

}  // namespace internal

}  // namespace kivo

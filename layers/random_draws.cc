// The draws of the random layers and the sample layer's generator, seeded
// once at load.
#include "layers/random_draws.h"

#include <immintrin.h>

#include <algorithm>

namespace kivo {

namespace {

// 16807^8 mod 2^31 - 1: eight steps at once.
constexpr uint32_t kJump8 = 1457850878;

// A product below 2^62 in each 64-bit lane, reduced mod 2^31 - 1 into its
// low 32 bits: two folds of hi 2^31 + lo into hi + lo. The first leaves
// less than 2^32 - 2, the second less than the modulus (a multiple of it
// cannot occur: the states are never 0).
inline __m256i ReduceLanes(__m256i p) {
  const __m256i m = _mm256_set1_epi64x(ParkMiller::kModulus);
  const __m256i r = _mm256_add_epi64(_mm256_and_si256(p, m), _mm256_srli_epi64(p, 31));
  return _mm256_add_epi64(_mm256_and_si256(r, m), _mm256_srli_epi64(r, 31));
}

}  // namespace

void ParkMillerFill(ParkMiller& g, uint32_t* x, int64_t n) {
  // The first eight serially, then each lane steps eight states at once:
  // the sequence is the serial one, computed eight apart.
  uint32_t s = g.state;
  int64_t i = 0;
  for (; i < n && i < 8; ++i) x[i] = s = ParkMiller::Step(s);
  if (n >= 16) {
    const __m256i jump = _mm256_set1_epi64x(kJump8);
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    for (; i + 8 <= n; i += 8) {
      const __m256i even = ReduceLanes(_mm256_mul_epu32(v, jump));
      const __m256i odd = ReduceLanes(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), jump));
      v = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), v);
    }
    s = x[i - 1];
  }
  for (; i < n; ++i) x[i] = s = ParkMiller::Step(s);
  g.state = s;
}

void CanonicalFill(ParkMiller& g, float* u, int64_t n) {
  constexpr int64_t kChunk = 512;
  alignas(32) uint32_t x[kChunk];
  const __m256i one = _mm256_set1_epi32(1);
  const __m256 scale = _mm256_set1_ps(0x1p-31f), below = _mm256_set1_ps(kBelowOne);
  for (int64_t i = 0; i < n; i += kChunk) {
    const int64_t c = std::min(kChunk, n - i);
    ParkMillerFill(g, x, c);
    int64_t j = 0;
    // The conversion of CanonicalOf, eight at a time (the same rounding).
    for (; j + 8 <= c; j += 8) {
      const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(x + j));
      const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(v, one)), scale);
      _mm256_storeu_ps(u + i + j, _mm256_min_ps(f, below));
    }
    for (; j < c; ++j) u[i + j] = CanonicalOf(x[j]);
  }
}

void NormalFill(ParkMiller& g, float* out, int64_t n) {
  // Blocks of candidate pairs: the accepted ones are packed in order, and
  // only the logarithm is taken one at a time. The pairs after the last
  // one used are given back: g ends at that pair's second state.
  constexpr int kPairs = 256;
  alignas(32) uint32_t x[2 * kPairs];
  alignas(32) float a[kPairs], b[kPairs], s[kPairs], m[kPairs];
  int32_t pair[kPairs];
  int64_t i = 0;
  while (i < n) {
    ParkMillerFill(g, x, 2 * kPairs);
    int k = 0;
    for (int p = 0; p < kPairs; ++p) {
      const float pa = std::fma(2.0f, CanonicalOf(x[2 * p]), -1.0f);
      const float pb = std::fma(2.0f, CanonicalOf(x[2 * p + 1]), -1.0f);
      const float ps = pa * pa + pb * pb;
      a[k] = pa, b[k] = pb, s[k] = ps, pair[k] = p;
      k += ps <= 1.0f && ps != 0.0f;
    }
    const int64_t need = (n - i + 1) / 2;
    const int use = static_cast<int>(std::min<int64_t>(k, need));
    for (int q = 0; q < use; ++q) m[q] = std::log(s[q]);
    const __m256 minus2 = _mm256_set1_ps(-2.0f);
    int q = 0;
    for (; q + 8 <= use; q += 8)
      _mm256_store_ps(m + q,
                      _mm256_sqrt_ps(_mm256_div_ps(_mm256_mul_ps(minus2, _mm256_load_ps(m + q)),
                                                   _mm256_load_ps(s + q))));
    for (; q < use; ++q) m[q] = std::sqrt(-2.0f * m[q] / s[q]);
    // b m, then the kept a m; + 0.0f is the scaling by mean 0 and
    // deviation 1 (a -0 leaves as +0).
    for (q = 0; q < use; ++q) {
      out[i++] = b[q] * m[q] + 0.0f;
      if (i < n) out[i++] = a[q] * m[q] + 0.0f;
    }
    if (use == need) {
      g.state = x[2 * pair[use - 1] + 1];
      return;
    }
  }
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

/*
 * Makes random weight matrices in several storage kinds, lays them out as weight blocks, and
 * computes the products expected from them. Matrix::Random keeps both the stored codes and their
 * float values in nk; Block writes the codes, while the reference sums read weights through W. The
 * order of the sums follows the kernel being matched, since another order would round differently.
 */
#include "tests/support/storage_ref.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/quant_cast.h"

namespace kivo_test {

const char* KindName(int kind) {
  static const char* const kNames[] = {"", "bfloat16", "float16", "int8w", "int8"};
  return kNames[kind];
}

std::string StorageKeys(int kind, int share) {
  std::string keys;
  // Each key starts with a space, so the result can be appended to a record as it is. A share of 0
  // adds no key.
  if (*KindName(kind)) keys += std::string(" quant(") + KindName(kind) + ")";
  if (share) keys += " share_layer(" + std::to_string(share) + ")";
  return keys;
}

Matrix Matrix::Random(int kind, int N, int K, std::mt19937& rng, float scale) {
  Matrix m;
  m.kind = kind;
  m.N = N;
  m.K = K;
  const size_t n = static_cast<size_t>(N) * K;
  std::uniform_real_distribution<float> real(-scale, scale);
  std::uniform_int_distribution<int> code(-128, 127);
  m.nk.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (kind == kBF16) {
      float f = real(rng);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      // Keep odd low bytes too (0x3F81-like patterns).
      const uint16_t p = static_cast<uint16_t>(bits >> 16);
      m.bf16.push_back(p);
      bits = static_cast<uint32_t>(p) << 16;
      std::memcpy(&f, &bits, 4);
      m.nk[i] = f;
    } else if (kind == kI8 || kind == kI8W) {
      int c = code(rng);
      // Puts both ends of the code range in each matrix of two or more elements. The draw above
      // still happens, so the later random values do not shift.
      if (i == 0) c = 127;
      if (i == 1) c = -128;
      m.i8.push_back(static_cast<int8_t>(c));
      m.nk[i] = static_cast<float>(c);
    } else {
      m.nk[i] = real(rng);
    }
  }
  m.bias.resize(N);
  for (float& b : m.bias) b = real(rng);
  return m;
}

namespace {

void PutFloat(std::string& bytes, float f) {
  bytes.append(reinterpret_cast<const char*>(&f), 4);
}

}  // namespace

std::vector<float> Block(const Matrix& m, bool kn, bool with_bias, bool wide_int8w) {
  const size_t n = static_cast<size_t>(m.N) * m.K;
  auto at = [&](size_t i) {  // i-th stored element in the chosen orientation
    if (!kn) return i;
    // With kn the block runs through all N values of one k before the next k. For N = 2 and K = 3,
    // stored element 3 has k = 1 and c = 1, which is index 4 of the N by K data.
    const size_t k = i / m.N, c = i % m.N;
    return c * m.K + k;
  };
  std::string bytes;
  // These three floats come before the codes, whereas the scale of kI8W follows them after the
  // padding.
  if (m.kind == kI8) {
    PutFloat(bytes, m.act_scale);
    PutFloat(bytes, m.act_min);
    PutFloat(bytes, m.w_scale);
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t j = at(i);
    if (m.kind == kBF16)
      bytes.append(reinterpret_cast<const char*>(&m.bf16[j]), 2);
    else if (m.kind == kI8 || m.kind == kI8W)
      bytes.push_back(static_cast<char>(m.i8[j]));
    else
      PutFloat(bytes, m.nk[j]);
  }
  // Padding to whole float slots, filled with junk that must not be read.
  while (bytes.size() % 4) bytes.push_back(static_cast<char>(0x7f));
  if (m.kind == kI8W) {
    PutFloat(bytes, m.w_scale);
    // Fills up to the n float slots an unquantized matrix would take, so the bias starts at slot
    // n. For n = 8, codes and scale use 12 bytes and the fill runs to 32. The huge value makes an
    // accidental read show up in the result.
    if (wide_int8w)
      while (bytes.size() < 4 * n) PutFloat(bytes, 1e30f);
  }
  if (with_bias)
    for (float b : m.bias) PutFloat(bytes, b);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

namespace {

float Chain(const Matrix& m, const float* a, int j, int k0, int k1, int step, int phase) {
  float acc = 0.0f;
  for (int k = k0; k < k1; ++k)
    if (step == 1 || k % step == phase) acc = std::fma(a[k], m.W(j, k), acc);
  return acc;
}

// bfloat16 split sums: over the first K - K%g values of k, k%g even to the
// first sum and odd to the second; the last K%g values to the first.
float SplitSum(const Matrix& m, const float* a, int j, int g) {
  // For K = 10 and g = 4, main is 8: s0 takes k = 0, 2, 4, 6 and then 8, 9, while s1 takes 1, 3,
  // 5, 7.
  const int main = m.K - m.K % g;
  float s0 = 0.0f, s1 = 0.0f;
  for (int k = 0; k < main; ++k) {
    float& s = (k % 2 == 0) ? s0 : s1;
    s = std::fma(a[k], m.W(j, k), s);
  }
  for (int k = main; k < m.K; ++k) s0 = std::fma(a[k], m.W(j, k), s0);
  return s0 + s1;
}

int Sat16(int v) {
  return std::min(std::max(v, -32768), 32767);
}

}  // namespace

// Gives the M by N product without the bias, which m.bias holds but this function does not add.
std::vector<float> RefMultiply(const Matrix& m, int M, const std::vector<float>& A, bool avx2) {
  const int N = m.N, K = m.K;
  std::vector<float> C(static_cast<size_t>(M) * N);
  if (m.kind == kI8) {
    std::vector<unsigned char> q(static_cast<size_t>(M) * K);
    kivo::quant_uint8(A.data(), q.data(), M * K, m.act_scale, m.act_min);
    const float scale = m.w_scale * m.act_scale;
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < N; ++j) {
        int32_t sum = 0;
        for (int k = 0; k < K; k += 2) {
          // Two neighbouring products are added and clamped to 16 bits before joining the sum: 255
          // * 127 twice is 64770 and becomes 32767. With an odd K the last product stands alone.
          // The sum is added as unsigned, so it wraps instead of overflowing.
          int pair = q[i * K + k] * static_cast<int>(m.W(j, k));
          if (k + 1 < K) pair += q[i * K + k + 1] * static_cast<int>(m.W(j, k + 1));
          sum =
              static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(Sat16(pair)));
        }
        C[i * N + j] = static_cast<float>(sum) * scale;
      }
    return C;
  }
  for (int i = 0; i < M; ++i) {
    const float* a = A.data() + static_cast<size_t>(i) * K;
    // Which bfloat16 kernel takes row i (avx2 groups of four).
    int split = 0;
    if (m.kind == kBF16 && avx2) {
      // Only the rows left over from groups of four differ. M = 5 splits row 4 by 4, M = 6 splits
      // rows 4 and 5 by 2, and M = 7 leaves its last three rows on the plain chain.
      const int rem = M % 4;
      if (i >= M - rem && rem == 1) split = 4;
      if (i >= M - rem && rem == 2) split = 2;
    }
    for (int j = 0; j < N; ++j) {
      float v = split ? SplitSum(m, a, j, split) : Chain(m, a, j, 0, K, 1, 0);
      // The scale is applied once to the finished sum; scaling each weight first would round
      // differently.
      if (m.kind == kI8W) v = m.w_scale * v;
      C[i * N + j] = v;
    }
  }
  return C;
}

std::vector<float> StepRows(const std::vector<float>& x, const std::vector<float>& h, int B, int T,
                            int I, int H, int t) {
  const int K = I + H;
  std::vector<float> xh(static_cast<size_t>(B) * K);
  for (int b = 0; b < B; ++b) {
    for (int k = 0; k < I; ++k) xh[b * K + k] = x[(static_cast<size_t>(b) * T + t) * I + k];
    for (int k = 0; k < H; ++k) xh[b * K + I + k] = h[b * H + k];
  }
  return xh;
}

}  // namespace kivo_test
